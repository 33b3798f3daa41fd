/* The floor of `mendctl order` for order_bench: lists the spool and reads
 * every pkginfo file below it whole, and nothing else (no parsing, no
 * ordering). Prints the number of files and bytes read.
 *
 * Usage: order_floor SPOOL */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: order_floor SPOOL\n");
        return 2;
    }
    DIR *spool = opendir(argv[1]);
    if (spool == NULL) {
        perror(argv[1]);
        return 1;
    }
    static char buffer[65536];
    char path[4096];
    long files = 0, bytes = 0;
    struct dirent *patch;
    while ((patch = readdir(spool)) != NULL) {
        if (patch->d_name[0] == '.')
            continue;
        snprintf(path, sizeof path, "%s/%s", argv[1], patch->d_name);
        DIR *packages = opendir(path);
        if (packages == NULL)
            continue;
        struct dirent *package;
        while ((package = readdir(packages)) != NULL) {
            if (package->d_name[0] == '.')
                continue;
            snprintf(path, sizeof path, "%s/%s/%s/pkginfo", argv[1], patch->d_name,
                     package->d_name);
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0)
                bytes += n;
            close(fd);
            ++files;
        }
        closedir(packages);
    }
    closedir(spool);
    printf("%ld files, %ld bytes\n", files, bytes);
    return 0;
}

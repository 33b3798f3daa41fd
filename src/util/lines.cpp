// The reader of list files.

#include "lines.h"

#include "util.h"

bool readListStream(FILE *f, void (*record)(const char *line)) {
    char line[LINE_BUFFER];
    for (int c = 0; c != EOF;) {
        size_t n = 0;
        // Counted, not searched for: a NUL byte read from the file must not
        // hide where the line ends.
        while ((c = getc_unlocked(f)) != EOF && c != '\n') {
            if (n < sizeof line - 1)
                line[n++] = static_cast<char>(c);
        }
        if (c == EOF && ferror(f))
            return false;
        if (c == EOF && n == 0)
            break;
        line[n] = '\0';
        record(line);
    }
    return true;
}

void readListFile(const char *path, void (*record)(const char *line)) {
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        fatal_perror(EXIT_USAGE, path);
    if (!readListStream(f, record))
        fatal_perror(EXIT_USAGE, path);
    fclose(f);
}

// A stand-in for the tools mendctl starts. Installed in a private root under
// a tool's path, it appends what it was started with to
// /tmp/standin/NAME.rec (its argument vector, user and group IDs, its
// parent's user IDs, supplementary groups, environment, open descriptors, working directory,
// core-file limits and umask), then, if the test
// wrote /tmp/standin/NAME.sh, runs that script with its arguments so that the
// test decides what the tool prints and how it exits.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char **environ;

static void add(std::string &rec, const char *key, const std::string &value) {
    rec.append(key).append(" ").append(value).append("\n");
}

static std::string escape(const char *s) {
    std::string out;
    for (; *s != '\0'; ++s) {
        if (*s == '\\')
            out += "\\\\";
        else if (*s == '\n')
            out += "\\n";
        else
            out += *s;
    }
    return out;
}

int main(int argc, char **argv) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0)
        return 99;
    exe[n] = '\0';
    const char *name = strrchr(exe, '/') ? strrchr(exe, '/') + 1 : exe;

    std::string rec;
    for (int i = 0; i < argc; ++i)
        add(rec, "argv", escape(argv[i]));
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    add(rec, "uid",
        std::to_string(ru)
            .append(" ")
            .append(std::to_string(eu))
            .append(" ")
            .append(std::to_string(su)));
    add(rec, "gid",
        std::to_string(rg)
            .append(" ")
            .append(std::to_string(eg))
            .append(" ")
            .append(std::to_string(sg)));
    // The parent's user IDs (real, effective, saved, file system), while
    // it waits for this run: the caller of a filtered run reads its output.
    std::string status = "/proc/" + std::to_string(getppid()) + "/status";
    if (FILE *f = fopen(status.c_str(), "re")) {
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr)
            if (strncmp(line, "Uid:", 4) == 0) {
                unsigned long r, e, s, fs;
                if (sscanf(line + 4, "%lu %lu %lu %lu", &r, &e, &s, &fs) == 4)
                    add(rec, "parentuid",
                        std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s) +
                            " " + std::to_string(fs));
            }
        fclose(f);
    }
    gid_t groups[256];
    int ng = getgroups(256, groups);
    std::string list;
    for (int i = 0; i < ng; ++i)
        list.append(i ? " " : "").append(std::to_string(groups[i]));
    add(rec, "groups", list);
    for (char **e = environ; *e != nullptr; ++e)
        add(rec, "env", escape(*e));
    if (DIR *d = opendir("/proc/self/fd")) {
        int self = dirfd(d);
        while (struct dirent *ent = readdir(d)) {
            if (ent->d_name[0] == '.')
                continue;
            int fd = atoi(ent->d_name);
            if (fd != self)
                add(rec, "fd", std::to_string(fd));
        }
        closedir(d);
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr)
        add(rec, "cwd", escape(cwd));
    struct rlimit core;
    if (getrlimit(RLIMIT_CORE, &core) == 0)
        add(rec, "core",
            std::to_string(core.rlim_cur).append(" ").append(std::to_string(core.rlim_max)));
    mode_t mask = umask(0);
    umask(mask);
    add(rec, "umask", std::to_string(mask));
    add(rec, "end", "");

    std::string recPath = std::string("/tmp/standin/") + name + ".rec";
    int fd = open(recPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        if (write(fd, rec.data(), rec.size()) < 0)
            perror(recPath.c_str());
        close(fd);
    }

    std::string script = std::string("/tmp/standin/") + name + ".sh";
    if (access(script.c_str(), R_OK) != 0)
        return 0;
    std::vector<char *> args = {const_cast<char *>("sh"), script.data()};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv("/bin/sh", args.data());
    perror("/bin/sh");
    return 98;
}

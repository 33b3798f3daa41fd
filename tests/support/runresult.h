// What a finished program or child left behind: its exit status and its whole
// standard output and standard error, as one value that tests compare and
// print in one piece. Shared by the unit tests' children (child.h) and the
// end-to-end runs (privateroot.h).
#pragma once

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <ostream>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

/// The texts of `words` as an argument or environment vector for execve,
/// ended by a null; valid while `words` lives unchanged.
inline std::vector<char *> execVector(const std::vector<std::string> &words) {
    std::vector<char *> v;
    v.reserve(words.size() + 1);
    for (const auto &w : words)
        v.push_back(const_cast<char *>(w.c_str()));
    v.push_back(nullptr);
    return v;
}

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    bool operator==(const RunResult &) const = default;
    friend std::ostream &operator<<(std::ostream &os, const RunResult &r) {
        return os << "{status " << r.status << ", out \"" << r.out << "\", err \"" << r.err
                  << "\"}";
    }
};

/// Set once at start: whatever the runner left open above descriptor 2
/// (ctest keeps one for its log) reaches no program a test starts.
inline const bool runnerDescriptorsCloseOnExec = [] {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return false;
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (fd > 2 && fd != dirfd(d))
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    closedir(d);
    return true;
}();

/// Everything the file at `path` holds ("" when it cannot be opened). A file
/// of /proc whose process went away while it was read (ESRCH) ends there,
/// as it would have a moment later; any other failed read throws, so that a
/// test does not compare a file it could not read.
inline std::string readWholeFile(const std::string &path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR)
            continue;
        int e = errno;
        close(fd);
        if (e == ESRCH)
            return text;
        throw std::system_error(e, std::generic_category(), "reading " + path);
    }
    close(fd);
    return text;
}

/// Everything a descriptor holds from its start (a memory file the child
/// wrote through).
inline std::string readWhole(int fd) {
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

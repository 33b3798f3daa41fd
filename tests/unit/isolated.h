// Runs a piece of the program in a child process and collects what it wrote
// and how it ended, so that a test can assert a stop's whole output.
#pragma once

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

struct Outcome {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    bool operator==(const Outcome &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    return os << "{status " << o.status << ", out \"" << o.out << "\", err \"" << o.err << "\"}";
}

inline std::string readAll(int fd) {
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

/// Runs `body` in a child with standard output and error captured; a body
/// that returns ends the child with status 0. The child's process ID goes to
/// `pid` when given.
inline Outcome isolated(const std::function<void()> &body, pid_t *pid_out = nullptr) {
    int out = memfd_create("out", MFD_CLOEXEC);
    int err = memfd_create("err", MFD_CLOEXEC);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        body();
        fflush(nullptr);
        _exit(0);
    }
    if (pid_out != nullptr)
        *pid_out = pid;
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = readAll(out);
    o.err = readAll(err);
    close(out);
    close(err);
    return o;
}

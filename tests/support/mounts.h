// What the test's mount namespace can do, for the private roots and the
// fleet's hosts alike.
#pragma once

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

/// Whether a new mount namespace can make "/" private: not when "/" is not a
/// mount point, as in a plain chroot.
inline bool rootCanBePrivate() {
    pid_t pid = fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0)
        _exit(unshare(CLONE_NEWNS) == 0 &&
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                  ? 0
                  : 1);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        throw std::system_error(errno, std::generic_category(), "waitpid");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// Starts a process, in the caller's mount namespace and detached from the
/// caller (which may reap every child it has), that unmounts `dir` (a tmpfs the
/// namespace may receive a copy of) and removes it once the returned
/// descriptor is closed, however the caller ends. The descriptor is
/// close-on-exec and above the few that tests name.
inline int startMountCleaner(const std::string &dir) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        setsid();
        if (fork() != 0)
            _exit(0);
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 1024; ++fd)
            if (fd != p[0] && fd != null)
                close(fd);
        for (int fd = 0; fd < 3; ++fd)
            dup2(null, fd);
        char c;
        while (read(p[0], &c, 1) < 0 && errno == EINTR) {
        }
        umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
        _exit(0);
    }
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int high = fcntl(p[1], F_DUPFD_CLOEXEC, 100);
    int saved = errno;
    close(p[1]);
    if (high < 0)
        throw std::system_error(saved, std::generic_category(), "move descriptor");
    return high;
}

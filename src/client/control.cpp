// The control-socket directory, made and checked on the open descriptor,
// and the few decisions about masters that do not belong to the loop.

#include "control.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <crypt.h>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sshcmd.h"
#include "util.h"

namespace cim {

namespace {

std::string message(const char *fmt, const std::string &path) {
    char buf[600];
    snprintf(buf, sizeof buf, fmt, path.c_str());
    return buf;
}

// Characters ssh takes in an option value as they are; "%" would be a token.
bool plainPath(const std::string &path) {
    if (path.empty() || path[0] != '/')
        return false;
    for (unsigned char c : path)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '-' || c == '_'))
            return false;
    return true;
}

// Makes `path` (0700) when missing and checks it on the open descriptor:
// a directory, not a link, the user's, closed to everyone else.
bool privateDirectory(const std::string &path, uid_t uid, std::string &problem) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = message(_("%s cannot be made"), path) + ": " + strerror(errno);
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == uid && (st.st_mode & 077) == 0;
    if (fd >= 0)
        close(fd);
    if (!ok)
        problem = message(_("%s is not a directory of the user's own that only the user can "
                            "enter"),
                          path);
    return ok;
}

} // namespace

std::string controlDirectory(const char *xdg, const std::string &tmp, uid_t uid,
                             std::string &problem) {
    problem.clear();
    if (xdg != nullptr && plainPath(xdg)) {
        std::string base = xdg;
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        std::string path = base + "/mendctl-cim";
        struct stat st;
        // The runtime directory counts only when it is the user's and
        // nobody else can put anything into it.
        if (path.size() <= CONTROL_DIR_MAX && lstat(base.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 022) == 0 &&
            privateDirectory(path, uid, problem))
            return path;
    }
    std::string path = tmp + "/mendctl-cim-" + std::to_string(uid);
    if (!plainPath(path) || path.size() > CONTROL_DIR_MAX) {
        problem = message(_("%s is too long a path for a socket"), path);
        return "";
    }
    if (privateDirectory(path, uid, problem))
        return path;
    return "";
}

std::string controlPath(const std::string &dir, const std::string &jumpHost, int jumpPort,
                        const std::string &password) {
    std::string path = dir + "/%C";
    std::string jump = jumpHost.empty() ? "" : jumpHost + ":" + std::to_string(jumpPort);
    if (!password.empty()) {
        // A master opened with a password serves only requests that give the
        // same one: a wrong password connects afresh and fails as it would
        // without reuse. The name holds a slow one-way hash of it (in a
        // directory nobody else can read), cut to 96 bits.
        struct crypt_data data;
        memset(&data, 0, sizeof data);
        std::string phrase = jump + "\n" + password;
        const char *h = crypt_r(phrase.c_str(), "$6$mendctl.cim$", &data);
        std::string tag = h != nullptr && h[0] == '$' ? strrchr(h, '$') + 1 : "";
        explicit_bzero(phrase.data(), phrase.size());
        explicit_bzero(&data, sizeof data);
        if (tag.size() < 16)
            return "";
        tag.resize(16);
        for (char &c : tag)
            if (c == '/')
                c = '_';
        return path + "." + tag;
    }
    if (jump.empty())
        return path;
    // FNV-1a: only names the socket; the names hashed are the user's own.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : jump) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char hex[20];
    snprintf(hex, sizeof hex, ".%016llx", static_cast<unsigned long long>(h));
    return path + hex;
}

void runQuietly(const std::vector<std::vector<std::string>> &argvs, size_t window) {
    using Clock = std::chrono::steady_clock;
    struct Child {
        pid_t pid;
        Clock::time_point deadline;
    };
    std::vector<Child> running;
    sigset_t none;
    sigemptyset(&none);
    size_t next = 0;
    while (next < argvs.size() || !running.empty()) {
        while (next < argvs.size() && running.size() < window) {
            PreparedExec ssh = sshPrepared(argvs[next]);
            ++next;
            fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                setpgid(0, 0);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                execPrepared(ssh);
                _exit(127);
            }
            if (pid > 0)
                running.push_back({pid, Clock::now() + std::chrono::seconds(2)});
        }
        for (size_t i = 0; i < running.size();) {
            int status;
            pid_t got = waitpid(running[i].pid, &status, WNOHANG);
            if (got == 0 && Clock::now() >= running[i].deadline) {
                kill(-running[i].pid, SIGKILL);
                got = waitpid(running[i].pid, &status, 0);
            }
            if (got != 0) {
                running.erase(running.begin() + static_cast<long>(i));
                continue;
            }
            ++i;
        }
        if (!running.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace cim

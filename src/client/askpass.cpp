// Both ends of the askpass socket.

#include "askpass.h"
#include "util.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace cim {

namespace {

// Carries one prompt and one answer over a Unix stream socket. The helper connects, sends the
// prompt and shuts down its writing side; that end of input tells the serving side that the prompt
// is complete, and it then replies with one line or just closes. The helper copies the reply to
// standard output and counts an empty one as a refusal. The listening descriptor comes from
// askpassListen and goes to askpassServe, which handles one connection per call.
bool socketAddress(const char *path, sockaddr_un &addr) {
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit as well: with a 108-byte sun_path the longest accepted path
    // has 107 characters.
    if (path[0] != '/' || strlen(path) >= sizeof addr.sun_path)
        return false;
    strcpy(addr.sun_path, path);
    return true;
}

// Nobody waits on a stalled peer for long.
void limitWait(int fd) {
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

int askpassHelper(const char *socketPath, const char *prompt) {
    sockaddr_un addr;
    if (!socketAddress(socketPath, addr))
        return 1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 1;
    limitWait(fd);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        !writeAll(fd, prompt, strlen(prompt)) || shutdown(fd, SHUT_WR) != 0) {
        close(fd);
        return 1;
    }
    std::string answer;
    char buf[1100];
    ssize_t n;
    while (answer.size() < 2048 && (n = read(fd, buf, sizeof buf)) > 0)
        answer.append(buf, static_cast<size_t>(n));
    explicit_bzero(buf, sizeof buf);
    close(fd);
    if (answer.empty())
        return 1;
    bool ok = writeAll(1, answer.data(), answer.size());
    explicit_bzero(answer.data(), answer.size());
    return ok ? 0 : 1;
}

int askpassListen(const std::string &path) {
    sockaddr_un addr;
    if (!socketAddress(path.c_str(), addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // bind creates the socket file under the umask, so 077 leaves it to its owner. The umask
    // belongs to the whole process and is put back at once.
    mode_t old = umask(077);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(fd, 64) != 0) {
        // close may overwrite errno, and the caller reports the bind or listen error.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void askpassServe(int listenFd, const std::string &password) {
    // The listening socket does not block, so a peer that has already gone ends the call here
    // instead of stalling the caller's loop.
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    limitWait(fd);
    ucred cred;
    socklen_t len = sizeof cred;
    bool ours = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
                cred.uid == getuid();
    // The prompt decides: a host-key question or a key's passphrase gets no
    // answer, only a prompt for a password does.
    std::string prompt;
    char buf[512];
    ssize_t n;
    while (ours && prompt.size() < 4096 && (n = read(fd, buf, sizeof buf)) > 0)
        prompt.append(buf, static_cast<size_t>(n));
    if (ours && strcasestr(prompt.c_str(), "password") != nullptr) {
        std::string answer = password + "\n";
        writeAll(fd, answer.data(), answer.size());
        explicit_bzero(answer.data(), answer.size());
    }
    close(fd);
}

} // namespace cim

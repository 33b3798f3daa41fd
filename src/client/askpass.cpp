// Both ends of the askpass socket.

#include "askpass.h"
#include "util.h"

#include <algorithm>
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

AskpassServer::~AskpassServer() {
    while (!peers_.empty())
        drop(peers_.size() - 1);
}

void AskpassServer::addTo(std::vector<pollfd> &fds) const {
    fds.push_back({listenFd_, POLLIN, 0});
    for (const Peer &peer : peers_)
        fds.push_back({peer.fd, static_cast<short>(peer.answering ? POLLOUT : POLLIN), 0});
}

void AskpassServer::dispatch(const pollfd *entries, Clock::time_point now) {
    // The connections first, as addTo listed them: accepting changes the
    // list.
    char buf[512];
    for (size_t i = peers_.size(); i-- > 0;) {
        Peer &peer = peers_[i];
        if (entries[1 + i].revents == 0)
            continue;
        if (peer.answering) {
            if (send(peer))
                drop(i);
            continue;
        }
        ssize_t n = read(peer.fd, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0) {
            drop(i);
            continue;
        }
        peer.prompt.append(buf, static_cast<size_t>(n));
        // The prompt is complete when the helper shuts its side.
        if (n > 0 && peer.prompt.size() < 4096)
            continue;
        answer(peer, now);
        if (!peer.answering || send(peer))
            drop(i);
    }
    if (entries[0].revents != 0)
        accept(now);
}

void AskpassServer::accept(Clock::time_point now) {
    int fd;
    while ((fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
        ucred cred;
        socklen_t len = sizeof cred;
        bool ours = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                    len == sizeof cred && cred.uid == getuid();
        if (!ours) {
            close(fd);
            continue;
        }
        if (peers_.size() == MAX_PEERS)
            drop(0);
        peers_.push_back({fd, now + std::chrono::seconds(2), {}, {}, 0, false});
    }
}

// The prompt decides: a host-key question or a key's passphrase gets no
// answer, only a prompt for a password does.
void AskpassServer::answer(Peer &peer, Clock::time_point now) {
    if (strcasestr(peer.prompt.c_str(), "password") == nullptr)
        return;
    peer.answer = password_ + "\n";
    peer.answering = true;
    peer.deadline = now + std::chrono::seconds(2);
}

// True when the answer is written whole, or cannot be.
bool AskpassServer::send(Peer &peer) {
    while (peer.sent < peer.answer.size()) {
        ssize_t n = ::send(peer.fd, peer.answer.data() + peer.sent, peer.answer.size() - peer.sent,
                           MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return false;
        if (n <= 0)
            return true;
        peer.sent += static_cast<size_t>(n);
    }
    return true;
}

void AskpassServer::drop(size_t i) {
    Peer &peer = peers_[i];
    close(peer.fd);
    explicit_bzero(peer.answer.data(), peer.answer.size());
    peers_.erase(peers_.begin() + static_cast<long>(i));
}

AskpassServer::Clock::time_point AskpassServer::due() const {
    Clock::time_point due = Clock::time_point::max();
    for (const Peer &peer : peers_)
        due = std::min(due, peer.deadline);
    return due;
}

void AskpassServer::expire(Clock::time_point now) {
    for (size_t i = peers_.size(); i-- > 0;) {
        Peer &peer = peers_[i];
        if (now < peer.deadline)
            continue;
        // A prompt not ended in time is taken as it came; an answer not
        // taken in time is given up.
        if (!peer.answering) {
            answer(peer, now);
            if (peer.answering && !send(peer))
                continue;
        }
        drop(i);
    }
}

} // namespace cim

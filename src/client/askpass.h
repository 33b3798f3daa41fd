/// Password authentication without the password on any command line or in
/// any environment: ssh runs the client itself as its askpass helper
/// (SSH_ASKPASS, SSH_ASKPASS_REQUIRE=force). ssh closes inherited descriptors
/// above 2, so the helper fetches the password over a Unix socket in the
/// client's private directory (mode 0700); the client answers a connection
/// only after checking that the peer runs as the invoking user, and only a
/// prompt that asks for a password, without ever waiting on a peer. The environment carries the
/// socket's path alone.
#pragma once

#include <chrono>
#include <poll.h>
#include <string>
#include <vector>

namespace cim {

/// The variable that holds the socket's path; its presence (with one
/// argument, the prompt) makes the client the helper.
inline constexpr const char *ASKPASS_VARIABLE = "MENDCTL_CIM_ASKPASS";

/// The helper: sends the prompt, writes the answer and a newline on standard
/// output. Returns the exit status (0 with an answer).
int askpassHelper(const char *socketPath, const char *prompt);

/// Listens on `path`; returns the descriptor (non-blocking, close-on-exec),
/// or -1 with errno set.
int askpassListen(const std::string &path);

/// The socket's serving side, driven by the fan-out's poll loop and never
/// blocking it: each connection is read and answered as its bytes come, and
/// has two seconds for its prompt and two for the answer, whatever its peer
/// does; at most `MAX_PEERS` are open, a new one ends the oldest. A slow or
/// silent peer so delays nobody, the targets' helpers included.
class AskpassServer {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t MAX_PEERS = 64;

    /// Serves `listenFd` (askpassListen's) with `password`, both held by the
    /// caller.
    AskpassServer(int listenFd, const std::string &password)
        : listenFd_(listenFd), password_(password) {}
    ~AskpassServer();
    AskpassServer(const AskpassServer &) = delete;
    AskpassServer &operator=(const AskpassServer &) = delete;

    /// Appends the listening socket and every connection to `fds`.
    void addTo(std::vector<pollfd> &fds) const;
    /// Serves the entries addTo appended (`entries` points at the first).
    void dispatch(const pollfd *entries, Clock::time_point now);
    /// The earliest deadline of a connection (far ahead when none is open).
    Clock::time_point due() const;
    /// Ends the connections whose deadline passed.
    void expire(Clock::time_point now);

  private:
    // Accepted from a peer of the invoking user: reading the prompt, then
    // writing the answer.
    struct Peer {
        int fd;
        Clock::time_point deadline;
        std::string prompt, answer;
        size_t sent = 0;
        bool answering = false;
    };
    int listenFd_;
    const std::string &password_;
    std::vector<Peer> peers_;

    void accept(Clock::time_point now);
    void answer(Peer &peer, Clock::time_point now);
    bool send(Peer &peer);
    void drop(size_t i);
};

} // namespace cim

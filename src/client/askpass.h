/// Password authentication without the password on any command line or in
/// any environment: ssh runs the client itself as its askpass helper
/// (SSH_ASKPASS, SSH_ASKPASS_REQUIRE=force). ssh closes inherited descriptors
/// above 2, so the helper fetches the password over a Unix socket in the
/// client's private directory (mode 0700); the client answers a connection
/// only after checking that the peer runs as the invoking user, and only a
/// prompt that asks for a password. The environment carries the socket's
/// path alone.
#pragma once

#include <string>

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
/// Accepts one waiting connection and answers it with `password` when the
/// peer is the invoking user and the prompt asks for a password.
void askpassServe(int listenFd, const std::string &password);

} // namespace cim

/// Reused sessions: one OpenSSH master connection per target, user and port
/// (ControlMaster, ControlPersist), which later requests within the idle
/// time reuse instead of a handshake of their own.
///
/// The control sockets live in a directory that only the invoking user can
/// enter: a mux client hands its standard input, output and error to
/// whatever listens on the socket, so a socket someone else could place
/// there would see and forge a session. The directory is
/// "$XDG_RUNTIME_DIR/mendctl-cim" when that variable names a directory of
/// the user's own that others cannot write, else "/tmp/mendctl-cim-UID";
/// either is made 0700 and used only when it is a real directory (not a
/// link) owned by the user with no access for others. A socket is named by
/// ssh's own hash of the local host, target, port and login ("%C"), and,
/// through a jump host, a hash of the jump host too, so long names fit and
/// the same target behind two jump hosts is two masters; with a password, a
/// hash of it as well, so that a master serves only the password it was
/// opened with.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace cim {

/// Room in a socket's path (sun_path) for the directory: ssh adds the name
/// (40 hex digits, ".", 16 for the jump host) and a temporary suffix of 17.
inline constexpr size_t CONTROL_DIR_MAX = 107 - 1 - 40 - 1 - 16 - 17;

/// The directory for the control sockets, made when missing; empty, with
/// `problem` saying why, when no safe one can be had. `xdg` is the value
/// of XDG_RUNTIME_DIR or null; `tmp` the directory below which the other
/// one is made.
std::string controlDirectory(const char *xdg, const std::string &tmp, uid_t uid,
                             std::string &problem);

/// The ControlPath option's value for a target: `dir`/%C, with a hash of
/// the jump host (name and port) when there is one, and of the jump host
/// and the password with -p. Empty when no name can be made (no reuse).
std::string controlPath(const std::string &dir, const std::string &jumpHost, int jumpPort,
                        const std::string &password);

/// Whether a master was gone is read from ssh's log: `masterFailed` in
/// sshlog.h.

/// Runs every vector (ssh -O exit ...) with no input and no output, at most
/// `window` at once, each for at most two seconds.
void runQuietly(const std::vector<std::vector<std::string>> &argvs, size_t window);

} // namespace cim

/// The command lines the client runs: ssh's own (with the jump host's inner
/// ssh as a ProxyCommand), and the remote command it hands to each target.
///
/// Every word of the remote command is quoted for the remote POSIX shell, so
/// each arrives at the remote mendctl as the one argument it was. Nothing
/// here starts a process.
#pragma once

#include <string>
#include <vector>

#include "argv.h"
#include "request.h"

namespace cim {

/// The first bytes every session writes on its standard output: the moment
/// they arrive the session is established (the command time limit counts
/// from there), and they are not shown.
inline constexpr const char SESSION_MARKER[] = "\036mendctl.cim session\n";

inline constexpr const char *SSH = "/usr/bin/ssh";
inline constexpr const char *REMOTE_MENDCTL = "/usr/bin/mendctl";
inline constexpr const char *REMOTE_SUDO = "/usr/bin/sudo";
/// The remote script's status when sudo refuses the role the command outright
/// (no rule lets it run it); no remote mendctl exits with it.
inline constexpr int ROLE_REFUSED = 254;

/// What every ssh run shares.
struct SshOptions {
    int connectTimeout = 10;
    bool trust = false;
    bool password = false; // password authentication through the askpass helper
    // Reused sessions (control.h): the socket's path (empty: none), the
    // seconds a master stays idle, and whether this run must start a master
    // of its own rather than use one (the one it found had died).
    std::string controlPath;
    int persist = 0;
    bool freshMaster = false;
};

/// A word in single quotes for a POSIX shell; a quote inside becomes '\''.
std::string shellQuote(const std::string &word);

/// The words the target runs: the remote mendctl with -L and the
/// subcommand's own arguments, through sudo when a role is given.
std::vector<std::string> remoteWords(const Request &req);
/// The one remote command text: a small sh script that writes the session
/// marker, hands a role password to sudo on its standard input, runs the
/// words and ends them when the connection's standard input closes.
std::string remoteCommand(const Request &req);

/// ssh's argument vector for one target (argument zero first), logging to
/// `log` and, through a jump host, the inner ssh to `jumpLog`.
std::vector<std::string> sshArgv(const Request &req, const Target &target, const SshOptions &opts,
                                 const std::string &log, const std::string &jumpLog);
/// "ssh -O exit" for the master of `target`: the same socket, login and port.
std::vector<std::string> sshExitArgv(const Request &req, const Target &target,
                                     const SshOptions &opts);
/// One of these vectors made ready for the base's launcher (argv.h), with
/// the caller's identity and environment: the child only moves its
/// descriptors, then calls execPrepared.
PreparedExec sshPrepared(const std::vector<std::string> &argv);

} // namespace cim

/// What ended a target's run, read from how ssh ended and what it logged.
/// ssh writes its own messages with -E to a file of the private directory
/// (one for the target, one for a jump host's inner ssh); the words that
/// say why it failed are one table here (`sshSays` in sshlog.cpp), looked up
/// in its order. The loop's own reasons (a time limit, an interruption, no
/// session in time) are not ssh's and are decided in the fan-out; nothing
/// here reads a descriptor or a clock.
#pragma once

#include <cstddef>
#include <string>

namespace cim {

/// How a target's run ended, as the summary, the report and the exit status
/// count it.
enum class Outcome {
    NotStarted,
    Exited,
    Unreachable,
    HostKeyUnknown,
    HostKeyChanged,
    AuthFailed,
    Lost,
    TimedOut,
    Interrupted,
};

/// ssh's log without its notes of a host key added on first use (LogLevel
/// INFO writes them on a good run too): what is left says why ssh failed.
std::string sshLogText(const std::string &log);

/// ssh writes this note ("Connection to HOST closed by remote host.\r") on
/// its standard error, among the remote command's lines, when the remote
/// side closed the connection. `data` is one line without its newline.
bool sshClosedNote(const char *data, size_t len);

/// An ssh run that ended on its own, as the loop saw it.
struct SshEnd {
    int waitStatus = 0;
    bool established = false; // the session marker came
    std::string note;         // ssh's closed-by-remote note held back ("\r" kept); empty: none
    std::string jumpLog, log; // ssh's logs, as sshLogText leaves them; empty: nothing said
    std::string jumpHost, host;
};

struct Verdict {
    Outcome outcome = Outcome::Exited;
    int status = 0;         // the remote status, with Outcome::Exited
    std::string reason;     // ssh's reason, or the host a host key belongs to
    bool noteIsSsh = false; // the held note was ssh's: not the remote command's line
};

/// What ended the run: the remote status, or ssh's failure and its reason.
Verdict classifySsh(const SshEnd &end);

/// Whether an ssh that ended with 255 before its session was established,
/// with these logs of its own and of its jump host, failed only because the
/// master it used was gone (its connection died, the target restarted):
/// ssh's messages then say nothing of the target (control.h: reused
/// sessions).
bool masterFailed(const std::string &log, const std::string &jumpLog);

} // namespace cim

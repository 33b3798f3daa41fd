// ssh's end read as one table of the words it logs.

#include "sshlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

#include "util.h"

namespace cim {

namespace {

// What ssh logs when it failed for a reason of its own. The first row whose
// words are anywhere in a log decides; the reason is then the host whose
// ssh said it. A log that says none of them gives its last line as the
// reason.
struct SshSays {
    const char *words;
    Outcome outcome;
};
// clang-format off
const SshSays sshSays[] = {
    {"IDENTIFICATION HAS CHANGED",                Outcome::HostKeyChanged},
    {"has changed and you have requested strict", Outcome::HostKeyChanged},
    {"Host key verification failed",              Outcome::HostKeyUnknown},
    {"Permission denied",                         Outcome::AuthFailed    },
    {"Too many authentication failures",          Outcome::AuthFailed    },
};
// clang-format on

// What a mux client says about its master: a log of nothing else found the
// master gone. A line with any of these words is such a note.
// clang-format off
const char *const muxSays[] = {
    "mux_client",
    "ontrol socket",
    "ControlSocket",
    "master",
};
// clang-format on

std::string lastLine(const std::string &text) {
    size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return "";
    size_t begin = text.rfind('\n', end);
    std::string line = text.substr(begin == std::string::npos ? 0 : begin + 1,
                                   end + 1 - (begin == std::string::npos ? 0 : begin + 1));
    if (line.compare(0, 5, "ssh: ") == 0)
        line.erase(0, 5);
    return line;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

} // namespace

std::string sshLogText(const std::string &log) {
    std::string kept;
    for (size_t at = 0; at < log.size();) {
        size_t nl = log.find('\n', at);
        size_t end = nl == std::string::npos ? log.size() : nl + 1;
        if (log.compare(at, 26, "Warning: Permanently added") != 0)
            kept.append(log, at, end - at);
        at = end;
    }
    return kept;
}

bool sshClosedNote(const char *data, size_t len) {
    static const char head[] = "Connection to ", tail[] = " closed by remote host.\r";
    size_t h = sizeof head - 1, t = sizeof tail - 1;
    return len > h + t && memcmp(data, head, h) == 0 && memcmp(data + len - t, tail, t) == 0;
}

Verdict classifySsh(const SshEnd &end) {
    Verdict v;
    int code = WIFEXITED(end.waitStatus) ? WEXITSTATUS(end.waitStatus) : 255;
    // No remote mendctl exits with 255: after the session marker too, 255 is
    // ssh's own failure, never a remote status.
    if (code != 255) {
        v.status = code;
        return v;
    }
    const Outcome lost = end.established ? Outcome::Lost : Outcome::Unreachable;
    if (end.established && !end.note.empty()) {
        v.outcome = Outcome::Lost;
        v.reason = end.note.substr(0, end.note.size() - 1); // without its "\r"
        v.noteIsSsh = true;
        return v;
    }
    // The jump host's inner ssh speaks first.
    for (const std::string *log : {&end.jumpLog, &end.log}) {
        if (log->empty())
            continue;
        const bool jump = log == &end.jumpLog;
        v.reason = jump ? end.jumpHost : end.host;
        for (const SshSays &row : sshSays)
            if (log->find(row.words) != std::string::npos) {
                v.outcome = row.outcome;
                return v;
            }
        v.outcome = lost;
        v.reason = jump ? end.jumpHost + ": " + lastLine(*log) : lastLine(*log);
        return v;
    }
    v.outcome = lost;
    v.reason = WIFSIGNALED(end.waitStatus)
                   ? format(_("ssh ended by signal %d"), WTERMSIG(end.waitStatus))
                   : format(_("ssh ended with status %d"), code);
    return v;
}

bool masterFailed(const std::string &log, const std::string &jumpLog) {
    if (!jumpLog.empty())
        return false;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(at, end - at);
        at = end + 1;
        if (line.find_first_not_of(" \r\t") == std::string::npos)
            continue;
        bool mux = false;
        for (const char *words : muxSays)
            mux = mux || line.find(words) != std::string::npos;
        if (!mux)
            return false;
    }
    return true;
}

} // namespace cim

// The fan-out loop. One process, one poll: a slow or silent target never
// holds back the others' lines, and descriptors stay bounded by the window.

#include "fanout.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "askpass.h"
#include "control.h"
#include "progress.h"
#include "sshcmd.h"
#include "terminal.h"
#include "util.h"

namespace cim {

namespace {

using Clock = std::chrono::steady_clock;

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

// A target's grouped output: records of the stream's digit, the line and a
// newline, in memory and, once the fleet's records outgrow GROUPED_MEMORY, in
// a file of the private directory (0600) before what is in memory.
struct Kept {
    std::string memory;
    bool spilled = false;
    uint64_t hash = 1469598103934665603ull; // FNV-1a of all records
    uint64_t size = 0;
    uint64_t lineBytes = 0; // of the lines kept, newlines included, against the limit
    uint64_t cut = 0;       // bytes of the lines beyond the limit, not kept
};

struct Result {
    Outcome outcome = Outcome::NotStarted;
    int status = 0;
    std::string reason; // ssh's reason, or the host a host key belongs to
    Kept kept;          // grouped output
    std::chrono::system_clock::time_point start, end; // for the report
};

struct Run {
    size_t index = 0;
    pid_t pid = -1;
    int in = -1;
    int fd[2] = {-1, -1}; // the remote command's standard output and error
    std::string partial[2];
    bool established = false;
    size_t markerMatched = 0;
    bool exited = false;
    int waitStatus = 0;
    Clock::time_point started, establishedAt, exitedAt, killAt;
    bool killScheduled = false;
    Outcome forced = Outcome::NotStarted; // a time limit or an interruption
    std::string log, jumpLog;
    std::string sshNote;      // ssh's "closed by remote host" line, held back
    bool freshMaster = false; // the second try, after a master that was gone
    // Standard error before the session marker: ssh's notes (a banner, at
    // LogLevel INFO) and the login's, not the remote command's. Held, up to
    // LINE_PIECE bytes, and dropped when the marker comes.
    std::string early;
    bool earlyPassed = false; // more came: shown as it is
};

constexpr auto grace = std::chrono::seconds(2);

std::string readSmallFile(const std::string &path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while (text.size() < 65536 && (n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// ssh's log without its notes of a host key added on first use (LogLevel
// INFO writes them on a good run too): what is left says why ssh failed.
std::string sshLog(const std::string &path) {
    std::string text = readSmallFile(path), kept;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        if (text.compare(at, 26, "Warning: Permanently added") != 0)
            kept.append(text, at, end - at);
        at = end;
    }
    return kept;
}

// ssh writes this note on its standard error, among the remote command's
// lines, when the remote side closed the connection.
bool sshClosedNote(const char *data, size_t len) {
    static const char head[] = "Connection to ", tail[] = " closed by remote host.\r";
    size_t h = sizeof head - 1, t = sizeof tail - 1;
    return len > h + t && memcmp(data, head, h) == 0 && memcmp(data + len - t, tail, t) == 0;
}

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
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

class Fleet {
  public:
    Fleet(const Request &req, const FleetSettings &settings)
        : req_(req), settings_(settings), results_(req.targets.size()),
          several_(req.targets.size() > 1), progress_(settings.grouped && several_, 2) {
        terminal_[1] = several_ && isatty(1) == 1;
        terminal_[2] = several_ && isatty(2) == 1;
        // Once per request: with a password the name costs a slow hash.
        if (!settings.controlDir.empty())
            controlPath_ = controlPath(settings.controlDir, req.haveJump ? req.jump.host : "",
                                       req.jump.port, req.havePassword ? req.password : "");
    }
    int run();

  private:
    const Request &req_;
    const FleetSettings &settings_;
    std::vector<Result> results_;
    bool several_;
    bool terminal_[3] = {false, false, false}; // by descriptor: escape remote lines
    std::vector<std::unique_ptr<Run>> active_;
    size_t next_ = 0;
    int sigfd_ = -1;
    int listenFd_ = -1;
    int stopSignal_ = 0;
    bool outputBroken_ = false;
    bool waveFailed_ = false; // the first wave failed: the rest never start
    size_t keptInMemory_ = 0;
    Progress progress_;
    Counts done_;             // of the targets that ended, for the progress line
    std::string controlPath_; // empty: sessions not reused

    bool start(size_t index, bool freshMaster = false);
    bool masterWasGone(Run &r) const;
    SshOptions sshOptions(bool freshMaster) const;
    void reap();
    void interrupt(int signo);
    void readFrom(Run &r, int stream);
    void stdoutData(Run &r, const char *data, size_t len);
    void stderrData(Run &r, const char *data, size_t len);
    void releaseEarly(Run &r);
    void emit(Run &r, int stream, const char *data, size_t len);
    void line(Run &r, int stream, const char *data, size_t len);
    void put(Run &r, int stream, const char *data, size_t len);
    void releaseNote(Run &r);
    void killGroup(Run &r, int signo);
    void checkTimes(Run &r, Clock::time_point now);
    void finish(Run &r);
    void classify(Run &r, Result &res);
    std::string describe(size_t index) const;
    void keep(size_t index, int stream, const char *data, size_t len);
    std::string keptPath(size_t index) const {
        return settings_.workDir + "/" + std::to_string(index) + ".kept";
    }
    bool readKept(size_t index, size_t &fileOffset, size_t &memoryOffset, std::string &chunk) const;
    bool sameKept(size_t a, size_t b) const;
    void printGrouped();
    int summary();
    void record() const;
    // Output is gathered per stream and written before the loop waits again
    // (or when 64 KiB are gathered, or the stream changes): whole lines, as
    // they arrive, in few writes.
    std::string pending_;
    int pendingFd_ = -1;
    void flush() {
        if (!pending_.empty() && !outputBroken_ &&
            !writeAll(pendingFd_, pending_.data(), pending_.size()))
            outputBroken_ = true;
        pending_.clear();
    }
    void out(int fd, const char *data, size_t len) {
        if (fd != pendingFd_)
            flush();
        pendingFd_ = fd;
        pending_.append(data, len);
        if (pending_.size() >= LINE_PIECE)
            flush();
    }
    void out(int fd, const std::string &text) { out(fd, text.data(), text.size()); }
    // A remote line's bytes: escaped for a terminal, else as they came.
    void outRemote(int fd, const char *data, size_t len) {
        if (!terminal_[fd])
            return out(fd, data, len);
        if (fd != pendingFd_)
            flush();
        pendingFd_ = fd;
        appendShown(pending_, data, len);
        if (pending_.size() >= LINE_PIECE)
            flush();
    }
    const std::string &name(size_t index) const { return req_.targets[index].name; }
    int handshakeLimit() const {
        return (req_.haveJump ? 2 : 1) * (2 * settings_.connectTimeout + 10);
    }
};

SshOptions Fleet::sshOptions(bool freshMaster) const {
    SshOptions opts;
    opts.connectTimeout = settings_.connectTimeout;
    opts.trust = req_.trust;
    opts.password = req_.havePassword;
    if (!controlPath_.empty()) {
        opts.controlPath = controlPath_;
        opts.persist = settings_.persist;
        opts.freshMaster = freshMaster;
    }
    return opts;
}

// ssh ended with 255 before the session, saying nothing of the target: the
// master it used was gone. Tried once more with a master of its own.
bool Fleet::masterWasGone(Run &r) const {
    return !controlPath_.empty() && !r.freshMaster && !r.established &&
           r.forced == Outcome::NotStarted && WIFEXITED(r.waitStatus) &&
           WEXITSTATUS(r.waitStatus) == 255 && masterFailed(sshLog(r.log), sshLog(r.jumpLog));
}

bool Fleet::start(size_t index, bool freshMaster) {
    auto r = std::make_unique<Run>();
    r->index = index;
    r->freshMaster = freshMaster;
    r->log = settings_.workDir + "/" + std::to_string(index) + ".log";
    r->jumpLog = settings_.workDir + "/" + std::to_string(index) + ".jump.log";
    unlink(r->log.c_str());
    unlink(r->jumpLog.c_str());
    SshOptions opts = sshOptions(freshMaster);
    std::vector<std::string> args = sshArgv(req_, req_.targets[index], opts, r->log, r->jumpLog);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]), close(inPipe[1]);
        return false;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]), close(inPipe[1]), close(outPipe[0]), close(outPipe[1]);
        return false;
    }
    sigset_t none;
    sigemptyset(&none);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execv(SSH, argv.data());
        _exit(255);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(inPipe[1]), close(outPipe[0]), close(errPipe[0]);
        return false;
    }
    setpgid(pid, pid); // either side may win; both set the same group
    r->pid = pid;
    r->in = inPipe[1];
    r->fd[0] = outPipe[0];
    r->fd[1] = errPipe[0];
    fcntl(r->fd[0], F_SETFL, O_NONBLOCK);
    fcntl(r->fd[1], F_SETFL, O_NONBLOCK);
    r->started = Clock::now();
    if (!req_.role.empty() && req_.haveRolePassword) {
        // Far below a pipe's capacity: written at once, read by the remote
        // script's first read.
        std::string line = req_.rolePassword + "\n";
        writeAll(r->in, line.data(), line.size());
        explicit_bzero(line.data(), line.size());
    }
    results_[index].outcome = Outcome::Exited;
    if (!freshMaster)
        results_[index].start = std::chrono::system_clock::now();
    active_.push_back(std::move(r));
    return true;
}

void Fleet::killGroup(Run &r, int signo) {
    if (r.pid > 0)
        kill(-r.pid, signo);
    if (!r.killScheduled) {
        r.killScheduled = true;
        r.killAt = Clock::now() + grace;
    }
}

void Fleet::reap() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto &r : active_)
            if (r->pid == pid && !r->exited) {
                r->exited = true;
                r->waitStatus = status;
                r->exitedAt = Clock::now();
            }
    }
}

void Fleet::interrupt(int signo) {
    if (stopSignal_ != 0) {
        // A second signal: no more grace.
        for (auto &r : active_)
            if (r->pid > 0)
                kill(-r->pid, SIGKILL);
        return;
    }
    stopSignal_ = signo;
    for (auto &r : active_) {
        if (r->exited)
            continue;
        if (r->forced == Outcome::NotStarted)
            r->forced = Outcome::Interrupted;
        killGroup(*r, SIGTERM);
    }
}

void Fleet::line(Run &r, int stream, const char *data, size_t len) {
    if (stream == 1) {
        // Held back until ssh's status says whether it was ssh's own.
        releaseNote(r);
        if (r.established && sshClosedNote(data, len)) {
            r.sshNote.assign(data, len);
            return;
        }
    }
    put(r, stream, data, len);
}

void Fleet::put(Run &r, int stream, const char *data, size_t len) {
    if (settings_.grouped) {
        keep(r.index, stream, data, len);
        return;
    }
    int fd = stream == 0 ? 1 : 2;
    const std::string &n = name(r.index);
    out(fd, n.data(), n.size());
    out(fd, ": ", 2);
    outRemote(fd, data, len);
    out(fd, "\n", 1);
}

void Fleet::releaseNote(Run &r) {
    if (r.sshNote.empty())
        return;
    std::string note = std::move(r.sshNote);
    r.sshNote.clear();
    if (several_) {
        put(r, 1, note.data(), note.size());
    } else {
        out(2, note);
        out(2, "\n", 1);
    }
}

void Fleet::emit(Run &r, int stream, const char *data, size_t len) {
    if (!several_) {
        if (stream == 1 && (r.established || !r.sshNote.empty())) {
            releaseNote(r);
            // ssh's note comes last, in one write: the chunk's last line.
            if (r.established && len >= 2 && data[len - 1] == '\n') {
                const char *nl = static_cast<const char *>(memrchr(data, '\n', len - 1));
                size_t begin = nl == nullptr ? 0 : static_cast<size_t>(nl - data) + 1;
                if (sshClosedNote(data + begin, len - 1 - begin)) {
                    out(2, data, begin);
                    r.sshNote.assign(data + begin, len - 1 - begin);
                    return;
                }
            }
        }
        out(stream == 0 ? 1 : 2, data, len);
        return;
    }
    std::string &partial = r.partial[stream];
    // Complete lines go out as they arrive; only the unfinished tail stays.
    while (len > 0) {
        const char *nl = static_cast<const char *>(memchr(data, '\n', len));
        size_t take = nl != nullptr ? static_cast<size_t>(nl - data) : len;
        size_t room = LINE_PIECE - partial.size();
        if (take > room) {
            partial.append(data, room);
            line(r, stream, partial.data(), partial.size());
            partial.clear();
            data += room;
            len -= room;
            continue;
        }
        if (nl == nullptr) {
            partial.append(data, len);
            return;
        }
        partial.append(data, take);
        line(r, stream, partial.data(), partial.size());
        partial.clear();
        data += take + 1;
        len -= take + 1;
    }
}

void Fleet::stdoutData(Run &r, const char *data, size_t len) {
    if (!r.established) {
        constexpr size_t markerLen = sizeof SESSION_MARKER - 1;
        size_t i = 0;
        while (i < len && r.markerMatched < markerLen && data[i] == SESSION_MARKER[r.markerMatched])
            ++i, ++r.markerMatched;
        if (r.markerMatched < markerLen && i == len)
            return; // the marker may go on in the next read
        r.established = true;
        r.early.clear();
        r.early.shrink_to_fit();
        r.establishedAt = Clock::now();
        if (r.markerMatched < markerLen) // not our script's first bytes: shown as they are
            emit(r, 0, SESSION_MARKER, r.markerMatched);
        data += i;
        len -= i;
    }
    emit(r, 0, data, len);
}

void Fleet::stderrData(Run &r, const char *data, size_t len) {
    if (!r.established && !r.earlyPassed) {
        if (r.early.size() + len <= LINE_PIECE) {
            r.early.append(data, len);
            return;
        }
        r.earlyPassed = true;
        releaseEarly(r);
    }
    emit(r, 1, data, len);
}

void Fleet::releaseEarly(Run &r) {
    std::string early = std::move(r.early);
    r.early.clear();
    emit(r, 1, early.data(), early.size());
}

void Fleet::readFrom(Run &r, int stream) {
    char buf[65536];
    ssize_t n = read(r.fd[stream], buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        close(r.fd[stream]);
        r.fd[stream] = -1;
        if (!r.partial[stream].empty()) {
            line(r, stream, r.partial[stream].data(), r.partial[stream].size());
            r.partial[stream].clear();
        }
        return;
    }
    if (stream == 0)
        stdoutData(r, buf, static_cast<size_t>(n));
    else
        stderrData(r, buf, static_cast<size_t>(n));
}

void Fleet::checkTimes(Run &r, Clock::time_point now) {
    if (!r.exited && r.forced == Outcome::NotStarted) {
        if (r.established && settings_.timeLimit > 0 &&
            now >= r.establishedAt + std::chrono::seconds(settings_.timeLimit)) {
            r.forced = Outcome::TimedOut;
            killGroup(r, SIGTERM);
        } else if (!r.established && now >= r.started + std::chrono::seconds(handshakeLimit())) {
            r.forced = Outcome::Unreachable;
            killGroup(r, SIGTERM);
        }
    }
    if (r.killScheduled && !r.exited && now >= r.killAt)
        kill(-r.pid, SIGKILL);
    // Whatever still holds the pipes after ssh ended (a ProxyCommand that
    // lingers) gets the same grace, then the group is ended.
    if (r.exited && (r.fd[0] >= 0 || r.fd[1] >= 0) && now >= r.exitedAt + grace) {
        kill(-r.pid, SIGKILL);
        for (int &fd : r.fd)
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
    }
}

void Fleet::classify(Run &r, Result &res) {
    std::string jump = sshLog(r.jumpLog), own = sshLog(r.log);
    unlink(r.jumpLog.c_str());
    unlink(r.log.c_str());
    if (r.forced == Outcome::Interrupted || r.forced == Outcome::TimedOut) {
        res.outcome = r.forced;
        return;
    }
    if (r.forced == Outcome::Unreachable) {
        res.outcome = Outcome::Unreachable;
        res.reason = format(_("no session within %d s"), handshakeLimit());
        return;
    }
    int code = WIFEXITED(r.waitStatus) ? WEXITSTATUS(r.waitStatus) : 255;
    // No remote mendctl exits with 255: after the session marker too, 255 is
    // ssh's own failure, never a remote status.
    if (code != 255) {
        res.outcome = Outcome::Exited;
        res.status = code;
        return;
    }
    if (r.established && !r.sshNote.empty()) {
        res.outcome = Outcome::Lost;
        res.reason = r.sshNote.substr(0, r.sshNote.size() - 1); // without its "\r"
        r.sshNote.clear();
        return;
    }
    // ssh's own failure: the jump host's inner ssh speaks first.
    struct Source {
        const std::string &text;
        std::string host;
    };
    const Source sources[] = {
        {jump, req_.jump.host},
        {own,  name(r.index) }
    };
    for (const Source &s : sources) {
        if (s.text.empty())
            continue;
        res.reason = s.host;
        if (s.text.find("IDENTIFICATION HAS CHANGED") != std::string::npos ||
            s.text.find("has changed and you have requested strict") != std::string::npos) {
            res.outcome = Outcome::HostKeyChanged;
        } else if (s.text.find("Host key verification failed") != std::string::npos) {
            res.outcome = Outcome::HostKeyUnknown;
        } else if (s.text.find("Permission denied") != std::string::npos ||
                   s.text.find("Too many authentication failures") != std::string::npos) {
            res.outcome = Outcome::AuthFailed;
        } else {
            res.outcome = r.established ? Outcome::Lost : Outcome::Unreachable;
            res.reason = lastLine(s.text);
            if (&s == &sources[0])
                res.reason = s.host + ": " + res.reason;
        }
        return;
    }
    res.outcome = r.established ? Outcome::Lost : Outcome::Unreachable;
    res.reason = WIFSIGNALED(r.waitStatus)
                     ? format(_("ssh ended by signal %d"), WTERMSIG(r.waitStatus))
                     : format(_("ssh ended with status %d"), code);
}

void Fleet::finish(Run &r) {
    if (r.in >= 0)
        close(r.in);
    Result &res = results_[r.index];
    res.end = std::chrono::system_clock::now();
    classify(r, res);
    releaseNote(r); // it was the remote command's line after all
    if (!r.early.empty() && res.outcome == Outcome::Exited) {
        // No session, yet a status: what the target said is the reason.
        releaseEarly(r);
        if (!r.partial[1].empty())
            line(r, 1, r.partial[1].data(), r.partial[1].size());
    }
    switch (res.outcome) {
    case Outcome::Exited:
        (res.status == 0 ? done_.succeeded : done_.failed)++;
        break;
    case Outcome::TimedOut:
        ++done_.timedOut;
        break;
    case Outcome::Interrupted:
        ++done_.interrupted;
        break;
    default:
        ++done_.unreachable;
    }
    if (!several_ && res.outcome != Outcome::Exited)
        out(2, describe(r.index));
}

std::string Fleet::describe(size_t index) const {
    const Result &res = results_[index];
    const char *n = name(index).c_str();
    const std::string shownReason = escapeControls(res.reason.c_str());
    const char *reason = shownReason.c_str();
    switch (res.outcome) {
    case Outcome::Exited:
        return format(_("%s: exit status %d"), n, res.status) + "\n";
    case Outcome::Unreachable:
        return format(_("%s: unreachable: %s"), n, reason) + "\n";
    case Outcome::Lost:
        return format(_("%s: connection lost: %s"), n, reason) + "\n";
    case Outcome::HostKeyUnknown:
        return format(_("%s: host key not trusted: the key of %s is not known; "
                        "check it, then run again with --trust"),
                      n, reason) +
               "\n";
    case Outcome::HostKeyChanged:
        return format(_("%s: host key not trusted: the key of %s has changed; "
                        "check the new key, then remove the old one from known_hosts"),
                      n, reason) +
               "\n";
    case Outcome::AuthFailed: {
        // What to check: the key the agent or ~/.ssh offers, the password,
        // the user on the target.
        std::string who =
            req_.login.empty()
                ? std::string(_("your login name or the User of your ssh configuration"))
                : format(_("the user %s"), req_.login.c_str());
        if (req_.havePassword)
            return format(_("%s: authentication failed as %s: neither a key nor the password "
                            "given with -p was accepted; check the password and the user (-u)"),
                          n, who.c_str()) +
                   "\n";
        return format(_("%s: authentication failed as %s: the target accepted no key that ssh "
                        "offered (from your agent or ~/.ssh); check the key and the user (-u), "
                        "or give a password with -p"),
                      n, who.c_str()) +
               "\n";
    }
    case Outcome::TimedOut:
        return format(_("%s: timed out after %d s"), n, settings_.timeLimit) + "\n";
    case Outcome::Interrupted:
        return format(_("%s: interrupted"), n) + "\n";
    case Outcome::NotStarted:
        return format(_("%s: not started"), n) + "\n";
    }
    return "";
}

void Fleet::keep(size_t index, int stream, const char *data, size_t len) {
    Kept &k = results_[index].kept;
    // Bounded per target: what a target writes beyond the limit is counted
    // and dropped, never stored in memory or in the private directory.
    if (k.cut > 0 || k.lineBytes + len + 1 > settings_.outputLimit) {
        k.cut += len + 1;
        return;
    }
    k.lineBytes += len + 1;
    size_t before = k.memory.size();
    k.memory += stream == 0 ? '1' : '2';
    k.memory.append(data, len);
    k.memory += '\n';
    for (size_t i = before; i < k.memory.size(); ++i) {
        k.hash ^= static_cast<unsigned char>(k.memory[i]);
        k.hash *= 1099511628211ull;
    }
    k.size += k.memory.size() - before;
    keptInMemory_ += k.memory.size() - before;
    if (keptInMemory_ <= GROUPED_MEMORY)
        return;
    // Over the bound: everything held goes to the files, one open at a time.
    for (size_t i = 0; i < results_.size(); ++i) {
        Kept &each = results_[i].kept;
        if (each.memory.empty())
            continue;
        int fd =
            open(keptPath(i).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 || !writeAll(fd, each.memory.data(), each.memory.size()))
            fatal_perror(EXIT_LOCAL, keptPath(i).c_str());
        close(fd);
        each.spilled = true;
        each.memory.clear();
        each.memory.shrink_to_fit();
    }
    keptInMemory_ = 0;
}

// The next piece of a target's kept records: the file's, then memory's.
bool Fleet::readKept(size_t index, size_t &fileOffset, size_t &memoryOffset,
                     std::string &chunk) const {
    const Kept &k = results_[index].kept;
    chunk.clear();
    if (k.spilled && fileOffset != static_cast<size_t>(-1)) {
        int fd = open(keptPath(index).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            fatal_perror(EXIT_LOCAL, keptPath(index).c_str());
        chunk.resize(LINE_PIECE);
        ssize_t n = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(fileOffset));
        close(fd);
        if (n < 0)
            fatal_perror(EXIT_LOCAL, keptPath(index).c_str());
        if (n > 0) {
            chunk.resize(static_cast<size_t>(n));
            fileOffset += static_cast<size_t>(n);
            return true;
        }
        chunk.clear();
        fileOffset = static_cast<size_t>(-1);
    }
    if (memoryOffset >= k.memory.size())
        return false;
    chunk.assign(k.memory, memoryOffset, LINE_PIECE);
    memoryOffset += chunk.size();
    return true;
}

bool Fleet::sameKept(size_t a, size_t b) const {
    size_t offA = 0, offB = 0;
    size_t doneA = 0, doneB = 0;
    std::string chunkA, chunkB;
    size_t posA = 0, posB = 0;
    while (true) {
        // A reader that has nothing more leaves its chunk empty.
        if (posA == chunkA.size()) {
            readKept(a, offA, doneA, chunkA);
            posA = 0;
        }
        if (posB == chunkB.size()) {
            readKept(b, offB, doneB, chunkB);
            posB = 0;
        }
        bool endA = posA == chunkA.size(), endB = posB == chunkB.size();
        if (endA || endB)
            return endA && endB;
        size_t n = std::min(chunkA.size() - posA, chunkB.size() - posB);
        if (memcmp(chunkA.data() + posA, chunkB.data() + posB, n) != 0)
            return false;
        posA += n;
        posB += n;
    }
}

void Fleet::printGrouped() {
    // Targets with the same result and the same records print once, in the
    // order of their first member; the hash finds the candidates, a
    // comparison of the records decides.
    std::map<std::string, std::vector<size_t>> candidates; // key -> groups
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < results_.size(); ++i) {
        const Result &res = results_[i];
        std::string key = std::to_string(static_cast<int>(res.outcome)) + " " +
                          std::to_string(res.status) + " " + std::to_string(res.kept.hash) + " " +
                          std::to_string(res.kept.size) + " " + std::to_string(res.kept.cut) + " " +
                          res.reason;
        std::vector<size_t> &same = candidates[key];
        size_t group = groups.size();
        for (size_t g : same)
            if (sameKept(groups[g][0], i)) {
                group = g;
                break;
            }
        if (group == groups.size()) {
            groups.emplace_back();
            same.push_back(group);
        }
        groups[group].push_back(i);
    }
    for (const auto &members : groups) {
        size_t first = members[0];
        const Kept &kept = results_[first].kept;
        if (kept.size == 0 && kept.cut == 0)
            continue;
        std::string names;
        for (size_t i : members)
            names += (names.empty() ? "" : ",") + name(i);
        out(1, "---------------\n" + names + " (" + std::to_string(members.size()) +
                   ")\n---------------\n");
        size_t offset = 0;
        size_t done = 0;
        std::string chunk, carry;
        while (readKept(first, offset, done, chunk)) {
            carry += chunk;
            size_t start = 0, nl;
            while ((nl = carry.find('\n', start)) != std::string::npos) {
                // Indented: no target writes a line that reads as a header.
                int fd = carry[start] == '1' ? 1 : 2;
                out(fd, "  ", 2);
                outRemote(fd, carry.data() + start + 1, nl - start - 1);
                out(fd, "\n", 1);
                start = nl + 1;
            }
            carry.erase(0, start);
        }
        if (kept.cut > 0)
            out(1, format(_("output cut at %zu bytes (mendctl.remote.output.limit), %llu bytes "
                            "more not shown"),
                          settings_.outputLimit, static_cast<unsigned long long>(kept.cut)) +
                       "\n");
    }
    for (size_t i = 0; i < results_.size(); ++i)
        if (results_[i].kept.spilled)
            unlink(keptPath(i).c_str());
}

int Fleet::summary() {
    int succeeded = 0, failed = 0, unreachable = 0, timedOut = 0, interrupted = 0, notStarted = 0;
    for (size_t i = 0; i < results_.size(); ++i) {
        const Result &res = results_[i];
        switch (res.outcome) {
        case Outcome::Exited:
            (res.status == 0 ? succeeded : failed)++;
            break;
        case Outcome::TimedOut:
            ++timedOut;
            break;
        case Outcome::Interrupted:
            ++interrupted;
            break;
        case Outcome::NotStarted:
            ++notStarted;
            break;
        default:
            ++unreachable;
        }
        if (several_ && !(res.outcome == Outcome::Exited && res.status == 0))
            out(2, describe(i));
        if (res.kept.cut > 0)
            out(2,
                format(_("%s: output cut at %zu bytes, %llu bytes more not shown"), name(i).c_str(),
                       settings_.outputLimit, static_cast<unsigned long long>(res.kept.cut)) +
                    "\n");
    }
    if (several_) {
        std::string counts = format(_("%d succeeded, %d failed, %d unreachable, %d timed out"),
                                    succeeded, failed, unreachable, timedOut);
        if (interrupted > 0)
            counts += format(_(", %d interrupted"), interrupted);
        if (notStarted > 0)
            counts += format(_(", %d not started"), notStarted);
        out(2, counts + "\n");
    }
    flush();
    if (stopSignal_ != 0)
        return 128 + stopSignal_;
    if (!several_) {
        const Result &res = results_[0];
        return res.outcome == Outcome::Exited ? res.status : EXIT_UNREACHABLE;
    }
    int bits = (failed > 0 || waveFailed_ ? BIT_FAILED : 0) |
               (unreachable > 0 ? BIT_UNREACHABLE : 0) | (timedOut > 0 ? BIT_TIMEDOUT : 0);
    return bits == 0 ? 0 : EXIT_SEVERAL + bits;
}

int Fleet::run() {
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&handled, s);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigfd_ = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigfd_ < 0)
        fatal_perror(EXIT_LOCAL, "signalfd");
    if (!settings_.askpassSocket.empty()) {
        listenFd_ = askpassListen(settings_.askpassSocket);
        if (listenFd_ < 0)
            fatal_perror(EXIT_LOCAL, settings_.askpassSocket.c_str());
    }

    std::vector<pollfd> fds;
    std::vector<std::pair<Run *, int>> owners; // which run and stream each entry reads
    const size_t window = static_cast<size_t>(settings_.window);
    const size_t all = req_.targets.size();
    size_t wave = settings_.firstWave > 0 && static_cast<size_t>(settings_.firstWave) < all
                      ? static_cast<size_t>(settings_.firstWave)
                      : all;
    while (true) {
        if (active_.empty() && next_ == wave && wave < all) {
            // The first wave is done: go on only when it went well enough.
            int failures = 0;
            for (size_t i = 0; i < wave; ++i)
                if (!(results_[i].outcome == Outcome::Exited && results_[i].status == 0))
                    ++failures;
            if (failures > settings_.waveFailures)
                waveFailed_ = true;
            else
                wave = all;
        }
        while (stopSignal_ == 0 && !waveFailed_ && active_.size() < window && next_ < wave) {
            if (!start(next_)) {
                perror("mendctl.cim");
                interrupt(SIGTERM); // end what runs, then fail
                stopSignal_ = -1;
                break;
            }
            ++next_;
        }
        if (active_.empty())
            break;

        fds.clear();
        owners.clear();
        fds.push_back({sigfd_, POLLIN, 0});
        owners.emplace_back(nullptr, 0);
        if (listenFd_ >= 0) {
            fds.push_back({listenFd_, POLLIN, 0});
            owners.emplace_back(nullptr, 1);
        }
        Clock::time_point now = Clock::now(), wake = now + std::chrono::seconds(3600);
        for (auto &r : active_) {
            for (int s = 0; s < 2; ++s)
                if (r->fd[s] >= 0) {
                    fds.push_back({r->fd[s], POLLIN, 0});
                    owners.emplace_back(r.get(), s);
                }
            if (r->killScheduled && !r->exited)
                wake = std::min(wake, r->killAt);
            if (r->exited)
                wake = std::min(wake, r->exitedAt + grace);
            else if (r->established && settings_.timeLimit > 0)
                wake = std::min(wake, r->establishedAt + std::chrono::seconds(settings_.timeLimit));
            else if (!r->established)
                wake = std::min(wake, r->started + std::chrono::seconds(handshakeLimit()));
        }
        flush();
        wake = std::min(wake, progress_.due());
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(ms, 0)));
        if (ready < 0 && errno != EINTR)
            fatal_perror(EXIT_LOCAL, "poll");
        for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            auto [r, s] = owners[i];
            if (r != nullptr) {
                readFrom(*r, s);
            } else if (s == 1) {
                askpassServe(listenFd_, req_.password);
            } else {
                signalfd_siginfo info;
                while (read(sigfd_, &info, sizeof info) == sizeof info)
                    if (info.ssi_signo != SIGCHLD)
                        interrupt(static_cast<int>(info.ssi_signo));
                reap();
            }
        }
        now = Clock::now();
        for (auto &r : active_)
            checkTimes(*r, now);
        for (size_t i = 0; i < active_.size();) {
            Run &r = *active_[i];
            if (r.exited && r.fd[0] < 0 && r.fd[1] < 0) {
                // The new run goes to the end; this one's place is taken
                // by the next.
                if (stopSignal_ == 0 && masterWasGone(r) && start(r.index, true)) {
                    if (r.in >= 0)
                        close(r.in);
                    active_.erase(active_.begin() + static_cast<long>(i));
                    continue;
                }
                finish(r);
                active_.erase(active_.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        progress_.show(done_, active_.size(), all, now);
    }
    progress_.erase();
    if (stopSignal_ > 0 && !controlPath_.empty()) {
        // Interrupted: nothing of the request outlives it, its masters
        // neither.
        std::vector<std::vector<std::string>> exits;
        SshOptions opts = sshOptions(false);
        for (size_t i = 0; i < results_.size(); ++i)
            if (results_[i].outcome != Outcome::NotStarted)
                exits.push_back(sshExitArgv(req_, req_.targets[i], opts));
        runQuietly(exits, window);
    }
    close(sigfd_);
    if (listenFd_ >= 0)
        close(listenFd_);
    if (settings_.grouped && several_)
        printGrouped();
    record();
    if (stopSignal_ == -1) {
        summary();
        return EXIT_LOCAL;
    }
    return summary();
}

void Fleet::record() const {
    if (settings_.records == nullptr)
        return;
    auto ms = [](std::chrono::system_clock::time_point t) {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    };
    for (size_t i = 0; i < results_.size(); ++i) {
        const Result &res = results_[i];
        TargetRecord rec;
        rec.name = name(i);
        switch (res.outcome) {
        case Outcome::Exited:
            rec.outcome = "exited";
            rec.status = res.status;
            break;
        case Outcome::Unreachable:
            rec.outcome = "unreachable";
            rec.reason = res.reason;
            break;
        case Outcome::HostKeyUnknown:
            rec.outcome = "hostkey";
            rec.reason = "the key of " + res.reason + " is not known";
            break;
        case Outcome::HostKeyChanged:
            rec.outcome = "hostkey";
            rec.reason = "the key of " + res.reason + " has changed";
            break;
        case Outcome::AuthFailed:
            rec.outcome = "auth";
            rec.reason = "authentication failed";
            break;
        case Outcome::Lost:
            rec.outcome = "lost";
            rec.reason = res.reason;
            break;
        case Outcome::TimedOut:
            rec.outcome = "timedout";
            break;
        case Outcome::Interrupted:
            rec.outcome = "interrupted";
            break;
        case Outcome::NotStarted:
            rec.outcome = "notstarted";
            break;
        }
        if (res.outcome != Outcome::NotStarted) {
            rec.startMs = ms(res.start);
            rec.endMs = ms(res.end);
        }
        settings_.records->push_back(std::move(rec));
    }
}

} // namespace

int runFleet(const Request &req, const FleetSettings &settings) {
    Fleet fleet(req, settings);
    return fleet.run();
}

} // namespace cim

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
#include <memory>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "askpass.h"
#include "control.h"
#include "framing.h"
#include "grouped.h"
#include "progress.h"
#include "sshcmd.h"
#include "sshlog.h"
#include "terminal.h"
#include "util.h"

namespace cim {

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    Outcome outcome = Outcome::NotStarted;
    int status = 0;
    bool roleRefused = false; // Exited, 1: sudo refused the role the command
    std::string reason;       // ssh's reason, or the host a host key belongs to
    std::chrono::system_clock::time_point start, end; // for the report
};

// A target's session. The phase says what the loop waits for, the deadline
// when it stops waiting; both change only at the transitions below, and the
// timers, the poll timeout and the sweep read nothing else:
//   Connecting   until standard output's first bytes (the session marker);
//                deadline: the handshake limit
//   Established  until ssh ends; deadline: the time limit, if any
//   Stopping     ended or being ended: after SIGTERM until ssh ends
//                (deadline: the grace, then SIGKILL), once ssh is reaped
//                until its pipes close (deadline: the grace, then SIGKILL
//                to the group and the pipes closed)
//   Done         reaped, both pipes closed: the sweep finishes it
enum class Phase { Connecting, Established, Stopping, Done };

constexpr Clock::time_point never = Clock::time_point::max();
constexpr auto grace = std::chrono::seconds(2);

struct Run {
    size_t index = 0;
    pid_t pid = -1;
    int in = -1;
    int fd[2] = {-1, -1}; // the remote command's standard output and error; -1: closed
    Phase phase = Phase::Connecting;
    Clock::time_point deadline = never;
    LineFramer framer[2];
    // What Stopping no longer tells: whether standard output began (the
    // verdict and the note depend on it) and whether ssh was reaped.
    bool established = false;
    size_t markerMatched = 0;
    bool reaped = false;
    int waitStatus = 0;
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

// Returns an empty string when the file cannot be opened, which classify takes to mean that ssh
// logged nothing. The size is checked before a read, so the result can reach 65535 + 4096 bytes.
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

std::string sshLog(const std::string &path) {
    return sshLogText(readSmallFile(path));
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 2047 bytes. Callers add the final newline outside the call, so a cut
// message still ends its line.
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
          several_(req.targets.size() > 1),
          store_(req.targets.size(), settings.workDir, settings.outputLimit),
          progress_(settings.grouped && several_, 2) {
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
    size_t wave_ = 0; // targets below it may start
    int sigfd_ = -1;
    int listenFd_ = -1;
    std::unique_ptr<AskpassServer> askpass_; // with a password
    size_t askpassAt_ = 0;                   // its first entry in the poll set
    int stopSignal_ = 0;
    bool outputBroken_ = false;
    bool waveFailed_ = false; // the first wave failed: the rest never start
    GroupedStore store_;
    Progress progress_;
    Counts done_;             // of the targets that ended, for the progress line
    std::string controlPath_; // empty: sessions not reused
    // The poll set, rebuilt each round: which run and stream each entry
    // reads (no run: the signalfd, stream 0, or the askpass socket's, 1).
    std::vector<pollfd> fds_;
    std::vector<std::pair<Run *, int>> owners_;

    void fillWindow();
    Clock::time_point buildPollSet();
    void dispatch();
    void sweep(Clock::time_point now);

    bool start(size_t index, bool freshMaster = false);
    bool masterWasGone(Run &r) const;
    SshOptions sshOptions(bool freshMaster) const;
    void reap();
    void interrupt(int signo);
    void stop(Run &r, Outcome why);
    void expire(Run &r);
    void settle(Run &r);
    void readFrom(Run &r, int stream);
    void stdoutData(Run &r, const char *data, size_t len);
    void stderrData(Run &r, const char *data, size_t len);
    void releaseEarly(Run &r);
    void emit(Run &r, int stream, const char *data, size_t len);
    void line(Run &r, int stream, const char *data, size_t len);
    void put(Run &r, int stream, const char *data, size_t len);
    void releaseNote(Run &r);
    void finish(Run &r);
    void classify(Run &r, Result &res);
    std::string describe(size_t index) const;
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
    PreparedExec ssh = sshPrepared(sshArgv(req_, req_.targets[index], opts, r->log, r->jumpLog));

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
        // A session of its own, as the leader of its group: no controlling
        // terminal to prompt on, and, where the scheduler groups by session,
        // each connection's handshake weighs like any other session's rather
        // than all of them sharing the client's.
        setsid();
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execPrepared(ssh);
        _exit(255);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(inPipe[1]), close(outPipe[0]), close(errPipe[0]);
        return false;
    }
    r->pid = pid;
    r->in = inPipe[1];
    r->fd[0] = outPipe[0];
    r->fd[1] = errPipe[0];
    fcntl(r->fd[0], F_SETFL, O_NONBLOCK);
    fcntl(r->fd[1], F_SETFL, O_NONBLOCK);
    r->deadline = Clock::now() + std::chrono::seconds(handshakeLimit());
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

// Until the child's setsid its group does not exist: the child itself gets
// the signal, which stays pending until it unblocks signals after setsid. A
// reaped run's number may be someone else's by now: only its group counts.
void signalGroup(const Run &r, int signo) {
    if (kill(-r.pid, signo) != 0 && errno == ESRCH && !r.reaped)
        kill(r.pid, signo);
}

// Connecting or Established -> Stopping: the group gets SIGTERM, then after
// the grace SIGKILL. A run already stopping gets SIGTERM again and keeps its
// deadline.
void Fleet::stop(Run &r, Outcome why) {
    if (r.forced == Outcome::NotStarted)
        r.forced = why;
    signalGroup(r, SIGTERM);
    if (r.phase != Phase::Stopping) {
        r.phase = Phase::Stopping;
        r.deadline = Clock::now() + grace;
    }
}

// The phase's deadline passed.
void Fleet::expire(Run &r) {
    switch (r.phase) {
    case Phase::Connecting:
        stop(r, Outcome::Unreachable);
        break;
    case Phase::Established:
        stop(r, Outcome::TimedOut);
        break;
    case Phase::Stopping:
        signalGroup(r, SIGKILL);
        r.deadline = never;
        // Whatever still holds the pipes after ssh ended (a ProxyCommand
        // that lingers) got the same grace: the pipes are closed.
        if (r.reaped) {
            for (int &fd : r.fd)
                if (fd >= 0) {
                    close(fd);
                    fd = -1;
                }
            settle(r);
        }
        break;
    case Phase::Done:
        break;
    }
}

// ssh was reaped or a pipe closed: Done once both hold.
void Fleet::settle(Run &r) {
    if (r.reaped && r.fd[0] < 0 && r.fd[1] < 0) {
        r.phase = Phase::Done;
        r.deadline = never;
    }
}

void Fleet::reap() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto &r : active_)
            if (r->pid == pid && !r->reaped) {
                r->reaped = true;
                r->waitStatus = status;
                // Whatever still holds its pipes gets the grace.
                r->phase = Phase::Stopping;
                r->deadline = Clock::now() + grace;
                settle(*r);
            }
    }
}

void Fleet::interrupt(int signo) {
    if (stopSignal_ != 0) {
        // A second signal: no more grace.
        for (auto &r : active_)
            if (r->pid > 0)
                signalGroup(*r, SIGKILL);
        return;
    }
    stopSignal_ = signo;
    for (auto &r : active_)
        if (!r->reaped)
            stop(*r, Outcome::Interrupted);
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
        store_.keep(r.index, stream, data, len);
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
    // Complete lines go out as they arrive; only the unfinished tail stays.
    r.framer[stream].feed(data, len, [&](const char *text, size_t n) { line(r, stream, text, n); });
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
        if (r.phase == Phase::Connecting) {
            r.phase = Phase::Established;
            r.deadline = settings_.timeLimit > 0
                             ? Clock::now() + std::chrono::seconds(settings_.timeLimit)
                             : never;
        }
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
        r.framer[stream].finish([&](const char *text, size_t len) { line(r, stream, text, len); });
        settle(r);
        return;
    }
    if (stream == 0)
        stdoutData(r, buf, static_cast<size_t>(n));
    else
        stderrData(r, buf, static_cast<size_t>(n));
}

void Fleet::classify(Run &r, Result &res) {
    SshEnd end;
    end.jumpLog = sshLog(r.jumpLog);
    end.log = sshLog(r.log);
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
    end.waitStatus = r.waitStatus;
    end.established = r.established;
    end.note = r.sshNote;
    end.jumpHost = req_.jump.host;
    end.host = name(r.index);
    Verdict v = classifySsh(end);
    res.outcome = v.outcome;
    res.status = v.status;
    res.reason = std::move(v.reason);
    if (v.noteIsSsh)
        r.sshNote.clear();
    // The script's own status for a role sudo refuses: a failed command.
    if (res.outcome == Outcome::Exited && res.status == ROLE_REFUSED && r.established &&
        !req_.role.empty()) {
        res.roleRefused = true;
        res.status = 1;
    }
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
        r.framer[1].finish([&](const char *text, size_t len) { line(r, 1, text, len); });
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
    if (!several_ && (res.outcome != Outcome::Exited || res.roleRefused))
        out(2, describe(r.index));
}

std::string Fleet::describe(size_t index) const {
    const Result &res = results_[index];
    const char *n = name(index).c_str();
    const std::string shownReason = escapeControls(res.reason.c_str());
    const char *reason = shownReason.c_str();
    switch (res.outcome) {
    case Outcome::Exited:
        if (res.roleRefused)
            return format(_("%s: role %s refused by sudo on the target"), n, req_.role.c_str()) +
                   "\n";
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

void Fleet::printGrouped() {
    // Targets with the same result and the same records print once, in the
    // order of their first member.
    std::vector<std::string> keys;
    for (const Result &res : results_)
        keys.push_back(std::to_string(static_cast<int>(res.outcome)) + " " +
                       std::to_string(res.status) + " " + res.reason);
    for (const auto &members : store_.groups(keys)) {
        size_t first = members[0];
        if (store_.empty(first))
            continue;
        std::string names;
        for (size_t i : members)
            names += (names.empty() ? "" : ",") + name(i);
        out(1, "---------------\n" + names + " (" + std::to_string(members.size()) +
                   ")\n---------------\n");
        store_.lines(first, [&](int stream, const char *data, size_t len) {
            // Indented: no target writes a line that reads as a header.
            int fd = stream == 0 ? 1 : 2;
            out(fd, "  ", 2);
            outRemote(fd, data, len);
            out(fd, "\n", 1);
        });
        if (store_.cut(first) > 0)
            out(1,
                format(_("output cut at %zu bytes (mendctl.remote.output.limit), %llu bytes "
                         "more not shown"),
                       settings_.outputLimit, static_cast<unsigned long long>(store_.cut(first))) +
                    "\n");
    }
    store_.removeFiles();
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
        if (store_.cut(i) > 0)
            out(2,
                format(_("%s: output cut at %zu bytes, %llu bytes more not shown"), name(i).c_str(),
                       settings_.outputLimit, static_cast<unsigned long long>(store_.cut(i))) +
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

// Starts targets while the window has room and the wave allows.
void Fleet::fillWindow() {
    const size_t all = req_.targets.size();
    if (active_.empty() && next_ == wave_ && wave_ < all) {
        // The first wave is done: go on only when it went well enough.
        int failures = 0;
        for (size_t i = 0; i < wave_; ++i)
            if (!(results_[i].outcome == Outcome::Exited && results_[i].status == 0))
                ++failures;
        if (failures > settings_.waveFailures)
            waveFailed_ = true;
        else
            wave_ = all;
    }
    while (stopSignal_ == 0 && !waveFailed_ &&
           active_.size() < static_cast<size_t>(settings_.window) && next_ < wave_) {
        if (!start(next_)) {
            perror("mendctl.cim");
            interrupt(SIGTERM); // end what runs, then fail
            stopSignal_ = -1;
            break;
        }
        ++next_;
    }
}

// The descriptors to wait on, and the earliest deadline.
Clock::time_point Fleet::buildPollSet() {
    fds_.clear();
    owners_.clear();
    fds_.push_back({sigfd_, POLLIN, 0});
    owners_.emplace_back(nullptr, 0);
    Clock::time_point wake = Clock::now() + std::chrono::seconds(3600);
    if (askpass_) {
        askpassAt_ = fds_.size();
        askpass_->addTo(fds_);
        owners_.resize(fds_.size(), {nullptr, 1});
        wake = std::min(wake, askpass_->due());
    }
    for (auto &r : active_) {
        for (int s = 0; s < 2; ++s)
            if (r->fd[s] >= 0) {
                fds_.push_back({r->fd[s], POLLIN, 0});
                owners_.emplace_back(r.get(), s);
            }
        wake = std::min(wake, r->deadline);
    }
    return std::min(wake, progress_.due());
}

// What the poll found ready.
void Fleet::dispatch() {
    for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i].revents == 0)
            continue;
        auto [r, s] = owners_[i];
        if (r != nullptr) {
            readFrom(*r, s);
        } else if (s == 1) {
            continue; // served below, all at once
        } else {
            signalfd_siginfo info;
            while (read(sigfd_, &info, sizeof info) == sizeof info)
                if (info.ssi_signo != SIGCHLD)
                    interrupt(static_cast<int>(info.ssi_signo));
            reap();
        }
    }
    if (askpass_)
        askpass_->dispatch(&fds_[askpassAt_], Clock::now());
}

// Acts on the deadlines that passed, then finishes the runs that are done;
// a run whose master was gone is started once more in its place.
void Fleet::sweep(Clock::time_point now) {
    for (auto &r : active_)
        if (now >= r->deadline)
            expire(*r);
    if (askpass_)
        askpass_->expire(now);
    for (size_t i = 0; i < active_.size();) {
        Run &r = *active_[i];
        if (r.phase != Phase::Done) {
            ++i;
            continue;
        }
        // The new run goes to the end; this one's place is taken by the
        // next.
        if (stopSignal_ == 0 && masterWasGone(r) && start(r.index, true)) {
            if (r.in >= 0)
                close(r.in);
        } else {
            finish(r);
        }
        active_.erase(active_.begin() + static_cast<long>(i));
    }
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
        askpass_ = std::make_unique<AskpassServer>(listenFd_, req_.password);
    }

    const size_t all = req_.targets.size();
    wave_ = settings_.firstWave > 0 && static_cast<size_t>(settings_.firstWave) < all
                ? static_cast<size_t>(settings_.firstWave)
                : all;
    while (true) {
        fillWindow();
        if (active_.empty())
            break;
        Clock::time_point now = Clock::now(), wake = buildPollSet();
        flush();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        int ready = poll(fds_.data(), fds_.size(), static_cast<int>(std::max<long long>(ms, 0)));
        if (ready < 0 && errno != EINTR)
            fatal_perror(EXIT_LOCAL, "poll");
        if (ready > 0)
            dispatch();
        now = Clock::now();
        sweep(now);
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
        runQuietly(exits, static_cast<size_t>(settings_.window));
    }
    close(sigfd_);
    askpass_.reset();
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

// The host's side of a signed repository: keys, transfers, checks, state.

#include "reposource.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fsops.h"
#include "patchinfo.h"
#include "paths.h"
#include "process.h"
#include "repoarchive.h"
#include "toolmain.h"
#include "transfer.h"
#include "util.h"

namespace repo {

namespace {

// The index may be dated this far ahead of the host's clock.
constexpr time_t clockSlack = 5 * 60;
// Counts the first try too, so one mirror costs up to three transfers with pauses of 1 s and 2 s
// between them.
constexpr int triesPerMirror = 3;

// The first member of RepoFailure is set here to mark a refusal, as opposed to a transfer that
// merely failed. acceptIndex() and fetchArchive() combine that flag over the mirrors before they
// throw their own failure.
[[noreturn]] void refuse(const std::string &text) {
    throw RepoFailure{true, text};
}

// Both bounds are inclusive, and *out is left untouched when the text is refused.
bool parseCount(const std::string &v, long lo, long hi, long *out) {
    char *end = nullptr;
    // strtol reports overflow through errno alone and does not clear it on success, so an older
    // error would otherwise be taken for one of this number.
    errno = 0;
    long n = strtol(v.c_str(), &end, 10);
    // The empty text needs its own test: strtol gives 0 for it and leaves end on the terminator,
    // which would pass wherever lo is 0, as it is for the low-speed limit.
    if (v.empty() || errno != 0 || *end != '\0' || n < lo || n > hi)
        return false;
    *out = n;
    return true;
}

// The helper's environment: empty, but for the sanitizers' options in the
// build that tests under them.
std::vector<char *> helperEnvironment() {
    std::vector<char *> env;
#ifdef MENDCTL_SANITIZE
    // Static because the returned vector holds bare pointers into these strings, which must still
    // be there when execve() reads them after this function has returned.
    static std::vector<std::string> kept;
    if (kept.empty())
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char *v = getenv(name))
                kept.push_back(std::string(name) + "=" + v);
    for (std::string &e : kept)
        env.push_back(e.data());
#endif
    // execve() finds the end of the environment by this null pointer, so even an empty environment
    // has one element.
    env.push_back(nullptr);
    return env;
}

// Seconds on a clock that setting the host's date does not move, so the stall measured in fetch()
// cannot jump. Only differences between two calls mean anything.
double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

// Returns "" or the reason for the first setting refused. *cfg is filled as the parsing goes, so
// after a refusal it may hold part of the settings, and URLs are appended to those already there.
// A list without any URL passes here; acceptIndex() then fails with "no repository".
std::string parseSourceConfig(const std::string &urls, const std::string &threshold,
                              const std::string &limit, const std::string &time,
                              SourceConfig *cfg) {
    for (size_t i = 0; i < urls.size();) {
        size_t j = urls.find_first_of(" \t", i);
        if (j == std::string::npos)
            j = urls.size();
        // Two blanks in a row, or one at either end, give an empty word, which is skipped.
        if (j > i) {
            std::string u = urls.substr(i, j - i);
            if (u[0] == '/')
                u = "file://" + u;
            else if (!u.starts_with("https://") && !u.starts_with("http://") &&
                     !u.starts_with("file://"))
                return strprintf(_("%s: a repository is an https://, http:// or file:// URL or "
                                   "an absolute directory"),
                                 escapeControls(u.c_str()).c_str());
            while (u.size() > 8 && u.back() == '/')
                u.pop_back();
            cfg->urls.push_back(u);
        }
        i = j + 1;
    }
    long n = 0;
    if (!parseCount(threshold, 1, static_cast<long>(signatureLimit), &n))
        return strprintf(_("fixwise.source.threshold: %s is not a number from 1 to %zu"),
                         escapeControls(threshold.c_str()).c_str(), signatureLimit);
    cfg->threshold = static_cast<unsigned long>(n);
    // Zero is accepted here but not for the time below, which must be at least one second and at
    // most a day.
    if (!parseCount(limit, 0, 1L << 40, &cfg->lowSpeedLimit))
        return strprintf(_("fixwise.source.lowspeed.limit: %s is not a number of bytes"),
                         escapeControls(limit.c_str()).c_str());
    if (!parseCount(time, 1, 86400, &cfg->lowSpeedTime))
        return strprintf(_("fixwise.source.lowspeed.time: %s is not a number of seconds"),
                         escapeControls(time.c_str()).c_str());
    return "";
}

// Reads the *.pub files of the directory. One that cannot be read, has the wrong owner or mode, or
// does not parse refuses the whole repository instead of being passed over, so a damaged set of
// keys is noticed at once.
std::vector<PublicKey> loadTrustedKeys(const std::string &dir) {
    auto unsafe = [&](const std::string &what) {
        refuse(strprintf(_("%s: must be root's and writable by root alone, without symbolic "
                           "links; the repository is refused"),
                         what.c_str()));
    };
    // Everything below goes through this descriptor, so the directory whose owner and mode are
    // checked is the one that is listed and read, even if the path is renamed meanwhile.
    Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0) {
        // With O_NOFOLLOW and O_DIRECTORY a symbolic link fails with one of these two codes, which
        // gets the message on ownership and links instead of the plain system error.
        if (errno == ELOOP || errno == ENOTDIR)
            unsafe(dir);
        refuse(sysFailure(dir, errno).text + "; " + _("no trusted keys"));
    }
    // The mask 022 is the write bits of group and others: 0755 passes, while 0775 leaves 020 and
    // is refused.
    if (fstat(fd.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0)
        unsafe(dir);
    std::vector<PublicKey> keys;
    std::vector<std::string> names;
    try {
        names = fsListDir(fd.get(), dir);
    } catch (const ToolFailure &e) {
        // Turned into a RepoFailure, so that callers see one kind of failure from this function.
        refuse(e.text);
    }
    for (const std::string &n : names) {
        std::string path = dir + "/" + n;
        struct stat e;
        if (fstatat(fd.get(), n.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0)
            refuse(sysFailure(path, errno).text);
        // Tested before the name is looked at, so a symbolic link refuses the directory even when
        // it does not end in ".pub".
        if (S_ISLNK(e.st_mode))
            unsafe(path);
        if (n[0] == '.' || !n.ends_with(".pub") || !S_ISREG(e.st_mode))
            continue;
        // The entry may have changed since fstatat(), so the checks are made again on what was
        // really opened. O_NONBLOCK keeps the open from hanging should the name now be a FIFO.
        Fd kf(openat(fd.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat ks;
        if (kf.get() < 0 || fstat(kf.get(), &ks) != 0)
            refuse(sysFailure(path, errno).text);
        if (!S_ISREG(ks.st_mode) || ks.st_uid != 0 || (ks.st_mode & 022) != 0)
            unsafe(path);
        // One byte more than the 4096 accepted: a read that fills the buffer shows that the file
        // is too long, without asking for its size.
        char buf[4097];
        ssize_t len = read(kf.get(), buf, sizeof buf);
        if (len < 0 || len == sizeof buf)
            refuse(path + ": " + _("not a minisign public key file"));
        PublicKey k;
        if (std::string why = parsePublicKey(std::string_view(buf, static_cast<size_t>(len)), &k);
            !why.empty())
            refuse(escapeControls(path.c_str()) + ": " + why);
        keys.push_back(k);
    }
    // With no key no signature could count, so this is reported as a fault of the directory and
    // not later as one of each mirror's index.
    if (keys.empty())
        refuse(strprintf(_("%s: no trusted keys"), dir.c_str()));
    return keys;
}

// Picks the first of the two accounts that exists and is not user ID 0, because a transfer under
// that ID would drop nothing. When neither will do, *uid and *gid are left as they were.
bool transferUser(uid_t *uid, gid_t *gid) {
    for (const char *name : {"_mendsuite", "nobody"})
        if (struct passwd *pw = getpwnam(name); pw != nullptr && pw->pw_uid != 0) {
            *uid = pw->pw_uid;
            *gid = pw->pw_gid;
            return true;
        }
    return false;
}

// Makes or reuses the directory the transfers write into and returns its descriptor, which the
// caller must close. It belongs to the transfer user, who can put anything there under any name;
// that is why readPartial() and ArchiveCopy open entries without following links and insist on a
// regular file.
int openPartialDir(int spoolFd, const std::string &spool, uid_t uid, gid_t gid) {
    const char *name = ".partial";
    if (mkdirat(spoolFd, name, 0700) != 0 && errno != EEXIST)
        refuse(sysFailure(spool + "/" + name, errno).text);
    int fd = openat(spoolFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Owner and mode are set through the descriptor, on the directory just opened and not on
    // whatever the name leads to by then. They are set each time, since one left by an earlier run
    // may belong to another user.
    if (fd < 0 || fchown(fd, uid, gid) != 0 || fchmod(fd, 0700) != 0)
        refuse(sysFailure(spool + "/" + name, errno).text);
    return fd;
}

// Runs one transfer from mirror m in a child process and returns "" when the file arrived, else
// the reason. The child's exit status decides: Retry goes round again, NextRefused sets *refused
// and gives the mirror up, and anything else gives it up as a plain failure. Text the child writes
// to the pipe becomes the reason. The received bytes stay in the partial directory and are
// unchecked; that is the caller's work.
std::string Fetcher::fetch(size_t m, const std::string &rel, const std::string &name,
                           uint64_t limit, bool resume, bool *refused,
                           const std::function<bool()> &receiving) const {
    std::string url = cfg.urls[m] + "/" + rel;
    std::string shown = escapeControls(url.c_str());
    *refused = false;
    std::string why;
    for (int attempt = 0; attempt < triesPerMirror; ++attempt) {
        if (attempt > 0)
            sleep(static_cast<unsigned>(attempt)); // 1 s, then 2 s
        // A retry goes on from what the try before it received.
        bool keep = resume || attempt > 0;
        TransferRequest req{.url = url,
                            .proxy = cfg.proxy,
                            .cafile = cfg.cafile,
                            .name = name,
                            .partialPath = partialPath,
                            .partialFd = partialFd,
                            .limit = limit,
                            .keep = keep,
                            .lowSpeedLimit = cfg.lowSpeedLimit,
                            .lowSpeedTime = cfg.lowSpeedTime,
                            .progress = progress};
        int pipefd[2];
        if (pipe2(pipefd, O_CLOEXEC) != 0)
            return sysFailure("pipe", errno).text;
        // The helper's whole start is made here, before the fork: its
        // arguments, and the URL and proxy (credentials, maybe) in a file of
        // memory rather than in its argument vector.
        Fd request;
        std::vector<std::string> args;
        std::vector<char *> argv, envp;
        if (drop) {
            request = Fd(memfd_create("fxwfetch-request", MFD_CLOEXEC));
            // Two strings, each ended by a zero byte, so that an empty proxy is still a field of
            // its own.
            std::string text = url + '\0' + cfg.proxy + '\0';
            // Mode 0: read through the descriptor only, never reopened
            // through /proc.
            if (request.get() < 0 || fchmod(request.get(), 0) != 0 ||
                !writeAll(request.get(), text.data(), text.size()) ||
                lseek(request.get(), 0, SEEK_SET) != 0) {
                // Saved first, because close() may overwrite errno.
                int err = errno;
                close(pipefd[0]);
                close(pipefd[1]);
                return sysFailure("memfd", err).text;
            }
            // The helper starts without the caller's environment, so the locale and the message
            // language have to travel as arguments for its reports to come out in the user's
            // language.
            const char *language = getenv("LANGUAGE");
            // The helper gets these by position, so the order here is part of its interface. The
            // three descriptors at the end are passed as numbers and stay valid because the child
            // keeps them open across execve().
            args = {"fxwfetch",
                    setlocale(LC_ALL, nullptr),
                    language != nullptr ? language : "",
                    name,
                    partialPath,
                    std::to_string(limit),
                    keep ? "1" : "0",
                    std::to_string(cfg.lowSpeedLimit),
                    std::to_string(cfg.lowSpeedTime),
                    cfg.cafile,
                    progress ? "1" : "0",
                    std::to_string(partialFd),
                    std::to_string(pipefd[1]),
                    std::to_string(request.get())};
            // argv points into the strings of args, so args must not be changed or grown from here
            // until the child has started.
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            envp = helperEnvironment();
        }
        // Output still buffered would be copied by fork() and could then appear twice.
        fflush(nullptr);
        // Paired with signalsChildEnded(), which is reached after the wait, and also when fork()
        // failed.
        signalsChildStarts();
        pid_t pid = fork();
        if (pid == 0) {
            close(pipefd[0]);
            // Only the partial directory, the report pipe and the request go
            // with the transfer: the spool and whatever else root holds stay
            // out of its reach.
            const int held[] = {partialFd, pipefd[1], request.get()};
            closeDescriptorsExcept(held);
            // _exit() and not exit(): the parent's exit handlers and stream buffers, copied by the
            // fork, must not run in the child.
            auto report = [&](int code, const std::string &text) {
                writeAll(pipefd[1], text.data(), text.size());
                _exit(code);
            };
            // The caller's environment plays no part: no proxy, no CA store.
            clearenv();
            if (!drop)
                runTransfer(req, pipefd[1]);
            // The order matters: once the user ID is given up, the process may no longer change
            // its groups. The last call must fail; if user ID 0 can be taken back, the drop did
            // not hold and nothing is started.
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 ||
                setuid(0) == 0)
                report(NextFailed, _("the transfer user cannot be taken"));
            // A fresh image: nothing of root's memory stays with the network.
            for (int fd : held)
                if (fcntl(fd, F_SETFD, 0) != 0)
                    report(NextFailed, sysFailure(paths::fetchHelper, errno).text);
            execve(paths::fetchHelper, argv.data(), envp.data());
            // Reached only when execve() failed, since on success it does not return.
            report(NextFailed, sysFailure(paths::fetchHelper, errno).text);
        }
        request = Fd();
        // While the parent held this end open, the read below would not see the end of the pipe
        // after the child has gone.
        close(pipefd[1]);
        std::string text;
        char buf[1024];
        // With a watcher, the pipe is polled between its turns. A child that
        // lets nothing arrive for longer than every connect time-out of a
        // redirect chain plus the low-speed time is not curl at work: ended.
        double quiet = monotonic();
        // With a low-speed time of 30 s this is 6 * (30 + 30) + 10 = 370 s without a new byte.
        double stall = 6.0 * static_cast<double>(30 + cfg.lowSpeedTime) + 10;
        bool stalled = false;
        for (;;) {
            // After a failed fork() there is no child to watch. The pipe then has no writer left,
            // so the loop ends at its first read.
            bool fresh = receiving && pid > 0 && receiving();
            if (fresh)
                quiet = monotonic();
            struct pollfd pfd = {pipefd[0], POLLIN, 0};
            // Without a watcher, wait for the report as long as it takes. With one, only look at
            // the pipe while bytes keep coming, and rest 20 ms when the last turn found none.
            int ready = poll(&pfd, 1, !receiving ? -1 : fresh ? 0 : 20);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                break;
            if (ready == 0) {
                if (!stalled && pid > 0 && monotonic() - quiet > stall) {
                    kill(pid, SIGKILL);
                    // The loop goes on after the kill: the child's death closes its end of the
                    // pipe, and the read then ends the loop in the usual way.
                    stalled = true;
                }
                continue;
            }
            ssize_t n = read(pipefd[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            // Bounds what a talkative child can make root store: at most 4096 bytes plus one last
            // buffer of 1024.
            if (n <= 0 || text.size() > 4096)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        close(pipefd[0]);
        int status = 0;
        // The form in which wait() reports an exit with that code, so the decoding below also
        // serves a fork() that failed.
        if (pid < 0)
            status = NextFailed << 8;
        else
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        signalsChildEnded();
        // A child ended by a signal has no exit code and counts as a failure of this mirror.
        int outcome = WIFEXITED(status) ? WEXITSTATUS(status) : NextFailed;
        why = text.empty() ? shown + ": " + _("the transfer failed") : text;
        // The kill leaves no exit code, so the outcome is set by hand. A stalled transfer is worth
        // another try, which goes on from the bytes received.
        if (stalled) {
            outcome = Retry;
            why = strprintf(_("%s: nothing arrived for %.0f seconds"), shown.c_str(), stall);
        }
        if (outcome == Arrived)
            return "";
        if (outcome == NextRefused) {
            *refused = true;
            return why;
        }
        if (outcome != Retry)
            return why;
    }
    // Three tries ended in Retry; the reason is that of the last one.
    return why;
}

namespace {

// Reads the entry `name` of the partial directory as root: a regular file,
// never through a link, at most `limit` bytes.
std::string readPartial(const Fetcher &f, const std::string &name, size_t limit) {
    Fd fd(openat(f.partialFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // errno says something only when the open itself failed; for an entry that is not a regular
    // file, EINVAL stands in.
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        refuse(sysFailure(f.partialPath + "/" + name, fd.get() < 0 ? errno : EINVAL).text);
    // Read straight into the text, at most one byte past the limit; the size
    // the file has now is only a hint for the first read.
    std::string text(std::min<size_t>(static_cast<size_t>(st.st_size), limit) + 1, '\0');
    size_t have = 0;
    for (;;) {
        if (have == text.size())
            text.resize(std::min(limit + 1, text.size() * 2));
        ssize_t n = read(fd.get(), text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            refuse(sysFailure(f.partialPath + "/" + name, errno).text);
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
        if (have > limit)
            refuse(strprintf(_("%s: larger than %zu bytes"), name.c_str(), limit));
    }
    text.resize(have);
    return text;
}

std::string stateFile(const std::string &path) {
    try {
        return fsReadFile(path);
    } catch (const ToolFailure &e) {
        // A missing file means nothing was recorded yet. Any other error refuses, because an
        // unreadable version taken for a missing one would let an older index through.
        if (e.err == ENOENT)
            return "";
        refuse(e.text);
    }
}

// The checks of one mirror's index; "" or the reason.
std::string checkIndex(const std::string &text, const std::vector<PublicKey> &keys,
                       const SourceConfig &cfg, const std::string &stateDir, time_t now,
                       IndexBody *body, bool *onRecord) {
    *onRecord = false;
    std::string_view bodyText;
    std::vector<Signature> sigs;
    if (std::string e = splitIndex(text, &bodyText, &sigs); !e.empty())
        return e;
    // Nothing of a body is read before a trusted key is known to have signed it.
    std::vector<Signer> valid = validSigners(bodyText, sigs, keys);
    if (valid.empty())
        return _("not signed by a trusted key");
    if (std::string e = parseBody(bodyText, body); !e.empty())
        return e;
    // The name and version are known only now that the body is parsed. The count can be 0 although
    // valid is not empty, when the trusted comments of those signatures name another repository or
    // version.
    size_t signers = countSigners(valid, body->name, body->version);
    if (signers == 0)
        return _("not signed by a trusted key");
    if (signers < cfg.threshold)
        return strprintf(_("signed by %zu trusted keys, fewer than %lu"), signers, cfg.threshold);
    std::string remembered = stateFile(stateDir + "/name");
    if (!remembered.empty() && remembered.back() == '\n')
        remembered.pop_back();
    // A configured name decides alone. Without one, the name first accepted on this host binds it,
    // as the next test shows.
    if (!cfg.name.empty() && body->name != cfg.name)
        return strprintf(_("the index of repository %s, not %s"), body->name.c_str(),
                         cfg.name.c_str());
    if (cfg.name.empty() && !remembered.empty() && body->name != remembered)
        return strprintf(_("the index of repository %s; this host accepted %s"), body->name.c_str(),
                         remembered.c_str());
    std::string dir = stateDir + "/" + body->name;
    std::string version = stateFile(dir + "/version");
    if (!version.empty()) {
        unsigned long long last = strtoull(version.c_str(), nullptr, 10);
        if (body->version < last)
            return strprintf(_("older than version %llu already accepted"), last);
        // The same version again, as every analysis sees it: compared with the
        // body on record byte for byte, or by its hash when only that is left.
        if (body->version == last) {
            std::string kept = stateFile(dir + "/fixindex");
            std::string_view keptBody;
            std::vector<Signature> keptSigs;
            // Only the bodies are compared, so the same version with other or additional
            // signatures is still accepted. A kept copy that does not split, or is missing, gives
            // way to the recorded hash.
            bool same = splitIndex(kept, &keptBody, &keptSigs).empty()
                            ? keptBody == bodyText
                            : sha256Hex(bodyText) + "\n" == stateFile(dir + "/sha256");
            if (!same)
                return strprintf(_("version %llu was accepted with other bytes"), last);
            // What every later analysis sees: nothing to record again.
            *onRecord = kept == text && version == std::to_string(last) + "\n";
        }
    }
    // An index that expires at this very second has already expired.
    if (body->expires <= now)
        return strprintf(_("expired on %s; the host's clock says %s"),
                         formatTime(body->expires).c_str(), formatTime(now).c_str());
    // With the clock at 1000, a date of 1300 is accepted and 1301 is not.
    if (body->date > now + clockSlack)
        return strprintf(_("dated %s, later than the host's clock (%s): is the clock wrong?"),
                         formatTime(body->date).c_str(), formatTime(now).c_str());
    return "";
}

void remember(const std::string &stateDir, const AcceptedIndex &a) {
    std::string dir = stateDir + "/" + a.body.name;
    fsMakeDirs(dir, 0755);
    std::string version = std::to_string(a.body.version) + "\n";
    if (stateFile(dir + "/version") == version && stateFile(dir + "/fixindex") == a.text)
        return;
    // The hash before the version: a version is never on record without it.
    fsWriteAtomic(dir + "/fixindex", a.text, 0644);
    std::string_view body;
    std::vector<Signature> sigs;
    splitIndex(a.text, &body, &sigs);
    fsWriteAtomic(dir + "/sha256", sha256Hex(body) + "\n", 0644);
    fsWriteAtomic(dir + "/version", version, 0644);
    // Written once, at the first acceptance, and not replaced afterwards. checkIndex() holds later
    // indexes to it when no name is configured.
    if (stateFile(stateDir + "/name").empty())
        fsWriteAtomic(stateDir + "/name", a.body.name + "\n", 0644);
}

} // namespace

// Takes the first mirror, in configured order, whose index passes checkIndex(), records that index
// and notes the mirror in the result for fetchArchive() to start with. Throws RepoFailure when no
// mirror will do.
AcceptedIndex acceptIndex(const Fetcher &f, const std::vector<PublicKey> &keys,
                          const std::string &stateDir, time_t now) {
    std::vector<RepoFailure> failures;
    for (size_t m = 0; m < f.cfg.urls.size(); ++m) {
        bool refused = false;
        std::string why = f.fetch(m, "fixindex", "fixindex", indexLimit, false, &refused);
        if (why.empty()) {
            AcceptedIndex a;
            bool onRecord = false;
            try {
                a.text = readPartial(f, "fixindex", indexLimit);
                why = checkIndex(a.text, keys, f.cfg, stateDir, now, &a.body, &onRecord);
            } catch (const RepoFailure &e) {
                why = e.text;
            }
            // Removed whether accepted or not, so the next mirror starts from an empty place.
            unlinkat(f.partialFd, "fixindex", 0);
            if (why.empty()) {
                a.mirror = m;
                try {
                    if (!onRecord)
                        remember(stateDir, a);
                } catch (const ToolFailure &e) {
                    // Leaves the loop for good: state that cannot be written is the host's
                    // trouble, and another mirror would not cure it.
                    refuse(e.text);
                }
                for (const RepoFailure &e : failures)
                    fprintf(stderr, "%s: %s\n", toolName(), escapeControls(e.text.c_str()).c_str());
                return a;
            }
            why = escapeControls((f.cfg.urls[m] + "/fixindex").c_str()) + ": " + why;
            // The mirror delivered something and its content was turned down, which counts as a
            // refusal even though the transfer succeeded.
            refused = true;
        }
        failures.push_back(RepoFailure{refused, why});
    }
    bool anyRefused = false;
    // The last failure is left out because it travels in the exception. Writing i + 1 < size()
    // instead of i < size() - 1 keeps the unsigned difference from wrapping when there are no
    // failures.
    for (size_t i = 0; i + 1 < failures.size(); ++i)
        fprintf(stderr, "%s: %s\n", toolName(), escapeControls(failures[i].text.c_str()).c_str());
    for (const RepoFailure &e : failures)
        anyRefused = anyRefused || e.refused;
    throw RepoFailure{anyRefused,
                      failures.empty() ? std::string(_("no repository")) : failures.back().text};
}

namespace {

// Root's copy of an archive that a transfer child may still be writing: what
// the partial file holds is read as it grows (never past one byte more than
// the index's length), hashed and written to root's own file, so that what
// was hashed is exactly what the copy holds, whatever the child does to
// bytes already read. A file that shrinks began again: so does the copy.
class ArchiveCopy {
  public:
    // Keeps references to the first three arguments and to outPath, which must outlive the copy.
    // The descriptor out must stand at the start of an empty file.
    ArchiveCopy(const Fetcher &f, const IndexPatch &p, const std::string &name, int out,
                const std::string &outPath)
        : f_(f), p_(p), name_(name), outPath_(outPath), out_(out), buf_(4u << 20) {}

    // Reads at most `budget` bytes of what arrived since; true when any did.
    bool take(uint64_t budget) {
        // Opened on the first turn that finds it: the child may not have created the file yet, and
        // until then its absence is no error.
        if (in_.get() < 0) {
            in_ = Fd(openat(f_.partialFd, name_.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st;
            if (in_.get() < 0 && errno == ENOENT)
                return false;
            if (in_.get() < 0 || fstat(in_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
                error_ =
                    sysFailure(f_.partialPath + "/" + name_, in_.get() < 0 ? errno : EINVAL).text;
                in_ = Fd();
                return false;
            }
        }
        struct stat st;
        if (fstat(in_.get(), &st) != 0) {
            error_ = sysFailure(f_.partialPath + "/" + name_, errno).text;
            return false;
        }
        // Fewer bytes than were already taken mean that the file was begun again, so the hash and
        // the copy no longer describe its start.
        if (static_cast<uint64_t>(st.st_size) < total_)
            restart();
        uint64_t got = 0;
        while (error_.empty() && got < budget) {
            // The middle term lets one byte past the expected length be read, which is enough to
            // prove the file too long. For a size of 100 with 100 taken it is 1; if that byte
            // exists, the total becomes 101 and the copy fails. It cannot be 0 or wrap, since a
            // total above the size sets error_ and the loop is not entered again.
            size_t want = static_cast<size_t>(
                std::min<uint64_t>({buf_.size(), p_.size + 1 - total_, budget - got}));
            // Read at an explicit offset, so the place in the file is total_ alone and restart()
            // has no input position to reset.
            ssize_t n = pread(in_.get(), buf_.data(), want, static_cast<off_t>(total_));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error_ = f_.partialPath + "/" + name_ + ": " + strerror(errno);
                break;
            }
            if (n == 0)
                break;
            total_ += static_cast<uint64_t>(n);
            got += static_cast<uint64_t>(n);
            if (total_ > p_.size) {
                error_ = strprintf(_("%s is longer than the index says (%llu bytes)"),
                                   name_.c_str(), static_cast<unsigned long long>(p_.size));
                break;
            }
            hash_.update(buf_.data(), static_cast<size_t>(n));
            if (!writeAll(out_, buf_.data(), static_cast<size_t>(n))) {
                error_ = outPath_ + ": " + strerror(errno);
                break;
            }
            // The disk writes while the rest arrives, so that the fsync
            // before the rename waits for the last piece only.
            sync_file_range(out_, static_cast<off_t>(total_) - n, n, SYNC_FILE_RANGE_WRITE);
        }
        return got > 0;
    }

    // Once the transfer ended: all the file holds, then its length and hash.
    std::string finish() {
        // The budget covers the whole file and the one byte too many, so a single call is enough
        // once the child has stopped writing.
        take(p_.size + 1);
        if (in_.get() < 0 && error_.empty())
            error_ = sysFailure(f_.partialPath + "/" + name_, ENOENT).text;
        if (!error_.empty())
            return error_;
        if (total_ != p_.size)
            return strprintf(_("%s is shorter than the index says (%llu of %llu bytes)"),
                             name_.c_str(), static_cast<unsigned long long>(total_),
                             static_cast<unsigned long long>(p_.size));
        if (hash_.hex() != p_.sha256)
            return strprintf(_("the bytes of %s differ from the index"), name_.c_str());
        return "";
    }

    // From nothing: the partial file is gone or began again.
    void restart() {
        hash_ = Sha256();
        total_ = 0;
        error_.clear();
        // Both are needed: truncating does not move the write position, and the next write would
        // leave a hole of zeros at the start.
        if (ftruncate(out_, 0) != 0 || lseek(out_, 0, SEEK_SET) != 0)
            error_ = outPath_ + ": " + strerror(errno);
    }

    // For use after the partial file was unlinked: the old descriptor would still lead to the
    // removed file, so the next take() has to open the name afresh.
    void forget() {
        in_ = Fd();
        restart();
    }

  private:
    const Fetcher &f_;
    const IndexPatch &p_;
    const std::string &name_, &outPath_;
    int out_;
    Fd in_;
    Sha256 hash_;
    // Bytes taken so far, which is also the offset of the next read.
    uint64_t total_ = 0;
    // Once set, take() reads nothing more until restart() clears it.
    std::string error_;
    std::vector<char> buf_;
};

} // namespace

// Fetches one patch into a temporary file of the spool and returns that file's name, without the
// directory, once its length, hash and pkginfo agree with the index. The caller then has the file
// to rename or remove; on the failures handled here it is unlinked before the exception leaves.
std::string fetchArchive(const Fetcher &f, const AcceptedIndex &index, const IndexPatch &p,
                         int spoolFd, const std::string &spool) {
    std::vector<RepoFailure> failures;
    std::string name = p.id + ".jar";
    std::string temp = "." + p.id + ".jar.part-" + std::to_string(getpid());
    std::string tempPath = spool + "/" + temp;
    // A leftover of an earlier process with the same ID would make the O_EXCL below fail.
    unlinkat(spoolFd, temp.c_str(), 0);
    Fd out(
        openat(spoolFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0)
        refuse(sysFailure(tempPath, errno).text);
    ArchiveCopy copy(f, p, name, out.get(), tempPath);
    // At most 16 MiB in one turn, four buffers full, so that fetch() gets back to the child's
    // report in between.
    auto receiving = [&] { return copy.take(16u << 20); };
    for (size_t k = 0; k < f.cfg.urls.size(); ++k) {
        // The mirror that gave the index comes first, then the others in their order. With four
        // mirrors and index.mirror 2, k = 0, 1, 2, 3 gives 2, 0, 1, 3, so each is tried once.
        size_t m = k == 0 ? index.mirror : (k <= index.mirror ? k - 1 : k);
        bool refused = false;
        // Resuming is on, so bytes left by an earlier run or by the mirror before are continued.
        // The copy is kept across such a failure too, and goes on from where it stood.
        std::string why = f.fetch(m, p.file, name, p.size, true, &refused, receiving);
        if (why.empty()) {
            why = copy.finish();
            // Readable by others only from here on, once length and hash have matched. The fsync
            // puts the content on the disk before the caller can give the file its final name.
            if (why.empty() && (fchown(out.get(), 0, 0) != 0 || fchmod(out.get(), 0644) != 0 ||
                                fsync(out.get()) != 0)) {
                int err = errno;
                unlinkat(spoolFd, temp.c_str(), 0);
                // A fault of the spool and not of the mirror, so the remaining mirrors are not
                // tried.
                refuse(sysFailure(tempPath, err).text);
            }
            if (why.empty()) {
                PatchInfo info;
                try {
                    why = readArchiveInfo(tempPath, p.id, &info);
                } catch (...) {
                    unlinkat(f.partialFd, name.c_str(), 0);
                    unlinkat(spoolFd, temp.c_str(), 0);
                    throw;
                }
                // The hash proves the archive to be the one the index lists; this proves that what
                // the index says about its requirements and obsoletions is what the archive itself
                // says.
                if (why.empty() && !agreesWithPatch(p, info))
                    why = strprintf(_("the pkginfo of %s differs from the index"), name.c_str());
            }
            // What was checked leaves the partial directory, whatever the result:
            // bytes that did not match are not resumed.
            unlinkat(f.partialFd, name.c_str(), 0);
            if (why.empty())
                return temp;
            // The copy holds the refused bytes, so the next mirror must begin with an empty file
            // and a new hash.
            copy.forget();
            why = escapeControls((f.cfg.urls[m] + "/" + p.file).c_str()) + ": " + why;
            refused = true;
        }
        failures.push_back(RepoFailure{refused, why});
    }
    unlinkat(spoolFd, temp.c_str(), 0);
    bool anyRefused = false;
    for (size_t i = 0; i + 1 < failures.size(); ++i) {
        std::string line =
            std::string(toolName()) + ": " + escapeControls(failures[i].text.c_str()) + "\n";
        // A caller that set note gets the lines itself; otherwise they go to standard error.
        if (f.note)
            f.note(line);
        else
            fputs(line.c_str(), stderr);
    }
    for (const RepoFailure &e : failures)
        anyRefused = anyRefused || e.refused;
    // failures has an entry for each mirror tried, and an index that came from acceptIndex() with
    // the same settings implies at least one mirror.
    throw RepoFailure{anyRefused, failures.back().text};
}

} // namespace repo

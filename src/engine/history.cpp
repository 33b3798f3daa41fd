// The record of changes (history.h).

#include "history.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "paths.h"
#include "fsops.h"
#include "patchdb.h"
#include "toolmain.h"
#include "util.h"

namespace {

constexpr const char *installerFile = "/installer";
constexpr const char *requesterVariable = "MENDSUITE_REQUESTER";

// A whole small file of /proc, or "" when it cannot be read.
std::string readProc(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[4096];
    // One read is enough for the callers: a login user ID is a few digits, and PPid and Uid stand
    // near the top of a status file. Anything past 4096 bytes is dropped.
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool parseUid(const std::string &text, uid_t *uid) {
    // Only plain digits pass, so a sign, a space or a trailing newline is refused. Ten digits hold
    // the largest 32-bit value, 4294967295, which the check below then rejects as unset.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long v = strtoul(text.c_str(), nullptr, 10);
    // (uid_t)-1 is the kernel's "no login user".
    if (v >= static_cast<unsigned long>(static_cast<uid_t>(-1)))
        return false;
    *uid = static_cast<uid_t>(v);
    return true;
}

// The parent and the real user of process `pid`, from its status file.
bool procStatus(pid_t pid, pid_t *ppid, uid_t *ruid) {
    std::string status = readProc("/proc/" + std::to_string(pid) + "/status");
    bool havePpid = false, haveUid = false;
    for (size_t start = 0; start < status.size();) {
        size_t nl = status.find('\n', start);
        if (nl == std::string::npos)
            nl = status.size();
        std::string line = status.substr(start, nl - start);
        start = nl + 1;
        if (line.compare(0, 5, "PPid:") == 0) {
            *ppid = static_cast<pid_t>(atol(line.c_str() + 5));
            havePpid = true;
        } else if (line.compare(0, 4, "Uid:") == 0) {
            // The line lists the real, effective, saved and file system IDs; the first is taken.
            // "Uid:\t2000\t0\t0\t0" gives b = 5 and e = 9, hence "2000".
            size_t b = line.find_first_not_of(" \t", 4);
            size_t e = line.find_first_of(" \t", b);
            haveUid = b != std::string::npos && parseUid(line.substr(b, e - b), ruid);
        }
    }
    // On false, either output may already have been overwritten, so callers must not use them.
    return havePpid && haveUid;
}

std::string procExe(pid_t pid) {
    char buf[PATH_MAX];
    // readlink adds no terminator and cuts silently, so a result that fills the buffer counts as
    // unreadable. The empty string matches neither program in historyRequester and ends its walk.
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n))
                                                        : "";
}

std::string describeUid(uid_t uid) {
    struct passwd *pw = getpwuid(uid);
    std::string id = std::to_string(uid);
    if (pw == nullptr || pw->pw_name == nullptr || *pw->pw_name == '\0')
        return id;
    return escapeControls(pw->pw_name) + "(" + id + ")";
}

// The directory must be root's and writable by root alone, or another user
// could swap the file for a link to anything root can write.
int openHistory() {
    if (mkdir(historyPaths::dir, 0755) == 0) {
        // mkdir's mode is reduced by the umask. A directory that already existed keeps its mode
        // and has to pass the check below.
        if (chmod(historyPaths::dir, 0755) != 0)
            return -1;
    } else if (errno != EEXIST) {
        return -1;
    }
    // Both the check and the opening of the file go through this descriptor, so replacing the path
    // afterwards has no effect on them.
    int dir = open(historyPaths::dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return -1;
    struct stat st;
    if (fstat(dir, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(dir);
        errno = EPERM;
        return -1;
    }
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    // O_EXCL tells a new file from an existing one, so that the mode is set only on a file created
    // here.
    int fd = openat(dir, "history", flags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        // The tools' umask keeps what they create private; this file is not.
        if (fchmod(fd, 0644) != 0) {
            close(fd);
            fd = -1;
        }
    } else if (errno == EEXIST) {
        fd = openat(dir, "history", flags, 0644);
    }
    // close may change errno, which historyAdd prints as the reason.
    int saved = errno;
    close(dir);
    errno = saved;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Who asked, looked up while the processes that tell are still there.
Requester lookUpRequester() {
    uid_t uid;
    if (parseUid(readProc("/proc/self/loginuid"), &uid))
        return {describeUid(uid), uid, true};
    // mendctl starts the tools itself, or through fxwsvc; a few steps up is
    // as far as that goes.
    pid_t pid = getppid();
    for (int step = 0; step < 4 && pid > 1; ++step) {
        pid_t ppid = 0;
        uid_t ruid = 0;
        if (!procStatus(pid, &ppid, &ruid))
            break;
        std::string exe = procExe(pid);
        if (exe == "/usr/bin/mendctl")
            return {describeUid(ruid), ruid, true};
        if (exe != "/usr/sbin/fxwsvc")
            break;
        // fxwsvc looked its requester up when it started and passes it on:
        // its own mendctl may be gone by the time it installs.
        const char *passed = getenv(requesterVariable);
        if (step == 0 && passed != nullptr && parseUid(passed, &uid))
            return {describeUid(uid), uid, true};
        pid = ppid;
    }
    return {"unknown", 0, false};
}

} // namespace

const Requester &historyRequester() {
    static const Requester requester = lookUpRequester();
    return requester;
}

void historyTakeRequester() {
    const Requester &r = historyRequester();
    // Only for the tools this one starts, which trust it only from fxwsvc.
    if (r.known)
        setenv(requesterVariable, std::to_string(r.uid).c_str(), 1);
    else
        unsetenv(requesterVariable);
}

std::string historyTime(time_t time) {
    struct tm tm;
    char buf[64];
    if (gmtime_r(&time, &tm) == nullptr ||
        strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "unknown";
    return buf;
}

void historyAdd(const char *operation, const std::string &id, int status) {
    historyAddFor(historyRequester().shown, operation, id, status);
}

void historyAddFor(const std::string &user, const char *operation, const std::string &id,
                   int status) {
    std::string line =
        historyTime(::time(nullptr)) + " user=" + escapeControls(user.c_str()) +
        " patch=" + escapeControls(id.c_str()) + " operation=" + operation +
        " outcome=" + (status == 0 ? "ok" : "failed status=" + std::to_string(status));
    openlog(toolName(), LOG_PID, LOG_AUTHPRIV);
    syslog(status == 0 ? LOG_NOTICE : LOG_WARNING, "%s", line.c_str());
    closelog();
    line += '\n';
    int fd = openHistory();
    bool written =
        fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    int saved = errno;
    if (fd >= 0 && close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written)
        fprintf(stderr, _("%s: warning: %s\n"), toolName(),
                (std::string(historyPaths::file) + ": " + strerror(saved)).c_str());
}

void historyRecordInstaller(const std::string &recordDir) {
    fsWriteAtomic(recordDir + installerFile, historyRequester().shown + "\n", 0644);
}

// Both results hang on the note: if it is missing, not a regular file or unreadable, the user is
// "unknown" and the time comes from the record's log.
void historyInstaller(const std::string &recordDir, std::string *who, std::string *when) {
    struct stat st;
    std::string note = recordDir + installerFile;
    bool noted = false;
    if (fsLstat(note, &st) && S_ISREG(st.st_mode)) {
        try {
            *who = fsReadFile(note);
            if (!who->empty() && who->back() == '\n')
                who->pop_back();
            *who = escapeControls(who->c_str());
            // Set last, so that a failed read leaves it false and the block below replaces
            // whatever was put in who.
            noted = true;
        } catch (const ToolFailure &) {
        }
    }
    if (!noted) {
        *who = "unknown";
        // st may still hold the note's data or nothing at all here; a zero time stands for
        // "unknown" below.
        if (!fsLstat(recordDir + "/log", &st))
            st.st_mtime = 0;
    }
    *when = st.st_mtime != 0 ? historyTime(st.st_mtime) : "unknown";
}

int historyListInstalled() {
    // Read without the lock, as fxwsvc reads them.
    std::vector<DbRecord> records = dbLoadInstalled();
    std::sort(records.begin(), records.end(),
              [](const DbRecord &a, const DbRecord &b) { return a.sequence < b.sequence; });
    for (const auto &rec : records) {
        std::string who, when;
        historyInstaller(rec.dir, &who, &when);
        printf("%s %s %s %s\n", escapeControls(patchIdOf(rec.info).c_str()).c_str(), when.c_str(),
               who.c_str(), escapeControls(rec.info.synopsis.c_str()).c_str());
    }
    return 0;
}

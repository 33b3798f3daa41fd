// File-system primitives of the suite's tools.

#include "fsops.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include "paths.h"
#include "toolmain.h"
#include "util.h"

// Carries ELOOP as its error number. It is a type of its own so that PathGuard::dir can tell a
// path that was refused from one that merely failed.
UnsafePath::UnsafePath(const std::string &path, const std::string &reason)
    : ToolFailure{0, escapeControls(path.c_str()) + ": " + reason, ELOOP} {}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". With fsBaseName
// it splits a path for PathGuard::entry, so both must cut at the same slash.
std::string fsDirName(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A trailing slash gives an empty name: "a/" gives "". Callers strip it first where that can
// occur, as addOne does.
std::string fsBaseName(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Fd::~Fd() {
    if (fd_ >= 0)
        close(fd_);
}

// The descriptor held before is closed, and the source is left with -1 so that its destructor
// closes nothing. Without the test for self-assignment the descriptor would be closed and then
// kept.
Fd &Fd::operator=(Fd &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

namespace {
constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// As many links as the kernel follows in one lookup.
constexpr int maxLinks = 40;

// Splits a path for walk. Empty parts and "." drop out, so "/usr//lib/./x/" gives usr, lib, x.
// ".." stays, as its meaning depends on the directory really reached.
std::deque<std::string> components(const std::string &path) {
    std::deque<std::string> result;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        if (j > i && path.compare(i, j - i, ".") != 0)
            result.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return result;
}

// The directory a walk begins from: the root for an absolute path, the current directory for a
// relative or empty one.
Fd openStart(const std::string &path) {
    Fd fd(open(!path.empty() && path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        throwErrno(path.empty() || path[0] == '/' ? "/" : ".");
    return fd;
}

// A directory root made (just now, mode 0700 so nobody could put anything
// into it), given its owner and mode: owner first, as fchown clears the
// set-ID bits that the mode may hold.
void finishMadeDir(int fd, mode_t mode, const std::string &path) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        throwErrno(path);
    // The name was opened after mkdirat in a separate step. An owner other than root shows that
    // something else was put there in between.
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0)
        throw UnsafePath(path, _("replaced while the tool was running"));
    if (fchown(fd, 0, 0) != 0 || fchmod(fd, mode) != 0)
        throwErrno(path);
}

// Follows a root-owned link only from a directory that root alone can write:
// nobody else can then have put it there or change it.
void checkLink(int dirfd, const struct stat &link, const std::string &path) {
    struct stat dir;
    if (fstat(dirfd, &dir) != 0)
        throwErrno(fsDirName(path));
    // Both the link and its directory must be root's. A link in a directory of mode 1777, such as
    // /tmp commonly has, is refused even when root owns it, because of the write bits for group
    // and others.
    if (link.st_uid != 0)
        throw UnsafePath(path, _("a symbolic link that root does not own"));
    if (dir.st_uid != 0 || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw UnsafePath(path, _("a symbolic link in a directory that others can write to"));
}

std::string readLinkAt(int dirfd, const std::string &name, const struct stat &st,
                       const std::string &path) {
    // One byte more than the length lstat gave. For a size of 5 the buffer is 6: a target of 5
    // bytes leaves room, while one that has grown fills the buffer and is refused instead of being
    // cut short.
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlinkat(dirfd, name.c_str(), target.data(), target.size());
    if (n < 0)
        throwErrno(path);
    if (static_cast<size_t>(n) >= target.size())
        throw sysFailure(path, ENAMETOOLONG); // changed while being read
    target.resize(static_cast<size_t>(n));
    return target;
}
} // namespace

// Resolves a path one component at a time, each relative to the descriptor of the directory before
// it. Links are not left to the kernel: O_NOFOLLOW makes the open fail on them, checkLink decides,
// and the target's components join the queue. With create set, missing directories are made on the
// way, including those a link's target names.
Fd PathGuard::walk(const std::string &path, bool create, mode_t mode,
                   std::vector<std::string> *created) {
    Fd fd = openStart(path);
    std::deque<std::string> todo = components(path);
    // The text of the directory reached so far, used for messages and for `created`. The root is
    // kept as "" so that adding "/" and a name does not double the slash.
    std::string at = path.empty() || path[0] != '/' ? "." : "";
    int links = 0, raced = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        // From "/usr/lib", ".." leads to "/usr"; from "/usr" it leads to "/", which the next line
        // turns into "".
        std::string next = name == ".." ? fsDirName(at.empty() ? "/" : at) : at + "/" + name;
        if (next == "/")
            next = "";
        int nfd = openat(fd.get(), name.c_str(), dirFlags);
        if (nfd >= 0) {
            fd = Fd(nfd);
            at = next;
            continue;
        }
        int e = errno;
        const std::string shown = next.empty() ? "/" : next;
        if (e == ENOENT && create) {
            // Made with mode 0700 first; finishMadeDir gives it the wanted mode once it is open
            // and known to be root's.
            if (mkdirat(fd.get(), name.c_str(), 0700) == 0) {
                Fd made(openat(fd.get(), name.c_str(), dirFlags));
                if (made.get() < 0)
                    throwErrno(shown);
                finishMadeDir(made.get(), mode, shown);
                // Noted after owner and mode are set, so the list runs from the outermost new
                // directory inwards. Directories that were there already are neither listed nor
                // changed.
                if (created != nullptr)
                    created->push_back(shown);
                fd = std::move(made);
                at = next;
                continue;
            }
            // Made by someone else in the meantime: look at it again.
            if (errno != EEXIST || ++raced > maxLinks)
                throwErrno(shown);
            // Put back at the front, so that the next turn opens whatever now has the name under
            // the same checks. The counter ends a race in which the name keeps coming and going.
            todo.push_front(name);
            continue;
        }
        // ELOOP and ENOTDIR are the two answers a symbolic link can give to these open flags;
        // another error is final.
        if (e != ELOOP && e != ENOTDIR)
            throw sysFailure(shown, e);
        struct stat st;
        if (fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throwErrno(shown);
        // No link, so something other than a directory stands in the middle of the path.
        if (!S_ISLNK(st.st_mode))
            throw sysFailure(shown, ENOTDIR);
        checkLink(fd.get(), st, shown);
        if (++links > maxLinks)
            throw sysFailure(path, ELOOP);
        std::string target = readLinkAt(fd.get(), name, st, shown);
        if (target.empty())
            throw sysFailure(shown, ENOENT);
        std::deque<std::string> more = components(target);
        // The target takes the link's place ahead of what remains. For /lib/x with /lib pointing
        // to usr/lib, the queue holds usr, lib, x. A relative target goes on from the directory
        // holding the link, which is still open in fd; an absolute one starts again from the root.
        todo.insert(todo.begin(), more.begin(), more.end());
        if (target[0] == '/') {
            fd = openStart("/");
            at = "";
        }
    }
    return fd;
}

namespace {
// Callers get a descriptor of their own, so closing it leaves the guard's copy open.
Fd dupFd(const Fd &fd, const std::string &what) {
    Fd copy(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0)
        throwErrno(what);
    return copy;
}

// At most this many directories are kept open by a guard: a quarter of
// the descriptors the process may have, and no more than 256.
size_t maxOpenDirs() {
    // Worked out once per process. A limit of 1024 descriptors gives 256, a limit of 400 gives
    // 100.
    static size_t most = [] {
        struct rlimit lim;
        if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
            return size_t{256};
        return std::min<size_t>(256, static_cast<size_t>(lim.rlim_cur / 4));
    }();
    return most;
}

struct stat statOf(int fd, const std::string &what) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        throwErrno(what);
    return st;
}
} // namespace

// The descriptor of a directory reached before, when the path still leads
// to it; an invalid one when it was not reached before.
Fd PathGuard::seen(const std::string &path) {
    auto it = seen_.find(path);
    if (it == seen_.end())
        return Fd();
    // With keepToSeen_ the kept descriptor is used without another look at the path, so the caller
    // stays in the directory first reached even if the path now leads elsewhere.
    if (keepToSeen_ && it->second.fd.get() >= 0)
        return dupFd(it->second.fd, path);
    // Otherwise the path is walked again and must end at the same device and inode as the first
    // time.
    Fd now = walk(path, false, 0, nullptr);
    struct stat st = statOf(now.get(), path);
    if (st.st_dev != it->second.dev || st.st_ino != it->second.ino)
        throw UnsafePath(path, _("replaced while the tool was running"));
    // Without a kept descriptor, because maxOpenDirs was reached, the one just opened and compared
    // is handed out.
    return it->second.fd.get() >= 0 ? dupFd(it->second.fd, path) : std::move(now);
}

// Records device and inode for seen to compare, plus a duplicate descriptor while the budget
// lasts. The caller gets its own descriptor back either way.
Fd PathGuard::remember(const std::string &path, Fd fd) {
    if (!remember_)
        return fd;
    struct stat st = statOf(fd.get(), path);
    Seen seen{Fd(), st.st_dev, st.st_ino};
    auto old = seen_.find(path);
    // The old entry's descriptor is closed when it is replaced below, so it leaves the count
    // first. At a limit of 256, renewing such an entry goes to 255 and back to 256.
    if (old != seen_.end() && old->second.fd.get() >= 0)
        --open_;
    if (open_ < maxOpenDirs()) {
        seen.fd = dupFd(fd, path);
        ++open_;
    }
    seen_.insert_or_assign(path, std::move(seen));
    return fd;
}

Fd PathGuard::dir(const std::string &path) {
    if (remember_)
        if (Fd fd = seen(path); fd.get() >= 0)
            return fd;
    try {
        // Reached when the path is not in seen_ or the guard does not remember. seen is called
        // outside this try, so its report of a replaced directory is not turned into ENOENT below.
        return remember(path, walk(path, false, 0, nullptr));
    } catch (const UnsafePath &) {
        // What this run began lies only in directories it reached: one it
        // never reached holds nothing of it.
        if (keepToSeen_)
            throw sysFailure(path, ENOENT);
        throw;
    }
}

// The parent is resolved under the guard's rules and the last name is left as it is. It may be
// missing or a link; the *At functions act on it relative to the open parent.
Entry PathGuard::entry(const std::string &path) {
    return Entry{dir(fsDirName(path)), fsBaseName(path), path};
}

// The mode goes to directories made here; one that exists keeps its own. Directories listed in
// `created` stay if a later step fails, and the caller then has the list.
Fd PathGuard::makeDirs(const std::string &path, mode_t mode, std::vector<std::string> *created) {
    if (remember_)
        if (Fd fd = seen(path); fd.get() >= 0)
            return fd;
    return remember(path, walk(path, true, mode, created));
}

// For a directory that must be new: its parent has to exist, and a name already there is an error
// and is not adopted.
void PathGuard::createDir(const std::string &path, mode_t mode) {
    Entry e = entry(path);
    if (mkdirat(e.dir.get(), e.name.c_str(), 0700) != 0) {
        if (errno == EEXIST)
            throw UnsafePath(path, _("appeared while the tool was running"));
        throwErrno(path);
    }
    Fd made(openat(e.dir.get(), e.name.c_str(), dirFlags));
    if (made.get() < 0)
        throwErrno(path);
    finishMadeDir(made.get(), mode, path);
    remember(path, std::move(made));
}

// A parent that is missing means that the entry is missing too, so that case returns false as
// well. A refused link on the way still throws unless fsAbsent accepts its error number.
bool PathGuard::lstat(const std::string &path, struct stat *st) {
    Entry e;
    try {
        e = entry(path);
    } catch (const ToolFailure &error) {
        if (fsAbsent(error.err))
            return false;
        throw;
    }
    return fsLstatAt(e, st);
}

PathGuard &fsGuard() {
    // The tools' own trees are root's, and their records come and go under
    // the same names: only the links on the way are checked.
    static PathGuard guard(false);
    return guard;
}

// Returns false for an absent name and throws for other errors, so *st is filled just when the
// result is true. A final link is described itself and not followed.
bool fsLstatAt(const Entry &e, struct stat *st) {
    if (fstatat(e.dir.get(), e.name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (fsAbsent(errno))
        return false;
    throwErrno(e.path);
}

bool fsUnlinkAt(const Entry &e) {
    // Looked up first: on a read-only file system even a name that is not
    // there cannot be unlinked without an error.
    struct stat st;
    if (!fsLstatAt(e, &st))
        return false;
    if (unlinkat(e.dir.get(), e.name.c_str(), 0) != 0)
        throwErrno(e.path);
    return true;
}

// True means that no directory is left under the name: it was absent, was something else, or has
// been removed. False means that it still has entries.
bool fsRmdirIfEmptyAt(const Entry &e) {
    struct stat st;
    if (!fsLstatAt(e, &st) || !S_ISDIR(st.st_mode) ||
        unlinkat(e.dir.get(), e.name.c_str(), AT_REMOVEDIR) == 0)
        return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
        throwErrno(e.path);
    return false;
}

void fsRenameAt(const Entry &from, const Entry &to) {
    if (renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str()) != 0)
        throwErrno(to.path);
}

void fsSyncDirFd(int fd, const std::string &what) {
    if (fsync(fd) != 0)
        throwErrno(what);
}

// Unlike PathGuard::lstat this leaves links on the way to the kernel, and ENOENT alone counts as
// absent.
bool fsLstat(const std::string &path, struct stat *st) {
    if (::lstat(path.c_str(), st) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    throwErrno(path);
}

void fsCopyData(int in, const std::string &from, int out, const std::string &to) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throwErrno(from);
        if (n == 0)
            return;
        // write may take fewer bytes than asked, so the rest of the buffer is offered again until
        // all n are out.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                throwErrno(to);
            done += w;
        }
    }
}

namespace {
void writeAll(int fd, const char *data, size_t size, const std::string &what) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno(what);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

std::string readAll(int fd, const std::string &what, size_t hint) {
    // Straight into the text; the size is only a hint for the first read.
    std::string text(std::max<size_t>(hint + 1, 65536), '\0');
    size_t have = 0;
    for (;;) {
        if (have == text.size())
            text.resize(text.size() * 2);
        ssize_t n = read(fd, text.data() + have, text.size() - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno(what);
        }
        if (n == 0) {
            text.resize(have);
            return text;
        }
        have += static_cast<size_t>(n);
    }
}

// A name no other run uses at the same moment: the temporary names of one
// directory differ by process and counter, and O_EXCL refuses any clash.
std::string tempNameBeside(const std::string &name) {
    static std::atomic<unsigned> counter{0};
    // For "conf" in process 812 this gives ".conf.tmp-812-0", then ".conf.tmp-812-1". The leading
    // dot keeps it out of fsListVisible.
    return "." + name + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

void setOwnerMode(int fd, mode_t mode, uid_t uid, gid_t gid, const std::string &what) {
    // chown first: it clears the set-ID bits that fchmod then sets.
    if (fchown(fd, uid, gid) != 0 || fchmod(fd, mode) != 0)
        throwErrno(what);
}

// Mode 0600 keeps the content from other users until setOwnerMode has run. O_EXCL means that the
// target must not exist.
Fd createAt(const Entry &to) {
    Fd out(openat(to.dir.get(), to.name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0)
        throwErrno(to.path);
    return out;
}

// Copies the opened regular file `in` into the new file `to`; on failure the
// part written goes again.
void copyInto(int in, const std::string &from, const Entry &to, const struct stat &st, bool keep,
              mode_t mode, uid_t uid, gid_t gid) {
    Fd out = createAt(to);
    try {
        fsCopyData(in, from, out.get(), to.path);
        if (keep) {
            // With keep set, owner, mode and times come from st, and mode, uid and gid are
            // ignored. The times are set after the data, since writing would change them again.
            setOwnerMode(out.get(), st.st_mode & 07777, st.st_uid, st.st_gid, to.path);
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            if (futimens(out.get(), times) != 0)
                throwErrno(to.path);
        } else {
            setOwnerMode(out.get(), mode, uid, gid, to.path);
        }
        if (fsync(out.get()) != 0)
            throwErrno(to.path);
    } catch (...) {
        // The name was created by this call, so removing it cannot take a file that was there
        // before: createAt stands outside the try.
        unlinkat(to.dir.get(), to.name.c_str(), 0);
        throw;
    }
}

// Must directly follow the open, as it reads that call's errno for a negative descriptor. The
// callers open with O_NONBLOCK, so a FIFO gets this far without a wait and is refused here.
void openedRegular(int fd, const std::string &path, struct stat *st) {
    if (fd < 0)
        throwErrno(path);
    if (fstat(fd, st) != 0)
        throwErrno(path);
    if (!S_ISREG(st->st_mode))
        throw sysFailure(path, EINVAL);
}
} // namespace

// Returns the directories that were made, outermost first; the list is empty when the whole path
// was there already.
std::vector<std::string> fsMakeDirs(const std::string &path, mode_t mode) {
    std::vector<std::string> created;
    fsGuard().makeDirs(path, mode, &created);
    return created;
}

void fsSyncDir(const std::string &dir) {
    fsSyncDirFd(fsGuard().dir(dir).get(), dir);
}

// Replaces a file as a whole: a new file beside it gets content, owner, mode and fsync, then takes
// the name by rename. Until then the old file is untouched, and a failure removes the new one.
void fsWriteAtomic(const std::string &path, const std::string &data, mode_t mode, uid_t uid,
                   gid_t gid, const std::function<void(const std::string &)> &check) {
    Entry target = fsGuard().entry(path);
    std::string name = tempNameBeside(target.name);
    std::string temp = fsDirName(path) + "/" + name;
    Fd fd(openat(target.dir.get(), name.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        throwErrno(temp);
    try {
        writeAll(fd.get(), data.data(), data.size(), temp);
        setOwnerMode(fd.get(), mode, uid, gid, temp);
        if (fsync(fd.get()) != 0)
            throwErrno(temp);
        // The check sees the finished file under its temporary path and can stop the replacement
        // by throwing.
        if (check)
            check(temp);
        if (renameat(target.dir.get(), name.c_str(), target.dir.get(), target.name.c_str()) != 0)
            throwErrno(path);
    } catch (...) {
        unlinkat(target.dir.get(), name.c_str(), 0);
        throw;
    }
    // Makes the rename itself durable. A failure here is reported although the new file already
    // has the name.
    fsSyncDirFd(target.dir.get(), fsDirName(path));
}

std::string fsReadFile(const std::string &path) {
    Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    openedRegular(fd.get(), path, &st);
    return readAll(fd.get(), path, static_cast<size_t>(st.st_size));
}

void fsCopyEntryAt(const Entry &from, const Entry &to) {
    struct stat st;
    if (fstatat(from.dir.get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throwErrno(from.path);
    if (S_ISLNK(st.st_mode)) {
        // A link is copied as a link, with the same target text, owner and times. Its target need
        // not exist.
        std::string target = readLinkAt(from.dir.get(), from.name, st, from.path);
        if (symlinkat(target.c_str(), to.dir.get(), to.name.c_str()) != 0)
            throwErrno(to.path);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (fchownat(to.dir.get(), to.name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) !=
                0 ||
            utimensat(to.dir.get(), to.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            int e = errno;
            unlinkat(to.dir.get(), to.name.c_str(), 0);
            throw sysFailure(to.path, e);
        }
        return;
    }
    if (!S_ISREG(st.st_mode))
        throw sysFailure(from.path, EINVAL);
    Fd in(openat(from.dir.get(), from.name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // Fills st again from the opened file, so the owner, mode and times copied belong to the bytes
    // copied even if the name changed hands after the first look.
    openedRegular(in.get(), from.path, &st);
    copyInto(in.get(), from.path, to, st, true, 0, 0, 0);
}

// The new file gets the owner and mode given here and the current time, not those of the source. A
// source that is itself a link is refused by O_NOFOLLOW.
void fsCopyFileAs(const std::string &from, const Entry &to, mode_t mode, uid_t uid, gid_t gid) {
    Fd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    openedRegular(in.get(), from, &st);
    copyInto(in.get(), from, to, st, false, mode, uid, gid);
}

void fsCopyEntry(const std::string &from, const std::string &to) {
    fsCopyEntryAt(fsGuard().entry(from), fsGuard().entry(to));
}

void fsCopyFileAs(const std::string &from, const std::string &to, mode_t mode, uid_t uid,
                  gid_t gid) {
    fsCopyFileAs(from, fsGuard().entry(to), mode, uid, gid);
}

void fsRename(const std::string &from, const std::string &to) {
    if (rename(from.c_str(), to.c_str()) != 0)
        throwErrno(to);
}

std::vector<std::string> fsListDir(int dirfd, const std::string &what) {
    // closedir closes the descriptor it was given, so it gets a duplicate and the caller's stays
    // open.
    int fd = dup(dirfd);
    if (fd < 0)
        throwErrno(what);
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        throwErrno(what);
    }
    // A duplicate shares its read position with the original; without the rewind a second listing
    // of the same descriptor would start at the end.
    rewinddir(dir);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error. Clearing errno first tells them
        // apart, and it is saved before closedir can change it.
        errno = 0;
        struct dirent *e = readdir(dir);
        if (e == nullptr)
            break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    int e = errno;
    closedir(dir);
    if (e != 0)
        throw sysFailure(what, e);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> fsListVisible(int dirfd, const std::string &what) {
    std::vector<std::string> names = fsListDir(dirfd, what);
    std::erase_if(names, [](const std::string &n) { return n[0] == '.'; });
    return names;
}

std::vector<std::string> fsListVisible(const std::string &dir) {
    Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        throwErrno(dir);
    return fsListVisible(fd.get(), dir);
}

// Goes down by descriptor, so a directory swapped for a link meanwhile is not followed out of the
// tree. Links are removed themselves. Children go first, as a directory must be empty to be
// removed, and one descriptor stays open per level.
void fsRemoveTreeAt(int dirfd, const std::string &name, const std::string &path) {
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        throwErrno(path);
    }
    if (S_ISDIR(st.st_mode)) {
        Fd dir(openat(dirfd, name.c_str(), dirFlags));
        if (dir.get() < 0)
            throwErrno(path);
        for (const auto &child : fsListDir(dir.get(), path))
            fsRemoveTreeAt(dir.get(), child, path + "/" + child);
        if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0)
            throwErrno(path);
    } else if (unlinkat(dirfd, name.c_str(), 0) != 0) {
        throwErrno(path);
    }
}

// A missing parent counts as success, the same as a missing name in fsRemoveTreeAt.
void fsRemoveTree(const std::string &path) {
    Entry e;
    try {
        e = fsGuard().entry(path);
    } catch (const ToolFailure &error) {
        if (fsAbsent(error.err))
            return;
        throw;
    }
    fsRemoveTreeAt(e.dir.get(), e.name, path);
}

// ---------------------------------------------------------------------------
// Locks.
// ---------------------------------------------------------------------------

int lockWaitLimit(); // in hooks.cpp: lockWaitSeconds, or the tests' own

namespace {
// The monotonic clock, so that setting the system time neither shortens nor stretches the wait for
// a lock.
double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Fd lockDir() {
    const std::string dir = paths::lockDir;
    // /run is there on every running system, but not in every chroot.
    Fd parent = fsGuard().makeDirs(fsDirName(dir), 0755);
    // EEXIST is accepted here because the owner and mode are checked below on the opened
    // directory, whoever made it.
    if (mkdirat(parent.get(), fsBaseName(dir).c_str(), 0700) != 0 && errno != EEXIST)
        throwErrno(dir);
    Fd fd(openat(parent.get(), fsBaseName(dir).c_str(), dirFlags));
    if (fd.get() < 0)
        throwErrno(dir);
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        throwErrno(dir);
    if (st.st_uid != 0)
        throw UnsafePath(dir, _("not owned by root"));
    // An existing directory of root's that is open to group or others is closed to them before a
    // lock file is opened in it.
    if ((st.st_mode & 077) != 0 && fchmod(fd.get(), 0700) != 0)
        throwErrno(dir);
    return fd;
}

// The lock file, root's alone: one another user planted while the directory
// was open to him would hold every run up for as long as he keeps it open
// (a lock on a removed file holds up nothing), and a link to another of
// root's files would have that file truncated. Anything else in its place is
// removed and made afresh; a few turns bound a race with a remover.
Fd openLockFile(int dir, const std::string &name, const std::string &path) {
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int turn = 0; turn < 4; ++turn) {
        Fd fd(openat(dir, name.c_str(), flags));
        if (fd.get() < 0 && errno == ENOENT) {
            fd = Fd(openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0600));
            // Another run made the file between the two opens, so the next turn opens that one and
            // both lock the same file.
            if (fd.get() < 0 && errno == EEXIST)
                continue;
            if (fd.get() < 0)
                throwErrno(path);
        }
        struct stat st;
        if (fd.get() >= 0) {
            if (fstat(fd.get(), &st) != 0)
                throwErrno(path);
            // A link count above 1 would mean that the file has a second name elsewhere, and the
            // truncation in ToolLock would empty it there too.
            if (S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
                st.st_nlink == 1)
                return fd;
        }
        // A link, a directory, a device, a socket, or a file of another's.
        fd = Fd();
        fsRemoveTreeAt(dir, name, path);
    }
    throw UnsafePath(path, _("kept reappearing while it was made afresh"));
}

// Reads the line that ToolLock writes: "812 abc" gives process 812 and the name abc. An empty or
// odd file gives "", as when the holder has not written yet, and the message then does without a
// name.
std::string holderOf(int fd) {
    char buf[128];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return "";
    buf[n] = '\0';
    long pid = 0;
    char name[32];
    if (sscanf(buf, "%ld %31[a-z]", &pid, name) != 2 || pid <= 0)
        return "";
    return strprintf(_("process %ld (%s)"), pid, name);
}
} // namespace

// Takes an exclusive flock on the lock file and holds it as long as fd_ is open. The file stays
// after use; the lock counts, not the file's presence.
ToolLock::ToolLock(const std::string &name, const char *tool) {
    std::string path = std::string(paths::lockDir) + "/" + name + ".lock";
    Fd dir = lockDir();
    fd_ = openLockFile(dir.get(), name + ".lock", path);
    const int limit = lockWaitLimit();
    const double start = now();
    // Bounded in time, and so in count: one try every tenth of a second.
    for (long tries = 0;; ++tries) {
        if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK && errno != EINTR)
            throwErrno(path);
        // Two bounds for one wait: the clock, and a count that ends the loop even if the clock did
        // not advance. With a limit of 30 seconds the count stops it after 311 tries. A limit of 0
        // gives up after the first failed try.
        if (now() - start >= limit || tries > 10L * limit + 10) {
            std::string holder = holderOf(fd_.get());
            throw LockBusy(
                holder.empty()
                    ? strprintf(_("%s: held by another process; gave up after %d seconds"),
                                path.c_str(), limit)
                    : strprintf(_("%s: held by %s; gave up after %d seconds"), path.c_str(),
                                holder.c_str(), limit));
        }
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    std::string me = std::to_string(getpid()) + " " + tool + "\n";
    // Who holds it is only a help for the message of a run that gives up.
    if (ftruncate(fd_.get(), 0) == 0 &&
        pwrite(fd_.get(), me.data(), me.size(), 0) != static_cast<ssize_t>(me.size())) {
        // nothing: the lock holds all the same
    }
}

ToolLock::~ToolLock() {
    // The holder's line is emptied while the lock is still held, as fd_ closes after this body.
    // Done later, it could erase the line of the next holder.
    if (fd_.get() >= 0 && ftruncate(fd_.get(), 0) != 0) {
        // nothing: the lock goes with the descriptor all the same
    }
}

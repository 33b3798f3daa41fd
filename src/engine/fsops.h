/// File-system primitives of the suite's tools: atomic replacement (a
/// temporary name in the same directory, fsync, rename, fsync of the
/// directory), copies that keep owner, mode and times, directory creation
/// with explicit modes, and the tools' locks.
///
/// Root works below directories that other users may write to, so the
/// primitives that change the system reach their targets by descriptor: every
/// path is walked from "/" one component at a time (`openat` with
/// `O_NOFOLLOW | O_DIRECTORY`), and the change is made relative to the opened
/// parent. A symbolic link on the way is followed only when root owns it and
/// its own directory is writable by root alone (as "/lib -> usr/lib"); any
/// other link makes the path unsafe (`UnsafePath`). A `PathGuard` also
/// remembers each directory it reached and refuses a later walk that reaches
/// a different one: a directory swapped between the plan and the change.
///
/// Every failure throws a `ToolFailure` of code 0, whose text names the path
/// and the system's reason; callers turn it into their documented exit code.
/// Nothing here follows a symbolic link at the last component unless it says
/// so.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#include "toolmain.h"

/// A path that root must not work on: a symbolic link on the way that root
/// does not own or that lies in a directory others can write to, or a
/// directory other than the one the plan saw. A failure of code 0 whose
/// errno is ELOOP; caught before ToolFailure where it matters.
struct UnsafePath : ToolFailure {
    UnsafePath(const std::string &path, const std::string &reason);
};

/// Only "no such file" means absent; every other error is an error.
inline bool fsAbsent(int err) {
    return err == ENOENT || err == ENOTDIR;
}

/// The directory part and the last component of an absolute or relative path.
std::string fsDirName(const std::string &path);
std::string fsBaseName(const std::string &path);

/// A descriptor that closes itself.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

/// A name in an opened directory: what a change is made to.
struct Entry {
    Fd dir;
    std::string name;
    std::string path; // for messages
};

/// Walks absolute paths for one run of a tool (see above). A guard that
/// remembers keeps every directory it reached open, and checks on each later
/// walk that the path still leads there.
class PathGuard {
  public:
    /// Without `remember`, the guard checks only the links on the way.
    explicit PathGuard(bool remember = true) : remember_(remember) {}
    /// The directory `path`; a failure with ENOENT/ENOTDIR when it is not there.
    Fd dir(const std::string &path);
    /// The last component of `path` in its opened parent directory.
    Entry entry(const std::string &path);
    /// Like `dir`, creating the missing directories with `mode` and owner
    /// 0:0; appends the ones it created to `created`, parents first.
    Fd makeDirs(const std::string &path, mode_t mode, std::vector<std::string> *created = nullptr);
    /// Creates the directory `path`, which must not exist (a directory that
    /// appeared since the plan is unsafe), with `mode` and owner 0:0.
    void createDir(const std::string &path, mode_t mode);
    /// lstat of `path`; false when it (or its directory) is not there.
    bool lstat(const std::string &path, struct stat *st);
    /// From now on the directories reached so far are used as they were
    /// opened, without walking their paths again: to undo or complete in
    /// them what was begun there, whatever was swapped since.
    void keepToSeen() { keepToSeen_ = true; }

  private:
    Fd walk(const std::string &path, bool create, mode_t mode, std::vector<std::string> *created);
    Fd remember(const std::string &path, Fd fd);
    Fd seen(const std::string &path);
    bool remember_;
    bool keepToSeen_ = false;
    // A directory reached before: kept open while few are, else only known
    // by its identity (so that a patch of many directories needs no more
    // descriptors than a process may have).
    struct Seen {
        Fd fd;
        dev_t dev;
        ino_t ino;
    };
    std::map<std::string, Seen> seen_;
    size_t open_ = 0;
};

/// The guard of the tools' own directories, which remembers nothing.
PathGuard &fsGuard();

bool fsLstatAt(const Entry &e, struct stat *st);
/// Removes a file or link; false when it is not there.
bool fsUnlinkAt(const Entry &e);
/// Removes a directory when it is empty; anything else is left alone. False
/// when a directory stays because it is not empty.
bool fsRmdirIfEmptyAt(const Entry &e);
void fsRenameAt(const Entry &from, const Entry &to);
void fsSyncDirFd(int fd, const std::string &what);
/// Copies the file or symbolic link `from` to the new name `to` (which must
/// not exist), keeping owner, permission bits and modification time, and
/// fsyncs it. Regular files and symbolic links only.
void fsCopyEntryAt(const Entry &from, const Entry &to);
/// Copies the regular file `from` (read as it stands) to the new name `to`
/// with the given owner and mode, and fsyncs it.
void fsCopyFileAs(const std::string &from, const Entry &to, mode_t mode, uid_t uid, gid_t gid);

/// lstat; false when the path does not exist (other errors throw).
bool fsLstat(const std::string &path, struct stat *st);

/// Creates `path` and its missing parents with `mode` (set with fchmod, so
/// the umask plays no part) and owner 0:0, walking safely. Returns the
/// directories it created, parents first. An existing directory is left alone.
std::vector<std::string> fsMakeDirs(const std::string &path, mode_t mode);

/// Writes `data` to a fresh temporary file beside `path`, gives it the owner
/// and mode, fsyncs it, renames it over `path` and fsyncs the directory.
/// `check`, when given, sees the complete temporary file before the rename
/// and may throw to keep `path` as it was.
void fsWriteAtomic(const std::string &path, const std::string &data, mode_t mode, uid_t uid = 0,
                   gid_t gid = 0, const std::function<void(const std::string &)> &check = {});

/// Reads a whole regular file, refusing a symbolic link at the last component.
std::string fsReadFile(const std::string &path);

/// Path forms of the copies, for the tools' own trees.
void fsCopyEntry(const std::string &from, const std::string &to);
void fsCopyFileAs(const std::string &from, const std::string &to, mode_t mode, uid_t uid,
                  gid_t gid);

void fsRename(const std::string &from, const std::string &to);
void fsSyncDir(const std::string &dir);
/// Removes a tree by descriptor, never following a symbolic link; a missing
/// tree is fine.
void fsRemoveTree(const std::string &path);
/// The same for the entry `name` of the directory open on `dirfd`, which is
/// named `path` in messages.
void fsRemoveTreeAt(int dirfd, const std::string &name, const std::string &path);
/// Copies what is left to read of `in` into `out`; a failure throws naming
/// `from` or `to`.
void fsCopyData(int in, const std::string &from, int out, const std::string &to);
/// The names in a directory but "." and "..", sorted; a read error throws.
std::vector<std::string> fsListDir(int dirfd, const std::string &what);
/// The same without the names that begin with ".": those of a patch or a
/// source that nothing reads (hidden, or in the making).
std::vector<std::string> fsListVisible(int dirfd, const std::string &what);
/// The same for the directory at `dir` (a link to one followed).
std::vector<std::string> fsListVisible(const std::string &dir);

/// How long a tool waits for another run's lock before it gives up.
inline constexpr int lockWaitSeconds = 30;

/// Another run held the lock for longer than the tools wait.
struct LockBusy : ToolFailure {
    explicit LockBusy(const std::string &text) : ToolFailure{0, text, EWOULDBLOCK} {}
};

/// An exclusive lock on /run/mendsuite/NAME.lock, held until destruction.
/// The directory is root's alone (mode 0700, made when missing), so no other
/// user can hold the lock; a lock file that is not a regular file of root's,
/// writable by root alone and of one name, is removed and made afresh. The
/// holder's process ID and name are written into the file while it holds it,
/// so that a run that gives up can say who held it. Throws LockBusy after lockWaitSeconds, a
/// ToolFailure when the lock cannot be made.
class ToolLock {
  public:
    ToolLock(const std::string &name, const char *tool);
    ~ToolLock();
    ToolLock(const ToolLock &) = delete;
    ToolLock &operator=(const ToolLock &) = delete;

  private:
    Fd fd_;
};

/// In the tools built for the tests only: stops at the named point while the
/// environment asks for it, so that a test can change the file system there.
/// Does nothing in the installed tools.
void testHook(const char *point);

/// File-system primitives of the suite's tools: atomic replacement (a
/// temporary name in the same directory, fsync, rename, fsync of the
/// directory), copies that keep owner, mode and times, directory creation
/// with explicit modes, and advisory locks on directories.
///
/// Every failure throws a `ToolFailure` of code 0, whose text names the path
/// and the system's reason; callers turn it into their documented exit code. Nothing
/// here follows a symbolic link at the last component unless it says so.
#pragma once

#include <functional>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#include "toolmain.h"

/// The directory part and the last component of an absolute or relative path.
std::string fsDirName(const std::string &path);
std::string fsBaseName(const std::string &path);

/// lstat; false when the path does not exist (other errors throw).
bool fsLstat(const std::string &path, struct stat *st);

/// Creates `path` and its missing parents with `mode` (set with chmod, so the
/// umask plays no part) and owner 0:0. Returns the directories it created,
/// parents first. An existing directory (or link to one) is left alone.
std::vector<std::string> fsMakeDirs(const std::string &path, mode_t mode);

/// Writes `data` to a fresh temporary file beside `path`, gives it the owner
/// and mode, fsyncs it, renames it over `path` and fsyncs the directory.
/// `check`, when given, sees the complete temporary file before the rename
/// and may throw to keep `path` as it was.
void fsWriteAtomic(const std::string &path, const std::string &data, mode_t mode, uid_t uid = 0,
                   gid_t gid = 0, const std::function<void(const std::string &)> &check = {});

/// Reads a whole regular file, refusing a symbolic link at the last component.
std::string fsReadFile(const std::string &path);

/// Copies the file or symbolic link at `from` to the new name `to` (which must
/// not exist), keeping owner, permission bits and modification time, and
/// fsyncs it. Regular files and symbolic links only.
void fsCopyEntry(const std::string &from, const std::string &to);

/// Like fsCopyEntry, but with the given owner and mode for a regular file.
void fsCopyFileAs(const std::string &from, const std::string &to, mode_t mode, uid_t uid,
                  gid_t gid);

void fsRename(const std::string &from, const std::string &to);
void fsSyncDir(const std::string &dir);
/// Removes a tree without following symbolic links; a missing tree is fine.
void fsRemoveTree(const std::string &path);

/// An advisory lock on a directory, held until destruction: exclusive for
/// writers, shared for readers. Waits for other holders: concurrent runs take
/// turns instead of failing.
class DirLock {
  public:
    explicit DirLock(const std::string &dir, bool shared = false);
    ~DirLock();
    DirLock(const DirLock &) = delete;
    DirLock &operator=(const DirLock &) = delete;

  private:
    int fd_ = -1;
};

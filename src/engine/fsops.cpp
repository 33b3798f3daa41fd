// File-system primitives of the suite's tools.

#include "fsops.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::string fsDirName(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string fsBaseName(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool fsLstat(const std::string &path, struct stat *st) {
    if (lstat(path.c_str(), st) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    throwErrno(path);
}

namespace {
// A fd that closes itself, so that every early throw releases it.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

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

std::string readAll(int fd, const std::string &what) {
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno(what);
        }
        if (n == 0)
            return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

// A name no other run uses at the same moment: the temporary names of one
// directory differ by process and counter, and O_EXCL refuses any clash.
std::string tempNameBeside(const std::string &path) {
    static std::atomic<unsigned> counter{0};
    return fsDirName(path) + "/." + fsBaseName(path) + ".tmp-" + std::to_string(getpid()) + "-" +
           std::to_string(counter++);
}

void setOwnerMode(int fd, mode_t mode, uid_t uid, gid_t gid, const std::string &what) {
    // chown first: it clears the set-ID bits that fchmod then sets.
    if (fchown(fd, uid, gid) != 0 || fchmod(fd, mode) != 0)
        throwErrno(what);
}
} // namespace

std::vector<std::string> fsMakeDirs(const std::string &path, mode_t mode) {
    std::vector<std::string> created;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw sysFailure(path, ENOTDIR);
        return created;
    }
    if (errno != ENOENT)
        throwErrno(path);
    std::string parent = fsDirName(path);
    if (parent != path)
        created = fsMakeDirs(parent, mode);
    if (mkdir(path.c_str(), 0700) != 0)
        throwErrno(path);
    created.push_back(path);
    if (chown(path.c_str(), 0, 0) != 0 || chmod(path.c_str(), mode) != 0)
        throwErrno(path);
    return created;
}

void fsSyncDir(const std::string &dir) {
    Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0 || fsync(fd.fd) != 0)
        throwErrno(dir);
}

void fsWriteAtomic(const std::string &path, const std::string &data, mode_t mode, uid_t uid,
                   gid_t gid, const std::function<void(const std::string &)> &check) {
    std::string temp = tempNameBeside(path);
    Fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0)
        throwErrno(temp);
    try {
        writeAll(fd.fd, data.data(), data.size(), temp);
        setOwnerMode(fd.fd, mode, uid, gid, temp);
        if (fsync(fd.fd) != 0)
            throwErrno(temp);
        if (check)
            check(temp);
        if (rename(temp.c_str(), path.c_str()) != 0)
            throwErrno(path);
    } catch (...) {
        unlink(temp.c_str());
        throw;
    }
    fsSyncDir(fsDirName(path));
}

std::string fsReadFile(const std::string &path) {
    Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.fd < 0)
        throwErrno(path);
    struct stat st;
    if (fstat(fd.fd, &st) != 0)
        throwErrno(path);
    if (!S_ISREG(st.st_mode))
        throw sysFailure(path, EINVAL);
    return readAll(fd.fd, path);
}

namespace {
void copyRegular(const std::string &from, const std::string &to, const struct stat *keep,
                 mode_t mode, uid_t uid, gid_t gid) {
    Fd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (in.fd < 0)
        throwErrno(from);
    struct stat st;
    if (fstat(in.fd, &st) != 0)
        throwErrno(from);
    if (!S_ISREG(st.st_mode))
        throw sysFailure(from, EINVAL);
    Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0)
        throwErrno(to);
    char buf[65536];
    for (;;) {
        ssize_t n = read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throwErrno(from);
        if (n == 0)
            break;
        writeAll(out.fd, buf, static_cast<size_t>(n), to);
    }
    if (keep != nullptr) {
        setOwnerMode(out.fd, st.st_mode & 07777, st.st_uid, st.st_gid, to);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (futimens(out.fd, times) != 0)
            throwErrno(to);
    } else {
        setOwnerMode(out.fd, mode, uid, gid, to);
    }
    if (fsync(out.fd) != 0)
        throwErrno(to);
}
} // namespace

void fsCopyEntry(const std::string &from, const std::string &to) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0)
        throwErrno(from);
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = readlink(from.c_str(), target.data(), target.size());
        if (n < 0)
            throwErrno(from);
        if (static_cast<size_t>(n) >= target.size())
            throw sysFailure(from, ENAMETOOLONG); // changed while being read
        target.resize(static_cast<size_t>(n));
        if (symlink(target.c_str(), to.c_str()) != 0)
            throwErrno(to);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (lchown(to.c_str(), st.st_uid, st.st_gid) != 0 ||
            utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            throwErrno(to);
        return;
    }
    if (!S_ISREG(st.st_mode))
        throw sysFailure(from, EINVAL);
    copyRegular(from, to, &st, 0, 0, 0);
}

void fsCopyFileAs(const std::string &from, const std::string &to, mode_t mode, uid_t uid,
                  gid_t gid) {
    copyRegular(from, to, nullptr, mode, uid, gid);
}

void fsRename(const std::string &from, const std::string &to) {
    if (rename(from.c_str(), to.c_str()) != 0)
        throwErrno(to);
}

void fsRemoveTree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        throwErrno(path);
    }
    if (S_ISDIR(st.st_mode)) {
        DIR *dir = opendir(path.c_str());
        if (dir == nullptr)
            throwErrno(path);
        std::vector<std::string> names;
        while (struct dirent *e = readdir(dir)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        closedir(dir);
        for (const auto &name : names)
            fsRemoveTree(path + "/" + name);
        if (rmdir(path.c_str()) != 0)
            throwErrno(path);
    } else if (unlink(path.c_str()) != 0) {
        throwErrno(path);
    }
}

DirLock::DirLock(const std::string &dir, bool shared) {
    fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        throwErrno(dir);
    while (flock(fd_, shared ? LOCK_SH : LOCK_EX) != 0) {
        if (errno != EINTR) {
            int e = errno;
            close(fd_);
            throw sysFailure(dir, e);
        }
    }
}

DirLock::~DirLock() {
    if (fd_ >= 0)
        close(fd_);
}

// The directories that decide what root installs, checked on opened
// descriptors from "/" down (util.h).

#include "util.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As the kernel allows a lookup.
constexpr int maxLinks = 40;

// Root always passes, and so does the one user the caller names; when that user is 0, only root
// does.
bool ownerTrusted(uid_t owner, uid_t user) {
    return owner == 0 || owner == user;
}

// Adds a slash only where `dir` lacks one: "/" and "etc" give "/etc", "/etc" and "x" give
// "/etc/x".
std::string join(const std::string &dir, const std::string &name) {
    std::string path = dir;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

// Empty parts and "." are dropped, so "/usr//lib/./x" yields usr, lib, x. ".." is kept as an
// ordinary name, because what it leads to depends on the directory reached by then. With `front`
// the parts go before the names still waiting, in their own order: "x/y" put before b gives x, y,
// b.
void split(const std::string &path, std::deque<std::string> *into, bool front) {
    std::deque<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = slash + 1;
    }
    if (front)
        into->insert(into->begin(), parts.begin(), parts.end());
    else
        into->insert(into->end(), parts.begin(), parts.end());
}

TrustRefusal failed(const std::string &path, int err) {
    TrustRefusal r;
    r.kind = TrustRefusal::byError;
    r.path = path;
    r.err = err;
    return r;
}

// Keeps the owner and mode that were judged, so the refusal text reports those values without a
// second stat.
TrustRefusal byStatus(const std::string &path, const struct stat &st, TrustRefusal::Kind kind) {
    TrustRefusal r;
    r.kind = kind;
    r.path = path;
    r.uid = st.st_uid;
    r.mode = st.st_mode;
    return r;
}

} // namespace

// A directory passed on the way: root's or the user's, and writable by others
// only with the sticky bit, so that no one else can swap what lies below.
static bool aboveProblem(const std::string &path, const struct stat &st, uid_t user,
                         TrustRefusal *why) {
    if (!ownerTrusted(st.st_uid, user)) {
        *why = byStatus(path, st, TrustRefusal::byOwner);
        return true;
    }
    // Group write counts like write for everyone: 0775 is refused, 0755 passes, and 01777 passes
    // because of its sticky bit.
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
        *why = byStatus(path, st, TrustRefusal::byMode);
        return true;
    }
    return false;
}

bool trustAbove(const std::string &path, const struct stat &st, uid_t user, TrustRefusal *why) {
    return !aboveProblem(path, st, user, why);
}

namespace {

// Callers build `r` before the call, so an errno stored in it is read before close can change it.
// A negative `fd` means there is nothing to close.
int closeAndFail(int fd, TrustRefusal *why, const TrustRefusal &r) {
    if (fd >= 0)
        close(fd);
    *why = r;
    return -1;
}

} // namespace

// Gives "root(0)" for a known user and just "1234" for a uid without a usable passwd entry.
std::string trustOwnerName(uid_t uid) {
    struct passwd *pw = getpwuid(uid);
    std::string id = std::to_string(uid);
    if (pw == nullptr || pw->pw_name == nullptr || *pw->pw_name == '\0')
        return id;
    return std::string(pw->pw_name) + "(" + id + ")";
}

// Walks `path` one name at a time, each opened relative to the descriptor of the directory before
// it, so a directory that was checked is the very one searched next. Returns a descriptor the
// caller must close, or -1 with `why` filled. `resolved`, if given, receives the path with
// followed links replaced; any ".." stays in it.
int trustWalk(const std::string &path, uid_t user, bool followLast, TrustRefusal *why,
              std::string *resolved) {
    if (path.empty() || path[0] != '/')
        return closeAndFail(-1, why, failed(path, EINVAL));
    std::deque<std::string> rest;
    split(path, &rest, false);
    int links = 0;
    std::string at = "/";
    int dir = -1;
    // Starts the walk at "/", and again for each absolute link target. If the open fails, `dir` is
    // -1 and `why` is not set, so callers take errno; if a later check fails, `dir` stays open for
    // them to close and `why` holds the reason.
    auto fromRoot = [&]() {
        if (dir >= 0)
            close(dir);
        at.assign(1, '/');
        dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return false;
        struct stat st;
        if (fstat(dir, &st) != 0) {
            *why = failed("/", errno);
            return false;
        }
        return !aboveProblem("/", st, user, why);
    };
    if (!fromRoot())
        return closeAndFail(dir, why, dir < 0 ? failed("/", errno) : *why);
    auto reached = [&]() {
        if (resolved != nullptr)
            *resolved = at;
        return dir;
    };
    if (rest.empty())
        return reached();
    while (!rest.empty()) {
        std::string name = rest.front();
        rest.pop_front();
        bool last = rest.empty();
        std::string shown = join(at, name);
        // O_NOFOLLOW makes the open fail on a link, so that links are handled below and not by the
        // kernel. O_NONBLOCK keeps the open from hanging when the name is a FIFO without a writer.
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
        if (!last)
            flags |= O_DIRECTORY;
        int next = openat(dir, name.c_str(), flags);
        if (next < 0) {
            // Saved first, as fstatat may overwrite errno. A link gives ELOOP, or ENOTDIR when
            // O_DIRECTORY was asked for; a plain file in the middle of the path gives ENOTDIR too,
            // so only the lstat-like call tells them apart.
            int err = errno;
            struct stat st;
            bool link = (err == ELOOP || err == ENOTDIR) &&
                        fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(st.st_mode);
            if (!link || (last && !followLast))
                return closeAndFail(dir, why, failed(shown, err));
            // Followed only when no one else can have put it there: its
            // directory passed, and the link is root's or the user's.
            if (!ownerTrusted(st.st_uid, user))
                return closeAndFail(dir, why, byStatus(shown, st, TrustRefusal::byOwner));
            // Counted over the whole walk, not per name, so links that point at each other end
            // here: 40 are followed, the 41st fails.
            if (++links > maxLinks)
                return closeAndFail(dir, why, failed(shown, ELOOP));
            char target[PATH_MAX];
            ssize_t n = readlinkat(dir, name.c_str(), target, sizeof target - 1);
            if (n < 0)
                return closeAndFail(dir, why, failed(shown, errno));
            // readlinkat writes no terminator; the size passed to it left one byte for this.
            target[n] = '\0';
            // The target's names come before what was still to be walked. A relative target goes
            // on from `dir`, the directory holding the link; an absolute one restarts from "/",
            // and every directory on its way is checked like the others.
            split(target, &rest, true);
            if (target[0] == '/' && !fromRoot())
                return closeAndFail(dir, why, dir < 0 ? failed("/", errno) : *why);
            if (rest.empty()) // a link to "/" or "."
                return reached();
            continue;
        }
        // The last name is returned without a look at its owner, mode or type: only the
        // directories above it were checked here, and judging it is left to the caller.
        if (last) {
            close(dir);
            if (resolved != nullptr)
                *resolved = shown;
            return next;
        }
        struct stat st;
        if (fstat(next, &st) != 0) {
            int err = errno;
            close(next);
            return closeAndFail(dir, why, failed(shown, err));
        }
        // The parent is closed only once its child is open and its status read. `dir` is replaced
        // before the check, so a refusal closes the child.
        close(dir);
        dir = next;
        at = shown;
        if (aboveProblem(shown, st, user, why))
            return closeAndFail(dir, why, *why);
    }
    return reached();
}

// Stricter than the check for directories passed on the way: the sticky bit does not excuse group
// or other write, so 01777 is refused here.
bool trustOwnerAlone(const std::string &path, const struct stat &st, uid_t user,
                     TrustRefusal *why) {
    if (!ownerTrusted(st.st_uid, user)) {
        *why = byStatus(path, st, TrustRefusal::byOwner);
        return false;
    }
    if ((st.st_mode & 022) != 0) {
        *why = byStatus(path, st, TrustRefusal::byMode);
        return false;
    }
    return true;
}

// Checks everything below `dirfd`, depth first, and stops at the first refusal. The directory
// `dirfd` itself is not judged, so that is up to the caller, who also keeps ownership of the
// descriptor.
bool trustTree(int dirfd, const std::string &shown, uid_t user, TrustRefusal *why) {
    // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
    // `dirfd` stays usable for fstatat and openat.
    int fd = dup(dirfd);
    if (fd < 0) {
        *why = failed(shown, errno);
        return false;
    }
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        *why = failed(shown, errno);
        close(fd);
        return false;
    }
    // A duplicate shares its read position with the original; without this, a descriptor that had
    // been read before would list only the remaining entries.
    rewinddir(d);
    bool ok = true;
    while (ok) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        dirent *e = readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                *why = failed(shown, errno);
                ok = false;
            }
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string path = join(shown, e->d_name);
        struct stat st;
        // Looked up relative to the open directory; `path` serves only for messages.
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *why = failed(path, errno);
            ok = false;
        } else if (S_ISLNK(st.st_mode)) {
            // A link's own mode means nothing; who made it does.
            if (!ownerTrusted(st.st_uid, user)) {
                *why = byStatus(path, st, TrustRefusal::byOwner);
                ok = false;
            }
        } else if (!trustOwnerAlone(path, st, user, why)) {
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                *why = failed(path, errno);
                ok = false;
            } else {
                ok = trustTree(sub, path, user, why);
                close(sub);
            }
        }
    }
    closedir(d);
    return ok;
}

std::string trustRefusalText(const TrustRefusal &why, const char *rule) {
    char mode[16];
    // The mask drops the file type bits, so a directory's 040775 is shown as 0775.
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(why.mode & 07777));
    switch (why.kind) {
    case TrustRefusal::byOwner:
        return rule != nullptr
                   ? formatEscaped(_("%s: owned by %s: %s"), why.path.c_str(),
                                   trustOwnerName(why.uid).c_str(), rule)
                   : formatEscaped(_("%s: owned by %s, neither root nor the invoking user"),
                                   why.path.c_str(), trustOwnerName(why.uid).c_str());
    case TrustRefusal::byMode:
        return rule != nullptr
                   ? formatEscaped(_("%s: mode %s: %s"), why.path.c_str(), mode, rule)
                   : formatEscaped(_("%s: mode %s: writable by others without the sticky bit"),
                                   why.path.c_str(), mode);
    case TrustRefusal::byError:
        break;
    }
    // Reached only for byError, where `err` holds the errno value; `rule` plays no part in this
    // text.
    return escapeControls(why.path.c_str()) + ": " + strerror(why.err);
}

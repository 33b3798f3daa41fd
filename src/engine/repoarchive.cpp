// The repository's archives: reproducible packing and the checks against the
// index.

#include "repoarchive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fsops.h"
#include "patchinfo.h"
#include "paths.h"
#include "patchsort.h"
#include "util.h"

namespace repo {

namespace {

// 2000-01-01T00:00:00Z: every member's time, so that the bytes depend on the
// patch alone.
constexpr time_t packTime = 946684800;

// zip and unzip read options from ZIPOPT and UNZIP, and write times in the
// local zone.
const char *const fixedEnv[] = {"PATH=/usr/bin:/bin", "TZ=UTC0", "LC_ALL=C", nullptr};

// Copies the tree `from` to the new entry `name` of `parent`, recording each
// copied path (relative to the stage) in `members`.
std::string copyTree(const std::string &from, int parent, const std::string &name,
                     const std::string &rel, std::vector<std::string> *members) {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is seen as a link and refused below
    // instead of being followed.
    if (lstat(from.c_str(), &st) != 0)
        return from + ": " + strerror(errno);
    // Recorded before the copy succeeds, so on an error the list may name an entry that is
    // incomplete. packPatch uses the list only when no error came back.
    members->push_back(rel);
    if (S_ISREG(st.st_mode)) {
        Fd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // O_EXCL makes an existing name an error instead of overwriting it. The file starts as
        // 0600 and gets its real mode once its data is in.
        Fd out(openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600));
        if (in.get() < 0 || out.get() < 0)
            return from + ": " + strerror(errno);
        try {
            fsCopyData(in.get(), from, out.get(), rel);
        } catch (const ToolFailure &e) {
            return e.text;
        }
        // fchmod ignores the umask, which the mode given to openat does not. The mask 07777 drops
        // the file type and keeps the permission, set-ID and sticky bits.
        if (fchmod(out.get(), st.st_mode & 07777) != 0)
            return rel + ": " + strerror(errno);
        return "";
    }
    if (!S_ISDIR(st.st_mode))
        return from + ": " + _("neither a directory nor a regular file");
    if (mkdirat(parent, name.c_str(), 0700) != 0)
        return rel + ": " + strerror(errno);
    // The children are created relative to this descriptor, so each level of the recursion needs
    // just the plain name of its entry.
    Fd dir(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd src(open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0 || src.get() < 0)
        return from + ": " + strerror(errno);
    std::vector<std::string> names;
    try {
        names = fsListDir(src.get(), from);
    } catch (const ToolFailure &e) {
        return e.text;
    }
    for (const std::string &n : names)
        if (std::string e = copyTree(from + "/" + n, dir.get(), n, rel + "/" + n, members);
            !e.empty())
            return e;
    // Last: a directory without write permission is still filled.
    if (fchmod(dir.get(), st.st_mode & 07777) != 0)
        return rel + ": " + strerror(errno);
    return "";
}

} // namespace

int runFixed(const std::vector<std::string> &argv, const std::string &dir,
             const std::string &input) {
    std::vector<char *> args;
    // The pointers borrow the strings of `argv`, which outlive the call. execve takes them as
    // non-const but does not write through them.
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const char *in = input.empty() ? "/dev/null" : input.c_str();
    // Flushed before the fork so that output this process still has buffered comes out ahead of
    // what the child writes.
    fflush(nullptr);
    signalsChildStarts();
    pid_t pid = fork();
    if (pid == 0) {
        // The input is opened before the chdir, so a relative `input` is resolved against the
        // caller's directory and not against `dir`.
        int fd = open(in, O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0 || (!dir.empty() && chdir(dir.c_str()) != 0))
            _exit(127);
        execve(args[0], args.data(), const_cast<char **>(fixedEnv));
        perror(args[0]);
        // _exit and not exit: the child must not run the parent's exit handlers or flush its stdio
        // buffers.
        _exit(127);
    }
    int status = 0;
    // 127 << 8 is the wait status of a child that exited with 127, so a failed fork goes through
    // the same conversion as a real exit. Otherwise the wait is repeated when a signal interrupts
    // it.
    if (pid < 0)
        status = 127 << 8;
    else
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    signalsChildEnded();
    return waitExitCode(status);
}

// Copies the patch to a temporary stage, sets the times there and runs zip on an explicit list of
// names. The source directory is never changed. Each step runs only while `error` is empty, and
// the stage is removed at the end either way.
std::string packPatch(const std::string &src, const std::string &out) {
    Result<std::string> made = tmpdirCreate();
    if (!made)
        return made.error().message;
    const std::string &root = *made;
    const char *stage = root.c_str();
    std::vector<std::string> members;
    std::string error;
    {
        Fd top(open(stage, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The copy is named after the patch's ID, so member names start with it, which is where
        // readArchiveInfo looks for them.
        std::string id = fsBaseName(src);
        error = copyTree(src, top.get(), id, id, &members);
    }
    // Sorting makes the order independent of how the directories were listed. A name that is a
    // prefix of another sorts first, so "P" comes before "P/a".
    std::sort(members.begin(), members.end());
    if (error.empty()) {
        // Children before their directories, so that no time is changed again.
        struct timespec times[2] = {
            {packTime, 0},
            {packTime, 0}
        };
        // Walking the sorted list backwards reaches "P/a" before "P".
        for (auto m = members.rbegin(); m != members.rend() && error.empty(); ++m)
            if (utimensat(AT_FDCWD, (root + "/" + *m).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
                error = *m + ": " + strerror(errno);
    }
    if (error.empty()) {
        std::string list;
        for (const std::string &m : members)
            list += m + "\n";
        // The list lies beside the stage and not inside it, so rmrf on the stage does not remove
        // it and it needs its own unlink.
        std::string listFile = root + ".list";
        try {
            Fd fd(open(listFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (fd.get() < 0 || !writeAll(fd.get(), list.data(), list.size()))
                throwErrno(listFile);
        } catch (const ToolFailure &e) {
            error = e.text;
        }
        // With -@ zip takes the names from standard input, one a line; -X leaves out owners and
        // other extra attributes. zip runs inside the stage, so the names are relative to it, and
        // a relative `out` would be too: callers should pass a full path.
        if (error.empty() && runFixed({paths::zip, "-q", "-X", "-@", out}, root, listFile) != 0)
            error = out + ": " + _("zip failed");
        unlink(listFile.c_str());
    }
    rmrf(stage);
    return error;
}

std::string readArchiveInfo(const std::string &jar, const std::string &id, PatchInfo *info) {
    // Unpacked as the ordering and the tools unpack every ".jar" they read.
    Result<std::string> unpacked = unpackpkginfos(jar.c_str());
    // No place to unpack to is no fault of the archive: the caller's step
    // decides the status.
    if (!unpacked && unpacked.error().err != 0)
        throw ToolFailure{0, unpacked.error().message, unpacked.error().err};
    // What remains here is a failure with no system error code, which is put down to the archive
    // itself.
    if (!unpacked)
        return jar + ": " + _("unzip failed");
    // The error is held back until the unpacked directory is gone, so a patch that cannot be read
    // leaves nothing behind.
    std::string error = patchReadDir(*unpacked + "/" + id, *info);
    rmrf(unpacked->c_str());
    return error;
}

std::string checkArchiveBytes(int fd, const IndexPatch &p, const std::string &shown, int copyTo) {
    Sha256 hash;
    uint64_t total = 0;
    // Static to keep 1 MiB off the stack. The calls share it, so two threads must not be in this
    // function at once.
    static char buf[1 << 20];
    for (;;) {
        // Never more than one byte past the length the index gives.
        uint64_t want = std::min<uint64_t>(sizeof buf, p.size + 1 - total);
        // With a size of 10 the first read asks for 11 bytes, and once 10 have come the next asks
        // for 1. The request is therefore never zero, and a result of 0 can only mean the end of
        // the file.
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return shown + ": " + strerror(errno);
        if (n == 0)
            break;
        total += static_cast<uint64_t>(n);
        // Checked before hashing and copying, so the block that goes past the length does not
        // reach `copyTo`.
        if (total > p.size)
            return strprintf(_("%s is longer than the index says (%llu bytes)"), shown.c_str(),
                             static_cast<unsigned long long>(p.size));
        hash.update(buf, static_cast<size_t>(n));
        // The copy is written before the hash is known. Its bytes count as verified only when the
        // function returns "".
        if (copyTo >= 0 && !writeAll(copyTo, buf, static_cast<size_t>(n)))
            return shown + ": " + strerror(errno);
    }
    if (total != p.size)
        return strprintf(_("%s is shorter than the index says (%llu of %llu bytes)"), shown.c_str(),
                         static_cast<unsigned long long>(total),
                         static_cast<unsigned long long>(p.size));
    // hex() gives lower-case digits and parseBody accepts no others, so a plain string comparison
    // is enough.
    if (hash.hex() != p.sha256)
        return strprintf(_("the bytes of %s differ from the index"), shown.c_str());
    return "";
}

std::string checkArchive(const std::string &path, const IndexPatch &p) {
    std::string shown = p.id + ".jar";
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW makes it
    // fail on a symbolic link. The type is then checked on the open descriptor.
    Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return path + ": " + strerror(errno);
    if (!S_ISREG(st.st_mode))
        return path + ": " + _("not a regular file");
    // The length and hash come first, so an archive that fails them is reported without unpacking
    // it.
    if (std::string e = checkArchiveBytes(fd.get(), p, shown); !e.empty())
        return e;
    PatchInfo info;
    // The ToolFailure that readArchiveInfo throws when there is nowhere to unpack passes through
    // to the caller; it is not turned into a reason.
    if (std::string e = readArchiveInfo(path, p.id, &info); !e.empty())
        return e;
    if (!agreesWithPatch(p, info))
        return strprintf(_("the pkginfo of %s differs from the index"), shown.c_str());
    return "";
}

} // namespace repo

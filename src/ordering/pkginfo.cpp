// Reading patch metadata: the pkginfo files of a patch directory or of a
// ".jar" zip archive unpacked into a temporary directory, and the reading
// pass that turns the sorter's paths into records.
//
// Everything runs with the rights in force when the sorter is called: for
// `order` and `add` those of the invoking user, and the unzip tool is started
// through `runl`, which makes that identity permanent in the child.

#include "patchsort.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "util.h"

namespace {

// A read takes at most this many characters (a buffer of 5000 bytes); one
// that fills it is a line too long.
constexpr size_t kLineBuffer = 5000;
constexpr size_t kLongestRead = kLineBuffer - 2;

struct PatchFree {
    void operator()(Patch *patch) const { patchfree(patch); }
};
using PatchHolder = std::unique_ptr<Patch, PatchFree>;

// A descriptor closed when it goes out of scope, also when `fatal` throws
// (as it does in the fuzz targets).
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The lines of a file as a read of at most `kLineBuffer` - 1 characters cuts
// them: through the newline, or that many characters, or the rest of the file.
// The file is read in blocks with read(2), without a stdio stream (which would
// ask for the descriptor's flags and status again).
class LineReader {
  public:
    // `size`: the file's size when it was opened; once that much is read
    // the end is taken as reached, without a read to see it (a size of 0,
    // as some kernel files give, says nothing).
    LineReader(int fd, off_t size) : fd_(fd), size_(size) {}

    // The next line, its newline included and a terminator after it (an
    // embedded NUL byte ends it early for the key test but not for the
    // count); false at the end of the file or after a read error. The line
    // stays valid until the next call.
    bool next(char *&line, size_t &count) {
        if (cut_ != nullptr) {
            *cut_ = saved_; // the terminator stood on the next line's first byte
            cut_ = nullptr;
        }
        for (;;) {
            size_t avail = end_ - start_;
            size_t window = std::min(avail, kLineBuffer - 1);
            char *p = buffer_ + start_;
            if (char *nl = static_cast<char *>(memchr(p, '\n', window)))
                count = static_cast<size_t>(nl - p) + 1;
            else if (avail >= kLineBuffer - 1 || (atEnd_ && avail > 0))
                count = window;
            else if (atEnd_)
                return false;
            else {
                fill();
                continue;
            }
            line = p;
            start_ += count;
            cut_ = p + count;
            saved_ = *cut_;
            *cut_ = '\0';
            return true;
        }
    }

    // errno of a failed read, 0 when none failed.
    int error() const { return error_; }

  private:
    void fill() {
        memmove(buffer_, buffer_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        ssize_t n;
        while ((n = read(fd_, buffer_ + end_, kBlock - end_)) < 0 &&
               (errno == EINTR || (errno == EAGAIN && fcntl(fd_, F_SETFL, 0) == 0)))
            ;
        if (n < 0)
            error_ = errno;
        if (n <= 0) {
            atEnd_ = true;
        } else {
            end_ += static_cast<size_t>(n);
            read_ += n;
            if (size_ > 0 && read_ >= size_)
                atEnd_ = true;
        }
    }

    static constexpr size_t kBlock = 65536; // holds a longest line several times
    int fd_;
    off_t size_;
    off_t read_ = 0;
    char buffer_[kBlock + 1];
    size_t start_ = 0, end_ = 0;
    bool atEnd_ = false;
    int error_ = 0;
    char *cut_ = nullptr;
    char saved_ = 0;
};

struct KeyRow {
    const char *text;
    PkginfoKey key;
};

// The keys in the order they are tested; each must start in the first column.
constexpr KeyRow keys[] = {
    {"ZOLT_PATCHID=",          PkginfoKey::PatchId   },
    {"ZOLT_OBSOLETES=",        PkginfoKey::Obsoletes },
    {"ZOLT_REQUIRES=",         PkginfoKey::Requires  },
    {"ZOLT_PATCH_PROPERTIES=", PkginfoKey::Properties},
    {"ZOLT_PATCH_SYNOPSIS=",   PkginfoKey::Synopsis  },
};

} // namespace

void stripnl(char *line) {
    if (char *nl = strchr(line, '\n'))
        *nl = '\0';
}

const char *value(const char *line) {
    return strchr(line, '=') + 1;
}

Error pkginfoRead(int fd, off_t size, const char *file, const PkginfoLine &each, bool *tooLong) {
    *tooLong = false;
    LineReader in(fd, size);
    char *line;
    size_t n;
    while (in.next(line, n)) {
        if (n > kLongestRead) {
            *tooLong = true;
            return Error{EXIT_BAD_PATCH, formatEscaped(_("%s: Line too long: %s"), file, line), 0};
        }
        if (line[0] != 'Z') // every key starts so
            continue;
        stripnl(line);
        for (const KeyRow &row : keys) {
            if (strncmp(line, row.text, strlen(row.text)) != 0)
                continue;
            if (Error error = each(row.key, value(line)))
                return error;
            break;
        }
    }
    // A failed read must not pass for the end of the file: the lines not
    // read could hold the patch's requirements.
    if (int err = in.error(); err != 0)
        return Error{EXIT_BAD_PATCH, escapeControls(file) + ": " + strerror(err), err};
    return {};
}

Error pkginfoReadInto(Patch *patch, int fd, off_t size, const char *file, std::string *synopsis,
                      PkginfoStop *stop) {
    *stop = PkginfoStop{};
    return pkginfoRead(
        fd, size, file,
        [&](PkginfoKey key, const char *v) -> Error {
            switch (key) {
            case PkginfoKey::PatchId:
                if (patch->id && *patch->id != v)
                    stop->mismatched = v;
                return patchsetid(file, patch, v);
            case PkginfoKey::Obsoletes:
                return patchlistaddids(file, &patch->obsoletes, v);
            case PkginfoKey::Requires:
                return patchlistaddids(file, &patch->requires_, v);
            case PkginfoKey::Properties:
                patch->props = v;
                break;
            case PkginfoKey::Synopsis:
                if (synopsis != nullptr)
                    *synopsis = v;
                break;
            }
            return {};
        },
        &stop->tooLong);
}

// Reads `name` relative to `dirfd`; `file` names it in messages.
static Result<int> readpkginfoAt(Patch *patch, int dirfd, const char *name, const char *file) {
    // Opened without waiting, and kept only when it is a regular file: a
    // directory opens for reading on this platform, and a FIFO would wait for a
    // writer for ever; neither is a readable pkginfo, so both are passed over
    // like a missing one. Reading a regular file does not heed O_NONBLOCK
    // here; should a read ever say it would block, the flag is cleared then.
    Descriptor fd(openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return 0;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    PkginfoStop stop;
    if (Error error = pkginfoReadInto(patch, fd.get(), st.st_size, file, nullptr, &stop))
        return error;
    return 1;
}

Result<int> readpkginfo(Patch *patch, const char *file) {
    return readpkginfoAt(patch, AT_FDCWD, file, file);
}

// A failed call on `what`, worded as fatal_perror words it.
static Error systemError(int status, const char *what) {
    int err = errno;
    return Error{status, escapeControls(what) + ": " + strerror(err), err};
}

// A path composed for reading, refused at the platform's limit as
// composePath refuses it.
static Error tooLongPath(int status, const std::string &path) {
    if (path.size() < PATH_MAX)
        return {};
    return Error{status, formatEscaped(_("%s: path name too long"), path.c_str()), 0};
}

// The packages of the patch directory open on `dirfd`, named `directory`.
static Result<Patch *> readpatchdirAt(const char *path, const char *directory, int dirfd) {
    PatchHolder patch(newpatch(path));
    bool opened = false;
    // The entries as readdir gives them, without a DIR stream (which would
    // ask for the directory's status again); each pkginfo is opened relative
    // to the directory, by the name "ENTRY/pkginfo".
    alignas(struct dirent64) char entries[32768];
    std::string name, file;
    for (;;) {
        ssize_t got = getdents64(dirfd, entries, sizeof entries);
        if (got < 0)
            return systemError(EXIT_BAD_PATCH, directory);
        if (got == 0)
            break;
        for (ssize_t at = 0; at < got;) {
            auto *entry = reinterpret_cast<struct dirent64 *>(entries + at);
            at += entry->d_reclen;
            if (entry->d_name[0] == '.')
                continue;
            name.assign(entry->d_name).append("/pkginfo");
            file.assign(directory).append("/").append(name);
            if (Error error = tooLongPath(EXIT_BAD_PATCH, file))
                return error;
            Result<int> read = readpkginfoAt(patch.get(), dirfd, name.c_str(), file.c_str());
            if (!read)
                return read.error();
            if (*read)
                opened = true;
        }
    }
    if (opened)
        return patch.release();
    fprintf(stderr, _("%s: does not look like a software patch, ignored\n"),
            escapeControls(directory).c_str());
    return nullptr;
}

static int openDirectory(const char *directory) {
    return open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
}

Result<Patch *> readpatchdir(const char *path, const char *directory) {
    Descriptor dir(openDirectory(directory));
    if (dir.get() < 0)
        return Error{EXIT_BAD_PATCH, formatEscaped(_("%s: not a directory"), directory), 0};
    return readpatchdirAt(path, directory, dir.get());
}

Result<std::string> unpackpkginfos(const char *zipfile) {
    Result<std::string> made = tmpdirCreate();
    if (!made)
        return made;
    const std::string &dir = *made;
    int code = runl(paths::unzip, "unzip", "-q", "-o", zipfile, "*/*/pkginfo", "-d", dir.c_str(),
                    static_cast<const char *>(nullptr));
    // 11: no member matched the pattern, which is for the reader to judge.
    if (code != 0 && code != 11) {
        rmrf(dir.c_str());
        return Error{EXIT_INTERNAL, formatEscaped(_("%s: unzip failed"), zipfile), 0};
    }
    return made;
}

Result<Patch *> readpatchjar(const char *zipfile, const char *topdir) {
    Result<std::string> tmpdir = unpackpkginfos(zipfile);
    if (!tmpdir)
        return tmpdir.error();
    // The top directory is the name of an existing "NAME.jar" less its suffix,
    // so this cannot exceed the path limit.
    std::string directory = *tmpdir + "/" + topdir;
    if (Error error = tooLongPath(EXIT_USAGE, directory))
        return error;
    // A failure while the unpacked files are read is returned as it stands:
    // the caller stops at once, as it always did, with the files in place.
    Result<Patch *> patch = readpatchdir(zipfile, directory.c_str());
    if (patch)
        rmrf(tmpdir->c_str());
    return patch;
}

// A patch ID later names a place on disk (the add subcommand's work path), so
// one that holds a "/" or cannot be a file name is refused for every caller.
static Error checkpatchid(const Patch *patch) {
    if (!patch->id)
        return Error{EXIT_BAD_PATCH, formatEscaped(_("%s: no patch ID found"), patch->path.c_str()),
                     0};
    const std::string &id = *patch->id;
    if (id.find('/') != std::string::npos || id.size() > NAME_MAX)
        return Error{EXIT_BAD_PATCH,
                     formatEscaped(_("%s: bad patch ID %s"), patch->path.c_str(), id.c_str()), 0};
    return {};
}

// The record of one path: none when the reader passed it over.
static Result<Patch *> readpatch(const char *path) {
    struct stat st;
    // A directory that opens is read through that descriptor; for
    // anything else the status decides between the directory's failure
    // and the zip archive.
    if (Descriptor dir(openDirectory(path)); dir.get() >= 0)
        return readpatchdirAt(path, path, dir.get());
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return readpatchdir(path, path);
    // The suffix goes on even after a ".jar": a plain file is never read
    // under its own name.
    std::string jar = std::string(path) + ".jar";
    if (Error error = tooLongPath(EXIT_USAGE, jar))
        return error;
    if (stat(jar.c_str(), &st) != 0)
        return systemError(EXIT_USAGE, path);
    if (!S_ISREG(st.st_mode))
        return Error{EXIT_BAD_PATCH, formatEscaped(_("%s: not a regular file."), jar.c_str()), 0};
    const char *slash = strrchr(path, '/');
    return readpatchjar(jar.c_str(), slash != nullptr ? slash + 1 : path);
}

Error readpatches(const char *const *paths, PatchList *list) {
    patchlistinit(list);
    for (const char *const *p = paths; *p != nullptr; ++p) {
        Result<Patch *> read = readpatch(*p);
        if (!read)
            return read.error();
        PatchHolder patch(*read);
        if (!patch)
            continue;
        if (Error error = checkpatchid(patch.get()))
            return error;
        if (Error error = patchlistaddpatch(*p, list, patch.get()))
            return error;
        patch.release();
    }
    return {};
}

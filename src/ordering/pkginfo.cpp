// Reading patch metadata: the pkginfo files of a patch directory or of a
// ".jar" zip archive unpacked into a temporary directory, and the reading
// pass that turns the sorter's paths into records.
//
// Everything runs with the rights in force when the sorter is called: for
// `order` and `add` those of the invoking user, and the unzip tool is started
// through `runl`, which makes that identity permanent in the child.

#include "patchsort.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

struct FileClose {
    void operator()(FILE *file) const { fclose(file); }
};
struct DirClose {
    void operator()(DIR *dir) const { closedir(dir); }
};

// Reads one line, its newline included, of at most `size` - 1 characters.
// Returns the count read (0 at end of file); the text is terminated, and an
// embedded NUL byte ends it early for the key test but not for the count.
size_t readline(FILE *file, char *buffer, size_t size) {
    size_t n = 0;
    while (n + 1 < size) {
        int c = getc_unlocked(file);
        if (c == EOF)
            break;
        buffer[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buffer[n] = '\0';
    return n;
}

enum class Key { PatchId, Obsoletes, Requires, Properties };

struct KeyRow {
    const char *text;
    Key key;
};

// The keys in the order they are tested; each must start in the first column.
constexpr KeyRow keys[] = {
    {"ZOLT_PATCHID=",          Key::PatchId   },
    {"ZOLT_OBSOLETES=",        Key::Obsoletes },
    {"ZOLT_REQUIRES=",         Key::Requires  },
    {"ZOLT_PATCH_PROPERTIES=", Key::Properties},
};

} // namespace

void stripnl(char *line) {
    if (char *nl = strchr(line, '\n'))
        *nl = '\0';
}

const char *value(const char *line) {
    return strchr(line, '=') + 1;
}

int readpkginfo(Patch *patch, const char *file) {
    // Opened without waiting, and kept only when it is a regular file: a
    // directory opens for reading on this platform, and a FIFO would wait for a
    // writer for ever; neither is a readable pkginfo, so both are passed over
    // like a missing one.
    int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return 0;
    }
    std::unique_ptr<FILE, FileClose> in(fdopen(fd, "re"));
    if (!in) {
        close(fd);
        return 0;
    }

    char line[kLineBuffer];
    size_t n;
    while ((n = readline(in.get(), line, sizeof line)) > 0) {
        if (n > kLongestRead)
            fatal(EXIT_BAD_PATCH, _("%s: Line too long: %s"), file, line);
        stripnl(line);
        for (const KeyRow &row : keys) {
            if (strncmp(line, row.text, strlen(row.text)) != 0)
                continue;
            const char *v = value(line);
            switch (row.key) {
            case Key::PatchId:
                patchsetid(file, patch, v);
                break;
            case Key::Obsoletes:
                patchlistaddids(file, &patch->obsoletes, v);
                break;
            case Key::Requires:
                patchlistaddids(file, &patch->requires_, v);
                break;
            case Key::Properties:
                patch->props = v;
                break;
            }
            break;
        }
    }
    // A failed read must not pass for the end of the file: the lines not
    // read could hold the patch's requirements.
    if (ferror(in.get()))
        fatal_perror(EXIT_BAD_PATCH, file);
    return 1;
}

Patch *readpatchdir(const char *path, const char *directory) {
    PatchHolder patch(newpatch(path));
    std::unique_ptr<DIR, DirClose> dir(opendir(directory));
    if (!dir)
        fatal(EXIT_BAD_PATCH, _("%s: not a directory"), directory);
    bool opened = false;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir.get());
        if (entry == nullptr)
            break;
        if (entry->d_name[0] == '.')
            continue;
        std::string file =
            composePath(EXIT_BAD_PATCH, "%s/%s/%s", directory, entry->d_name, "pkginfo");
        if (readpkginfo(patch.get(), file.c_str()))
            opened = true;
    }
    if (errno != 0)
        fatal_perror(EXIT_BAD_PATCH, directory);
    dir.reset();
    if (opened)
        return patch.release();
    fprintf(stderr, _("%s: does not look like a software patch, ignored\n"),
            escapeControls(directory).c_str());
    return nullptr;
}

Patch *readpatchjar(const char *zipfile, const char *topdir) {
    char *tmpdir = mktmpdir();
    int code = runl(paths::unzip, "unzip", "-q", "-o", zipfile, "*/*/pkginfo", "-d", tmpdir,
                    static_cast<const char *>(nullptr));
    // 11: no member matched the pattern, which is for the reader to judge.
    if (code != 0 && code != 11) {
        rmrf(tmpdir);
        free(tmpdir);
        fatal(EXIT_INTERNAL, _("%s: unzip failed"), zipfile);
    }
    // The top directory is the name of an existing "NAME.jar" less its suffix,
    // so this cannot exceed the path limit.
    std::string directory = composePath(EXIT_USAGE, "%s/%s", tmpdir, topdir);
    Patch *patch = readpatchdir(zipfile, directory.c_str());
    rmrf(tmpdir);
    free(tmpdir);
    return patch;
}

// A patch ID later names a place on disk (the add subcommand's work path), so
// one that holds a "/" or cannot be a file name is refused for every caller.
static void checkpatchid(const Patch *patch) {
    if (!patch->id)
        fatal(EXIT_BAD_PATCH, _("%s: no patch ID found"), patch->path.c_str());
    const std::string &id = *patch->id;
    if (id.find('/') != std::string::npos || id.size() > NAME_MAX)
        fatal(EXIT_BAD_PATCH, _("%s: bad patch ID %s"), patch->path.c_str(), id.c_str());
}

void readpatches(const char *const *paths, PatchList *list) {
    patchlistinit(list);
    for (const char *const *p = paths; *p != nullptr; ++p) {
        const char *path = *p;
        Patch *patch;
        struct stat st;
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            patch = readpatchdir(path, path);
        } else {
            // The suffix goes on even after a ".jar": a plain file is never
            // read under its own name.
            std::string jar = composePath(EXIT_USAGE, "%s.jar", path);
            if (stat(jar.c_str(), &st) != 0)
                fatal_perror(EXIT_USAGE, path);
            if (!S_ISREG(st.st_mode))
                fatal(EXIT_BAD_PATCH, _("%s: not a regular file."), jar.c_str());
            const char *slash = strrchr(path, '/');
            patch = readpatchjar(jar.c_str(), slash != nullptr ? slash + 1 : path);
        }
        if (patch == nullptr)
            continue;
        checkpatchid(patch);
        patchlistaddpatch(path, list, patch);
    }
}

// fxwsvc: the analysis engine's service tool, working against a patch
// source: a directory of patches in the spool format (ID or ID.jar), named by
// the parameter "fixwise.source.directory".
//
//   fxwsvc -l|-d|-i [-p ID,ID...] [-D dir] [-C name=value] ...
//
// -l lists the patches of the source that the system needs, one line each
//    with its synopsis: the newest revision of each base number, neither
//    installed at that or a higher revision nor obsoleted by an installed
//    patch or by another needed one. With -p, those of the named ones that
//    are not installed or obsoleted.
// -d copies the needed patches, or the named ones, into -D or the parameter
//    "fixwise.download.directory", each atomically and readable by all.
// -i downloads as -d does and installs the copies with fixinst, in the order
//    of the ordering module.
// -C name=value gives a parameter for this run only.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

#include "argv.h"
#include "engineconf.h"
#include "fsops.h"
#include "history.h"
#include "marker.h"
#include "patchdb.h"
#include "patchinfo.h"
#include "patchsort.h"
#include "paths.h"
#include "repoarchive.h"
#include "reposource.h"
#include "toolmain.h"
#include "util.h"

namespace {

// Exit codes.
enum : int {
    FV_USAGE = 2,    // bad arguments, or not run by the superuser
    FV_SOURCE = 3,   // the patch source cannot be read
    FV_UNKNOWN = 4,  // a named patch is not in the source
    FV_DATABASE = 5, // the database of installed patches cannot be read
    FV_DOWNLOAD = 6, // the download directory cannot be used, or a copy failed
    FV_INSTALL = 7,  // an install failed
    FV_CONFIG = 8,   // a property file is malformed, or a parameter missing
    FV_TRANSFER = 9, // a transfer from the repository failed (network, TLS, too slow)
    FV_REFUSED = 10, // the repository's index or an archive was refused
};

const char *const stateMachineFailed = "StateMachine.start(): State machine failed.";

struct SourcePatch {
    PatchInfo info;
    std::string path; // SOURCE/ID or SOURCE/ID.jar
    bool jar = false;
    const repo::IndexPatch *entry = nullptr; // from a repository's index
};

[[noreturn]] void usage() {
    fatal(FV_USAGE,
          _("usage: fxwsvc -l|-d|-i [-p patch-id,...] [-D directory] [-C name=value] ..."));
}

std::string parameter(const EngineConf &conf, const char *key) {
    std::optional<ConfHit> hit = conf.lookup(key);
    if (!hit)
        fail(FV_CONFIG, strprintf(_("the parameter %s is not defined"), key));
    return hit->value;
}

[[noreturn]] void sourceUnreadable(const std::string &why) {
    fail(FV_SOURCE, why + "\n" + stateMachineFailed);
}

// Reads the pkginfo files of a zip-packaged patch, unpacked by the ordering's
// one unpacking into a private temporary directory.
std::string readJar(const std::string &jar, const std::string &id, PatchInfo &info, int *err) {
    *err = 0;
    Result<std::string> tmp = unpackpkginfos(jar.c_str());
    // No place to unpack to is the source's failure, not the patch's.
    if (!tmp && tmp.error().err != 0)
        sourceUnreadable(tmp.error().message);
    if (!tmp)
        return tmp.error().message;
    std::string error = patchReadDir(*tmp + "/" + id, info, err);
    rmrf(tmp->c_str());
    return error;
}

std::vector<SourcePatch> readSource(const std::string &source) {
    std::vector<std::string> names;
    try {
        names = fsListVisible(source);
    } catch (const ToolFailure &e) {
        sourceUnreadable(e.text);
    }

    std::vector<SourcePatch> patches;
    for (const auto &name : names) {
        SourcePatch p;
        p.path = source + "/" + name;
        struct stat st;
        if (stat(p.path.c_str(), &st) != 0) {
            if (fsAbsent(errno))
                continue;
            sourceUnreadable(sysFailure(p.path, errno).text);
        }
        std::string id = name, error;
        if (S_ISDIR(st.st_mode)) {
            int err = 0;
            error = patchReadDir(p.path, p.info, &err);
            // A patch that cannot be read is not a malformed one.
            if (err != 0 && !fsAbsent(err))
                sourceUnreadable(escapeControls(error.c_str()));
        } else if (S_ISREG(st.st_mode) && name.size() > 4 &&
                   name.compare(name.size() - 4, 4, ".jar") == 0) {
            id = name.substr(0, name.size() - 4);
            // A directory of the same name is what the spool reader would take.
            if (std::binary_search(names.begin(), names.end(), id))
                continue;
            p.jar = true;
            int err = 0;
            error = readJar(p.path, id, p.info, &err);
            if (err != 0 && !fsAbsent(err))
                sourceUnreadable(escapeControls(error.c_str()));
        } else {
            continue;
        }
        if (error.empty() && patchIdOf(p.info) != id)
            error = p.path + ": " + strprintf(_("holds patch %s"), patchIdOf(p.info).c_str());
        if (error.empty() && !patchIsPlainId(id))
            error = p.path + ": " + _("bad patch ID") + " " + id;
        if (!error.empty()) {
            fprintf(stderr, _("%s: %s, ignored\n"), toolName(),
                    escapeControls(error.c_str()).c_str());
            continue;
        }
        patches.push_back(std::move(p));
    }
    return patches;
}

// The installed patches, read without a lock (which any user could hold
// against us) and without finishing what a crashed run left: that is the
// install and removal tools' work. Records in progress have names beginning
// with "." and are passed over; a record that a removal renames away while it
// is read is passed over too. Without the directory, nothing was installed.
std::vector<DbRecord> loadInstalled() {
    return dbLoadInstalled();
}

bool installedOrObsoleted(const PatchInfo &p, const std::vector<DbRecord> &installed) {
    for (const auto &rec : installed)
        if (patchSatisfies(rec.info, p.base, p.rev))
            return true;
    return false;
}

std::vector<const SourcePatch *> needed(const std::vector<SourcePatch> &source,
                                        const std::vector<DbRecord> &installed) {
    // Indexed by base number: a repository's index may name 100,000 patches.
    std::vector<const SourcePatch *> newest;
    std::unordered_map<std::string, size_t> byBase;
    for (const auto &p : source) {
        auto [it, fresh] = byBase.emplace(p.info.base, newest.size());
        if (fresh)
            newest.push_back(&p);
        else if (p.info.rev > newest[it->second]->info.rev)
            newest[it->second] = &p;
    }
    std::vector<const SourcePatch *> candidates;
    for (const SourcePatch *p : newest)
        if (!installedOrObsoleted(p->info, installed))
            candidates.push_back(p);
    // In turn, each patch that is still there drops what it obsoletes at
    // its revision or above (the ordering's pass, by the engine's rule).
    std::vector<const Patch *> set;
    for (const SourcePatch *p : candidates)
        set.push_back(&p->info);
    // The rule passes over a patch that names itself: it cannot fail.
    std::vector<bool> dropped = *obsoletedAmong(set, ObsoletionRule::UpToRevision);
    std::vector<const SourcePatch *> result;
    for (size_t i = 0; i < candidates.size(); ++i)
        if (!dropped[i])
            result.push_back(candidates[i]);
    return result;
}

// The download directory, opened once: every copy, stage, rename and
// removal below happens relative to it, so that nothing planted on the way to
// it can redirect root's writes.
struct DownloadDir {
    int fd = -1;
    std::string path;
    std::string at(const std::string &name) const { return path + "/" + name; }
};

[[noreturn]] void downloadRefused(const std::string &reason) {
    fail(FV_DOWNLOAD, reason);
}

// A copy put into the database, the backout place or a configuration
// directory would stand in for the suite's own files.
const char *const protectedDirs[] = {paths::siteDir, paths::defaultsDir, paths::dbDir};

bool inside(const std::string &path, const std::string &dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           (dir == "/" || path[dir.size()] == '/'));
}

// A directory given with -D must exist and be root's alone: one that a user
// can write to would let that user swap what root writes there. Only the
// configured directory is created when missing, and only its last component.
void refuseProtected(const std::string &real, const std::string &dest) {
    for (const char *p : protectedDirs) {
        char resolved[PATH_MAX];
        std::string target = realpath(p, resolved) != nullptr ? resolved : p;
        if (inside(real, target))
            downloadRefused(strprintf(_("%s: a download directory inside %s is refused"),
                                      escapeControls(dest.c_str()).c_str(), p));
    }
}

DownloadDir openDownloadDir(const std::string &dest, bool given) {
    DownloadDir dir;
    dir.path = dest;
    std::string trimmed = dest;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::string above = fsDirName(trimmed), name = fsBaseName(trimmed);
    // Nothing is made inside the suite's directories either.
    char parent[PATH_MAX];
    if (!given && realpath(above.c_str(), parent) != nullptr)
        refuseProtected(std::string(parent) + "/" + name, dest);
    // Given or configured alike: whoever could write to it, or to a
    // directory on the way, would choose what root installs from it. Those
    // on the way may be the requester's too.
    const Requester &requester = historyRequester();
    uid_t user = requester.known ? requester.uid : 0;
    TrustRefusal why;
    Fd up(trustWalk(above, user, true, &why));
    struct stat st;
    if (up.get() < 0)
        downloadRefused(why.kind == TrustRefusal::byError ? sysFailure(dest, why.err).text
                                                          : trustRefusalText(why, nullptr));
    if (fstat(up.get(), &st) != 0)
        downloadRefused(sysFailure(above, errno).text);
    if (!trustAbove(above, st, user, &why))
        downloadRefused(trustRefusalText(why, nullptr));
    if (!given && mkdirat(up.get(), name.c_str(), 0700) == 0) {
        Fd made(openat(up.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.get() < 0 || fchown(made.get(), 0, 0) != 0 || fchmod(made.get(), 0755) != 0)
            downloadRefused(sysFailure(dest, errno).text);
    } else if (!given && errno != EEXIST) {
        downloadRefused(sysFailure(dest, errno).text);
    }
    dir.fd = openat(up.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir.fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
            downloadRefused(strprintf(_("%s: not a directory (a symbolic link is not followed)"),
                                      escapeControls(dest.c_str()).c_str()));
        downloadRefused(sysFailure(dest, errno).text);
    }
    if (fstat(dir.fd, &st) != 0)
        downloadRefused(sysFailure(dest, errno).text);
    if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
        why.kind = st.st_uid != 0 ? TrustRefusal::byOwner : TrustRefusal::byMode;
        why.path = dest;
        why.uid = st.st_uid;
        why.mode = st.st_mode;
        downloadRefused(trustRefusalText(
            why, _("a download directory must be owned by root and writable by root alone")));
    }
    // Where the directory really is, whatever links led there.
    char real[PATH_MAX + 1];
    std::string self = "/proc/self/fd/" + std::to_string(dir.fd);
    ssize_t n = readlink(self.c_str(), real, PATH_MAX);
    if (n < 0)
        downloadRefused(sysFailure(self, errno).text);
    real[n] = '\0';
    refuseProtected(real, dest);
    return dir;
}

// Copies the regular file `from` to the new entry `name` of `parent`, root's
// with `mode`, and syncs it.
void copyFileAt(const std::string &from, int parent, const std::string &name, mode_t mode,
                const std::string &shown) {
    int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (in < 0)
        throwErrno(from);
    int out = -1;
    try {
        struct stat st;
        if (fstat(in, &st) != 0)
            throwErrno(from);
        if (!S_ISREG(st.st_mode))
            throw sysFailure(from, EINVAL);
        out = openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600);
        if (out < 0)
            throwErrno(shown);
        fsCopyData(in, from, out, shown);
        // The owner first: changing it clears the set-ID bits the mode sets.
        if (fchown(out, 0, 0) != 0 || fchmod(out, mode) != 0 || fsync(out) != 0)
            throwErrno(shown);
    } catch (...) {
        close(in);
        if (out >= 0)
            close(out);
        throw;
    }
    close(in);
    if (close(out) != 0)
        throwErrno(shown);
}

// mendctl reads a copy's pkginfo files and looks into its directories with
// the invoking user's rights, so those are readable by all; the payload keeps
// its modes exactly, as they are what the install gives the system.
void copyTreeAt(const std::string &from, int parent, const std::string &name,
                const std::string &shown, int depth = 0) {
    struct stat top;
    if (lstat(from.c_str(), &top) != 0)
        throwErrno(from);
    mode_t mode = depth < 2 ? 0755 : top.st_mode & 07777;
    if (mkdirat(parent, name.c_str(), 0700) != 0)
        throwErrno(shown);
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throwErrno(shown);
    try {
        std::vector<std::string> names;
        {
            Fd source(open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (source.get() < 0)
                throwErrno(from);
            names = fsListDir(source.get(), from);
        }
        for (const auto &n : names) {
            std::string src = from + "/" + n;
            struct stat st;
            if (lstat(src.c_str(), &st) != 0)
                throwErrno(src);
            if (S_ISDIR(st.st_mode))
                copyTreeAt(src, fd, n, shown + "/" + n, depth + 1);
            else if (S_ISREG(st.st_mode))
                copyFileAt(src, fd, n, depth == 1 && n == "pkginfo" ? 0644 : st.st_mode & 07777,
                           shown + "/" + n);
            else
                throw sysFailure(src, EINVAL);
        }
        // Last: a directory without write permission is still filled.
        if (fchmod(fd, mode) != 0)
            throwErrno(shown);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
}

// Puts the complete copy `part` in the place of `final`, in one step even
// when an older copy is there.
void replaceWith(const DownloadDir &dir, const std::string &part, const std::string &final) {
    struct stat st;
    if (fstatat(dir.fd, final.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        if (syscall(SYS_renameat2, dir.fd, part.c_str(), dir.fd, final.c_str(),
                    2 /* RENAME_EXCHANGE */) != 0)
            throwErrno(dir.at(final));
        fsRemoveTreeAt(dir.fd, part, dir.at(part));
    } else if (renameat(dir.fd, part.c_str(), dir.fd, final.c_str()) != 0) {
        throwErrno(dir.at(final));
    }
}

void download(const SourcePatch &p, const DownloadDir &dir) {
    const std::string &id = patchIdOf(p.info);
    std::string final = id + (p.jar ? ".jar" : "");
    std::string part = "." + id + ".part-" + std::to_string(getpid());
    fsRemoveTreeAt(dir.fd, part, dir.at(part));
    try {
        if (p.jar)
            copyFileAt(p.path, dir.fd, part, 0644, dir.at(part));
        else
            copyTreeAt(p.path, dir.fd, part, dir.at(part));
        replaceWith(dir, part, final);
        // A stale copy of the other form would be read instead, or beside it.
        std::string other = id + (p.jar ? "" : ".jar");
        fsRemoveTreeAt(dir.fd, other, dir.at(other));
        if (fsync(dir.fd) != 0)
            throwErrno(dir.path);
    } catch (...) {
        try {
            fsRemoveTreeAt(dir.fd, part, dir.at(part));
        } catch (const ToolFailure &) {
        }
        throw;
    }
}

// The install tool's progress lines are ours to summarise.
// clang-format off
Filter installFilter[] = {
    {"^[^ ]",                      filterEndIgnore,   nullptr},
    {"^$",                         filterIgnore,      nullptr},
    {"^Checking installed",        filterIgnore,      nullptr},
    {"^Installing patch packages", filterIgnore,      nullptr},
    {"^Patch packages installed",  filterStartIgnore, nullptr},
    {"^See [^ ]*/log for details", filterIgnore,      nullptr},
    {nullptr,                      filterPrint,       nullptr},
};
// clang-format on

struct InstallRun {
    std::string backout;
    bool failed = false;
};

void installOne(void *arg, Patch *patch) {
    auto *run = static_cast<InstallRun *>(arg);
    std::string id = patchsortGetID(patch), path = patchsortGetPath(patch);
    char *tmp = nullptr;
    std::string work = path;
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".jar") == 0) {
        Result<int> unzipped = mkInstallTmpdir(path.c_str(), &tmp);
        if (!unzipped)
            fail(FV_INSTALL, unzipped.error().message);
        if (*unzipped != 0) {
            fprintf(stderr, _("%s: unzip failed"), escapeControls(path.c_str()).c_str());
            fputc('\n', stderr);
            rmrf(tmp);
            free(tmp);
            printf(_("Patch %s was not installed.\n"), id.c_str());
            fflush(stdout);
            run->failed = true;
            return;
        }
        work = std::string(tmp) + "/" + id;
    }
    ArgList args;
    arglist_concat_arg(&args, "fixinst");
    if (!run->backout.empty())
        arglist_vconcat(&args, "-B", run->backout.c_str(), nullptr);
    arglist_concat_arg(&args, work.c_str());
    int status = arglist_runFilter(installFilter, nullptr, paths::fixinst, args);
    if (tmp != nullptr) {
        rmrf(tmp);
        free(tmp);
    }
    if (status != 0) {
        printf(_("Patch %s was not installed.\n"), id.c_str());
        run->failed = true;
        return;
    }
    printf(_("Patch %s installed.\n"), id.c_str());
    if (patchsortAsksForReconfiguration(patch)) {
        // An existing marker is kept as it is; one that cannot be made leaves
        // the line below to say what the patch asks for.
        (void)markerMakeReconfigure(AT_FDCWD, paths::reconfigure, MarkerThere::Keep);
        printf(_("Patch %s asks for a reconfiguration of the system.\n"), id.c_str());
    }
    fflush(stdout);
}

// The repository's parameters; each has a default in the shipped files.
std::string optionalParameter(const EngineConf &conf, const char *key) {
    std::optional<ConfHit> hit = conf.lookup(key);
    return hit ? hit->value : "";
}

[[noreturn]] void repoFailed(const repo::RepoFailure &e) {
    fail(e.refused ? FV_REFUSED : FV_TRANSFER,
         e.refused ? e.text : e.text + "\n" + stateMachineFailed);
}

// A repository's patches as the source reader gives them, from the index alone.
std::vector<SourcePatch> indexPatches(const repo::IndexBody &body) {
    std::vector<SourcePatch> patches;
    patches.reserve(body.patches.size());
    for (const repo::IndexPatch &e : body.patches) {
        SourcePatch p;
        // The index's IDs were checked when it was read: none can fail here.
        std::string req = e.requires_, obs = e.obsoletes;
        std::replace(req.begin(), req.end(), '\t', ' ');
        std::replace(obs.begin(), obs.end(), '\t', ' ');
        (void)patchsetid("index", &p.info, e.id.c_str());
        (void)patchlistaddids("index", &p.info.requires_, req.c_str());
        (void)patchlistaddids("index", &p.info.obsoletes, obs.c_str());
        p.info.props = e.properties;
        p.info.synopsis = e.synopsis;
        p.jar = true;
        p.entry = &e;
        patches.push_back(std::move(p));
    }
    return patches;
}

// The host's side of a repository for one run: the keys, the transfer user,
// the partial directory of the spool, the accepted index.
struct Repository {
    repo::Fetcher fetcher;
    repo::AcceptedIndex index;
    Fd partial;
};

void openRepository(Repository &r, const EngineConf &conf, const std::string &urls,
                    const DownloadDir &spool) {
    repo::SourceConfig &cfg = r.fetcher.cfg;
    if (std::string e =
            repo::parseSourceConfig(urls, optionalParameter(conf, "fixwise.source.threshold"),
                                    optionalParameter(conf, "fixwise.source.lowspeed.limit"),
                                    optionalParameter(conf, "fixwise.source.lowspeed.time"), &cfg);
        !e.empty())
        fail(FV_CONFIG, e);
    cfg.name = optionalParameter(conf, "fixwise.source.repository.name");
    cfg.cafile = optionalParameter(conf, "fixwise.source.cafile");
    cfg.proxy = optionalParameter(conf, "fixwise.source.proxy");
    if (!repo::cryptoInit())
        fail(FV_TRANSFER, _("libsodium cannot be used"));
    try {
        std::vector<repo::PublicKey> keys = repo::loadTrustedKeys(paths::trustedDir);
        if (!repo::transferUser(&r.fetcher.uid, &r.fetcher.gid))
            throw repo::RepoFailure{false, _("no user _mendsuite or nobody to transfer as")};
        r.partial = Fd(repo::openPartialDir(spool.fd, spool.path, r.fetcher.uid, r.fetcher.gid));
        r.fetcher.partialFd = r.partial.get();
        r.fetcher.partialPath = spool.at(".partial");
        r.index = repo::acceptIndex(r.fetcher, keys, paths::repoStateDir, time(nullptr));
    } catch (const repo::RepoFailure &e) {
        repoFailed(e);
    }
    r.fetcher.progress = isatty(2) != 0;
}

// One archive of the repository into the spool, checked on the way.
void downloadFromRepository(Repository &r, const SourcePatch &p, const DownloadDir &dir) {
    std::string part;
    try {
        part = repo::fetchArchive(r.fetcher, r.index, *p.entry, dir.fd, dir.path);
    } catch (const repo::RepoFailure &e) {
        repoFailed(e);
    }
    try {
        replaceWith(dir, part, patchIdOf(p.info) + ".jar");
        fsRemoveTreeAt(dir.fd, patchIdOf(p.info), dir.at(patchIdOf(p.info)));
        if (fsync(dir.fd) != 0)
            throwErrno(dir.path);
    } catch (...) {
        unlinkat(dir.fd, part.c_str(), 0);
        throw;
    }
}

// Several archives arrive at once: each in a root worker of its own (a fork
// of this process, no threads), which runs the transfer children and the
// checks as downloadFromRepository does and sends its lines here; they are
// printed in the order of the patches, as one after another would print
// them. At most `workers` archives are under way past the one shown last.
namespace downloads {

enum Kind : uint8_t { Note, Done, Failed };

struct Record {
    uint32_t index;
    uint8_t kind;
    int32_t code;
    uint32_t length;
} __attribute__((packed));

struct Outcome {
    std::vector<std::string> notes;
    bool done = false;
    Kind kind = Done;
    int code = 0;
    std::string text;
};

struct Worker {
    pid_t pid = -1;
    int go = -1, out = -1;
    std::string buf;
    bool eof = false;
};

void send(int out, size_t index, Kind kind, int code, const std::string &text) {
    Record r{static_cast<uint32_t>(index), kind, code, static_cast<uint32_t>(text.size())};
    std::string rec(reinterpret_cast<const char *>(&r), sizeof r);
    rec += text;
    if (!writeAll(out, rec.data(), rec.size()))
        _exit(FV_DOWNLOAD);
}

[[noreturn]] void work(Repository &r, const std::vector<const SourcePatch *> &chosen, size_t first,
                       size_t step, int go, int out, const DownloadDir &target) {
    for (size_t i = first; i < chosen.size(); i += step) {
        char c;
        ssize_t n;
        while ((n = read(go, &c, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1)
            break;
        r.fetcher.note = [&](const std::string &line) { send(out, i, Note, 0, line); };
        try {
            downloadFromRepository(r, *chosen[i], target);
            send(out, i, Done, 0, "");
        } catch (...) {
            // The parent ends it as this process's own main would.
            ToolFailure e = caughtFailure();
            send(out, i, Failed, e.code, e.text);
        }
    }
    _exit(0);
}

// Reads what arrived from `w`; false at its end.
void take(Worker &w, std::vector<Outcome> &outcomes) {
    char buf[65536];
    ssize_t n = read(w.out, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        w.eof = true;
        return;
    }
    w.buf.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    while (w.buf.size() - at >= sizeof(Record)) {
        Record r;
        memcpy(&r, w.buf.data() + at, sizeof r);
        if (w.buf.size() - at - sizeof r < r.length)
            break;
        if (r.index < outcomes.size()) {
            Outcome &o = outcomes[r.index];
            std::string text = w.buf.substr(at + sizeof r, r.length);
            if (r.kind == Note) {
                o.notes.push_back(std::move(text));
            } else {
                o.done = true;
                o.kind = static_cast<Kind>(r.kind);
                o.code = r.code;
                o.text = std::move(text);
            }
        }
        at += sizeof r + r.length;
    }
    w.buf.erase(0, at);
}

} // namespace downloads

// The archives of `chosen` into the spool; returns the run's status so far
// with the refusals and failed transfers counted in.
int downloadAll(Repository &r, const std::vector<const SourcePatch *> &chosen,
                const DownloadDir &target, const std::string &dest,
                std::vector<std::string> &downloaded, int status) {
    using namespace downloads;
    // A progress line on the terminal is one transfer's.
    size_t n = chosen.size(), count = std::min<size_t>(r.fetcher.progress ? 1 : 4, n);
    std::vector<Worker> workers(count);
    fflush(nullptr);
    for (size_t w = 0; w < count; ++w) {
        int go[2], out[2];
        if (pipe2(go, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throwErrno("pipe");
        pid_t pid = fork();
        if (pid < 0)
            throwErrno("fork");
        if (pid == 0) {
            for (size_t v = 0; v < w; ++v) {
                close(workers[v].go);
                close(workers[v].out);
            }
            close(go[1]);
            close(out[0]);
            work(r, chosen, w, count, go[0], out[1], target);
        }
        close(go[0]);
        close(out[1]);
        workers[w] = Worker{pid, go[1], out[0], "", false};
    }
    std::vector<Outcome> outcomes(n);
    size_t started = 0, shown = 0;
    bool announced = false, died = false;
    std::optional<ToolFailure> failed;
    while (shown < n) {
        for (; started < n && started < shown + count; ++started)
            if (!writeAll(workers[started % count].go, "x", 1))
                break;
        if (!announced) {
            printf("Downloading %s...\n", patchIdOf(chosen[shown]->info).c_str());
            fflush(stdout);
            announced = true;
        }
        Outcome &o = outcomes[shown];
        if (o.done) {
            fflush(stdout);
            for (const std::string &line : o.notes)
                fputs(line.c_str(), stderr);
            if (o.kind == Done) {
                printf(_("Patch %s downloaded to %s.\n"), patchIdOf(chosen[shown]->info).c_str(),
                       dest.c_str());
                downloaded.push_back(dest + "/" + patchIdOf(chosen[shown]->info));
            } else if (o.code == FV_REFUSED || o.code == FV_TRANSFER) {
                // A refused archive stays out of the spool; the others go on.
                fprintf(stderr, "%s: %s\n", toolName(),
                        escapeControls(o.text.substr(0, o.text.find('\n')).c_str()).c_str());
                status = status == FV_REFUSED ? status : o.code;
            } else {
                failed = ToolFailure{o.code, o.text, 0};
                break;
            }
            ++shown;
            announced = false;
            continue;
        }
        if (workers[shown % count].eof) {
            died = true;
            break;
        }
        std::vector<struct pollfd> fds;
        for (const Worker &w : workers)
            if (!w.eof)
                fds.push_back({w.out, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            throwErrno("poll");
        for (Worker &w : workers)
            for (const struct pollfd &p : fds)
                if (p.fd == w.out && p.revents != 0)
                    take(w, outcomes);
    }
    // The workers end after the archive each has under way.
    int ended = 0;
    for (Worker &w : workers) {
        close(w.go);
        close(w.out);
    }
    for (size_t w = 0; w < count; ++w) {
        int st = 0;
        while (waitpid(workers[w].pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (died && w == shown % count)
            ended = st;
    }
    if (failed)
        throw *failed;
    if (died) {
        // It stopped as the library stops, its line already written.
        fflush(nullptr);
        if (WIFSIGNALED(ended)) {
            signal(WTERMSIG(ended), SIG_DFL);
            raise(WTERMSIG(ended));
        }
        exit(WIFEXITED(ended) && WEXITSTATUS(ended) != 0 ? WEXITSTATUS(ended) : FV_DOWNLOAD);
    }
    return status;
}

int run(int argc, char **argv) {
    // While the mendctl that asked is still there: its fixinst runs name it.
    historyTakeRequester();
    char mode = 0;
    const char *list = nullptr, *dir = nullptr;
    std::vector<std::pair<std::string, std::string>> overrides;
    int c;
    while ((c = getopt(argc, argv, "+ldip:D:C:")) != -1) {
        switch (c) {
        case 'l':
        case 'd':
        case 'i':
            if (mode != 0 && mode != c)
                usage();
            mode = static_cast<char>(c);
            break;
        case 'p':
            list = optarg;
            break;
        case 'D':
            dir = optarg;
            break;
        case 'C': {
            const char *eq = strchr(optarg, '=');
            if (eq == nullptr || eq == optarg)
                usage();
            overrides.emplace_back(std::string(optarg, static_cast<size_t>(eq - optarg)), eq + 1);
            break;
        }
        default:
            usage();
        }
    }
    if (mode == 0 || optind != argc)
        usage();

    EngineConf conf;
    if (std::string error = conf.load(); !error.empty())
        fail(FV_CONFIG, error);
    for (const auto &[key, value] : overrides)
        conf.override(key, value);
    // With a repository, the index is all that analysis reads, and what
    // download fetches passes its checks before it enters the spool.
    std::string urls = optionalParameter(conf, "fixwise.source.repository");
    bool fromRepository = urls.find_first_not_of(" \t") != std::string::npos;
    std::string source = fromRepository ? urls : parameter(conf, engineParams::sourceDir);
    Repository repository;
    std::optional<DownloadDir> spool;

    printf("Assessing the patches of %s...\n", source.c_str());
    fflush(stdout);
    std::vector<SourcePatch> patches;
    if (fromRepository) {
        std::string dest = dir != nullptr ? dir : parameter(conf, engineParams::downloadDir);
        if (dest.empty() || dest[0] != '/')
            fail(FV_DOWNLOAD, strprintf(_("%s:  not an absolute path"), dest.c_str()));
        spool = openDownloadDir(dest, dir != nullptr);
        openRepository(repository, conf, urls, *spool);
        patches = indexPatches(repository.index.body);
    } else {
        patches = readSource(source);
    }
    printf("Retrieved the descriptions of %zu patches.\n", patches.size());
    std::vector<DbRecord> installed;
    try {
        installed = loadInstalled();
    } catch (const ToolFailure &e) {
        fail(FV_DATABASE, e.text);
    }

    int status = 0;
    std::vector<const SourcePatch *> chosen;
    if (list == nullptr) {
        chosen = needed(patches, installed);
    } else {
        std::string text = list;
        for (size_t i = 0; i <= text.size();) {
            size_t j = text.find(',', i);
            if (j == std::string::npos)
                j = text.size();
            std::string id = text.substr(i, j - i);
            i = j + 1;
            auto it = std::find_if(patches.begin(), patches.end(),
                                   [&](const SourcePatch &p) { return patchIdOf(p.info) == id; });
            if (it == patches.end()) {
                fprintf(stderr, _("%s: %s: no such patch in %s\n"), toolName(),
                        escapeControls(id.c_str()).c_str(), escapeControls(source.c_str()).c_str());
                status = FV_UNKNOWN;
            } else if (mode != 'l' || !installedOrObsoleted(it->info, installed)) {
                if (std::find(chosen.begin(), chosen.end(), &*it) == chosen.end())
                    chosen.push_back(&*it);
            }
        }
    }
    std::sort(chosen.begin(), chosen.end(), [](const SourcePatch *a, const SourcePatch *b) {
        return patchIdOf(a->info) < patchIdOf(b->info);
    });

    if (mode == 'l') {
        for (const SourcePatch *p : chosen)
            printf("%s%s%s\n", patchIdOf(p->info).c_str(), p->info.synopsis.empty() ? "" : " ",
                   p->info.synopsis.c_str());
        return status;
    }

    std::string dest = dir != nullptr ? dir : parameter(conf, engineParams::downloadDir);
    if (dest.empty() || dest[0] != '/')
        fail(FV_DOWNLOAD, strprintf(_("%s:  not an absolute path"), dest.c_str()));
    toolFailsWith(FV_DOWNLOAD);
    DownloadDir target = spool ? *spool : openDownloadDir(dest, dir != nullptr);
    if (chosen.empty())
        printf("%s\n", _("No patches to download."));
    std::vector<std::string> downloaded;
    try {
        if (fromRepository)
            status = downloadAll(repository, chosen, target, dest, downloaded, status);
        else
            for (const SourcePatch *p : chosen) {
                printf("Downloading %s...\n", patchIdOf(p->info).c_str());
                fflush(stdout);
                download(*p, target);
                printf(_("Patch %s downloaded to %s.\n"), patchIdOf(p->info).c_str(), dest.c_str());
                downloaded.push_back(dest + "/" + patchIdOf(p->info));
            }
    } catch (const ToolFailure &e) {
        fflush(stdout);
        fail(FV_DOWNLOAD, e.text);
    }
    fflush(stdout);
    // An update installs nothing of a download that did not all pass.
    if (mode == 'd' || status == FV_REFUSED || status == FV_TRANSFER)
        return status;

    InstallRun run;
    run.backout = parameter(conf, engineParams::backoutDir);
    std::vector<const char *> paths;
    for (const auto &p : downloaded)
        paths.push_back(p.c_str());
    paths.push_back(nullptr);
    toolFailsWith(FV_INSTALL);
    if (Error error = patchsort(paths.data(), installOne, &run))
        fail(FV_INSTALL, error.message);
    return run.failed ? FV_INSTALL : status;
}

} // namespace

int main(int argc, char **argv) {
    // Until the download: what fails undecided is the source's reading.
    return toolMain({"fxwsvc", FV_SOURCE, stateMachineFailed}, run, argc, argv);
}

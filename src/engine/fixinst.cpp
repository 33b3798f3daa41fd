// fixinst: installs one patch.
//
//   fixinst [-B backout-dir] patch-dir
//
// Checks that the patch is well formed, not installed at this or a higher
// revision, not obsoleted by an installed patch and that every patch it
// requires is installed; then stages every payload file under a temporary
// name beside its target, saves each file it replaces, and renames the staged
// files into place. The record in the database is written before the first
// change and committed last, so that a failure, or a crash, leaves the
// system as it was. Patches are installed one at a time: the patches of a
// requirement cycle can therefore never be installed, and are refused.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "fsops.h"
#include "history.h"
#include "marker.h"
#include "patchdb.h"
#include "patchinfo.h"
#include "paths.h"
#include "toolmain.h"
#include "util.h"

namespace {

// Exit codes: the higher, the more the administrator has to look at.
enum : int {
    FI_USAGE = 2,       // bad arguments, or not run by the superuser
    FI_APPLIED = 3,     // this or a higher revision is installed
    FI_OBSOLETED = 4,   // an installed patch obsoletes this one
    FI_REQUIREMENT = 5, // a required patch is not installed
    FI_MALFORMED = 6,   // not a well-formed patch
    FI_BACKOUT = 7,     // the backout directory cannot be used
    FI_DATABASE = 8,    // the database cannot be read or written
    FI_WRITE = 9,       // a file could not be installed; nothing changed
    FI_INCOMPLETE = 10, // the failed install could not be undone completely
    FI_UNSAFE = 11,     // a target path is not safe to work on; nothing changed
    FI_LOCKED = 12,     // another run held the lock too long; nothing changed
};

struct PayloadEntry {
    std::string source; // file in the patch
    std::string target; // absolute path on the system
    mode_t mode;
    bool directory;
};

std::string patchId;

bool printableName(const std::string &name) {
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Walks a package's payload tree "PKG/root", parents before their contents.
void walkPayload(const std::string &dir, const std::string &target,
                 std::vector<PayloadEntry> &out) {
    std::vector<std::string> names;
    try {
        Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0)
            throwErrno(dir);
        names = fsListDir(fd.get(), dir);
    } catch (const ToolFailure &e) {
        fail(FI_MALFORMED, e.what());
    }
    for (const auto &name : names) {
        std::string source = dir + "/" + name, to = target + "/" + name;
        if (!printableName(name))
            fail(FI_MALFORMED, source + ": " + _("a file name with a control character"));
        if (to.size() >= PATH_MAX)
            fail(FI_MALFORMED, source + ": " + strerror(ENAMETOOLONG));
        struct stat st;
        if (lstat(source.c_str(), &st) != 0)
            fail(FI_MALFORMED, source + ": " + strerror(errno));
        // A patch delivers contents: links and special files are refused.
        if (S_ISLNK(st.st_mode))
            fail(FI_MALFORMED, source + ": " + _("a symbolic link"));
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            fail(FI_MALFORMED, source + ": " + _("neither a regular file nor a directory"));
        // Any user could change such a file, or replace what such a
        // directory holds, once it is installed.
        if ((st.st_mode & S_IWOTH) != 0 && (!S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0))
            fail(FI_MALFORMED, source + ": " + _("writable by every user"));
        bool directory = S_ISDIR(st.st_mode);
        out.push_back(PayloadEntry{source, to, static_cast<mode_t>(st.st_mode & 07777), directory});
        if (directory)
            walkPayload(source, to, out);
    }
}

std::vector<PayloadEntry> readPayload(const std::string &patchDir, const PatchInfo &info) {
    std::vector<PayloadEntry> all;
    std::map<std::string, bool> seen; // target -> is a directory
    for (const auto &pkg : info.packages) {
        std::string root = patchDir + "/" + pkg + "/root";
        struct stat st;
        if (lstat(root.c_str(), &st) != 0) {
            if (fsAbsent(errno))
                continue;
            fail(FI_MALFORMED, root + ": " + strerror(errno));
        }
        if (!S_ISDIR(st.st_mode))
            fail(FI_MALFORMED, root + ": " + _("not a directory"));
        std::vector<PayloadEntry> entries;
        walkPayload(root, "", entries);
        for (auto &e : entries) {
            auto it = seen.find(e.target);
            if (it == seen.end()) {
                seen[e.target] = e.directory;
                all.push_back(e);
            } else if (!it->second || !e.directory) {
                fail(FI_MALFORMED, e.target + ": " + _("delivered by more than one package"));
            }
        }
    }
    return all;
}

// An earlier removal or install that stopped half-way holds up only the
// operations on its own files.
void checkUnfinished(const PatchInfo &p, const std::vector<PayloadEntry> &payload,
                     const DbState &db) {
    if (const DbUnfinished *u = db.of(patchIdOf(p)))
        fail(FI_DATABASE, strprintf(_("%s; \"fixdel %s\" completes it once that is put right"),
                                    dbUnfinishedWhat(*u).c_str(), patchIdOf(p).c_str()));
    for (const auto &e : payload)
        if (const DbUnfinished *u = db.touching(e.target))
            fail(FI_DATABASE, strprintf(_("%s: %s; \"fixdel %s\" completes it once that is put "
                                          "right"),
                                        e.target.c_str(), dbUnfinishedWhat(*u).c_str(),
                                        patchIdOf(u->rec.info).c_str()));
}

void checkInstalled(const PatchInfo &p, const std::vector<DbRecord> &installed) {
    for (const auto &rec : installed) {
        const PatchInfo &i = rec.info;
        if (i.base == p.base && i.rev >= p.rev) {
            if (i.id != p.id)
                fprintf(stderr, _("%s: patch %s is installed\n"), toolName(), patchIdOf(i).c_str());
            fail(FI_APPLIED, "");
        }
    }
    for (const auto &rec : installed)
        if (patchObsoletes(rec.info, p.base, p.rev))
            fail(FI_OBSOLETED, strprintf(_("patch %s, which is installed, obsoletes it."),
                                         patchIdOf(rec.info).c_str()));
    for (const PatchListEntry &r : p.requires_) {
        bool met = std::any_of(installed.begin(), installed.end(),
                               [&](const DbRecord &rec) { return patchSatisfies(rec.info, r); });
        if (!met)
            fail(FI_REQUIREMENT,
                 strprintf(_("it requires patch %s, which is not installed."), r.id.c_str()));
    }
}

// A backout directory holds copies of replaced files, some of them secret:
// it must be the superuser's alone.
std::string backoutFor(const std::string &dir, std::vector<std::string> &created) {
    if (dir.empty())
        return "";
    if (dir[0] != '/')
        fail(FI_BACKOUT, dir + ": " + _("not an absolute path"));
    struct stat st;
    std::string mine = dir + "/" + patchId;
    try {
        Fd fd = fsGuard().makeDirs(dir, 0700, &created);
        if (fstat(fd.get(), &st) != 0)
            throwErrno(dir);
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            fail(FI_BACKOUT, dir + ": " + _("not owned by root and writable only by root"));
        if (fsGuard().lstat(mine, &st))
            fail(FI_BACKOUT, mine + ": " + _("already exists"));
    } catch (const ToolFailure &e) {
        fail(FI_BACKOUT, e.what());
    }
    return mine;
}

// The directories a failed run created for its backout directory go again
// (when empty: an undo that failed may have left saved originals in them).
struct CreatedDirs {
    std::vector<std::string> dirs;
    bool keep = false;
    CreatedDirs() = default;
    CreatedDirs(const CreatedDirs &) = delete;
    CreatedDirs &operator=(const CreatedDirs &) = delete;
    ~CreatedDirs() {
        if (keep)
            return;
        PathGuard guard(false);
        for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) {
            try {
                fsRmdirIfEmptyAt(guard.entry(*d));
            } catch (const ToolFailure &) {
                // left for the administrator: it holds what the undo kept
            }
        }
    }
};

// What the install does to each payload path, in payload order. The guard
// remembers every directory the plan saw, so that the install refuses one
// that was swapped in the meantime.
std::vector<DbFile> plan(const std::vector<PayloadEntry> &payload, PathGuard &guard) {
    std::vector<DbFile> files;
    for (const auto &e : payload) {
        struct stat lst;
        bool there = guard.lstat(e.target, &lst);
        if (e.directory) {
            if (!there) {
                files.push_back(DbFile{'D', e.target});
                continue;
            }
            try {
                // A link to a directory counts only when it may be followed.
                guard.dir(e.target);
            } catch (const ToolFailure &error) {
                if (error.err != ENOTDIR)
                    throw;
                fail(FI_WRITE, e.target + ": " + _("exists and is not a directory"));
            }
        } else if (!there) {
            files.push_back(DbFile{'A', e.target});
        } else if (S_ISREG(lst.st_mode) || S_ISLNK(lst.st_mode)) {
            files.push_back(DbFile{'R', e.target});
        } else {
            fail(FI_WRITE, e.target + ": " + _("exists and is not a regular file"));
        }
    }
    return files;
}

void syncDirsOf(const std::vector<DbFile> &files, PathGuard &guard) {
    std::set<std::string> dirs;
    for (const auto &f : files)
        dirs.insert(fsDirName(f.path));
    for (const auto &d : dirs)
        fsSyncDirFd(guard.dir(d).get(), d);
}

void install(DbRecord &rec, const std::vector<PayloadEntry> &payload, PathGuard &guard) {
    std::map<std::string, const PayloadEntry *> byTarget;
    for (const auto &e : payload)
        byTarget[e.target] = &e;

    fsMakeDirs(rec.dir, 0755);
    dbWriteRecord(rec);
    historyRecordInstaller(rec.dir);
    fsSyncDir(paths::installedDb);

    for (const auto &f : rec.files)
        if (f.kind == 'D')
            guard.createDir(f.path, byTarget[f.path]->mode);
    std::string save = rec.saveDir();
    for (const auto &f : rec.files)
        if (f.kind == 'R') {
            // Saved under a temporary name first: a saved original that exists
            // is always complete, so restoring it can never do harm.
            std::string saved = save + f.path;
            Fd dir = fsGuard().makeDirs(fsDirName(saved), 0700);
            Entry temp{Fd(dup(dir.get())), fsBaseName(saved) + ".fixinst-part",
                       saved + ".fixinst-part"};
            if (temp.dir.get() < 0)
                throwErrno(fsDirName(saved));
            fsUnlinkAt(temp);
            fsCopyEntryAt(guard.entry(f.path), temp);
            fsRenameAt(temp, Entry{std::move(dir), fsBaseName(saved), saved});
            fsSyncDir(fsDirName(saved));
        }
    for (const auto &f : rec.files)
        if (f.kind != 'D') {
            const PayloadEntry *e = byTarget[f.path];
            fsCopyFileAs(e->source,
                         guard.entry(dbStageName(f.path, "fixinst", patchIdOf(rec.info))), e->mode,
                         0, 0);
        }
    syncDirsOf(rec.files, guard);
    testHook("staged");

    fsWriteAtomic(dbMarker(rec, "committing"), "", 0644);
    for (const auto &f : rec.files)
        if (f.kind != 'D')
            fsRenameAt(guard.entry(dbStageName(f.path, "fixinst", patchIdOf(rec.info))),
                       guard.entry(f.path));
    syncDirsOf(rec.files, guard);
}

// The marker that asks for a reconfiguration: made as the last change before
// the commit point, and only when it is not there, so that undoing the
// install can remove exactly what the install made. The record says so
// first: a crash in between leaves at worst a marker too few.
void markReconfigure(const DbRecord &rec, PathGuard &guard) {
    if (!propsAskForReconfiguration(rec.info.props.value_or("")))
        return;
    Entry e = guard.entry(paths::reconfigure);
    struct stat st;
    if (fsLstatAt(e, &st))
        return;
    fsWriteAtomic(dbMarker(rec, "reconfigure"), "", 0644);
    Result<bool> made = markerMakeReconfigure(e.dir.get(), e.name.c_str(), MarkerThere::Keep);
    if (!made)
        throw sysFailure(e.path, made.error().err);
    if (!*made) {
        // Made by someone else meanwhile: not ours to remove.
        fsUnlinkAt(fsGuard().entry(dbMarker(rec, "reconfigure")));
        return;
    }
    fsSyncDirFd(e.dir.get(), "/");
}

int installPatch(const char *backoutArg, const std::string &patchDir) {
    printf("%s\n", "Checking installed patches...");
    fflush(stdout);

    PatchInfo info;
    std::string error = patchReadDir(patchDir, info);
    if (error.empty() && !patchIsPlainId(patchIdOf(info)))
        error = patchDir + ": " + _("bad patch ID") + " " + patchIdOf(info);
    if (!error.empty())
        fail(FI_MALFORMED, error);
    patchId = patchIdOf(info);
    std::vector<PayloadEntry> payload = readPayload(patchDir, info);

    DbState db;
    std::unique_ptr<ToolLock> lock = dbOpenForChange(toolName(), &db, FI_LOCKED, FI_DATABASE);
    const std::vector<DbRecord> &installed = db.installed;
    checkInstalled(info, installed);
    checkUnfinished(info, payload, db);
    CreatedDirs backoutDirs;
    std::string backout = backoutFor(backoutArg != nullptr ? backoutArg : "", backoutDirs.dirs);

    DbRecord rec;
    rec.info = info;
    rec.dir = dbRecordDir("." + patchIdOf(info) + ".new");
    rec.backout = backout;
    for (const auto &r : installed)
        rec.sequence = std::max(rec.sequence, r.sequence);
    ++rec.sequence;
    PathGuard guard;
    try {
        rec.files = plan(payload, guard);
    } catch (const UnsafePath &e) {
        fail(FI_UNSAFE, strprintf(_("%s; nothing was changed."), e.what()));
    } catch (const ToolFailure &e) {
        if (e.code != 0)
            throw;
        fail(FI_WRITE, strprintf(_("%s; nothing was changed."), e.what()));
    }
    testHook("planned");

    printf("%s\n", "Installing patch packages...");
    fflush(stdout);
    std::string log;
    for (const auto &pkg : info.packages)
        log += "Installation of <" + pkg + "> was successful.\n";
    std::string final = dbRecordDir(patchIdOf(info));
    // Undone in the directories it was begun in, whatever was swapped since.
    auto undo = [&](int code, const std::string &why) {
        std::string left;
        try {
            struct stat st;
            guard.keepToSeen();
            left = dbUndoInstall(rec, fsGuard().lstat(dbMarker(rec, "committing"), &st), guard);
        } catch (const ToolFailure &e) {
            fail(FI_INCOMPLETE,
                 strprintf(_("%s; undoing the install failed too: %s"), why.c_str(), e.what()));
        }
        if (!left.empty())
            dbWarnLeftover(toolName(), patchIdOf(info), left);
        fail(code, strprintf(_("%s; nothing was changed."), why.c_str()));
    };
    // From the first change on, what fails undecided ends the run before the
    // undo: the next run undoes it.
    toolFailsWith(FI_INCOMPLETE);
    try {
        fsRemoveTree(rec.dir);
        install(rec, payload, guard);
        fsWriteAtomic(rec.dir + "/log", log, 0644);
        markReconfigure(rec, guard);
        testHook("marked");
        // The commit point: once the record has its name the patch is
        // installed, and nothing may undo it any more.
        fsRenameAt(fsGuard().entry(rec.dir), fsGuard().entry(final));
    } catch (const UnsafePath &e) {
        undo(FI_UNSAFE, e.what());
    } catch (const ToolFailure &e) {
        undo(FI_WRITE, e.what());
    }
    backoutDirs.keep = true;
    // Past the commit point a failure changes nothing about the install: the
    // markers are only tidied, here or by the next run.
    try {
        fsSyncDir(paths::installedDb);
        DbRecord done = rec;
        done.dir = final;
        for (const char *marker : {"committing", "reconfigure"}) {
            Entry e = fsGuard().entry(dbMarker(done, marker));
            if (fsUnlinkAt(e))
                fsSyncDirFd(e.dir.get(), final);
        }
    } catch (const ToolFailure &e) {
        fprintf(stderr, _("%s: warning: %s\n"), toolName(), e.what());
    }

    printf("\n%s\n", "Patch packages installed:");
    for (const auto &pkg : info.packages)
        printf("  %s\n", pkg.c_str());
    printf("See %s/log for details\n", dbRecordDir(patchIdOf(info)).c_str());
    return 0;
}

bool listing = false; // -p

int report(const ToolFailure &f) {
    if (listing) {
        toolWriteFailureLine(f);
        return f.code;
    }
    if (!patchId.empty())
        historyAdd("install", patchId, f.code);
    // Once the ID is known, the failure is the line the callers' filters
    // single out; before, there is no patch to name.
    if (f.code == FI_APPLIED)
        printf("Patch %s has already been applied.\n", patchId.c_str());
    else if (!patchId.empty())
        printf("\nPatch %s failed: %s\n", patchId.c_str(), f.text.c_str());
    else
        fprintf(stderr, "%s: %s\n", toolName(), f.text.c_str());
    fflush(stdout);
    return f.code;
}

int run(int argc, char **argv) {
    // Asked for, the usage is an answer, for any user, as fixdel's is.
    if (argc == 2 && strcmp(argv[1], "-h") == 0) {
        printf("%s\n", _("usage: fixinst [-B backout-dir] patch-dir | fixinst -p"));
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "-p") == 0) {
        listing = true;
        toolFailsWith(FI_DATABASE);
        try {
            return historyListInstalled();
        } catch (const ToolFailure &f) {
            throw ToolFailure{FI_DATABASE, f.text, f.err};
        }
    }
    toolRequireSuperuser();
    historyTakeRequester();
    const char *backout = nullptr;
    int c;
    while ((c = getopt(argc, argv, "+B:")) != -1) {
        if (c != 'B')
            fatal(FI_USAGE, _("usage: fixinst [-B backout-dir] patch-dir | fixinst -p"));
        backout = optarg;
    }
    if (optind + 1 != argc)
        fatal(FI_USAGE, _("usage: fixinst [-B backout-dir] patch-dir | fixinst -p"));
    int status = installPatch(backout, argv[optind]);
    historyAdd("install", patchId, status);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    // Until the first change, nothing is changed by what fails undecided.
    return toolMain({"fixinst", FI_WRITE, nullptr, report, false}, run, argc, argv);
}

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
#include <dirent.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "enginepaths.h"
#include "fsops.h"
#include "history.h"
#include "patchdb.h"
#include "patchinfo.h"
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
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        fail(FI_MALFORMED, dir + ": " + strerror(errno));
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
        std::string source = dir + "/" + name, to = target + "/" + name;
        if (!printableName(name))
            fail(FI_MALFORMED, source + ": " + _("a file name with a control character"));
        if (to.size() >= PATH_MAX)
            fail(FI_MALFORMED, source + ": " + strerror(ENAMETOOLONG));
        struct stat st;
        if (lstat(source.c_str(), &st) != 0)
            fail(FI_MALFORMED, source + ": " + strerror(errno));
        // Any user could change such a file, or replace what such a
        // directory holds, once it is installed.
        if ((st.st_mode & S_IWOTH) != 0 && (!S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0))
            fail(FI_MALFORMED, source + ": " + _("writable by every user"));
        if (S_ISDIR(st.st_mode)) {
            out.push_back(PayloadEntry{source, to, static_cast<mode_t>(st.st_mode & 07777), true});
            walkPayload(source, to, out);
        } else if (S_ISREG(st.st_mode)) {
            out.push_back(PayloadEntry{source, to, static_cast<mode_t>(st.st_mode & 07777), false});
        } else {
            // Links and special files are refused: a patch delivers contents.
            fail(FI_MALFORMED, source + ": " + _("neither a regular file nor a directory"));
        }
    }
}

std::vector<PayloadEntry> readPayload(const std::string &patchDir, const PatchInfo &info) {
    std::vector<PayloadEntry> all;
    std::map<std::string, bool> seen; // target -> is a directory
    for (const auto &pkg : info.packages) {
        std::string root = patchDir + "/" + pkg + "/root";
        struct stat st;
        if (lstat(root.c_str(), &st) != 0) {
            if (errno == ENOENT)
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

void checkInstalled(const PatchInfo &p, const std::vector<DbRecord> &installed) {
    for (const auto &rec : installed) {
        const PatchInfo &i = rec.info;
        if (i.base == p.base && i.rev >= p.rev) {
            if (i.id != p.id)
                fprintf(stderr, _("%s: patch %s is installed\n"), toolName(), i.id.c_str());
            fail(FI_APPLIED, "");
        }
    }
    for (const auto &rec : installed)
        if (patchObsoletes(rec.info, p.base, p.rev))
            fail(FI_OBSOLETED,
                 strprintf(_("patch %s, which is installed, obsoletes it."), rec.info.id.c_str()));
    for (const auto &r : p.requirements) {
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
    try {
        created = fsMakeDirs(dir, 0700);
    } catch (const ToolFailure &e) {
        fail(FI_BACKOUT, e.what());
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        fail(FI_BACKOUT, dir + ": " + strerror(errno));
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        fail(FI_BACKOUT, dir + ": " + _("not owned by root and writable only by root"));
    std::string mine = dir + "/" + patchId;
    if (fsLstat(mine, &st))
        fail(FI_BACKOUT, mine + ": " + _("already exists"));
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
        if (!keep)
            for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
                rmdir(d->c_str());
    }
};

// What the install does to each payload path, in payload order.
std::vector<DbFile> plan(const std::vector<PayloadEntry> &payload) {
    std::vector<DbFile> files;
    for (const auto &e : payload) {
        struct stat lst, st;
        bool there = fsLstat(e.target, &lst);
        if (e.directory) {
            if (!there)
                files.push_back(DbFile{'D', e.target});
            else if (stat(e.target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                fail(FI_WRITE, e.target + ": " + _("exists and is not a directory"));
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

void syncDirsOf(const std::vector<DbFile> &files) {
    std::set<std::string> dirs;
    for (const auto &f : files)
        dirs.insert(fsDirName(f.path));
    for (const auto &d : dirs)
        fsSyncDir(d);
}

void install(DbRecord &rec, const std::vector<PayloadEntry> &payload) {
    std::map<std::string, const PayloadEntry *> byTarget;
    for (const auto &e : payload)
        byTarget[e.target] = &e;

    fsMakeDirs(rec.dir, 0755);
    dbWriteRecord(rec);
    fsSyncDir(enginePaths::installedDir);

    for (const auto &f : rec.files)
        if (f.kind == 'D') {
            if (mkdir(f.path.c_str(), 0700) != 0 && errno != EEXIST)
                throwErrno(f.path);
            if (chown(f.path.c_str(), 0, 0) != 0 ||
                chmod(f.path.c_str(), byTarget[f.path]->mode) != 0)
                throwErrno(f.path);
        }
    std::string save = rec.saveDir();
    for (const auto &f : rec.files)
        if (f.kind == 'R') {
            // Saved under a temporary name first: a saved original that exists
            // is always complete, so restoring it can never do harm.
            std::string saved = save + f.path;
            fsMakeDirs(fsDirName(saved), 0700);
            std::string temp = saved + ".fixinst-part";
            unlink(temp.c_str());
            fsCopyEntry(f.path, temp);
            fsRename(temp, saved);
            fsSyncDir(fsDirName(saved));
        }
    for (const auto &f : rec.files)
        if (f.kind != 'D') {
            const PayloadEntry *e = byTarget[f.path];
            std::string stage = dbStageName(f.path, "fixinst", rec.info.id);
            fsCopyFileAs(e->source, stage, e->mode, 0, 0);
        }
    syncDirsOf(rec.files);

    fsWriteAtomic(rec.dir + "/committing", "", 0644);
    for (const auto &f : rec.files)
        if (f.kind != 'D')
            fsRename(dbStageName(f.path, "fixinst", rec.info.id), f.path);
    syncDirsOf(rec.files);
}

int run(const char *backoutArg, const std::string &patchDir) {
    printf("%s\n", "Checking installed patches...");
    fflush(stdout);

    PatchInfo info;
    std::string error = patchReadDir(patchDir, info);
    if (error.empty() && !patchIsPlainId(info.id))
        error = patchDir + ": " + _("bad patch ID") + " " + info.id;
    if (!error.empty())
        fail(FI_MALFORMED, error);
    patchId = info.id;
    std::vector<PayloadEntry> payload = readPayload(patchDir, info);

    std::unique_ptr<DirLock> lock;
    std::vector<DbRecord> installed;
    try {
        lock = dbOpenForChange(toolName(), &installed);
    } catch (const ToolFailure &e) {
        fail(FI_DATABASE, e.what());
    }
    checkInstalled(info, installed);
    CreatedDirs backoutDirs;
    std::string backout = backoutFor(backoutArg != nullptr ? backoutArg : "", backoutDirs.dirs);

    DbRecord rec;
    rec.info = info;
    rec.dir = dbRecordDir("." + info.id + ".new");
    rec.backout = backout;
    for (const auto &r : installed)
        rec.sequence = std::max(rec.sequence, r.sequence);
    ++rec.sequence;
    rec.files = plan(payload);

    printf("%s\n", "Installing patch packages...");
    fflush(stdout);
    std::string log;
    for (const auto &pkg : info.packages)
        log += "Installation of <" + pkg + "> was successful.\n";
    std::string final = dbRecordDir(info.id);
    try {
        fsRemoveTree(rec.dir);
        install(rec, payload);
        fsWriteAtomic(rec.dir + "/log", log, 0644);
        historyRecordInstaller(rec.dir);
        // The commit point: once the record has its name the patch is
        // installed, and nothing may undo it any more.
        fsRename(rec.dir, final);
    } catch (const ToolFailure &e) {
        struct stat st;
        std::string why = e.what();
        try {
            dbUndoInstall(rec, fsLstat(rec.dir + "/committing", &st));
        } catch (const ToolFailure &undo) {
            fail(FI_INCOMPLETE,
                 strprintf(_("%s; undoing the install failed too: %s"), why.c_str(), undo.what()));
        }
        fail(FI_WRITE, strprintf(_("%s; nothing was changed."), why.c_str()));
    }
    backoutDirs.keep = true;
    // A marker left in an installed record is never looked at again.
    try {
        if (unlink((final + "/committing").c_str()) != 0)
            throwErrno(final + "/committing");
        fsSyncDir(enginePaths::installedDir);
    } catch (const ToolFailure &e) {
        fprintf(stderr, _("%s: warning: %s\n"), toolName(), e.what());
    }

    printf("\n%s\n", "Patch packages installed:");
    for (const auto &pkg : info.packages)
        printf("  %s\n", pkg.c_str());
    printf("See %s/log for details\n", dbRecordDir(info.id).c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "-p") == 0) {
        toolStart("fixinst", false);
        try {
            return historyListInstalled();
        } catch (const ToolFailure &f) {
            exitWithFailure(ToolFailure{FI_DATABASE, f.text, f.err});
        }
    }
    toolStart("fixinst");
    const char *backout = nullptr;
    int c;
    while ((c = getopt(argc, argv, "+B:")) != -1) {
        if (c != 'B')
            fatal(FI_USAGE, _("usage: fixinst [-B backout-dir] patch-dir | fixinst -p"));
        backout = optarg;
    }
    if (optind + 1 != argc)
        fatal(FI_USAGE, _("usage: fixinst [-B backout-dir] patch-dir | fixinst -p"));
    try {
        int status = run(backout, argv[optind]);
        historyAdd("install", patchId, status);
        return status;
    } catch (const ToolFailure &f) {
        if (f.code == 0)
            throw; // a failure no step decided on is a fault of this tool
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
}

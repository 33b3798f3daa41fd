// fixdel: removes one installed patch.
//
//   fixdel ID
//
// Restores every file the patch replaced from its saved original, removes
// the files it added and the directories it created (when empty), and drops
// its record. Refused while another installed patch needs it, or while a
// patch installed later changed one of its files (that patch must go first,
// or its saved originals would be lost). The restored files are all staged
// before the first change, so a failure leaves the patch installed as it was,
// and after it only renames remain to be done.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "fsops.h"
#include "history.h"
#include "patchdb.h"
#include "patchinfo.h"
#include "toolmain.h"
#include "util.h"

namespace {

// Exit codes, in the same spirit as fixinst's.
enum : int {
    FD_USAGE = 2,       // bad arguments, or not run by the superuser
    FD_NOTAPPLIED = 3,  // the patch is not installed
    FD_REQUIRED = 4,    // another installed patch requires it
    FD_OVERLAID = 5,    // a patch installed later changed the same files
    FD_BACKOUT = 6,     // a saved original is missing or unreadable; nothing changed
    FD_DATABASE = 8,    // the database cannot be read or written
    FD_WRITE = 9,       // a file could not be restored; nothing changed
    FD_INCOMPLETE = 10, // the removal stopped half-way; the next run completes it
    FD_UNSAFE = 11,     // a path of the patch is not safe to work on; nothing changed
    FD_LOCKED = 12,     // another run held the lock too long; nothing changed
};

void checkRemovable(const DbRecord &rec, const std::vector<DbRecord> &installed) {
    // What each base is provided at by the patches that stay: a requirement
    // on one is looked up, not checked against every record.
    std::unordered_map<std::string_view, std::vector<int32_t>> staying;
    for (const auto &x : installed)
        if (patchIdOf(x.info) != patchIdOf(rec.info))
            patchEachProvided(
                x.info, [&](std::string_view base, int32_t at) { staying[base].push_back(at); });
    for (const auto &other : installed) {
        if (patchIdOf(other.info) == patchIdOf(rec.info))
            continue;
        for (const auto &r : other.info.requires_) {
            if (!patchSatisfies(rec.info, r))
                continue;
            auto at = staying.find(r.base);
            bool stillMet = at != staying.end() &&
                            std::any_of(at->second.begin(), at->second.end(),
                                        [&](int32_t rev) { return revisionMeets(rev, r.rev); });
            if (!stillMet)
                fail(FD_REQUIRED, strprintf(_("patch %s, which is installed, requires it."),
                                            patchIdOf(other.info).c_str()));
        }
    }
    std::set<std::string> mine;
    for (const auto &f : rec.files)
        if (f.kind != 'D')
            mine.insert(f.path);
    for (const auto &other : installed) {
        if (other.sequence <= rec.sequence || patchIdOf(other.info) == patchIdOf(rec.info))
            continue;
        for (const auto &f : other.files)
            if (f.kind != 'D' && mine.count(f.path) != 0)
                fail(FD_OVERLAID,
                     strprintf(_("patch %s, installed later, changed %s; remove it first."),
                               patchIdOf(other.info).c_str(), f.path.c_str()));
    }
}

// Every path the removal will change is reached once before anything is
// changed: a link planted on the way stops the removal while it is whole.
void checkPaths(const DbRecord &rec, PathGuard &guard) {
    try {
        for (const auto &f : rec.files) {
            struct stat st;
            guard.lstat(f.path, &st);
        }
    } catch (const UnsafePath &e) {
        fail(FD_UNSAFE, strprintf(_("%s; nothing was changed."), e.what()));
    } catch (const ToolFailure &e) {
        fail(FD_WRITE, strprintf(_("%s; nothing was changed."), e.what()));
    }
}

int removePatch(const std::string &id) {
    printf("%s\n", "Checking installed patches...");
    fflush(stdout);
    DbState db;
    std::unique_ptr<ToolLock> lock = dbOpenForChange(toolName(), &db, FD_LOCKED, FD_DATABASE);
    if (const DbUnfinished *u = db.of(id); u != nullptr && u->kind != DbUnfinished::leftover)
        fail(FD_INCOMPLETE,
             strprintf(_("%s; the next run of fixinst or fixdel completes the removal."),
                       u->why.c_str()));
    const std::vector<DbRecord> &installed = db.installed;
    auto it = std::find_if(installed.begin(), installed.end(),
                           [&](const DbRecord &r) { return patchIdOf(r.info) == id; });
    if (it == installed.end())
        fail(FD_NOTAPPLIED, "");
    DbRecord rec = *it;
    checkRemovable(rec, installed);
    for (const auto &f : rec.files)
        if (const DbUnfinished *u = db.touching(f.path); u != nullptr && f.kind != 'D')
            fail(FD_DATABASE,
                 strprintf(_("%s: %s; \"fixdel %s\" completes it once that is put right"),
                           f.path.c_str(), dbUnfinishedWhat(*u).c_str(),
                           patchIdOf(u->rec.info).c_str()));
    PathGuard guard;
    checkPaths(rec, guard);

    printf("Backing out patch %s...\n", id.c_str());
    fflush(stdout);
    auto dropStaged = [&]() {
        guard.keepToSeen();
        try {
            dbDropStages(rec, guard);
            Entry marker = fsGuard().entry(dbMarker(rec, "removing"));
            if (fsUnlinkAt(marker))
                fsSyncDirFd(marker.dir.get(), rec.dir);
        } catch (const ToolFailure &e) {
            // The next run removes them: the marker says they may be there.
            fprintf(stderr, _("%s: warning: %s\n"), toolName(), e.what());
        }
    };
    try {
        // Says that staged files may lie beside the targets, for a run that
        // finds them after a crash.
        // It names who asked, for the line of a later run that completes
        // the removal.
        fsWriteAtomic(dbMarker(rec, "removing"), historyRequester().shown + "\n", 0644);
    } catch (const ToolFailure &e) {
        fail(FD_DATABASE, strprintf(_("%s; nothing was changed."), e.what()));
    }
    for (const auto &f : rec.files) {
        if (f.kind != 'R')
            continue;
        struct stat st;
        std::string saved = rec.saveDir() + f.path;
        int code = FD_BACKOUT;
        try {
            if (!fsGuard().lstat(saved, &st))
                throw sysFailure(saved, ENOENT);
            // Only a file or a link was saved: anything else is no original.
            if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
                throw sysFailure(saved, EINVAL);
            code = FD_WRITE;
            dbStageOriginal(rec, f.path, guard);
        } catch (const UnsafePath &e) {
            dropStaged();
            fail(FD_UNSAFE, strprintf(_("%s; nothing was changed."), e.what()));
        } catch (const ToolFailure &e) {
            dropStaged();
            fail(code, strprintf(_("%s; nothing was changed."), e.what()));
        }
    }
    testHook("staged");

    // The commit point: from here on the removal is completed, if need be by
    // the next run.
    DbRecord removing = rec;
    removing.dir = dbRecordDir("." + id + ".del");
    // What fails undecided from here on is completed by the next run.
    toolFailsWith(FD_INCOMPLETE);
    try {
        dbMoveRecord(rec.dir, removing.dir);
    } catch (const ToolFailure &e) {
        // The record has its new name all the same when only what came
        // after the rename failed: then the removal goes on.
        struct stat st;
        if (!fsGuard().lstat(removing.dir, &st)) {
            dropStaged();
            fail(FD_DATABASE, strprintf(_("%s; nothing was changed."), e.what()));
        }
        fprintf(stderr, _("%s: warning: %s\n"), toolName(), e.what());
    }
    testHook("committed");
    // Completed in the directories that were checked, whatever was swapped
    // since: those are where the patch's files are.
    guard.keepToSeen();
    std::string left;
    try {
        left = dbCompleteRemoval(removing, true, guard);
    } catch (const ToolFailure &e) {
        fail(
            FD_INCOMPLETE,
            strprintf(_("%s; the next run of fixinst or fixdel completes the removal."), e.what()));
    }
    if (!left.empty())
        dbWarnLeftover(toolName(), id, left);
    return 0;
}

std::string patchId; // the operand, once the usage is checked

int report(const ToolFailure &f) {
    if (patchIsPlainId(patchId))
        historyAdd("remove", patchId, f.code);
    if (f.code == FD_NOTAPPLIED)
        printf("Patch %s has not been applied to this system.\n", patchId.c_str());
    else if (patchId.empty())
        toolWriteFailureLine(f);
    else
        fprintf(stderr, _("%s: patch %s cannot be removed: %s\n"), toolName(), patchId.c_str(),
                f.text.c_str());
    printf("%s\n", "Fixdel is terminating.");
    fflush(stdout);
    return f.code;
}

int run(int argc, char **argv) {
    // Asked for, the usage is an answer, for any user, as fixinst's is.
    if (argc == 2 && strcmp(argv[1], "-h") == 0) {
        printf("%s\n", _("usage: fixdel patch-id"));
        return 0;
    }
    toolRequireSuperuser();
    historyTakeRequester();
    if (argc != 2 || argv[1][0] == '-')
        fatal(FD_USAGE, _("usage: fixdel patch-id"));
    patchId = argv[1];
    if (!patchIsPlainId(patchId))
        fail(FD_NOTAPPLIED, "");
    int status = removePatch(patchId);
    historyAdd("remove", patchId, status);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    // Until the commit point, nothing is changed by what fails undecided.
    return toolMain({"fixdel", FD_WRITE, nullptr, report, false}, run, argc, argv);
}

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
};

void checkRemovable(const DbRecord &rec, const std::vector<DbRecord> &installed) {
    for (const auto &other : installed) {
        if (other.info.id == rec.info.id)
            continue;
        for (const auto &r : other.info.requirements) {
            if (!patchSatisfies(rec.info, r))
                continue;
            bool stillMet = std::any_of(installed.begin(), installed.end(), [&](const DbRecord &x) {
                return x.info.id != rec.info.id && patchSatisfies(x.info, r);
            });
            if (!stillMet)
                fail(FD_REQUIRED, strprintf(_("patch %s, which is installed, requires it."),
                                            other.info.id.c_str()));
        }
    }
    std::set<std::string> mine;
    for (const auto &f : rec.files)
        if (f.kind != 'D')
            mine.insert(f.path);
    for (const auto &other : installed) {
        if (other.sequence <= rec.sequence || other.info.id == rec.info.id)
            continue;
        for (const auto &f : other.files)
            if (f.kind != 'D' && mine.count(f.path) != 0)
                fail(FD_OVERLAID,
                     strprintf(_("patch %s, installed later, changed %s; remove it first."),
                               other.info.id.c_str(), f.path.c_str()));
    }
}

int run(const std::string &id) {
    printf("%s\n", "Checking installed patches...");
    fflush(stdout);
    std::unique_ptr<DirLock> lock;
    std::vector<DbRecord> installed;
    try {
        lock = dbOpenForChange(toolName(), &installed);
    } catch (const ToolFailure &e) {
        fail(FD_DATABASE, e.what());
    }
    auto it = std::find_if(installed.begin(), installed.end(),
                           [&](const DbRecord &r) { return r.info.id == id; });
    if (it == installed.end())
        fail(FD_NOTAPPLIED, "");
    DbRecord rec = *it;
    checkRemovable(rec, installed);

    printf("Backing out patch %s...\n", id.c_str());
    fflush(stdout);
    std::vector<std::string> staged;
    auto dropStaged = [&]() {
        for (const auto &s : staged)
            unlink(s.c_str());
    };
    for (const auto &f : rec.files) {
        if (f.kind != 'R')
            continue;
        struct stat st;
        std::string saved = rec.saveDir() + f.path;
        int code = FD_BACKOUT;
        try {
            if (!fsLstat(saved, &st))
                throw sysFailure(saved, ENOENT);
            // Only a file or a link was saved: anything else is no original.
            if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
                throw sysFailure(saved, EINVAL);
            code = FD_WRITE;
            std::string stage = dbStageName(f.path, "fixdel", id);
            staged.push_back(stage);
            dbStageOriginal(rec, f.path, stage);
        } catch (const ToolFailure &e) {
            dropStaged();
            fail(code, strprintf(_("%s; nothing was changed."), e.what()));
        }
    }

    // The commit point: from here on the removal is completed, if need be by
    // the next run.
    DbRecord removing = rec;
    removing.dir = dbRecordDir("." + id + ".del");
    try {
        fsRename(rec.dir, removing.dir);
        fsSyncDir(enginePaths::installedDir);
    } catch (const ToolFailure &e) {
        dropStaged();
        fail(FD_DATABASE, strprintf(_("%s; nothing was changed."), e.what()));
    }
    try {
        dbCompleteRemoval(removing, true);
    } catch (const ToolFailure &e) {
        // What is still staged is copied afresh by the run that completes it.
        dropStaged();
        fail(
            FD_INCOMPLETE,
            strprintf(_("%s; the next run of fixinst or fixdel completes the removal."), e.what()));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    toolStart("fixdel");
    if (argc != 2 || argv[1][0] == '-')
        fatal(FD_USAGE, _("usage: fixdel patch-id"));
    std::string id = argv[1];
    try {
        if (!patchIsPlainId(id))
            fail(FD_NOTAPPLIED, "");
        int status = run(id);
        historyAdd("remove", id, status);
        return status;
    } catch (const ToolFailure &f) {
        if (f.code == 0)
            throw; // a failure no step decided on is a fault of this tool
        if (patchIsPlainId(id))
            historyAdd("remove", id, f.code);
        if (f.code == FD_NOTAPPLIED)
            printf("Patch %s has not been applied to this system.\n", id.c_str());
        else
            fprintf(stderr, _("%s: patch %s cannot be removed: %s\n"), toolName(), id.c_str(),
                    f.text.c_str());
        printf("%s\n", "Fixdel is terminating.");
        fflush(stdout);
        return f.code;
    }
}

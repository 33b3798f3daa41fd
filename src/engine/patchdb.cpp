// The database of installed patches.

#include "patchdb.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "fsops.h"
#include "history.h"
#include "toolmain.h"
#include "util.h"

std::string dbRecordDir(const std::string &id) {
    return std::string(paths::installedDb) + "/" + id;
}

std::string dbStageName(const std::string &target, const char *tool, const std::string &id) {
    return fsDirName(target) + "/." + fsBaseName(target) + "." + tool + "-" + id;
}

const DbUnfinished *DbState::touching(const std::string &path) const {
    for (const auto &u : unfinished)
        for (const auto &f : u.rec.files)
            if (f.kind != 'D' && f.path == path)
                return &u;
    return nullptr;
}

std::string dbUnfinishedWhat(const DbUnfinished &u) {
    const char *id = patchIdOf(u.rec.info).c_str();
    switch (u.kind) {
    case DbUnfinished::removal:
        return strprintf(_("the removal of patch %s is incomplete"), id);
    case DbUnfinished::install:
        return strprintf(_("an earlier installation of patch %s is not undone"), id);
    default:
        return strprintf(_("what is left of an earlier record of patch %s is still there"), id);
    }
}

const DbUnfinished *DbState::of(const std::string &id) const {
    for (const auto &u : unfinished)
        if (patchIdOf(u.rec.info) == id)
            return &u;
    return nullptr;
}

namespace {
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        result.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return result;
}

// The names in the database directory; none when it is not there.
std::vector<std::string> listInstalled() {
    Fd dir;
    try {
        dir = fsGuard().dir(paths::installedDb);
    } catch (const ToolFailure &e) {
        if (fsAbsent(e.err))
            return {};
        throw;
    }
    return fsListDir(dir.get(), paths::installedDb);
}

bool there(const std::string &path) {
    struct stat st;
    return fsGuard().lstat(path, &st);
}

// The entry of `path`, or none when a component of it is not there.
std::optional<Entry> entryIfThere(const std::string &path, PathGuard &guard) {
    try {
        return guard.entry(path);
    } catch (const ToolFailure &error) {
        if (fsAbsent(error.err))
            return std::nullopt;
        throw;
    }
}

void unlinkIfThere(const std::string &path, PathGuard &guard) {
    std::optional<Entry> e = entryIfThere(path, guard);
    if (e && fsUnlinkAt(*e))
        fsSyncDirFd(e->dir.get(), fsDirName(path));
}

// A created directory goes only when nothing else was put into it since;
// one that holds other files stays, and the run goes on.
void rmdirIfEmpty(const std::string &path, PathGuard &guard) {
    std::optional<Entry> e = entryIfThere(path, guard);
    if (e && !fsRmdirIfEmptyAt(*e))
        fprintf(stderr, _("%s: %s is not empty and was left in place\n"), toolName(),
                escapeControls(path.c_str()).c_str());
}

void restoreOriginal(const DbRecord &rec, const std::string &target, const char *tool, bool staged,
                     PathGuard &guard) {
    std::string stage = dbStageName(target, tool, patchIdOf(rec.info));
    if (!staged)
        dbStageOriginal(rec, target, guard);
    Entry to = guard.entry(target);
    fsRenameAt(guard.entry(stage), to);
    fsSyncDirFd(to.dir.get(), fsDirName(target));
}

// Removes what is left of a record whose files are right: its saved
// originals first, so that a record never outlives them.
void removeRecordTree(const std::string &dir, const std::string &backout) {
    if (!backout.empty())
        fsRemoveTree(backout);
    fsRemoveTree(dir);
    fsSyncDir(paths::installedDb);
}

// Once the files are as they should be, the record is renamed out of the
// way before its saved originals go: a crash in between must not leave a
// record that would be undone or completed again without them. What fails
// after the rename is returned: the patch is gone all the same.
std::string dropRecord(const DbRecord &rec) {
    std::string gone = dbRecordDir("." + patchIdOf(rec.info) + ".gone");
    if (there(rec.dir)) {
        fsRemoveTree(gone);
        try {
            dbMoveRecord(rec.dir, gone);
        } catch (const ToolFailure &) {
            // Renamed all the same when only the sync after it failed: the
            // directory is synced again once the record is gone.
            if (!there(gone))
                throw;
        }
    }
    try {
        removeRecordTree(gone, rec.backout);
    } catch (const ToolFailure &e) {
        return e.text;
    }
    return "";
}
} // namespace

void dbWarnLeftover(const char *tool, const std::string &id, const std::string &why) {
    fprintf(stderr,
            _("%s: warning: %s; the files are right all the same, and the next run of fixinst "
              "or fixdel removes what is left of the record of patch %s\n"),
            tool, why.c_str(), id.c_str());
}

void dbStageOriginal(const DbRecord &rec, const std::string &target, PathGuard &guard) {
    Entry stage = guard.entry(dbStageName(target, "fixdel", patchIdOf(rec.info)));
    fsUnlinkAt(stage);
    fsCopyEntryAt(fsGuard().entry(rec.saveDir() + target), stage);
}

void dbDropStages(const DbRecord &rec, PathGuard &guard) {
    for (const auto &f : rec.files)
        if (f.kind != 'D')
            for (const char *tool : {"fixinst", "fixdel"})
                unlinkIfThere(dbStageName(f.path, tool, patchIdOf(rec.info)), guard);
}

void dbMoveRecord(const std::string &from, const std::string &to) {
    Entry a = fsGuard().entry(from), b = fsGuard().entry(to);
    if (renameat(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str()) == 0) {
        fsSyncDirFd(b.dir.get(), fsDirName(to));
        return;
    }
    if (errno != EXDEV)
        throwErrno(to);
    // A directory of a lower layer of an overlay cannot be renamed: the copy
    // is made whole under a name of its own, then takes the new name in one
    // step; the old record is then only a leftover.
    std::string part = to + ".part";
    fsRemoveTree(part);
    std::vector<std::pair<std::string, std::string>> todo = {
        {from, part}
    };
    while (!todo.empty()) {
        auto [src, dst] = todo.back();
        todo.pop_back();
        struct stat st;
        if (!fsGuard().lstat(src, &st))
            throw sysFailure(src, ENOENT);
        if (!S_ISDIR(st.st_mode)) {
            fsCopyEntry(src, dst);
            continue;
        }
        fsGuard().makeDirs(dst, st.st_mode & 07777);
        for (const auto &name : fsListDir(fsGuard().dir(src).get(), src))
            todo.emplace_back(src + "/" + name, dst + "/" + name);
    }
    for (const auto &d : {part, part + "/save"})
        if (there(d))
            fsSyncDir(d);
    fsRenameAt(fsGuard().entry(part), b);
    fsSyncDirFd(b.dir.get(), fsDirName(to));
    testHook("moved");
    fsRemoveTree(from);
    fsSyncDir(fsDirName(from));
}

DbRecord dbReadRecord(const std::string &dir) {
    DbRecord rec;
    rec.dir = dir;
    // Refuses a link or special file before anything is read through it.
    std::string infoText = fsReadFile(dir + "/info");
    bool opened = false;
    int err = 0;
    std::string error = patchReadPkginfo(dir + "/info", rec.info, &opened, &err);
    if (err != 0)
        throw ToolFailure{0, error, err};
    if (!opened)
        throw sysFailure(dir + "/info", ENOENT);
    if (!error.empty() || patchIdOf(rec.info).empty())
        throw ToolFailure{0, dir + "/info: " + _("damaged record")};
    for (const auto &line : lines(infoText)) {
        if (line.compare(0, 9, "PACKAGES=") == 0) {
            std::string v = line.substr(9);
            for (size_t i = 0; i < v.size();) {
                size_t j = v.find(' ', i);
                if (j == std::string::npos)
                    j = v.size();
                if (j > i)
                    rec.info.packages.push_back(v.substr(i, j - i));
                i = j + 1;
            }
        } else if (line.compare(0, 8, "BACKOUT=") == 0) {
            rec.backout = line.substr(8);
        } else if (line.compare(0, 9, "SEQUENCE=") == 0) {
            rec.sequence = atol(line.c_str() + 9);
        }
    }
    for (const auto &line : lines(fsReadFile(dir + "/files"))) {
        if (line.size() < 3 || line[1] != ' ' || line[2] != '/' ||
            strchr("ARD", line[0]) == nullptr)
            throw ToolFailure{0, dir + "/files: " + _("damaged record")};
        rec.files.push_back(DbFile{line[0], line.substr(2)});
    }
    return rec;
}

std::vector<DbRecord> dbLoadInstalled() {
    std::vector<DbRecord> result;
    std::vector<std::string> names = listInstalled();
    std::set<std::string> all(names.begin(), names.end());
    for (const auto &name : names) {
        // A record being moved to ".ID.del" is no longer installed.
        if (name[0] == '.' || all.count("." + name + ".del") != 0)
            continue;
        try {
            result.push_back(dbReadRecord(dbRecordDir(name)));
        } catch (const ToolFailure &) {
            // Removed while it was being read, by a run that holds the lock
            // this reader does without.
            if (!there(dbRecordDir(name)))
                continue;
            throw;
        }
    }
    return result;
}

void dbWriteRecord(const DbRecord &rec) {
    std::string info = patchFormat(rec.info);
    std::string packages;
    for (const auto &p : rec.info.packages)
        packages += (packages.empty() ? "" : " ") + p;
    info += "PACKAGES=" + packages + "\nBACKOUT=" + rec.backout +
            "\nSEQUENCE=" + std::to_string(rec.sequence) + "\n";
    std::string files;
    for (const auto &f : rec.files)
        files += std::string(1, f.kind) + " " + f.path + "\n";
    fsWriteAtomic(rec.dir + "/info", info, 0644);
    fsWriteAtomic(rec.dir + "/files", files, 0644);
}

std::string dbUndoInstall(const DbRecord &rec, bool committing, PathGuard &guard) {
    if (there(dbMarker(rec, "reconfigure")))
        unlinkIfThere(paths::reconfigure, guard);
    for (auto f = rec.files.rbegin(); f != rec.files.rend(); ++f) {
        if (f->kind == 'D') {
            rmdirIfEmpty(f->path, guard);
            continue;
        }
        unlinkIfThere(dbStageName(f->path, "fixinst", patchIdOf(rec.info)), guard);
        unlinkIfThere(dbStageName(f->path, "fixdel", patchIdOf(rec.info)), guard);
        if (!committing)
            continue;
        if (f->kind == 'R')
            restoreOriginal(rec, f->path, "fixdel", false, guard);
        else
            unlinkIfThere(f->path, guard);
    }
    return dropRecord(rec);
}

std::string dbCompleteRemoval(const DbRecord &rec, bool staged, PathGuard &guard) {
    for (auto f = rec.files.rbegin(); f != rec.files.rend(); ++f) {
        if (f->kind == 'D')
            rmdirIfEmpty(f->path, guard);
        else if (f->kind == 'R')
            restoreOriginal(rec, f->path, "fixdel", staged, guard);
        else
            unlinkIfThere(f->path, guard);
    }
    dbDropStages(rec, guard);
    return dropRecord(rec);
}

namespace {
bool endsWith(const std::string &name, const char *suffix) {
    size_t n = strlen(suffix);
    return name.size() > n + 1 && name.compare(name.size() - n, n, suffix) == 0;
}

// The ID of a record in progress: ".ID.new" and the like.
std::string idOf(const std::string &name, const char *suffix) {
    return name.substr(1, name.size() - 1 - strlen(suffix));
}

void note(DbState *state, DbUnfinished::Kind kind, DbRecord rec, const std::string &why,
          const char *tool) {
    const std::string &id = patchIdOf(rec.info);
    const char *format =
        kind == DbUnfinished::removal
            ? _("%s: the removal of patch %s is incomplete: %s; \"fixdel %s\" completes it "
                "once that is put right\n")
        : kind == DbUnfinished::install
            ? _("%s: the interrupted installation of patch %s could not be undone: %s; "
                "\"fixdel %s\" undoes it once that is put right\n")
            : _("%s: what is left of the record of patch %s could not be removed: %s; "
                "\"fixdel %s\" removes it once that is put right\n");
    fprintf(stderr, format, tool, id.c_str(), why.c_str(), id.c_str());
    if (kind == DbUnfinished::leftover)
        rec.files.clear();
    state->unfinished.push_back(DbUnfinished{kind, std::move(rec), why});
}

// What a record holds of itself, as far as it can be read.
DbRecord readWhatThereIs(const std::string &dir, const std::string &id) {
    try {
        return dbReadRecord(dir);
    } catch (const ToolFailure &) {
        DbRecord rec;
        rec.dir = dir;
        rec.info.id = id;
        return rec;
    }
}

// Finishes one record in progress; throws what stops it.
// Who asked for the removal whose record is at `dir`, from fixdel's marker.
std::string requesterNoted(const std::string &dir) {
    try {
        std::string who = fsReadFile(dir + "/removing");
        if (!who.empty() && who.back() == '\n')
            who.pop_back();
        if (!who.empty() && who.find('\n') == std::string::npos)
            return who;
    } catch (const ToolFailure &) {
    }
    return "unknown";
}

void finish(const std::string &name, const char *tool) {
    std::string dir = dbRecordDir(name);
    PathGuard guard(false);
    if (endsWith(name, ".gone")) {
        // The files were already put right; only what is left of the record
        // and its saved originals goes.
        removeRecordTree(dir, readWhatThereIs(dir, idOf(name, ".gone")).backout);
        return;
    }
    bool install = endsWith(name, ".new");
    DbRecord rec;
    try {
        rec = dbReadRecord(dir);
    } catch (const ToolFailure &) {
        // A record that died before its info was complete changed no file.
        if (install && !there(dir + "/committing")) {
            fsRemoveTree(dir);
            return;
        }
        throw;
    }
    std::string left;
    if (install) {
        left = dbUndoInstall(rec, there(dir + "/committing"), guard);
        fprintf(stderr, _("%s: the interrupted installation of patch %s was undone\n"), tool,
                patchIdOf(rec.info).c_str());
    } else {
        // The removal is the one its first run's requester asked for.
        std::string by = requesterNoted(dir);
        left = dbCompleteRemoval(rec, false, guard);
        fprintf(stderr, _("%s: the interrupted removal of patch %s was completed\n"), tool,
                patchIdOf(rec.info).c_str());
        historyAddFor(by, "remove", patchIdOf(rec.info), 0);
    }
    if (!left.empty())
        dbWarnLeftover(tool, patchIdOf(rec.info), left);
}

// An installed record that a run left markers in: the commit marker of an
// install that died after its commit point, or fixdel's staged files of a
// removal that died before its own.
void tidyInstalled(const std::string &name, const char *tool) {
    std::string dir = dbRecordDir(name);
    std::vector<std::string> inside = fsListDir(fsGuard().dir(dir).get(), dir);
    auto holds = [&](const char *marker) {
        return std::binary_search(inside.begin(), inside.end(), marker);
    };
    if (holds("removing")) {
        PathGuard guard(false);
        dbDropStages(dbReadRecord(dir), guard);
        fprintf(stderr,
                _("%s: the removal of patch %s was stopped before it changed anything; what it "
                  "had prepared was removed\n"),
                tool, name.c_str());
    }
    for (const char *marker : {"committing", "reconfigure", "removing"})
        if (holds(marker))
            unlinkIfThere(dir + "/" + marker, fsGuard());
    // A run killed while it wrote a marker or a file of the record leaves the
    // temporary file of that write; only the tools write here, under the lock.
    for (const auto &entry : inside)
        if (entry[0] == '.' && entry.find(".tmp-") != std::string::npos)
            unlinkIfThere(dir + "/" + entry, fsGuard());
}
} // namespace

void dbRecover(const char *tool, DbState *state) {
    std::vector<std::string> names = listInstalled();
    std::set<std::string> all(names.begin(), names.end());
    // A record copied across layers is whole once it has its new name: the
    // old one is what is left of the move, and a ".part" copy never counts.
    for (const auto &name : names) {
        std::string leftover;
        if (endsWith(name, ".part"))
            leftover = name;
        else if (endsWith(name, ".del") && all.count(idOf(name, ".del")) != 0)
            leftover = idOf(name, ".del");
        else if (endsWith(name, ".gone"))
            for (const char *from : {".new", ".del"}) {
                std::string moved = name.substr(0, name.size() - 5);
                moved.append(from);
                if (all.count(moved) != 0)
                    leftover = moved;
            }
        if (leftover.empty())
            continue;
        fsRemoveTree(dbRecordDir(leftover));
        all.erase(leftover);
    }
    for (const auto &name : all) {
        bool gone = endsWith(name, ".gone"), install = endsWith(name, ".new"),
             removal = endsWith(name, ".del");
        if (name[0] != '.') {
            tidyInstalled(name, tool);
            continue;
        }
        if (!gone && !install && !removal)
            continue;
        try {
            finish(name, tool);
        } catch (const ToolFailure &e) {
            // Only the operations that touch the same files are held up.
            const char *suffix = gone ? ".gone" : install ? ".new" : ".del";
            DbRecord rec = readWhatThereIs(dbRecordDir(name), idOf(name, suffix));
            note(state,
                 gone      ? DbUnfinished::leftover
                 : install ? DbUnfinished::install
                           : DbUnfinished::removal,
                 std::move(rec), e.what(), tool);
        }
    }
}

std::unique_ptr<ToolLock> dbOpenForChange(const char *tool, DbState *state, int locked,
                                          int unreadable) {
    try {
        auto lock = std::make_unique<ToolLock>("database", tool);
        fsMakeDirs(paths::installedDb, 0755);
        dbRecover(tool, state);
        state->installed = dbLoadInstalled();
        return lock;
    } catch (const LockBusy &e) {
        fail(locked, e.what());
    } catch (const ToolFailure &e) {
        fail(unreadable, e.what());
    }
}

/// The database of installed patches, one directory per patch below
/// /var/lib/mendsuite/installed:
///
///   ID/info        the patch's metadata in pkginfo form, plus PACKAGES=,
///                  BACKOUT= (empty: the originals are in ID/save) and
///                  SEQUENCE= (the order of installation)
///   ID/files       one line per path the install made: "A PATH" added,
///                  "R PATH" replaced (the original is saved), "D PATH" a
///                  directory it created
///   ID/log         the install log, readable by all
///   ID/save/PATH   the saved originals, when no backout directory was given
///
/// A record being installed is built as ".ID.new" and renamed into place when
/// the files are in; a record being removed is renamed to ".ID.del" first.
/// Either leftover of a crash is finished on the next run (`dbRecover`):
/// an install is undone, a removal completed. Markers in a record say how
/// far a run got: "committing" in ".ID.new", files may already have been
/// replaced; "reconfigure", the install created /reconfigure; "removing" in
/// an installed record, fixdel may have staged restored files beside their
/// targets (".NAME.fixdel-ID", as fixinst stages ".NAME.fixinst-ID"). Once
/// the files are put right, a record is renamed to ".ID.gone" before its
/// saved originals are removed; a leftover ".ID.gone" is simply removed.
///
/// A record that cannot be renamed in place (EXDEV: a record in a lower layer
/// of an overlay) is copied to "NEWNAME.part", which is renamed to NEWNAME,
/// and the old one then removed; a recovery takes a record beside the one it
/// was being moved to for that move's leftover.
///
/// Reading the installed patches needs no lock: records in progress have
/// names beginning with "." and are passed over, as are records that go
/// while they are read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fsops.h"
#include "patchinfo.h"

struct DbFile {
    char kind; // 'A', 'R' or 'D'
    std::string path;
};

struct DbRecord {
    PatchInfo info;
    std::string dir;     // the record's directory
    std::string backout; // where the originals are kept; empty: dir + "/save"
    long sequence = 0;
    std::vector<DbFile> files;

    std::string saveDir() const { return backout.empty() ? dir + "/save" : backout; }
};

/// What an earlier run left unfinished and this run could not finish either.
struct DbUnfinished {
    enum Kind { install, removal, leftover } kind;
    DbRecord rec; // the files it may still change (none for a leftover)
    std::string why;
};

/// What holds up an operation on the files of `u`, as a clause of a message.
std::string dbUnfinishedWhat(const DbUnfinished &u);

/// The installed patches, and what is unfinished.
struct DbState {
    std::vector<DbRecord> installed;
    std::vector<DbUnfinished> unfinished;

    /// The unfinished operation that may still change the file `path`.
    const DbUnfinished *touching(const std::string &path) const;
    /// The unfinished operation on the patch `id`.
    const DbUnfinished *of(const std::string &id) const;
};

/// Every installed patch. Throws a ToolFailure when a record cannot be read.
std::vector<DbRecord> dbLoadInstalled();
DbRecord dbReadRecord(const std::string &dir);
/// Writes info and files of `rec` into rec.dir, atomically each.
void dbWriteRecord(const DbRecord &rec);
std::string dbRecordDir(const std::string &id);
/// The path of a marker in a record.
inline std::string dbMarker(const DbRecord &rec, const char *name) {
    return rec.dir + "/" + name;
}

/// The temporary name beside `target` that `tool` stages it under.
std::string dbStageName(const std::string &target, const char *tool, const std::string &id);

/// Undoes an install recorded in `rec` as far as it went: staged files are
/// dropped, and when `committing` the replaced files are restored from their
/// saved originals and the added ones removed; created directories that are
/// empty go, and /reconfigure when the install created it; then the saved
/// originals and the record go.
/// Returns "" or, as dbCompleteRemoval does, why what is left of the record
/// could not be removed.
std::string dbUndoInstall(const DbRecord &rec, bool committing, PathGuard &guard);
/// Removes an installed patch for good: restores every replaced file,
/// removes the added ones and the empty directories it created, then the saved
/// originals and the record. Safe to repeat after a crash. With `staged`, the
/// originals were staged under their "fixdel" names by this run already.
/// Returns "" or, when the files are right and only the removal of what is
/// left of the record failed, why (the patch is removed all the same).
std::string dbCompleteRemoval(const DbRecord &rec, bool staged, PathGuard &guard);
/// The warning for a record whose files are right but whose leftovers could
/// not be removed.
void dbWarnLeftover(const char *tool, const std::string &id, const std::string &why);
/// Copies the saved original of `target` to its "fixdel" stage name (dropping
/// a stale one).
void dbStageOriginal(const DbRecord &rec, const std::string &target, PathGuard &guard);
/// Removes the stage names of both tools beside every file of `rec`.
void dbDropStages(const DbRecord &rec, PathGuard &guard);
/// Renames a record directory, by copy across the layers of an overlay.
void dbMoveRecord(const std::string &from, const std::string &to);

/// Finishes what a crashed run left: call with the database locked. Writes a
/// note on standard error for each record it finishes, and one for each it
/// cannot finish, which it adds to `state->unfinished`.
void dbRecover(const char *tool, DbState *state);

/// Opens the database for a change, as fixinst and fixdel do: makes its
/// directory, takes the lock (held until the result is released), finishes
/// what a crashed run left and loads the installed patches. A failure ends
/// the run with the tool's code: `locked` for a lock held too long by another
/// run, `unreadable` for anything else.
std::unique_ptr<ToolLock> dbOpenForChange(const char *tool, DbState *state, int locked,
                                          int unreadable);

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
/// an install is undone, a removal completed. The file "committing" in a
/// ".ID.new" record says that files may already have been replaced. Once the
/// files are put right, a record is renamed to ".ID.gone" before its saved
/// originals are removed; a leftover ".ID.gone" is simply removed.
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

/// Every installed patch (records whose names begin with "." are not).
/// Throws a ToolFailure when a record cannot be read.
std::vector<DbRecord> dbLoadInstalled();
DbRecord dbReadRecord(const std::string &dir);
/// Writes info and files of `rec` into rec.dir, atomically each.
void dbWriteRecord(const DbRecord &rec);
std::string dbRecordDir(const std::string &id);

/// The temporary name beside `target` that `tool` stages it under.
std::string dbStageName(const std::string &target, const char *tool, const std::string &id);

/// Undoes an install recorded in `rec` as far as it went: staged files are
/// dropped, and when `committing` the replaced files are restored from their
/// saved originals and the added ones removed; created directories that are
/// empty go; then the saved originals and the record go.
void dbUndoInstall(const DbRecord &rec, bool committing);
/// Removes an installed patch for good: restores every replaced file,
/// removes the added ones and the empty directories it created, then the saved
/// originals and the record. Safe to repeat after a crash. With `staged`, the
/// originals were staged under their "fixdel" names by this run already.
void dbCompleteRemoval(const DbRecord &rec, bool staged);
/// Copies the saved original of `target` to `stage` (dropping a stale one).
void dbStageOriginal(const DbRecord &rec, const std::string &target, const std::string &stage);

/// Finishes what a crashed run left: call with the database locked. Writes a
/// note on standard error for each record it finishes.
void dbRecover(const char *tool);

/// Opens the database for a change, as fixinst and fixdel do: makes its
/// directory, takes its lock (held until the result is released), finishes
/// what a crashed run left and loads the installed patches. Throws a
/// ToolFailure.
std::unique_ptr<DirLock> dbOpenForChange(const char *tool, std::vector<DbRecord> *installed);

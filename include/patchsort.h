/// Patch ordering: patch records read from the packages' pkginfo files of
/// patch directories and ".jar" zip archives, duplicate and obsolete removal,
/// requirement resolution, and the walk that hands each remaining patch to a
/// callback after the patches of the set it requires.
///
/// It installs nothing and switches no privileges: patches are read with the
/// rights in force when `patchsort` is called. Only `patchsort` and the three
/// accessors are for other modules; the rest is here for the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <functional>
#include <sys/types.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "result.h"

struct Patch;

using PatchCallback = void (*)(void *arg, Patch *patch);

/// Orders the patches at `paths` (null-terminated; each without ".jar") and
/// calls `callback(arg, patch)` once per patch in installation order. Every
/// failure comes before the first callback and is returned: the front end
/// stops with it (`fatalError`), fxwsvc fails its install with its text.
Error patchsort(const char *const *paths, PatchCallback callback, void *arg);

const char *patchsortGetID(const Patch *patch);
const char *patchsortGetPath(const Patch *patch);
int patchsortHasProp(const Patch *patch, const char *property);
/// Whether the patch's properties ask for a reconfiguration of the system
/// ("reconfigafter" or "reconfigimmediate"), which its install leaves the
/// marker /reconfigure for.
bool patchsortAsksForReconfiguration(const Patch *patch);

// ---------------------------------------------------------------------------
// Internals, for tests.
//
// Records and lists. A `PatchList` is circular and doubly linked through its
// embedded head, which has no ID; entries are appended before the head. A
// list owns its entries; an entry's `patch` is only a reference, except in
// the sorter's working list, whose entries are where the records belong.
// The name arguments are used only in messages (a pkginfo file or a patch).
// What fails is returned, with the message and status the front end stops
// with ("NAME: bad patch ID ID", "NAME: Patch ID mismatches: A vs B", 125).
//
// The record is also the tools' model of a patch (`PatchInfo` adds what
// only they read), so a list can be copied, moved and walked with a range
// for; a copy's entries refer to the same records.
// ---------------------------------------------------------------------------

struct PatchListEntry {
    PatchListEntry *next = nullptr;
    PatchListEntry *prev = nullptr;
    std::string id;
    std::string base;
    int32_t rev = 0;
    Patch *patch = nullptr;
};

/// The entries of a list in order, for a range for.
template <typename Entry> class PatchListIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PatchListEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = Entry *;
    using reference = Entry &;

    explicit PatchListIterator(Entry *at) : at_(at) {}
    Entry &operator*() const { return *at_; }
    Entry *operator->() const { return at_; }
    PatchListIterator &operator++() {
        at_ = at_->next;
        return *this;
    }
    PatchListIterator operator++(int) {
        PatchListIterator was = *this;
        at_ = at_->next;
        return was;
    }
    bool operator==(const PatchListIterator &other) const { return at_ == other.at_; }
    bool operator!=(const PatchListIterator &other) const { return at_ != other.at_; }

  private:
    Entry *at_;
};

struct PatchList {
    PatchListEntry head;
    /// Entries by base number, made and kept by `patchlistaddid` once a scan
    /// per ID would cost more than the index. Lists that lose entries (the
    /// working list) are never given one.
    std::unique_ptr<std::unordered_map<std::string_view, PatchListEntry *>> byBase;

    PatchList() { head.next = head.prev = &head; }
    /// The head links to itself: a copy or a move links its own.
    PatchList(const PatchList &other);
    PatchList(PatchList &&other) noexcept;
    PatchList &operator=(const PatchList &other);
    PatchList &operator=(PatchList &&other) noexcept;
    /// Releases the entries left (`patchlistfree`).
    ~PatchList();

    PatchListIterator<PatchListEntry> begin() { return PatchListIterator(head.next); }
    PatchListIterator<PatchListEntry> end() { return PatchListIterator(&head); }
    PatchListIterator<const PatchListEntry> begin() const {
        return PatchListIterator<const PatchListEntry>(head.next);
    }
    PatchListIterator<const PatchListEntry> end() const {
        return PatchListIterator<const PatchListEntry>(&head);
    }
    bool empty() const { return head.next == &head; }
};

struct Patch {
    std::string path;
    std::optional<std::string> id;
    std::string base;
    int32_t rev = 0;
    PatchList requires_; // "requires" is a keyword
    PatchList obsoletes;
    int32_t visited = 0;
    std::optional<std::string> props;
};

template <typename F> void patchEachProvided(const Patch &patch, F each) {
    each(std::string_view(patch.base), patch.rev);
    for (const PatchListEntry &o : patch.obsoletes)
        each(std::string_view(o.base), o.rev);
}

Patch *newpatch(const char *path);
void patchlistinit(PatchList *list);
Result<PatchListEntry *> newpatchlistentry(const char *name, const char *id);
Error patchlistaddpatch(const char *name, PatchList *list, Patch *patch);
/// On an ID without a hyphen the IDs before it stay added.
Error patchlistaddids(const char *name, PatchList *list, const char *value);
Error patchlistaddid(const char *name, PatchList *list, const char *id);
/// On a mismatch the record keeps the ID it had.
Error patchsetid(const char *name, Patch *patch, const char *id);
/// A revision as `atoi` reads it in the POSIX locale, whatever the locale.
int32_t parserevision(const char *text);
/// Splits at the first hyphen: the text before it, and `parserevision` of the
/// rest.
Error splitid(const char *name, const char *id, std::string *base, int32_t *rev);
/// What a patch stands for when requirements are met: its own base number
/// at its revision, and each base it obsoletes at the obsoleted revision;
/// `each(base, rev)` is called for each, its own first.
template <typename F> void patchEachProvided(const Patch &patch, F each);
/// Whether what stands for a base at revision `provided` meets a requirement
/// on that base at `required`: at that revision or a higher one.
inline bool revisionMeets(int32_t provided, int32_t required) {
    return provided >= required;
}
/// The one rule of a requirement met, for the ordering (`patchfind`, which
/// indexes it), the tools and the front end's removal plan: `ref` is met by
/// `p` when `p` stands for its base (`patchEachProvided`) at a revision that
/// meets it: the same base at that or a higher revision, or `p` obsoletes
/// that base at that or a higher revision.
bool patchSatisfies(const Patch &p, const PatchListEntry &ref);
/// The same for a requirement on `base` at `rev` (fxwsvc asks it of a patch
/// it could download: whether an installed one stands for it already).
bool patchSatisfies(const Patch &p, std::string_view base, int32_t rev);
/// `p` obsoletes the given base at the given revision or a higher one.
bool patchObsoletes(const Patch &p, std::string_view base, int32_t rev);
/// Nonzero when another patch of the list has the same base number and a
/// revision as high or higher. Only the tests call it.
int isduplicate(const Patch *patch, const PatchList *list);
void patchlistentryfree(PatchListEntry *entry);
void patchfree(Patch *patch);
void patchlistfree(PatchList *list);

/// Unlinks an entry from its list (the entry stays allocated).
void patchlistunlink(PatchListEntry *entry);

// Reading patch metadata.

/// The reading pass: one record per path that holds a software patch,
/// appended to `list` in path order. On a failure the records read so far
/// stay in the list, for the caller to release.
Error readpatches(const char *const *paths, PatchList *list);

/// The record of a patch directory; none (null) when no pkginfo file of it
/// could be opened, after the warning on standard error.
Result<Patch *> readpatchdir(const char *path, const char *directory);

/// The keys of a pkginfo file that the suite reads.
enum class PkginfoKey { PatchId, Obsoletes, Requires, Properties, Synopsis };
/// Called for each line that starts with a key, with the text after its
/// "="; an error it returns ends the reading with that error.
using PkginfoLine = std::function<Error(PkginfoKey key, const char *value)>;
/// The one reading of a pkginfo file, for the ordering and the tools: the
/// regular file of `size` bytes open on `fd`, named `file`, read in lines of
/// at most 4998 characters. A longer line ends it with an error ("FILE: Line
/// too long: LINE", status 125; `tooLong` set), and so does a failed read
/// ("FILE: reason", `err` set).
Error pkginfoRead(int fd, off_t size, const char *file, const PkginfoLine &each, bool *tooLong);
/// What ended a reading into a record, for the tools, which word two of
/// the failures their own way.
struct PkginfoStop {
    bool tooLong = false;                  // a line over the limit
    std::optional<std::string> mismatched; // a second, different patch ID
};
/// The one reading of a pkginfo file into a record, for the ordering and
/// the tools: the file open on `fd` as `pkginfoRead` reads it, each key as
/// the record functions take it ("ZOLT_PATCHID=" by `patchsetid`, the ID
/// lists by `patchlistaddids`, the last properties line as `props`) and the
/// synopsis into `synopsis` when it is given.
Error pkginfoReadInto(Patch *patch, int fd, off_t size, const char *file, std::string *synopsis,
                      PkginfoStop *stop);
/// The record of a zip-packaged patch, read from its pkginfo files unpacked
/// into a temporary directory, which is removed unless the reading failed.
Result<Patch *> readpatchjar(const char *zipfile, const char *topdir);
/// The pkginfo files of the zip archive, unpacked into a new temporary
/// directory ("unzip -q -o ZIP */*/pkginfo -d DIR") for every reader of a
/// ".jar": the directory, which the caller removes with rmrf, or the error
/// "ZIP: unzip failed" (status 127, `err` 0) or tmpdirCreate's.
Result<std::string> unpackpkginfos(const char *zipfile);
/// 1 when the file could be opened (whatever it held), 0 when not.
Result<int> readpkginfo(Patch *patch, const char *file);
void stripnl(char *line);
const char *value(const char *line);

// The passes of the ordering, each on the working list.

void removeduplicates(PatchList *list);
Error removeobsoletes(PatchList *list);

/// How the obsoletions of a set of patches remove others of the set.
/// Two rules by design: the ordering drops from what it was given by base
/// number alone, while fxwsvc's "needed" holds a patch obsoleted only at its
/// revision or above, the comparison the tools make against installed ones.
enum class ObsoletionRule {
    /// The ordering's: each obsoleted ID removes the first patch of its base
    /// still in the set, revisions not compared; naming the patch itself is
    /// the error "ID obsoletes itself!" (status 125, not translated).
    FirstOfBase,
    /// fxwsvc's: the first patch of the base still in the set goes only when
    /// its revision is at most the obsoleted one; naming the patch itself is
    /// passed over (the ordering of its install refuses it).
    UpToRevision,
};
/// The one obsoletion pass over records that have IDs: the patches are
/// taken in order, each still in the set removing what it obsoletes (one
/// removed before its turn obsoletes nothing). Which are removed, by position.
Result<std::vector<bool>> obsoletedAmong(const std::vector<const Patch *> &set,
                                         ObsoletionRule rule);
void resolverequires(PatchList *list);
Patch *patchfind(const PatchList *list, const char *base, int32_t rev);
void walk(const PatchList *list, PatchCallback callback, void *arg);

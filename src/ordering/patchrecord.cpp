// Patch records, lists of patch-ID references, and the patch-ID rules.

#include "patchsort.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "marker.h"
#include "util.h"

// Up to this many entries a list is scanned; beyond, patchlistaddid indexes
// it, so that a pkginfo file naming thousands of IDs costs linear time.
static constexpr size_t kScanLimit = 16;

// The list is a ring through its own head, which serves as the sentinel: in an empty list the head
// points at itself, and a walk ends on coming back to &list->head, never on a null. Entries
// already linked are forgotten here, not deleted; patchlistfree is the call that deletes them
// first.
void patchlistinit(PatchList *list) {
    list->head.next = list->head.prev = &list->head;
    list->byBase.reset();
}

// The new record has a path but no ID: patchsetid fills in the ID, base and revision together.
// patchfree releases it.
Patch *newpatch(const char *path) {
    Patch *patch = new Patch;
    patch->path = path;
    patchlistinit(&patch->requires_);
    patchlistinit(&patch->obsoletes);
    return patch;
}

// Whatever locale main set from the environment: the POSIX white space, an
// optional sign, decimal digits. Out of range it saturates rather than
// wrapping, so a huge revision stays huge.
int32_t parserevision(const char *text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    // One above INT32_MAX, so that "-2147483648" still comes out exact. Capping n at each digit
    // also keeps n * 10 + 9 far inside 64 bits: "99999999999" stops at 2147483648 and is returned
    // as 2147483647.
    constexpr int64_t limit = int64_t{INT32_MAX} + 1;
    int64_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        n = std::min(n * 10 + (*text - '0'), limit);
    return static_cast<int32_t>(negative ? -n : std::min(n, int64_t{INT32_MAX}));
}

// The first hyphen divides the ID: "100-07" gives base "100" and revision 7, and "1-2-3" gives
// base "1" and revision 2, as parsing stops at the second hyphen. With no digits after the hyphen
// the revision is 0. Without a hyphen neither output is written.
Error splitid(const char *name, const char *id, std::string *base, int32_t *rev) {
    const char *hyphen = strchr(id, '-');
    if (hyphen == nullptr)
        return Error{EXIT_BAD_PATCH, formatEscaped(_("%s: bad patch ID %s"), name, id), 0};
    base->assign(id, static_cast<size_t>(hyphen - id));
    *rev = parserevision(hyphen + 1);
    return {};
}

static PatchListEntry *makeEntry(std::string id, std::string base, int32_t rev) {
    auto *entry = new PatchListEntry;
    entry->id = std::move(id);
    entry->base = std::move(base);
    entry->rev = rev;
    return entry;
}

Result<PatchListEntry *> newpatchlistentry(const char *name, const char *id) {
    std::string base;
    int32_t rev = 0;
    if (Error error = splitid(name, id, &base, &rev))
        return error;
    return makeEntry(id, std::move(base), rev);
}

// Links the entry just before the head, which makes it the last. The index is left alone, so
// patchlistaddid enters the key itself.
static PatchListEntry *append(PatchList *list, PatchListEntry *entry) {
    entry->next = &list->head;
    entry->prev = list->head.prev;
    list->head.prev->next = entry;
    list->head.prev = entry;
    return entry;
}

// Gives the list its index by base number, over the entries it has.
static void indexAll(PatchList *list) {
    list->byBase = std::make_unique<std::unordered_map<std::string_view, PatchListEntry *>>();
    // emplace keeps the first entry of a repeated base, the same one a scan from the start finds.
    // The keys are views of the entries' own base texts, so a base must not change while the index
    // stands.
    for (PatchListEntry &e : *list)
        list->byBase->emplace(e.base, &e);
}

// The entries are new but point at the same patch records. The index is built afresh because the
// other list's keys view the other list's strings.
PatchList::PatchList(const PatchList &other) : PatchList() {
    for (const PatchListEntry &e : other)
        append(this, makeEntry(e.id, e.base, e.rev))->patch = e.patch;
    if (other.byBase)
        indexAll(this);
}

// The entries are taken over as they are: the index's keys are their texts.
PatchList::PatchList(PatchList &&other) noexcept : PatchList() {
    *this = std::move(other);
}

PatchList &PatchList::operator=(const PatchList &other) {
    // The whole copy is made before this list gives anything up, so a failed allocation leaves it
    // as it was.
    if (this != &other)
        *this = PatchList(other);
    return *this;
}

PatchList &PatchList::operator=(PatchList &&other) noexcept {
    if (this == &other)
        return *this;
    patchlistfree(this);
    // The first and last entries point back at the other list's head and must be turned to this
    // one. An empty list has to be skipped: its links lead to its own head, which would then be
    // taken for an entry.
    if (!other.empty()) {
        head.next = other.head.next;
        head.prev = other.head.prev;
        head.next->prev = &head;
        head.prev->next = &head;
        // Leaves the other list empty, so that its destructor does not delete the entries handed
        // over.
        other.head.next = other.head.prev = &other.head;
    }
    byBase = std::move(other.byBase);
    return *this;
}

PatchList::~PatchList() {
    patchlistfree(this);
}

// Neither deletes the entry nor takes it out of byBase. The entry's own links are cleared, so a
// loop that unlinks must have its next entry in hand beforehand.
void patchlistunlink(PatchListEntry *entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    entry->next = entry->prev = nullptr;
}

// The patch must have its ID already; readpatches sees to that with checkpatchid. On an error
// nothing is appended and the record remains the caller's to free.
Error patchlistaddpatch(const char *name, PatchList *list, Patch *patch) {
    Result<PatchListEntry *> entry = newpatchlistentry(name, patch->id->c_str());
    if (!entry)
        return entry.error();
    (*entry)->patch = patch;
    append(list, *entry);
    return {};
}

Error patchlistaddid(const char *name, PatchList *list, const char *id) {
    std::string base;
    int32_t rev = 0;
    if (Error error = splitid(name, id, &base, &rev))
        return error;

    PatchListEntry *found = nullptr;
    // When the scan finds nothing this is the list's length before the append, so the index is
    // built as the 17th entry goes in.
    size_t scanned = 0;
    if (list->byBase) {
        auto it = list->byBase->find(base);
        if (it != list->byBase->end())
            found = it->second;
    } else {
        for (PatchListEntry *e = list->head.next; e != &list->head; e = e->next, ++scanned) {
            if (e->base == base) {
                found = e;
                break;
            }
        }
    }
    if (found != nullptr) {
        // Only a strictly higher revision replaces: the first spelling of an
        // equal one stays, and the entry keeps its place.
        if (rev > found->rev) {
            // The base stays untouched, being equal, so an index key that views it remains good.
            found->rev = rev;
            found->id = id;
        }
        return {};
    }

    // The key entered below must be entry->base, since the local base has been moved from and dies
    // with this call.
    PatchListEntry *entry = append(list, makeEntry(id, std::move(base), rev));
    if (list->byBase)
        list->byBase->emplace(entry->base, entry);
    else if (scanned >= kScanLimit)
        indexAll(list);
    return {};
}

// Each maximal run of characters other than the space, in turn; a token
// that `f` refuses ends the walk with its error.
template <typename F> static Error eachToken(const char *text, F token) {
    const char *p = text;
    while (*p != '\0') {
        while (*p == ' ')
            ++p;
        const char *start = p;
        while (*p != '\0' && *p != ' ')
            ++p;
        // Trailing spaces leave an empty run at the end of the text, which is not a token.
        if (p > start)
            if (Error error = token(std::string_view(start, static_cast<size_t>(p - start))))
                return error;
    }
    return {};
}

Error patchlistaddids(const char *name, PatchList *list, const char *value) {
    // The tokens are views into the value without a terminator, so each is copied here before it
    // is passed as a C string.
    std::string id;
    return eachToken(value, [&](std::string_view token) {
        id.assign(token);
        return patchlistaddid(name, list, id.c_str());
    });
}

Error patchsetid(const char *name, Patch *patch, const char *id) {
    if (!patch->id) {
        std::string base;
        int32_t rev = 0;
        // Split into locals first, so a malformed ID leaves the record without one rather than
        // half filled.
        if (Error error = splitid(name, id, &base, &rev))
            return error;
        patch->id = id;
        patch->base = std::move(base);
        patch->rev = rev;
    } else if (*patch->id != id) {
        return Error{
            EXIT_BAD_PATCH,
            formatEscaped(_("%s: Patch ID mismatches: %s vs %s"), name, patch->id->c_str(), id), 0};
    }
    return {};
}

bool patchObsoletes(const Patch &p, std::string_view base, int32_t rev) {
    for (const PatchListEntry &o : p.obsoletes)
        if (o.base == base && revisionMeets(o.rev, rev))
            return true;
    return false;
}

bool patchSatisfies(const Patch &p, std::string_view base, int32_t rev) {
    // The callback cannot end the enumeration, so a match is held in this flag through the
    // remaining calls.
    bool met = false;
    patchEachProvided(p, [&](std::string_view provided, int32_t at) {
        met = met || (provided == base && revisionMeets(at, rev));
    });
    return met;
}

bool patchSatisfies(const Patch &p, const PatchListEntry &ref) {
    return patchSatisfies(p, ref.base, ref.rev);
}

// The patch itself may be in the list and is skipped by address. Equal revisions count, so two
// records of 100-03 are each a duplicate of the other; dropping both on this answer would lose the
// patch. Each entry must have its patch set.
int isduplicate(const Patch *patch, const PatchList *list) {
    for (const PatchListEntry *e = list->head.next; e != &list->head; e = e->next) {
        const Patch *other = e->patch;
        if (other != patch && other->base == patch->base && other->rev >= patch->rev)
            return 1;
    }
    return 0;
}

void patchlistentryfree(PatchListEntry *entry) {
    delete entry;
}

void patchlistfree(PatchList *list) {
    PatchListEntry *e = list->head.next;
    while (e != &list->head) {
        // Taken before the entry, and its link with it, is deleted.
        PatchListEntry *next = e->next;
        patchlistentryfree(e);
        e = next;
    }
    patchlistinit(list);
}

// The requirement and obsoletion entries go with the record, but not the patches that resolved
// requirements point to.
void patchfree(Patch *patch) {
    patchlistfree(&patch->requires_);
    patchlistfree(&patch->obsoletes);
    delete patch;
}

// Null while no ID is set; otherwise the text belongs to the record and lasts no longer than it.
const char *patchsortGetID(const Patch *patch) {
    return patch->id ? patch->id->c_str() : nullptr;
}

const char *patchsortGetPath(const Patch *patch) {
    return patch->path.c_str();
}

bool patchsortAsksForReconfiguration(const Patch *patch) {
    return patch->props && propsAskForReconfiguration(*patch->props);
}

int patchsortHasProp(const Patch *patch, const char *property) {
    return patch->props && propsHave(*patch->props, property) ? 1 : 0;
}

// The dependency ordering: five passes over the working list, each complete
// before the next.
//
// The passes give exactly the outcome of their plain statement (scan the
// working list from its start for every entry and every ID, recurse along
// requirements), but through indexes by base number and an explicit stack,
// so that a spool of any size costs near-linear time and no deep recursion:
// a chain of requirements can be as long as the spool.

#include "patchsort.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "util.h"

namespace {

// Groups by base number, numbered densely in the order the bases first come:
// an open-addressing table of the bases' texts (which the caller keeps), so
// that indexing a spool allocates a few arrays rather than a node per base.
class BaseIndex {
  public:
    static constexpr size_t npos = SIZE_MAX;

    explicit BaseIndex(size_t expected = 0) {
        size_t capacity = 16;
        while (capacity < 2 * expected)
            capacity *= 2;
        slots_.resize(capacity);
    }

    // The number of the group of `base`, a new one when it is new.
    size_t groupOf(std::string_view base) {
        if (2 * (count_ + 1) > slots_.size())
            grow();
        size_t h = hash(base);
        Slot &slot = slots_[probe(base, h)];
        if (slot.group == npos)
            slot = {base, h, count_++};
        return slot.group;
    }

    // The group of `base`, npos when it has none.
    size_t find(std::string_view base) const { return slots_[probe(base, hash(base))].group; }

    size_t size() const { return count_; }

  private:
    struct Slot {
        std::string_view base;
        size_t hash = 0;
        size_t group = npos;
    };

    static size_t hash(std::string_view base) { return std::hash<std::string_view>{}(base); }

    // The slot of `base`, or the empty one where it would go.
    size_t probe(std::string_view base, size_t h) const {
        size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot &slot = slots_[i];
            if (slot.group == npos || (slot.hash == h && slot.base == base))
                return i;
        }
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        size_t mask = slots_.size() - 1;
        for (const Slot &slot : old) {
            if (slot.group == npos)
                continue;
            size_t i = slot.hash & mask;
            while (slots_[i].group != npos)
                i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
};

size_t groupOf(BaseIndex &index, std::string_view base) {
    return index.groupOf(base);
}

// An index with room for a group per entry of `list`.
BaseIndex indexFor(const PatchList *list) {
    size_t entries = 0;
    for (const PatchListEntry *e = list->head.next; e != &list->head; e = e->next)
        ++entries;
    return BaseIndex(entries);
}

} // namespace

// An entry goes when another record of the list has its base and an equal or
// higher revision. Taken in order, that leaves per base the last record of the
// highest revision: every other one meets it, or a still higher one, in the
// list when its turn comes.
void removeduplicates(PatchList *list) {
    BaseIndex groups = indexFor(list);
    std::vector<PatchListEntry *> keeper;
    for (PatchListEntry *e = list->head.next; e != &list->head; e = e->next) {
        size_t g = groupOf(groups, e->patch->base);
        if (g == keeper.size())
            keeper.push_back(e);
        else if (e->patch->rev >= keeper[g]->patch->rev)
            keeper[g] = e;
    }
    std::vector<PatchListEntry *> gone;
    for (PatchListEntry *e = list->head.next; e != &list->head; e = e->next)
        if (keeper[groups.find(e->patch->base)] != e)
            gone.push_back(e);
    // Released only now: the index's keys are the entries' texts.
    for (PatchListEntry *e : gone) {
        patchlistunlink(e);
        patchfree(e->patch);
        patchlistentryfree(e);
    }
}

// Each obsoleted ID names the first patch of its base in the set at that
// moment; a removal always takes the first of its base, so per base the
// patches form a queue in set order.
Result<std::vector<bool>> obsoletedAmong(const std::vector<const Patch *> &set,
                                         ObsoletionRule rule) {
    BaseIndex groups(set.size());
    std::vector<std::vector<size_t>> queue;
    std::vector<size_t> front;
    for (size_t i = 0; i < set.size(); ++i) {
        size_t g = groupOf(groups, set[i]->base);
        if (g == queue.size()) {
            queue.emplace_back();
            front.push_back(0);
        }
        queue[g].push_back(i);
    }
    std::vector<bool> gone(set.size(), false);
    for (size_t p = 0; p < set.size(); ++p) {
        if (gone[p])
            continue;
        for (const PatchListEntry &o : set[p]->obsoletes) {
            size_t g = groups.find(o.base);
            if (g == BaseIndex::npos || front[g] == queue[g].size())
                continue;
            size_t victim = queue[g][front[g]];
            if (rule == ObsoletionRule::UpToRevision && (victim == p || set[victim]->rev > o.rev))
                continue;
            if (victim == p)
                return Error{EXIT_BAD_PATCH,
                             formatEscaped("%s obsoletes itself!", set[p]->id->c_str()), 0};
            ++front[g];
            gone[victim] = true;
        }
    }
    return gone;
}

Error removeobsoletes(PatchList *list) {
    std::vector<PatchListEntry *> entries;
    std::vector<const Patch *> set;
    for (PatchListEntry *e = list->head.next; e != &list->head; e = e->next) {
        entries.push_back(e);
        set.push_back(e->patch);
    }
    Result<std::vector<bool>> gone = obsoletedAmong(set, ObsoletionRule::FirstOfBase);
    if (!gone)
        return gone.error();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!(*gone)[i])
            continue;
        patchlistunlink(entries[i]);
        patchfree(entries[i]->patch);
        patchlistentryfree(entries[i]);
    }
    return {};
}

// What patchfind asks, answered for a whole pass: the first entry of the list
// that satisfies the requirement (patchSatisfies), indexed. What each patch
// stands for (patchEachProvided) goes into one group per base; sorted by
// falling revision, with the least list position seen so far kept at each
// step, a query is one binary search for the revisions that meet it.
class PatchFinder {
  public:
    explicit PatchFinder(const PatchList *list) : groups_(indexFor(list)) {
        for (const PatchListEntry *e = list->head.next; e != &list->head; e = e->next) {
            uint32_t pos = static_cast<uint32_t>(byPos_.size());
            byPos_.push_back(e->patch);
            patchEachProvided(*e->patch,
                              [&](std::string_view base, int32_t rev) { add(base, rev, pos); });
        }
        std::sort(cand_.begin(), cand_.end(), [](const Candidate &a, const Candidate &b) {
            return a.group != b.group ? a.group < b.group : a.rev > b.rev;
        });
        // Groups are numbered densely and none is empty, so the end of one
        // group is the start of the next.
        start_.assign(groups_.size() + 1, 0);
        for (size_t i = 0; i < cand_.size(); ++i) {
            start_[cand_[i].group + 1] = i + 1;
            if (i > 0 && cand_[i - 1].group == cand_[i].group)
                cand_[i].pos = std::min(cand_[i].pos, cand_[i - 1].pos);
        }
    }

    Patch *find(std::string_view base, int32_t rev) const {
        size_t g = groups_.find(base);
        if (g == BaseIndex::npos)
            return nullptr;
        auto first = cand_.begin() + static_cast<ptrdiff_t>(start_[g]);
        auto last = cand_.begin() + static_cast<ptrdiff_t>(start_[g + 1]);
        auto end = std::partition_point(
            first, last, [rev](const Candidate &c) { return revisionMeets(c.rev, rev); });
        if (end == first)
            return nullptr;
        return byPos_[(end - 1)->pos];
    }

  private:
    struct Candidate {
        uint32_t group;
        int32_t rev;
        uint32_t pos;
    };

    void add(std::string_view base, int32_t rev, uint32_t pos) {
        cand_.push_back({static_cast<uint32_t>(groupOf(groups_, base)), rev, pos});
    }

    BaseIndex groups_;
    std::vector<Candidate> cand_;
    std::vector<size_t> start_;
    std::vector<Patch *> byPos_;
};

Patch *patchfind(const PatchList *list, const char *base, int32_t rev) {
    return PatchFinder(list).find(base, rev);
}

void resolverequires(PatchList *list) {
    PatchFinder finder(list);
    for (PatchListEntry *e = list->head.next; e != &list->head; e = e->next) {
        PatchList &requires_ = e->patch->requires_;
        for (PatchListEntry *r = requires_.head.next; r != &requires_.head; r = r->next)
            r->patch = finder.find(r->base, r->rev);
    }
}

// Depth first: a record is handed over after the records its requirements
// lead to. Each frame is a record and the next entry of its requirements.
void walk(const PatchList *list, PatchCallback callback, void *arg) {
    struct Frame {
        Patch *patch;
        const PatchListEntry *next;
    };
    std::vector<Frame> stack;
    for (const PatchListEntry *e = list->head.next; e != &list->head; e = e->next) {
        if (e->patch == nullptr || e->patch->visited)
            continue;
        e->patch->visited = 1;
        stack.push_back({e->patch, e->patch->requires_.head.next});
        while (!stack.empty()) {
            Frame &top = stack.back();
            if (top.next == &top.patch->requires_.head) {
                Patch *done = top.patch;
                stack.pop_back();
                callback(arg, done);
                continue;
            }
            Patch *required = top.next->patch;
            top.next = top.next->next;
            if (required != nullptr && !required->visited) {
                required->visited = 1;
                stack.push_back({required, required->requires_.head.next});
            }
        }
    }
}

Error patchsort(const char *const *paths, PatchCallback callback, void *arg) {
    // The working list's entries are where its records belong: both go
    // however the sort ends, a callback that throws included.
    struct Working {
        PatchList list;
        ~Working() {
            for (PatchListEntry *e = list.head.next; e != &list.head; e = e->next)
                patchfree(e->patch);
        }
    } working;
    PatchList &list = working.list;
    Error error = readpatches(paths, &list);
    if (!error) {
        removeduplicates(&list);
        error = removeobsoletes(&list);
    }
    if (!error) {
        resolverequires(&list);
        walk(&list, callback, arg);
    }
    return error;
}

// The indexed ordering against a plain re-statement of its passes, on
// generated spools with random requirements and obsoletions, duplicates,
// revisions spelt two ways, zip archives and patches without metadata.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "patchsort.h"
#include "spool.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The text is kept beside its parts because 100001-2 and 100001-02 are equal in rank but are
// printed as they were spelt.
struct Id {
    std::string text;
    std::string base;
    int rev;
};

struct GenPackage {
    std::string name;
    // Whether the package's text carries the patch ID line.
    bool namesId;
    std::vector<Id> requires_;
    std::vector<Id> obsoletes;
};

struct GenPatch {
    std::string name; // in the spool
    bool zipped;
    bool software; // has a pkginfo at all
    Id id;
    std::vector<GenPackage> packages;
};

// The model: records as plain vectors, every rule by a scan.
struct Rec {
    std::string path;
    Id id;
    std::vector<Id> req, obs;
};

// Same rule as the real ID lists: one entry per base, a higher revision replaces in place, an
// equal or lower one changes nothing. After 100001-02, the spelling 100001-2 is therefore ignored.
void addId(std::vector<Id> &list, const Id &id) {
    for (Id &e : list) {
        if (e.base == id.base) {
            if (id.rev > e.rev)
                e = id;
            return;
        }
    }
    list.push_back(id);
}

// Works on its own copy of the records and returns "ID PATH" lines. Duplicates must go before
// obsoletions, and requirements are looked up only in what is left after both.
std::vector<std::string> plainOrder(std::vector<Rec> list) {
    // Duplicates: in order, drop what another record matches or beats.
    for (size_t i = 0; i < list.size();) {
        bool dup = false;
        for (size_t j = 0; j < list.size(); ++j)
            if (j != i && list[j].id.base == list[i].id.base && list[j].id.rev >= list[i].id.rev)
                dup = true;
        // Erasing moves the next record to index i, so the index advances only when the record
        // stays.
        if (dup)
            list.erase(list.begin() + static_cast<ptrdiff_t>(i));
        else
            ++i;
    }
    // Obsoletes: each ID takes the first of its base, from the start.
    for (size_t i = 0; i < list.size(); ++i) {
        // Path and IDs are copied because erasing shifts the records, and a reference into the
        // vector would then show a different one.
        const std::string self = list[i].path;
        const std::vector<Id> obs = list[i].obs;
        for (const Id &o : obs) {
            for (size_t k = 0; k < list.size(); ++k) {
                // Only the base is compared; the revision of an obsoleted ID plays no part here.
                if (list[k].id.base == o.base) {
                    EXPECT_NE(list[k].path, self) << "generated a self-obsoletion";
                    list.erase(list.begin() + static_cast<ptrdiff_t>(k));
                    break;
                }
            }
            // If the erased record stood before this one, its index has dropped by one, so it is
            // looked up again. Paths identify records here: a path named twice has the same ID
            // twice, and the duplicate pass has left one. The search needs the record to be
            // present, which holds because the generator leaves out self-obsoletions.
            for (i = 0; list[i].path != self; ++i) {
            }
        }
    }
    // Gives the index of the first record that meets the requirement by its own ID or by one it
    // obsoletes, or -1 if there is none.
    auto find = [&](const Id &r) -> int {
        for (size_t k = 0; k < list.size(); ++k) {
            if (list[k].id.base == r.base && list[k].id.rev >= r.rev)
                return static_cast<int>(k);
            for (const Id &o : list[k].obs)
                if (o.base == r.base && o.rev >= r.rev)
                    return static_cast<int>(k);
        }
        return -1;
    };
    // Sized after the removals, so that its indexes match the final list.
    std::vector<bool> visited(list.size());
    std::vector<std::string> out;
    // The type is spelt out because the lambda calls itself. Recursion is fine for a few hundred
    // records.
    std::function<void(int)> visit = [&](int k) {
        // Marked before its requirements are followed; otherwise two patches that require each
        // other would recurse without end.
        visited[k] = true;
        for (const Id &r : list[k].req) {
            int t = find(r);
            if (t >= 0 && !visited[t])
                visit(t);
        }
        // Added after its requirements, which puts them first in the output.
        out.push_back(list[k].id.text + " " + list[k].path);
    };
    for (size_t k = 0; k < list.size(); ++k)
        if (!visited[k])
            visit(static_cast<int>(k));
    return out;
}

// Draws come from one engine seeded by the caller, so a failing seed can be run again with the
// same library. Adding or moving a draw changes all that follow it.
class Generator {
  public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    Id id(const std::string &base) {
        int rev = pick(1, 5);
        char text[32];
        // About one ID in three is spelt without padding: revision 2 becomes -2 instead of -02.
        snprintf(text, sizeof text, pick(0, 2) == 0 ? "-%d" : "-%02d", rev);
        return {base + text, base, rev};
    }
    // Few bases on purpose: 300 patches share at most 120, so duplicates and requirements that can
    // be met are common.
    std::string base() { return std::to_string(100000 + pick(0, kBases - 1)); }

    GenPatch patch(int n) {
        GenPatch p;
        p.name = "p" + std::to_string(n);
        p.zipped = pick(0, 11) == 0;
        p.software = pick(0, 49) != 0;
        p.id = id(base());
        // A zipped patch has one package, so the model needs no order of packages within an
        // archive.
        int packages = p.zipped ? 1 : pick(1, 3);
        for (int k = 0; k < packages; ++k) {
            GenPackage pkg;
            pkg.name = "pkg" + std::to_string(k);
            // The first package always names the ID, so the record is sure to get one; the others
            // do so about half the time.
            pkg.namesId = k == 0 || pick(0, 1) == 0;
            for (int r = pick(0, 2); r > 0; --r)
                pkg.requires_.push_back(id(base()));
            if (pick(0, 3) == 0) {
                for (int o = pick(1, 2); o > 0; --o) {
                    std::string b = base();
                    // A patch that obsoletes its own base would stop the sort, so such a draw is
                    // dropped and the patch may end up with fewer obsoletions.
                    if (b != p.id.base)
                        pkg.obsoletes.push_back(id(b));
                }
            }
            p.packages.push_back(pkg);
        }
        return p;
    }
    // Both bounds are included.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    std::mt19937 &rng() { return rng_; }

  private:
    static constexpr int kBases = 120;
    std::mt19937 rng_;
};

// Writes one package's metadata. Each ID is preceded by a blank, so the values also begin with
// one; an empty list gets no line at all.
std::string text(const GenPatch &p, const GenPackage &pkg) {
    auto ids = [](const std::vector<Id> &list) {
        std::string out;
        for (const Id &i : list)
            out += " " + i.text;
        return out;
    };
    std::string t = "PKG=SUNW" + pkg.name + "\n";
    if (pkg.namesId)
        t += "ZOLT_PATCHID=" + p.id.text + "\n";
    if (!pkg.requires_.empty())
        t += "ZOLT_REQUIRES=" + ids(pkg.requires_) + "\n";
    if (!pkg.obsoletes.empty())
        t += "ZOLT_OBSOLETES=" + ids(pkg.obsoletes) + "\n";
    return t;
}

TEST(RandomSpools, IndexedOrderEqualsPlainPasses) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        Spool spool;
        Generator gen(seed);
        constexpr int n = 300;
        std::vector<GenPatch> patches;
        for (int i = 0; i < n; ++i) {
            GenPatch p = gen.patch(i);
            std::vector<Package> files;
            for (const GenPackage &pkg : p.packages)
                files.push_back({pkg.name, text(p, pkg)});
            // Tested before zipped, so a patch drawn as both becomes a plain directory holding
            // only a README.
            if (!p.software)
                spool.put(p.name + "/README", "not a patch\n");
            else if (p.zipped)
                spool.jar(p.name + ".jar", p.name, files);
            else
                spool.dir(p.name, files);
            patches.push_back(p);
        }
        // Path order: shuffled, a few named twice.
        std::vector<int> order(n);
        for (int i = 0; i < n; ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), gen.rng());
        // The repeats are drawn from the first n places, so some paths come up again later and
        // test that the last one wins.
        for (int k = 0; k < 6; ++k)
            order.push_back(order[gen.pick(0, n - 1)]);

        std::vector<std::string> paths;
        std::vector<Rec> records;
        std::string warnings;
        for (int i : order) {
            const GenPatch &p = patches[i];
            // Given without the suffix for archives too, so the sort has to find the .jar by
            // itself.
            paths.push_back(spool.path(p.name));
            if (!p.software) {
                // Added once per mention, so a path named twice is expected to warn twice.
                warnings += spool.path(p.name) + ": does not look like a software patch, ignored\n";
                continue;
            }
            // The record of a zipped patch carries the archive's path, suffix included.
            Rec r{p.zipped ? spool.path(p.name + ".jar") : spool.path(p.name), p.id, {}, {}};
            // Packages feed the record in listing order.
            std::vector<std::string> listing =
                p.zipped ? std::vector<std::string>{p.packages[0].name} : spool.listing(p.name);
            // The order of packages matters: it sets the order of the requirements, and that
            // decides which one the walk follows first.
            for (const std::string &name : listing) {
                for (const GenPackage &pkg : p.packages) {
                    if (pkg.name != name)
                        continue;
                    for (const Id &id : pkg.requires_)
                        addId(r.req, id);
                    for (const Id &id : pkg.obsoletes)
                        addId(r.obs, id);
                }
            }
            records.push_back(r);
        }
        CaptureStderr();
        std::vector<std::string> got = sorted(paths);
        EXPECT_EQ(GetCapturedStderr(), warnings) << "seed " << seed;
        EXPECT_EQ(got, plainOrder(records)) << "seed " << seed;
    }
}

} // namespace

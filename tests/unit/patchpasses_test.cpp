// The ordering passes, each on its own, over working lists built in memory.

#include <gtest/gtest.h>

#include <pthread.h>
#include <string>
#include <vector>

#include "child.h"
#include "patchsort.h"
#include "stop.h"

namespace {

// Runs the ordering's passes one at a time over small lists: dropping duplicates, dropping
// obsoleted patches, finding a record for a base and revision, resolving requirements, and walking
// the result. Tests describe their input as Given rows, Working turns these into a linked list of
// records, and the outcome is compared by tag or by record pointer. The passes change the list or
// its records in place, so each case builds its own Working. Requirements are resolved before a
// walk, which follows the record pointers that resolving fills in.
struct Given {
    const char *id;
    const char *requires_ = "";
    const char *obsoletes = "";
};

// A working list as the reading pass leaves it; the records are tagged with
// their place in the input ("#0", "#1", ...) so that equal IDs can be told
// apart.
std::string tag(int n) {
    std::string t = "#";
    t += std::to_string(n);
    return t;
}

// Owns both the entries and the records they point to. A pass that takes an entry out must
// therefore release its record too, because the destructor reaches only what is still linked.
class Working {
  public:
    // List order is the order of the rows, which the passes depend on. A malformed ID stops the
    // test program through orStop and does not leave a half-built list.
    explicit Working(const std::vector<Given> &given) {
        int n = 0;
        for (const Given &s : given) {
            Patch *p = newpatch(tag(n++).c_str());
            orStop(patchsetid("NAME", p, s.id));
            orStop(patchlistaddids("NAME", &p->requires_, s.requires_));
            orStop(patchlistaddids("NAME", &p->obsoletes, s.obsoletes));
            orStop(patchlistaddpatch("NAME", &list, p));
        }
    }
    // Records go first: patchlistfree releases the entries, and with them the only pointers from
    // which the records can be reached here.
    ~Working() {
        for (PatchListEntry *e = list.head.next; e != &list.head; e = e->next)
            patchfree(e->patch);
        patchlistfree(&list);
    }
    /// The records left, by tag.
    std::vector<std::string> left() const {
        std::vector<std::string> out;
        for (const PatchListEntry *e = list.head.next; e != &list.head; e = e->next) {
            // Checking the back link at each step catches an unlink that repaired only the forward
            // direction, which the tags alone would not show.
            EXPECT_EQ(e->next->prev, e);
            out.push_back(e->patch->path);
        }
        return out;
    }
    // Tags are unique within a list, so there is at most one match; null means that a pass has
    // removed the record.
    Patch *at(const std::string &tag) const {
        for (const PatchListEntry *e = list.head.next; e != &list.head; e = e->next)
            if (e->patch->path == tag)
                return e->patch;
        return nullptr;
    }
    PatchList list;
};

using Tags = std::vector<std::string>;

TEST(RemoveDuplicates, HighestRevisionThenLastInPathOrder) {
    struct Case {
        std::vector<Given> given;
        Tags left;
    };
    // In the first row A-01 falls to the higher A-02, and of the two A-02 records the later one,
    // #3, stays. B-01 and B-1 are the same revision, so there too the later one, #4, stays. The
    // row with 0A-01 shows that bases are compared as text.
    const Case cases[] = {
        {{{"A-01"}, {"B-01"}, {"A-02"}, {"A-02"}, {"B-1"}}, {"#3", "#4"}      },
        {{{"A-02"}, {"A-01"}},                              {"#0"}            },
        {{{"A-01"}, {"A-02"}},                              {"#1"}            },
        {{{"A-01"}, {"A-1"}, {"A-01"}},                     {"#2"}            },
        {{{"A-03"}, {"B-01"}, {"A-01"}, {"C-1"}},           {"#0", "#1", "#3"}},
        {{{"A--1"}, {"A-0"}},                               {"#1"}            },
        {{{"0A-01"}, {"A-01"}},                             {"#0", "#1"}      },
        {{},                                                {}                },
    };
    for (const Case &c : cases) {
        // The plain statement: in order, drop what is a duplicate right then.
        Working plain(c.given);
        PatchListEntry *e = plain.list.head.next;
        while (e != &plain.list.head) {
            // Taken before the entry may be freed, since e->next cannot be read after that.
            PatchListEntry *next = e->next;
            if (isduplicate(e->patch, &plain.list)) {
                // Unlinking at once matters for equal revisions: each sees the other as a
                // duplicate, so the first goes and the second, now alone, stays. Collecting them
                // first and removing them later would lose both.
                patchlistunlink(e);
                patchfree(e->patch);
                patchlistentryfree(e);
            }
            e = next;
        }
        Working w(c.given);
        removeduplicates(&w.list);
        EXPECT_EQ(w.left(), c.left);
        // The pass must agree with the plain loop above as well as with the table, so a faster
        // method cannot quietly change which record survives.
        EXPECT_EQ(w.left(), plain.left());
    }
}

TEST(RemoveObsoletes, FirstOfTheBaseInTheListAtThatMoment) {
    struct Case {
        std::vector<Given> given;
        Tags left;
    };
    // An obsoleting ID takes out one record, the first of that base still linked. With X-01, Y-01,
    // X-02 and Z-01 in the list, Y-01 removes #0, and Z-01 then finds #2 as the first X left.
    const Case cases[] = {
  // Q obsoletes R, then P obsoletes Q.
        {{{"Q-01", "", "R-01"}, {"P-01", "", "Q-01"}, {"R-01"}},          {"#1"}      },
 // Each obsoletes the other: the earlier stays.
        {{{"A-01", "", "B-01"}, {"B-01", "", "A-01"}},                    {"#0"}      },
        {{{"B-01", "", "A-01"}, {"A-01", "", "B-01"}},                    {"#0"}      },
 // Revisions are not compared.
        {{{"A-01", "", "B-01"}, {"B-07"}},                                {"#0"}      },
        {{{"A-01", "", "Z-01 C-01"}, {"B-01"}, {"C-01"}},                 {"#0", "#1"}},
 // Left alone, duplicates fall in list order, one per obsoleting ID.
        {{{"X-01"}, {"X-02"}, {"Y-01", "", "X-05"}},                      {"#1", "#2"}},
        {{{"X-01"}, {"Y-01", "", "X-05"}, {"X-02"}, {"Z-01", "", "X-1"}}, {"#1", "#3"}},
        {{{"A-01", "", "B-01"}, {"C-01", "", "B-01"}, {"B-01"}},          {"#0", "#1"}},
    };
    for (const Case &c : cases) {
        Working w(c.given);
        orStop(removeobsoletes(&w.list));
        EXPECT_EQ(w.left(), c.left) << c.given[0].id;
    }
}

TEST(RemoveObsoletes, OwnBaseStopsUntranslated) {
    // The stop ends the process with status 125, so it has to happen in a child whose status and
    // output can be compared.
    RunResult o = isolated([] {
        Working w({
            {"B-01"           },
            { "123456-02", "", "B-01 123456-01"}
        });
        orStop(removeobsoletes(&w.list));
    });
    EXPECT_EQ(o, (RunResult{125, "", "123456-02 obsoletes itself!\n"}));
    // Removed before its turn, it obsoletes nothing.
    Working w({
        {"P-01", "", "A-01"},
        {"A-02", "", "A-01"}
    });
    orStop(removeobsoletes(&w.list));
    // P-01 comes first and removes A-02 by its base, so the ID with which A-02 names its own base
    // is never looked at and no stop follows.
    EXPECT_EQ(w.left(), (Tags{"#0"}));
}

// The one pass under both rules: the ordering's by base number alone, the
// engine's only at the obsoleted revision or below.
TEST(ObsoletedAmong, TheOrderingsRuleAndTheEnginesRule) {
    // With B-07 in the set, obsoleting B-01 removes it under first, which ignores revisions, but
    // not under upTo, as 7 is above 1. Obsoleting B-07 or B-09 removes it under both.
    constexpr auto first = ObsoletionRule::FirstOfBase, upTo = ObsoletionRule::UpToRevision;
    struct Case {
        ObsoletionRule rule;
        std::vector<Given> given;
        std::vector<bool> gone; // empty: the error
        std::string error;
    };
    // clang-format off
    const Case cases[] = {
        {first, {{"A-01", "", "B-01"}, {"B-07"}},                 {false, true},        ""},
        {upTo,  {{"A-01", "", "B-01"}, {"B-07"}},                 {false, false},       ""},
        {upTo,  {{"A-01", "", "B-07"}, {"B-07"}},                 {false, true},        ""},
        {upTo,  {{"A-01", "", "B-09"}, {"B-07"}},                 {false, true},        ""},
        // Removed before its turn, it obsoletes nothing; under either rule.
        {first, {{"Q-01", "", "R-01"}, {"P-01", "", "Q-01"}, {"R-01"}}, {true, false, true}, ""},
        {upTo,  {{"Q-01", "", "R-01"}, {"P-01", "", "Q-01"}, {"R-01"}}, {true, false, true}, ""},
        {upTo,  {{"A-01", "", "B-01"}, {"B-01", "", "A-01"}},     {false, true},        ""},
        // Its own base: the ordering's error, passed over by the engine.
        {first, {{"A-01", "", "A-01"}},                           {},                   "A-01 obsoletes itself!"},
        {first, {{"A-02", "", "A-01"}},                           {},                   "A-02 obsoletes itself!"},
        {upTo,  {{"A-01", "", "A-01"}},                           {false},              ""},
        {upTo,  {{"A-01", "", "A-05 B-01"}, {"B-01"}},            {false, true},        ""},
        // The message's ID is escaped as every stop's text is.
        {first, {{"A\x01-01", "", "A\x01-01"}},                 {},                   "A\\x01-01 obsoletes itself!"},
    };
    // clang-format on
    for (const Case &c : cases) {
        Working w(c.given);
        std::vector<const Patch *> set;
        // The set borrows the records from w. Its order is the list's, so place i in the answer
        // speaks of row i.
        for (const PatchListEntry *e = w.list.head.next; e != &w.list.head; e = e->next)
            set.push_back(e->patch);
        Result<std::vector<bool>> got = obsoletedAmong(set, c.rule);
        // An empty answer can stand for the error because each row has at least one record, and a
        // successful answer has one flag per record.
        if (c.gone.empty()) {
            ASSERT_FALSE(got) << c.given[0].id;
            EXPECT_EQ(got.error().status, 125);
            EXPECT_EQ(got.error().message, c.error);
            // Obsoleting oneself is an error in the data, so it carries an exit status but no
            // errno value.
            EXPECT_EQ(got.error().err, 0);
        } else {
            ASSERT_TRUE(got) << c.given[0].id;
            EXPECT_EQ(*got, c.gone) << c.given[0].id;
        }
    }
}

// A record answers if its own revision, or the one at which it obsoletes the base, is at least the
// one asked for; among several, list order decides. A at 1 gives #0, which obsoletes A-05,
// although A-02 itself follows. D at 2 gives #2 through D-02, while D at 3 passes both #2 and D-01
// and reaches #4 through D-09.
TEST(PatchFind, FirstEntryThatHasOrObsoletesTheBaseAtTheRevision) {
    Working w({
        {"C-01",              "", "A-05"},
        {"A-02"             },
        {"B-01",        "",   "A-03 D-02"   },
        {"D-01"             },
        {"E-01", "",        "D-09"     }
    });
    struct Case {
        const char *base;
        int32_t rev;
        const char *found; // tag, or null
    };
    // clang-format off
    const Case cases[] = {
        {"A", 5,  "#0"},
        {"A", 1,  "#0"},
        {"A", 6,  nullptr},
        {"D", 1,  "#2"},
        {"D", 2,  "#2"},
        {"D", 3,  "#4"},
        {"D", 10, nullptr},
        {"B", 1,  "#2"},
        {"B", 2,  nullptr},
        {"B", -4, "#2"},
        {"Z", 0,  nullptr},
        {"",  0,  nullptr},
    };
    // clang-format on
    for (const Case &c : cases) {
        Patch *found = patchfind(&w.list, c.base, c.rev);
        EXPECT_EQ(found, c.found ? w.at(c.found) : nullptr) << c.base << "-" << c.rev;
    }
}

// A-01 resolves to #0 itself, since A-02 is high enough and a record is not barred from meeting
// its own requirement. A-03 finds none because only revision 2 is there, and Y-04 leads to C-02,
// which obsoletes it.
TEST(ResolveRequires, EachRequirementToItsRecordOrNone) {
    Working w({
        {"A-02", "B-01 Z-01 A-01"},
        {"B-01", "A-03 C-01"     },
        {"C-02", "",               "Y-04"},
        {"D-01",      "Y-04"                }
    });
    resolverequires(&w.list);
    auto resolved = [&](const std::string &tag) {
        Tags out;
        const PatchList &r = w.at(tag)->requires_;
        for (const PatchListEntry *e = r.head.next; e != &r.head; e = e->next)
            out.push_back(e->patch ? e->patch->path : "none");
        return out;
    };
    EXPECT_EQ(resolved("#0"), (Tags{"#1", "none", "#0"}));
    EXPECT_EQ(resolved("#1"), (Tags{"none", "#2"}));
    EXPECT_EQ(resolved("#2"), (Tags{}));
    EXPECT_EQ(resolved("#3"), (Tags{"#2"}));
}

// walk passes its last argument to the callback untouched. The lambda captures nothing, so it
// converts to a plain function pointer, and the result list travels through that argument.
Tags walked(const PatchList &list) {
    Tags order;
    walk(
        &list, [](void *arg, Patch *p) { static_cast<Tags *>(arg)->push_back(p->path); }, &order);
    return order;
}

// A record is reported after what it requires, and requirements are taken in the order they are
// listed. Where A-01 and B-01 require each other, the walk starts at A-01, goes to B-01, finds
// A-01 already entered and reports B-01 first: #1, #0. An unmet requirement such as B-03 against
// B-02 has no effect on the order.
TEST(Walk, RequiredFirstStartingInListOrder) {
    struct Case {
        std::vector<Given> given;
        Tags order;
    };
    // clang-format off
    const Case cases[] = {
        {{{"X-01", "Z-01"}, {"Y-01"}, {"Z-01"}},                           {"#2", "#0", "#1"}},
        {{{"A-01", "B-01"}, {"B-01", "A-01"}},                             {"#1", "#0"}},
        {{{"B-01", "A-01"}, {"A-01", "B-01"}},                             {"#1", "#0"}},
        {{{"A-01", "A-01"}},                                               {"#0"}},
        {{{"A-01", "Q-01 C-01 B-01"}, {"B-01"}, {"C-01", "B-01"}},         {"#1", "#2", "#0"}},
        {{{"A-01", "B-03"}, {"B-02"}},                                     {"#0", "#1"}},
        {{{"A-01", "C-01"}, {"B-01", "A-01"}, {"C-01", "B-01"}, {"D-01"}}, {"#1", "#2", "#0", "#3"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        Working w(c.given);
        resolverequires(&w.list);
        EXPECT_EQ(walked(w.list), c.order) << c.given[0].id;
        // The mark stays at 1 on every record after the walk, those in a cycle included.
        for (const PatchListEntry *e = w.list.head.next; e != &w.list.head; e = e->next)
            EXPECT_EQ(e->patch->visited, 1);
    }
}

// A chain as long as a big spool, walked on a thread with a small stack: a
// frame per link on the machine stack would not fit.
TEST(Walk, LongChainWithoutRecursion) {
    // Spread over 256 KiB of stack, 100000 links leave under three bytes each, so a recursive walk
    // would overflow long before the end.
    constexpr int n = 100000;
    Working w({});
    for (int i = 0; i < n; ++i) {
        Patch *p = newpatch(std::to_string(i).c_str());
        orStop(patchsetid("NAME", p, (std::to_string(i) + "-01").c_str()));
        // Each record requires the next one and the last requires nothing. The walk must go down
        // the whole chain before it can report anything, which is the deepest case for this
        // length.
        if (i + 1 < n)
            orStop(patchlistaddid("NAME", &p->requires_, (std::to_string(i + 1) + "-01").c_str()));
        orStop(patchlistaddpatch("NAME", &w.list, p));
    }
    // Done on the main thread, so that the walk alone has to manage with the small stack.
    resolverequires(&w.list);
    struct Job {
        Working *w;
        Tags order;
    } job{&w, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    auto body = [](void *arg) -> void * {
        Job *j = static_cast<Job *>(arg);
        j->order = walked(j->w->list);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
    // job and w live on this stack frame, so the thread has to finish before the test returns; the
    // join also makes its result readable here.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(job.order.size(), static_cast<size_t>(n));
    // The far end of the chain requires nothing and comes first; record 0, where the walk began,
    // comes last.
    EXPECT_EQ(job.order.front(), std::to_string(n - 1));
    EXPECT_EQ(job.order.back(), "0");
}

} // namespace

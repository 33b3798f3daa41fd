// Patch records and ID lists: splitting IDs, one entry per base, the ID of a
// record, the duplicate test, the rule of a requirement met and the property
// test.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "child.h"
#include "patchsort.h"
#include "stop.h"

namespace {

// Pins down the text rules under the ordering: how an ID splits into base and revision, which
// entry an ID list keeps for a base, when a record is a duplicate, and when it meets a
// requirement. Tables of inputs drive most checks, with lists flattened to plain values so that
// they compare whole. Calls expected to stop run in a child process, where exit status and message
// can be observed. Records and list entries are freed separately throughout.
struct SplitCase {
    const char *id;
    const char *base;
    int32_t rev;
};

class SplitId : public ::testing::TestWithParam<SplitCase> {};

// The first hyphen ends the base and the rest is read as a leading number: spaces and a sign are
// accepted, reading ends at the first other character, and no digits give 0. So "123456--3" has
// revision -3, "123456-01-02" has 1, and values beyond 32 bits are held at the nearest limit.
TEST_P(SplitId, BaseAndRevision) {
    const SplitCase &c = GetParam();
    // Neither starting value occurs in the table, so a match shows that both outputs were written.
    std::string base = "untouched";
    int32_t rev = -99;
    orStop(splitid("NAME", c.id, &base, &rev));
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(rev, c.rev);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rule, SplitId, ::testing::Values(
    SplitCase{"123456-01",      "123456",  1},
    SplitCase{"123456-1",       "123456",  1},
    SplitCase{"123456-01-02",   "123456",  1},
    SplitCase{"abc-xyz",        "abc",     0},
    SplitCase{"-7",             "",        7},
    SplitCase{"0123456-10",     "0123456", 10},
    SplitCase{"123456- +3x",    "123456",  3},
    SplitCase{"123456--3",      "123456",  -3},
    SplitCase{"\"123456-01\"",  "\"123456", 1},
    SplitCase{"1-99999999999",  "1",       INT32_MAX},
    SplitCase{"1--99999999999", "1",       INT32_MIN}));
// clang-format on

TEST(SplitId, NoHyphenStops) {
    // The empty ID fails like the others, and its message then ends in the space after "ID".
    for (const char *id : {"123456", ".", "..", ""}) {
        RunResult o = isolated([&] {
            std::string base;
            int32_t rev;
            orStop(splitid("dir/pkg/pkginfo", id, &base, &rev));
        });
        EXPECT_EQ(o,
                  (RunResult{125, "", std::string("dir/pkg/pkginfo: bad patch ID ") + id + "\n"}));
    }
}

// A copy of an entry's text, base and revision without its links, so that a whole list can be
// compared with one ==.
struct Ref {
    std::string id;
    std::string base;
    int32_t rev;
    bool operator==(const Ref &) const = default;
};

// Lets the test library print readable values when a comparison of Refs fails.
std::ostream &operator<<(std::ostream &os, const Ref &r) {
    return os << "{" << r.id << " " << r.base << " " << r.rev << "}";
}

std::vector<Ref> refs(const PatchList &list) {
    std::vector<Ref> out;
    for (const PatchListEntry *e = list.head.next; e != &list.head; e = e->next) {
        EXPECT_EQ(e->next->prev, e);
        // Adding IDs only parses text; an entry points to no record until requirements are
        // resolved.
        EXPECT_EQ(e->patch, nullptr);
        out.push_back({e->id, e->base, e->rev});
    }
    return out;
}

struct AddCase {
    std::vector<const char *> values; // given to patchlistaddids in turn
    std::vector<Ref> list;
};

class AddIds : public ::testing::TestWithParam<AddCase> {};

// The first entry of a base fixes its place, and only a strictly higher revision replaces its
// text. Given "123457-01 123456-02" and then "123457-03 123456-01", the first entry becomes
// 123457-03 in place and 123456-02 stays. Only spaces separate IDs: a tab or carriage return
// remains part of the token.
TEST_P(AddIds, OneEntryPerBase) {
    PatchList list;
    patchlistinit(&list);
    for (const char *v : GetParam().values)
        orStop(patchlistaddids("NAME", &list, v));
    EXPECT_EQ(refs(list), GetParam().list);
    patchlistfree(&list);
    // A freed list is an empty ring whose head points to itself, which is the state that later
    // additions start from.
    EXPECT_EQ(list.head.next, &list.head);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rule, AddIds, ::testing::Values(
    AddCase{{"123456-01  123456-03 123456-02"}, {{"123456-03", "123456", 3}}},
    AddCase{{"123456-01 123456-1"},             {{"123456-01", "123456", 1}}},
    AddCase{{"123456-01\t123457-02"},           {{"123456-01\t123457-02", "123456", 1}}},
    AddCase{{""},                               {}},
    AddCase{{"    "},                           {}},
    AddCase{{"  123456-01 123457-01  "},        {{"123456-01", "123456", 1}, {"123457-01", "123457", 1}}},
    AddCase{{"123457-01 123456-02", "123457-03 123456-01"},
                                                {{"123457-03", "123457", 3}, {"123456-02", "123456", 2}}},
    AddCase{{"a,b-1 a-2"},                      {{"a,b-1", "a,b", 1}, {"a-2", "a", 2}}},
    AddCase{{"123456-01\r"},                    {{"123456-01\r", "123456", 1}}},
    AddCase{{"123456-01 123456-01\r"},          {{"123456-01", "123456", 1}}}));
// clang-format on

TEST(AddIds, TokenWithoutHyphenStopsNamingIt) {
    RunResult o = isolated([] {
        PatchList list;
        orStop(patchlistaddids("p/pkg/pkginfo", &list, "123456-01 123457 123458-01"));
    });
    EXPECT_EQ(o, (RunResult{125, "", "p/pkg/pkginfo: bad patch ID 123457\n"}));
}

// Past a few entries the list is indexed; the rules stay the same.
TEST(AddIds, LongListsKeepTheRules) {
    PatchList list;
    std::vector<Ref> expected;
    for (int i = 0; i < 500; ++i) {
        std::string id = std::to_string(100000 + i) + "-02";
        orStop(patchlistaddid("NAME", &list, id.c_str()));
        expected.push_back({id, std::to_string(100000 + i), 2});
    }
    // For every third base an equal, a lower and a higher revision follow in that order. At i = 3,
    // 100003-2 and 100003-1 change nothing, then 100003-7 replaces 100003-02 at the same position,
    // so a lookup must still lead to the right entry after a replacement.
    for (int i = 0; i < 500; i += 3) {
        std::string base = std::to_string(100000 + i);
        orStop(patchlistaddid("NAME", &list, (base + "-2").c_str())); // equal: the first text stays
        orStop(patchlistaddid("NAME", &list, (base + "-1").c_str()));
        orStop(patchlistaddid("NAME", &list, (base + "-7").c_str()));
        expected[i] = {base + "-7", base, 7};
    }
    orStop(patchlistaddid("NAME", &list, "999999-01"));
    expected.push_back({"999999-01", "999999", 1});
    EXPECT_EQ(refs(list), expected);
    patchlistfree(&list);
    // Revision 1 is below the 7 that this base had before the list was freed, so a leftover index
    // entry would make this addition vanish.
    orStop(patchlistaddid("NAME", &list, "100000-01")); // emptied lists start afresh
    // clang-format off
    EXPECT_EQ(refs(list), (std::vector<Ref>{{"100000-01", "100000", 1}}));
    // clang-format on
    patchlistfree(&list);
}

TEST(PatchSetId, SameTextOnlyAndUnchangedOnFailure) {
    Patch *p = newpatch("/spool/123456-01");
    // A new record has its path but no ID; null stands for that until one is set.
    EXPECT_EQ(patchsortGetID(p), nullptr);
    EXPECT_EQ(patchsortGetPath(p), std::string("/spool/123456-01"));
    orStop(patchsetid("a/pkginfo", p, "123456-01"));
    // A second package may name the same ID again, provided that the text is identical.
    orStop(patchsetid("b/pkginfo", p, "123456-01"));
    EXPECT_EQ(patchsortGetID(p), std::string("123456-01"));
    EXPECT_EQ(p->base, "123456");
    EXPECT_EQ(p->rev, 1);
    // The comparison is of text, not of base and revision: 123456-1 means the same revision as
    // 123456-01 and is still a mismatch, as is a trailing space.
    for (const char *id : {"123456-1", "123456-01 ", "123457-01", ""}) {
        RunResult o = isolated([&] { orStop(patchsetid("b/pkginfo", p, id)); });
        EXPECT_EQ(o, (RunResult{125, "",
                                std::string("b/pkginfo: Patch ID mismatches: 123456-01 vs ") + id +
                                    "\n"}));
    }
    patchfree(p);

    Patch *q = newpatch("/spool/x");
    RunResult o = isolated([&] { orStop(patchsetid("c/pkginfo", q, "nohyphen")); });
    EXPECT_EQ(o, (RunResult{125, "", "c/pkginfo: bad patch ID nohyphen\n"}));
    EXPECT_FALSE(q->id.has_value());
    patchfree(q);
}

// The caller owns the record and must free it apart from any list it is put in.
Patch *record(const char *id) {
    Patch *p = newpatch((std::string("/spool/") + id).c_str());
    orStop(patchsetid("NAME", p, id));
    return p;
}

TEST(IsDuplicate, SameBaseEqualOrHigherRevisionOfAnotherRecord) {
    struct Case {
        std::vector<const char *> ids;
        std::vector<int> duplicates;
    };
    // The test only answers and removes nothing, so 123456-01 and 123456-1 are each a duplicate of
    // the other. 0123456 counts as another base because of its leading zero.
    const Case cases[] = {
        {{"123456-01", "123456-1"},                {1, 1}   },
        {{"123456-02", "123456-01"},               {0, 1}   },
        {{"123456-01"},                            {0}      },
        {{"123456-01", "0123456-05", "123456-00"}, {0, 0, 1}},
    };
    for (const Case &c : cases) {
        PatchList list;
        for (const char *id : c.ids)
            orStop(patchlistaddpatch("NAME", &list, record(id)));
        std::vector<int> got;
        for (const PatchListEntry *e = list.head.next; e != &list.head; e = e->next)
            got.push_back(isduplicate(e->patch, &list));
        EXPECT_EQ(got, c.duplicates) << c.ids[0];
        // The records are released while the entries that lead to them still exist.
        for (PatchListEntry *e = list.head.next; e != &list.head; e = e->next)
            patchfree(e->patch);
        patchlistfree(&list);
    }
}

// The one rule of a requirement met, which the ordering indexes, the tools
// check installed patches with and the front end plans removals with.
TEST(PatchSatisfies, SameBaseOrObsoletedAtThatRevisionOrHigher) {
    Patch p;
    orStop(patchsetid("NAME", &p, "123456-03"));
    orStop(patchlistaddids("NAME", &p.obsoletes, "200000-02 300000-10"));
    // clang-format off
    const std::pair<const char *, bool> cases[] = {
        {"123456-01", true},  // a lower revision of the same base
        {"123456-03", true},
        {"123456-04", false}, // a higher revision is not there
        {"123457-01", false},
        {"12345-01",  false}, // bases compare whole
        {"1234567-01", false},
        {"200000-01", true},  // obsoleted at that revision or above
        {"200000-02", true},
        {"200000-03", false},
        {"300000-09", true},  // any obsoleted base, not only the first
        {"300000-11", false},
    };
    // clang-format on
    for (const auto &[id, met] : cases) {
        // The entry is allocated for this one question and belongs to the loop, which frees it at
        // the end of each round.
        Result<PatchListEntry *> r = newpatchlistentry("NAME", id);
        ASSERT_TRUE(r) << id;
        EXPECT_EQ(patchSatisfies(p, **r), met) << id;
        // The form taking an entry and the form taking base and revision must give the same
        // answer.
        EXPECT_EQ(patchSatisfies(p, (*r)->base, (*r)->rev), met) << id;
        patchlistentryfree(*r);
    }
    std::vector<std::pair<std::string, int32_t>> provided;
    // The record's own ID comes first, then the obsoleted ones in list order. A requirement is met
    // when one of these pairs has its base and at least its revision: 200000-01 is met by 200000
    // at 2. The base arrives as a view, so it is copied to be kept.
    patchEachProvided(p, [&](std::string_view base, int32_t rev) {
        provided.emplace_back(std::string(base), rev);
    });
    EXPECT_EQ(provided, (std::vector<std::pair<std::string, int32_t>>{
                            {"123456", 3 },
                            {"200000", 2 },
                            {"300000", 10}
    }));
}

TEST(HasProp, WholeTokensOnly) {
    Patch *p = newpatch("/spool/p");
    // A record with no properties set answers 0 for a name and does not fail.
    EXPECT_EQ(patchsortHasProp(p, "reconfigafter"), 0);
    p->props = "reconfigafter reconfigimmediate";
    // A name ending in a space can equal no token, since spaces separate them, and the empty name
    // matches nothing either.
    struct Case {
        const char *name;
        int has;
    };
    // clang-format off
    const Case cases[] = {
        {"reconfigafter",     1},
        {"reconfigimmediate", 1},
        {"reconfig",          0},
        {"RECONFIGAFTER",     0},
        {"reconfigafter ",    0},
        {"",                  0},
    };
    // clang-format on
    for (const Case &c : cases)
        EXPECT_EQ(patchsortHasProp(p, c.name), c.has) << c.name;
    // Looking up names must leave the stored text as it was; a search that cut it into tokens in
    // place would spoil later lookups.
    EXPECT_EQ(*p->props, "reconfigafter reconfigimmediate");
    // Only spaces separate properties, so "a\tb" is a single token and "b" alone is not found.
    p->props = "  a\tb  c ";
    EXPECT_EQ(patchsortHasProp(p, "a\tb"), 1);
    EXPECT_EQ(patchsortHasProp(p, "c"), 1);
    EXPECT_EQ(patchsortHasProp(p, "b"), 0);
    patchfree(p);
}

} // namespace

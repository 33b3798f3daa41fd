// The tools' reading of patch metadata and the rules that decide whether a
// requirement is met.

#include <gtest/gtest.h>

#include "patchinfo.h"

namespace {

TEST(PatchInfo, PlainIds) {
    for (const char *id : {"123456-01", "1-0", "120001-123"})
        EXPECT_TRUE(patchIsPlainId(id)) << id;
    for (const char *id :
         {"", "123456", "-01", "123456-", "12a456-01", "123456-01-02", "../x-01", "1 2-01"})
        EXPECT_FALSE(patchIsPlainId(id)) << id;
}

TEST(PatchInfo, IdListsKeepOneEntryPerBaseAtTheHighestRevision) {
    std::vector<PatchRef> list;
    std::string bad;
    ASSERT_TRUE(patchAddIds(list, " 123456-01  123456-03 123457-02 123456-02 ", &bad));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "123456-03");
    EXPECT_EQ(list[1].id, "123457-02");
    EXPECT_FALSE(patchAddIds(list, "123458-01 nohyphen", &bad));
    EXPECT_EQ(bad, "nohyphen");
}

TEST(PatchInfo, Satisfaction) {
    PatchInfo p;
    p.id = "123456-03";
    patchSplitId(p.id, &p.base, &p.rev);
    std::string bad;
    ASSERT_TRUE(patchAddIds(p.obsoletes, "200000-02", &bad));
    // clang-format off
    const std::pair<const char *, bool> cases[] = {
        {"123456-01", true},  // a lower revision of the same base
        {"123456-03", true},
        {"123456-04", false}, // a higher revision is not there
        {"123457-01", false},
        {"200000-01", true},  // obsoleted at that revision or above
        {"200000-02", true},
        {"200000-03", false},
    };
    // clang-format on
    for (const auto &[id, met] : cases) {
        PatchRef r;
        r.id = id;
        patchSplitId(r.id, &r.base, &r.rev);
        EXPECT_EQ(patchSatisfies(p, r), met) << id;
    }
}

TEST(PatchInfo, PropertiesAreWholeTokens) {
    PatchInfo p;
    p.props = "reconfigafter  other";
    EXPECT_TRUE(patchHasProp(p, "reconfigafter"));
    EXPECT_TRUE(patchHasProp(p, "other"));
    EXPECT_FALSE(patchHasProp(p, "reconfig"));
    EXPECT_FALSE(patchHasProp(p, "RECONFIGAFTER"));
}

} // namespace

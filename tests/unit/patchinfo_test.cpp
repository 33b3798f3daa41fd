// The tools' model of a patch (the ordering's record): plain IDs, reading
// and writing records.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "patchinfo.h"

namespace {

// Exercises the patch record from both ends: ID lists and properties set in memory, and a record
// read from a package's pkginfo and formatted back to text. List calls report through an Error
// that is false on success, while patchReadDir returns a message that is empty on success. The
// directory test rewrites one pkginfo for each case and reads it into a new PatchInfo, so no case
// sees another's values.
TEST(PatchInfo, PlainIds) {
    for (const char *id : {"123456-01", "1-0", "120001-123"})
        EXPECT_TRUE(patchIsPlainId(id)) << id;
    for (const char *id :
         {"", "123456", "-01", "123456-", "12a456-01", "123456-01-02", "../x-01", "1 2-01"})
        EXPECT_FALSE(patchIsPlainId(id)) << id;
}

TEST(PatchInfo, IdListsKeepOneEntryPerBaseAtTheHighestRevision) {
    PatchInfo p;
    PatchList &list = p.requires_;
    // 123456-01 opens the list, 123456-03 takes over its place, 123457-02 is appended, and
    // 123456-02 is dropped because 3 is already held. The repeated and outer spaces yield no
    // entries.
    ASSERT_FALSE(patchlistaddids("NAME", &list, " 123456-01  123456-03 123457-02 123456-02 "));
    std::vector<std::string> ids;
    for (const PatchListEntry &e : list)
        ids.push_back(e.id);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], "123456-03");
    EXPECT_EQ(ids[1], "123457-02");
    // Tokens are added as they are met, so 123458-01 stays in the list although the call fails on
    // the next one; the lists compared below include it.
    Error bad = patchlistaddids("NAME", &list, "123458-01 nohyphen");
    EXPECT_EQ(bad.message, "NAME: bad patch ID nohyphen");
    // A copy holds the same entries, a move leaves nothing behind.
    PatchInfo copy = p;
    PatchInfo moved = std::move(p);
    for (const PatchInfo *q : {&copy, &moved}) {
        ids.clear();
        for (const PatchListEntry &e : q->requires_) {
            // For the last entry, next is the list's own head, so this also shows that a copied or
            // moved list closes on itself and not on the list it came from.
            EXPECT_EQ(e.next->prev, &e);
            ids.push_back(e.id);
        }
        EXPECT_EQ(ids, (std::vector<std::string>{"123456-03", "123457-02", "123458-01"}));
    }
    EXPECT_TRUE(p.requires_.empty());
}

TEST(PatchInfo, PropertiesAreWholeTokens) {
    PatchInfo p;
    p.props = "reconfigafter  other";
    EXPECT_TRUE(patchsortHasProp(&p, "reconfigafter"));
    EXPECT_TRUE(patchsortHasProp(&p, "other"));
    EXPECT_FALSE(patchsortHasProp(&p, "reconfig"));
    EXPECT_FALSE(patchsortHasProp(&p, "RECONFIGAFTER"));
}

// The tools read a patch directory into the same record, worded their way.
TEST(PatchInfo, ReadingADirectoryWordsItsFailures) {
    char tmpl[] = "/tmp/patchinfo-test.XXXXXX";
    const std::string root = mkdtemp(tmpl);
    auto put = [&](const std::string &pkg, const std::string &text) {
        std::filesystem::create_directories(root + "/" + pkg);
        std::ofstream(root + "/" + pkg + "/pkginfo", std::ios::binary) << text;
    };
    struct Case {
        std::string text; // the one package's pkginfo
        std::string error;
    };
    // clang-format off
    const Case cases[] = {
        {"ZOLT_PATCHID=1-01\nZOLT_PATCHID=1-02\n",  "/p/pkginfo: Patch ID mismatches: 1-01 vs 1-02"},
        {"ZOLT_PATCHID=1-01\n" + std::string(4998, 'x') + "\n", "/p/pkginfo: line too long"},
        {"ZOLT_PATCHID=nohyphen\n",                 "/p/pkginfo: bad patch ID nohyphen"},
        {"ZOLT_OBSOLETES=2-01 3\n",                 "/p/pkginfo: bad patch ID 3"},
        {"ZOLT_REQUIRES=2-01\n",                    ": no package names the patch ID"},
        {"ZOLT_PATCHID=1-01\nZOLT_PATCH_SYNOPSIS=A fix\nZOLT_REQUIRES=2-01 2-03\n", ""},
    };
    // clang-format on
    for (const Case &c : cases) {
        put("p", c.text);
        PatchInfo info;
        // Starting at -1 shows that the call really stores 0: these failures lie in the text, with
        // no system error behind them.
        int err = -1;
        std::string error = patchReadDir(root, info, &err);
        EXPECT_EQ(error, c.error.empty() ? "" : root + c.error) << c.text.substr(0, 40);
        EXPECT_EQ(err, 0);
        if (c.error.empty()) {
            EXPECT_EQ(patchIdOf(info), "1-01");
            EXPECT_EQ(info.synopsis, "A fix");
            EXPECT_EQ(info.packages, std::vector<std::string>{"p"});
            // Of 2-01 and 2-03 only the higher is written back, and fields without a value still
            // get their line.
            EXPECT_EQ(patchFormat(info), "ZOLT_PATCHID=1-01\nZOLT_REQUIRES=2-03\nZOLT_OBSOLETES=\n"
                                         "ZOLT_PATCH_PROPERTIES=\nZOLT_PATCH_SYNOPSIS=A fix\n");
        }
    }
    std::filesystem::remove_all(root);
}

} // namespace

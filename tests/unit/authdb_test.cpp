// The authorization file's syntax.

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "authdb.h"
#include "child.h"

namespace {

using Grants = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One row of the table below: the text given to the parser, the grants expected in file order, and
// the exact text expected on standard error. Grants with the same name stay separate, so "r: a"
// followed by "r: b" gives two entries for r, not one with both members.
struct Case {
    const char *text;
    Grants grants;
    const char *err;
};

TEST(AuthdbParse, Lines) {
    // clang-format off
    const Case cases[] = {
        {"r: alice\n",                       {{"r", {"alice"}}},                          ""},
        {"r: alice, bob  carol,dave\tx\n",   {{"r", {"alice", "bob", "carol", "dave", "x"}}}, ""},
        {"r:alice,,@staff ,\n",              {{"r", {"alice", "@staff"}}},                ""},
        {"  r : alice\n",                    {{"r", {"alice"}}},                          ""},
        {"r:\n",                             {{"r", {}}},                                 ""},
        {"r: a\r\n",                         {{"r", {"a"}}},                              ""},
        {"r: a",                             {{"r", {"a"}}},                              ""},
        {"# r: a\n  \t# w: b\n\n \t\nw: c\n", {{"w", {"c"}}},                              ""},
        {"r: a\nr: b\nw: a\n",               {{"r", {"a"}}, {"r", {"b"}}, {"w", {"a"}}},  ""},
        {"r alice\n",                        {},                                          "F: error on line 1\n"},
        {": alice\n",                        {},                                          "F: error on line 1\n"},
        {"r x: alice\n",                     {},                                          "F: error on line 1\n"},
        {"r: @\n",                           {},                                          "F: error on line 1\n"},
        {"r: a:b\n",                         {},                                          "F: error on line 1\n"},
        {"r: alice # trailing\n",            {},                                          "F: error on line 1\n"},
        {"w: a\n\nbad\nw: b\n# c\nbad too\n", {{"w", {"a"}}, {"w", {"b"}}},               "F: error on line 3\nF: error on line 6\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        ::testing::internal::CaptureStderr();
        // "F" only has to reappear as the prefix of the messages.
        std::vector<AuthGrant> parsed = authdbParse("F", c.text);
        std::string err = ::testing::internal::GetCapturedStderr();
        // Plain pairs let one comparison cover names, members and their order.
        Grants got;
        for (const auto &g : parsed)
            got.emplace_back(g.authorization, g.members);
        EXPECT_EQ(got, c.grants) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
    }
}

TEST(AuthdbParse, NulInsideTheText) {
    ::testing::internal::CaptureStderr();
    // The explicit length of 12 keeps the bytes after the NUL; built from the literal alone, the
    // string would end at "r: a".
    std::vector<AuthGrant> parsed = authdbParse("F", std::string("r: a\0b\nw: c\n", 12));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "F: error on line 1\n");
    // Must stop the test on a mismatch, since the next line indexes the first element.
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].authorization, "w");
}

// A file that qualifies but cannot be read is treated as one that does not
// qualify: one warning, nothing granted. The process's own memory file is
// root's, mode 0600, and fails its first read.
TEST(AuthdbLoad, AFailedReadGrantsNothing) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the memory file must be root's";
    // The load runs in a forked child, so whatever it stores never reaches the other tests.
    RunResult r = inChild([] {
        authdbLoad("/proc/self/mem");
        return authdbLookup("orvane.admin.mendsuite.write", "root");
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.err,
        "/proc/self/mem: not a regular file owned by root and writable only by root, ignored\n");
}

} // namespace

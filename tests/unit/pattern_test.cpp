/*
 * Compiles small patterns with regcmp, runs them over subjects with regex and compares the answers
 * with tables of expected ones. regcmp yields null for a malformed pattern; otherwise the caller
 * owns the result and hands it to patternFree after the last match and the last look at its shape.
 * regex returns the end of the match, or null for none, and writes the text marked by $0 into the
 * caller's buffer, which may be null. Other tests cover repetition bounds, giving back characters,
 * and patternShape, which tells what a subject's first byte can decide.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pattern.h"

namespace {
// A row with a null `capture` leaves the buffer unchecked, so it says nothing about what regex
// wrote there.
struct Case {
    const char *pattern;
    const char *subject;
    bool matches;
    const char *capture; // expected "$0" text, or null
};

class PatternCases : public ::testing::TestWithParam<Case> {};

// The rows fix the dialect's corner cases. In the middle of a pattern "$" and "^" are plain
// characters, so "a$b" matches the text "a$b". Inside brackets a leading "]" or "-" stands for
// itself. "^[0-9]{6}$" refuses "1234567" because after six digits the end is required and a
// seventh digit is there.
TEST_P(PatternCases, Matches) {
    const Case &c = GetParam();
    Pattern *p = regcmp(c.pattern);
    ASSERT_NE(p, nullptr) << c.pattern;
    // The marker text makes a match that never writes its capture fail the comparison, instead of
    // passing on leftover bytes.
    char capture[1000] = "untouched";
    const char *end = regex(p, c.subject, capture);
    EXPECT_EQ(end != nullptr, c.matches) << c.pattern << " on " << c.subject;
    if (c.capture != nullptr) {
        EXPECT_STREQ(capture, c.capture);
    }
    patternFree(p);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Dialect, PatternCases, ::testing::Values(
    Case{"^Assessing",                       "Assessing system",          true,  nullptr},
    Case{"^Assessing",                       " Assessing",                false, nullptr},
    Case{"Assessing",                        "now Assessing",             true,  nullptr},
    Case{"^$",                               "",                          true,  nullptr},
    Case{"^$",                               " ",                         false, nullptr},
    Case{"^\\.\\.*$",                        "....",                      true,  nullptr},
    Case{"^\\.\\.*$",                        "...x",                      false, nullptr},
    Case{"^\\.",                             ".x",                        true,  nullptr},
    Case{"a.c",                              "xabcx",                     true,  nullptr},
    Case{"a.c",                              "ac",                        false, nullptr},
    Case{"^Patch [-0-9]* failed",            "Patch 123456-01 failed",    true,  nullptr},
    Case{"^Patch [-0-9]* failed",            "Patch 12a failed",          false, nullptr},
    Case{"^[^ ]",                            "x",                         true,  nullptr},
    Case{"^[^ ]",                            " x",                        false, nullptr},
    Case{"^[^ ]",                            "",                          false, nullptr},
    Case{"^[^ ]",                            "\tx",                       true,  nullptr},
    Case{"[ \t]x",                           "a\tx",                      true,  nullptr},
    Case{"^[0-9]{6}$",                       "123456",                    true,  nullptr},
    Case{"^[0-9]{6}$",                       "12345",                     false, nullptr},
    Case{"^[0-9]{6}$",                       "1234567",                   false, nullptr},
    Case{"^a{2,}$",                          "aaaa",                      true,  nullptr},
    Case{"^a{2,3}$",                         "aaaa",                      false, nullptr},
    Case{"^[^ \t#]+$",                       "",                          false, nullptr},
    Case{"^x+y",                             "xxxy",                      true,  nullptr},
    Case{"See fixinst\\(1M\\)",              "See fixinst(1M) for",       true,  nullptr},
    Case{"^See fixinst\\(1M\\)",             "See fixinst(1M)",           true,  nullptr},
    Case{"^See fixinst\\(1M\\)",             "See fixinst(1M",            false, nullptr},
    Case{"^a.$",                             "ab",                        true,  nullptr},
    Case{"^a.$",                             "abc",                       false, nullptr},
    Case{"^a.$",                             "a",                         false, nullptr},
    Case{"StateMachine\\.start\\(\\): State machine failed\\.",
         "ERROR StateMachine.start(): State machine failed.", true, nullptr},
    Case{"StateMachine\\.start\\(\\): State machine failed\\.",
         "StateMachineXstart(): State machine failed.", false, nullptr},
    Case{"^See ([^ ]*/log)$0 for details",   "See /var/x/log for details", true, "/var/x/log"},
    Case{"^See ([^ ]*/log)$0 for details",   "See /a b/log for details",  false, nullptr},
    Case{"^[ \t]*([^ \t#]+)$0.*",            "  \tsys1 more # c",         true,  "sys1"},
    Case{"^[ \t]*([^ \t#]+)$0.*",            "   # comment",              false, nullptr},
    Case{"^[ \t]*([0-9]{6}-[0-9]{2})$0.*",   "123456-012",                true,  "123456-01"},
    Case{"^[ \t]*([0-9]{6}-[0-9]{2})$0.*",   "12345-01",                  false, nullptr},
    Case{"^[-a]+$",                          "-a-",                       true,  nullptr},
    Case{"^[]a]+$",                          "]a",                        true,  nullptr},
    Case{"^[0-9]$",                          "9",                         true,  nullptr},
    Case{"^[0-9]$",                          "0",                         true,  nullptr},
    Case{"^[0-9]$",                          ":",                         false, nullptr},
    Case{"^[a-z]$",                          "z",                         true,  nullptr},
    Case{"^[a-z]$",                          "{",                         false, nullptr},
    Case{"^[^a-z]$",                         "z",                         false, nullptr},
    Case{"^<[^>]*> was",                     "<SUNWcsu> was",             true,  nullptr},
    Case{"x$",                               "yx",                        true,  nullptr},
    // "$" where the matcher has to give back (no fast path decides these).
    Case{"^a*a$",                            "aab",                       false, nullptr},
    Case{"^a*a$",                            "aaa",                       true,  nullptr},
    Case{"a*ab$",                            "aabx",                      false, nullptr},
    Case{"a*ab$",                            "xaab",                      true,  nullptr},
    Case{"^(a*)$0a$",                        "aaab",                      false, nullptr},
    Case{"^(a*)$0a$",                        "aaa",                       true,  "aa"},
    Case{"a$b",                              "a$b",                       true,  nullptr},
    Case{"a^b",                              "a^b",                       true,  nullptr}
));
// clang-format on

TEST(Pattern, MalformedPatternsDoNotCompile) {
    // Besides broken brackets and dangling repeats, the list holds well-formed text that the
    // dialect refuses: a count above 255, even with a leading zero as in "a{0256}", bounds in the
    // wrong order, two captures into the same $0, and a repeat applied to a group.
    for (const char *bad : {"[abc", "(abc", "abc)", "*a", "+a", "a{", "a{2", "a{3,1}", "a\\",
                            "[z-a]", "a{256}", "a{1,256}", "a{0256}", "(a)$0(b)$0", "(ab)*"})
        EXPECT_EQ(regcmp(bad), nullptr) << bad;
}

// 255 is the largest count that compiles; 256 is refused among the malformed patterns. Both
// anchors are needed here: without "$" a longer run would match on its first 255 characters.
TEST(Pattern, RepetitionBoundsUpTo255) {
    Pattern *p = regcmp("^a{255}$");
    ASSERT_NE(p, nullptr);
    EXPECT_NE(regex(p, std::string(255, 'a').c_str(), nullptr), nullptr);
    EXPECT_EQ(regex(p, std::string(254, 'a').c_str(), nullptr), nullptr);
    patternFree(p);
    p = regcmp("^a{0,255}$");
    ASSERT_NE(p, nullptr);
    EXPECT_NE(regex(p, std::string(255, 'a').c_str(), nullptr), nullptr);
    EXPECT_EQ(regex(p, std::string(256, 'a').c_str(), nullptr), nullptr);
    patternFree(p);
}

// On "aaab" the star first takes "aaa", but "ab" cannot follow at "b". It gives back one "a", "ab"
// then matches, and the capture has to be "aa", not the "aaa" of the abandoned attempt.
TEST(Pattern, CaptureOfTheLastSuccessfulPathOnly) {
    Pattern *p = regcmp("^(a*)$0ab");
    char capture[100];
    ASSERT_NE(regex(p, "aaab", capture), nullptr);
    EXPECT_STREQ(capture, "aa");
    patternFree(p);
}

// With no "b" in the subject, a matcher that tries each way of sharing 999 letters among the stars
// would practically never finish. The assertion checks the result alone, so such slowness shows as
// a run that does not end.
TEST(Pattern, ManyStarsStayFast) {
    Pattern *p = regcmp("a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b");
    std::string subject(999, 'a');
    EXPECT_EQ(regex(p, subject.c_str(), nullptr), nullptr);
    patternFree(p);
}
} // namespace

// What a filter may decide from a subject's first byte: for each pattern,
// the first bytes it may match ("" standing for the empty subject), whether
// such a byte alone decides, and the literal text of a "^text" pattern.
TEST(Pattern, ShapeFromTheFirstBytes) {
    // The expected bytes may be wider than the true ones: "^a{0}b" lists "a" although no match
    // starts with it. A surplus byte costs a caller a needless match attempt, while a missing one
    // would lose real matches.
    struct ShapeCase {
        const char *pattern;
        const char *mayStart; // the bytes that may start a match; "*" any, "~..." all but these
        // True where no later byte matters, as for "^[xy]". "^ab$" may start with "a" but still
        // needs the rest of the subject, so it is false.
        bool decides;
        // Null unless the pattern is "^" followed by plain text, with escapes resolved. A bare "^"
        // gives the empty text rather than null, and a closing "$" as in "^ab$" rules the literal
        // out.
        const char *literal;
    };
    // clang-format off
    const ShapeCase cases[] = {
        {"^[^ ]",                         "~ ",    true,  nullptr},
        {"^$",                            "",      true,  nullptr},
        {"^",                             "*",     true,  ""},
        {"",                              "*",     true,  nullptr},
        {"$",                             "*",     false, nullptr},
        {"^Checking installed",           "C",     false, "Checking installed"},
        {"^See fixinst\\(1M\\)",          "S",     false, "See fixinst(1M)"},
        {"^ab$",                          "a",     false, nullptr},
        {"^Patch [-0-9]* failed",         "P",     false, nullptr},
        {"^See ([^ ]*/log)$0 for details", "S",    false, nullptr},
        {"^(x)$0y",                       "x",     false, nullptr},
        {"^[ab]*c",                       "abc",   false, nullptr},
        {"^a*b*$",                        "ab",    false, nullptr},
        {"^a*b*",                         "*",     false, nullptr},
        {"^a{0}b",                        "ab",    false, nullptr},
        {"Assessing",                     "*",     false, nullptr},
        {"^[xy]",                         "xy",    true,  nullptr},
    };
    // clang-format on
    for (const ShapeCase &c : cases) {
        Pattern *p = regcmp(c.pattern);
        ASSERT_NE(p, nullptr) << c.pattern;
        PatternShape shape = patternShape(p);
        std::string may;
        bool any = true;
        for (unsigned b = 0; b < 256; ++b) {
            // The set is a bitmap in 64-bit words: the upper bits of the byte choose the word, the
            // lower six the bit. "C" is 67, so it sits in word 1, bit 3.
            bool set = (shape.firstBytes[b >> 6] >> (b & 63)) & 1;
            any = any && set;
            // Bit 0 stands for the empty subject and cannot be spelled in `mayStart`, so it stays
            // out of `may`; it still counts towards `any`.
            if (set && b != 0)
                may += static_cast<char>(b);
        }
        if (c.mayStart[0] == '*') {
            EXPECT_TRUE(any) << c.pattern;
        } else if (c.mayStart[0] == '~') {
            std::string all;
            // Starting at 1 matches how `may` was built, and strchr asked for 0 would find the
            // terminator anyway. For "~ " this leaves the 254 nonzero bytes other than the space.
            for (unsigned b = 1; b < 256; ++b)
                if (strchr(c.mayStart + 1, static_cast<int>(b)) == nullptr)
                    all += static_cast<char>(b);
            EXPECT_EQ(may, all) << c.pattern;
        } else {
            // `may` grows in ascending byte order, so the expected bytes must be listed in that
            // order too.
            EXPECT_EQ(may, c.mayStart) << c.pattern;
        }
        // Anchored, the empty subject may match exactly when it does.
        if (c.pattern[0] == '^') {
            // Unanchored patterns are left out because their set is full whatever they need:
            // "Assessing" has bit 0 set, yet it does not match the empty subject.
            EXPECT_EQ((shape.firstBytes[0] & 1) != 0, regex(p, "", nullptr) != nullptr)
                << c.pattern;
        }
        EXPECT_EQ(shape.firstByteDecides, c.decides) << c.pattern;
        EXPECT_STREQ(shape.literal, c.literal) << c.pattern;
        patternFree(p);
    }
}

// A repeat followed by a set it shares nothing with never gives back; one
// followed by a set it shares bytes with must.
TEST(Pattern, GivingBackOnlyWhereItCanHelp) {
    // Rows pair both kinds. "^([^ ]*)$0/log" on "a/b/log x" first takes "a/b/log" and must give
    // back four characters, leaving "a/b". In "^[0-9]*x" no digit can be an "x", so shortening the
    // run could not help.
    struct GiveCase {
        const char *pattern;
        const char *subject;
        // An empty text means that the match reached the end of the subject, which differs from
        // null.
        const char *rest; // what follows the match, or null for no match
        const char *capture;
    };
    // clang-format off
    const GiveCase cases[] = {
        {"^[0-9]*x",         "123xy",       "y",   nullptr},
        {"^[0-9]*x",         "123",         nullptr, nullptr},
        {"^a*ab",            "aaabc",       "c",   nullptr},
        {"^(a*)$0ab",        "aaab",        "",    "aa"},
        {"^([^ ]*)$0/log",   "a/b/log x",   " x",  "a/b"},
        {"^([-0-9]*)$0 ok",  "12-3 ok!",    "!",   "12-3"},
        {"([0-9]+)$0-",      "ab12-3-",     "3-",  "12"},
        {"^[a-z]{2,3}[0-9]", "abcd1",       nullptr, nullptr},
        {"^[a-z]{2,3}[0-9]", "abc1d",       "d",   nullptr},
        {"^x*$",             "xxxy",        nullptr, nullptr},
    };
    // clang-format on
    for (const GiveCase &c : cases) {
        Pattern *p = regcmp(c.pattern);
        ASSERT_NE(p, nullptr) << c.pattern;
        char capture[100] = "untouched";
        // The returned pointer lies inside the subject, so what it points at is the unmatched
        // rest. For "([0-9]+)$0-" on "ab12-3-" the match ends after the first "-", leaving "3-".
        const char *end = regex(p, c.subject, capture);
        if (c.rest == nullptr) {
            EXPECT_EQ(end, nullptr) << c.pattern << " on " << c.subject;
        } else {
            ASSERT_NE(end, nullptr) << c.pattern << " on " << c.subject;
            EXPECT_STREQ(end, c.rest) << c.pattern << " on " << c.subject;
        }
        if (c.capture != nullptr) {
            EXPECT_STREQ(capture, c.capture) << c.pattern;
        }
        patternFree(p);
    }
}

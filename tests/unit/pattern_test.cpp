#include <gtest/gtest.h>

#include <string>

#include "pattern.h"

namespace {
struct Case {
    const char *pattern;
    const char *subject;
    bool matches;
    const char *capture; // expected "$0" text, or null
};

class PatternCases : public ::testing::TestWithParam<Case> {};

TEST_P(PatternCases, Matches) {
    const Case &c = GetParam();
    Pattern *p = regcmp(c.pattern);
    ASSERT_NE(p, nullptr) << c.pattern;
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
    Case{"a$b",                              "a$b",                       true,  nullptr},
    Case{"a^b",                              "a^b",                       true,  nullptr}
));
// clang-format on

TEST(Pattern, MalformedPatternsDoNotCompile) {
    for (const char *bad : {"[abc", "(abc", "abc)", "*a", "+a", "a{", "a{2", "a{3,1}", "a\\",
                            "[z-a]", "a{256}", "a{1,256}", "a{0256}", "(a)$0(b)$0", "(ab)*"})
        EXPECT_EQ(regcmp(bad), nullptr) << bad;
}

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

TEST(Pattern, CaptureOfTheLastSuccessfulPathOnly) {
    Pattern *p = regcmp("^(a*)$0ab");
    char capture[100];
    ASSERT_NE(regex(p, "aaab", capture), nullptr);
    EXPECT_STREQ(capture, "aa");
    patternFree(p);
}

TEST(Pattern, ManyStarsStayFast) {
    Pattern *p = regcmp("a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b");
    std::string subject(999, 'a');
    EXPECT_EQ(regex(p, subject.c_str(), nullptr), nullptr);
    patternFree(p);
}
} // namespace

// The readers do not change with the locale that main now sets from the
// environment. The cases run under C.UTF-8 and under a locale made to be
// hostile: a single-byte character set in which the byte 0xA0 is the EN QUAD
// space, so that isspace() and atoi() in that locale take it for white space.
// Every reader must still see the POSIX set only.

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "authdb.h"
#include "mendctl.h"
#include "multipatch.h"
#include "patchinfo.h"
#include "patchsort.h"
#include "stop.h"
#include "properties.h"

namespace fs = std::filesystem;

namespace {

const char *const hostile = "de_DE.WIDESPACE";

class LocaleIndependence : public ::testing::TestWithParam<const char *> {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/mendctl-locale.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // ISO-8859-1 with 0xA0 mapped to a character of the space class.
        std::string charmap = dir_ + "/WIDESPACE";
        std::string make = "zcat /usr/share/i18n/charmaps/ISO-8859-1.gz | sed -e "
                           "'s|^<U00A0> .*|<U2000>     /xa0         EN QUAD|; "
                           "s|^<code_set_name> .*|<code_set_name> WIDESPACE|' > " +
                           charmap + " && localedef -i de_DE -f " + charmap + " " + dir_ + "/" +
                           hostile + " >/dev/null 2>&1";
        ASSERT_EQ(system(make.c_str()), 0)
            << "cannot build the test locale; the locales package provides its sources";
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        setenv("LOCPATH", dir_.c_str(), 1);
        ASSERT_NE(setlocale(LC_ALL, GetParam()), nullptr) << GetParam();
        if (std::string(GetParam()) == hostile) {
            ASSERT_NE(isspace(0xA0), 0) << "the test locale is not hostile";
            ASSERT_EQ(atoi("\xa0"
                           "5"),
                      5);
        }
    }
    void TearDown() override {
        setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
    }

    static std::string dir_;
};
std::string LocaleIndependence::dir_;

TEST_P(LocaleIndependence, PatchListRecords) {
    struct Case {
        const char *line;
        const char *id; // null: no record
    };
    const Case cases[] = {
        {"\t 123456-01 # comment", "123456-01"},
        {"\xa0"
         "123456-01",     nullptr    },
        {"123456-01\xa0"
         "more",          "123456-01"},
        {"\xa0\xa0",               nullptr    },
    };
    for (const auto &c : cases) {
        char capture[1000];
        const char *got = parsePatchListRecord(c.line, capture);
        if (c.id == nullptr)
            EXPECT_EQ(got, nullptr) << c.line;
        else
            EXPECT_STREQ(got, c.id) << c.line;
    }
}

TEST_P(LocaleIndependence, MachineListRecords) {
    struct Case {
        const char *line;
        const char *name; // null: no record
    };
    const Case cases[] = {
        {" \tsys1 trailing words", "sys1"        },
        {"\xa0sys1",               "\xa0sys1"    },
        {"sys1\xa0sys2 x",         "sys1\xa0sys2"},
        {"  # comment",            nullptr       },
    };
    for (const auto &c : cases) {
        char capture[1000];
        const char *got = parseMachineListRecord(c.line, capture);
        if (c.name == nullptr)
            EXPECT_EQ(got, nullptr) << c.line;
        else
            EXPECT_STREQ(got, c.name) << c.line;
    }
}

TEST_P(LocaleIndependence, AuthorizationFileMembers) {
    testing::internal::CaptureStderr();
    std::vector<AuthGrant> grants = authdbParse("auth", "w: alice\xa0"
                                                        "bob, carol\n"
                                                        "\xa0# not a comment\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "auth: error on line 2\n");
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].authorization, "w");
    EXPECT_EQ(grants[0].members, (std::vector<std::string>{"alice\xa0"
                                                           "bob",
                                                           "carol"}));
}

// 0xA0 is no white space of the property reader: it stays in keys and
// values, and a key ended by it is not followed by a separator.
TEST_P(LocaleIndependence, PropertyFileWhiteSpace) {
    std::string path = dir_ + "/props";
    FILE *f = fopen(path.c_str(), "we");
    ASSERT_NE(f, nullptr);
    fputs(" \t\v\f key1 = value one \t\r\n"
          "\xa0key2\xa0=\xa0two\xa0\n"
          "key3:\xa0\n",
          f);
    fclose(f);
    Properties *table = newProperties("test", 20);
    ASSERT_EQ(propertiesLoad(table, path.c_str()), 0);
    EXPECT_STREQ(propertiesGet(table, "key1"), "value one");
    EXPECT_STREQ(propertiesGet(table, "\xa0key2\xa0"), "\xa0two\xa0");
    EXPECT_STREQ(propertiesGet(table, "key3"), "\xa0");
    EXPECT_EQ(propertiesGet(table, "key2"), nullptr);
    propertiesFree(table);
}

// The revision is what atoi reads in the POSIX locale, for the ordering and
// the tools alike; ID lists split at the space character only.
TEST_P(LocaleIndependence, PatchIdsAndRevisions) {
    struct Case {
        const char *id;
        const char *base;
        int32_t rev;
    };
    const Case cases[] = {
        {"123456-01",          "123456",         1},
        {"123456- \t\n5",      "123456",         5},
        {"123456-\xa0"
         "5",         "123456",         0},
        {"123456-\xa0-5",      "123456",         0},
        {"\xa0"
         "123456-02", "\xa0"
         "123456", 2},
    };
    for (const auto &c : cases) {
        std::string base;
        int32_t rev = -1;
        orStop(splitid("test", c.id, &base, &rev));
        EXPECT_EQ(base, c.base) << c.id;
        EXPECT_EQ(rev, c.rev) << c.id;
        // The tools must read IDs as the ordering does.
        PatchInfo tool;
        ASSERT_FALSE(patchsetid("test", &tool, c.id)) << c.id;
        EXPECT_EQ(tool.base, c.base) << c.id;
        EXPECT_EQ(tool.rev, c.rev) << c.id;
    }

    PatchList list;
    orStop(patchlistaddids("test", &list,
                           "123456-01\xa0"
                           "123457-03 123458-02"));
    std::vector<std::string> ids;
    for (PatchListEntry *e = list.head.next; e != &list.head; e = e->next)
        ids.push_back(e->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"123456-01\xa0"
                                             "123457-03",
                                             "123458-02"}));
    patchlistfree(&list);
}

INSTANTIATE_TEST_SUITE_P(Locales, LocaleIndependence, ::testing::Values("C.UTF-8", hostile),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return info.index == 0 ? std::string("CUtf8") : std::string("Hostile");
                         });

} // namespace

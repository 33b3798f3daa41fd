// Host ranges in system names, and their names passing the same checks as
// typed ones in the client's argument vector.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ranges.h"
#include "request.h"
#include "runresult.h"

namespace {

using Words = std::vector<std::string>;

std::string joined(const Words &words) {
    std::string s;
    for (const auto &w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

// A lower bound with leading zeros sets the width: "[001-2]" gives 001 and 002, and "[098-101]"
// grows from 098 to 101, while "[8-11]" is not padded. List order is kept and nothing is merged,
// so "[1,01]" gives two names. With several brackets the last one varies fastest.
TEST(ClientRanges, Expansions) {
    struct Case {
        const char *name;
        const char *names;
    };
    // clang-format off
    const Case cases[] = {
        {"web[1-3]",              "web1 web2 web3"},
        {"web[01-03]",            "web01 web02 web03"},
        {"web[08-11]",            "web08 web09 web10 web11"},
        {"web[8-11]",             "web8 web9 web10 web11"},
        {"web[001-2]",            "web001 web002"},
        {"web[098-101].example",  "web098.example web099.example web100.example web101.example"},
        {"db[1,3,5-7]",           "db1 db3 db5 db6 db7"},
        {"db[7,1]",               "db7 db1"},
        {"db[5-5]",               "db5"},
        {"db[1,01]",              "db1 db01"},
        {"rack[1-2]-node[01-03]", "rack1-node01 rack1-node02 rack1-node03 "
                                  "rack2-node01 rack2-node02 rack2-node03"},
        {"[1-2]x[3,4]y",          "1x3y 1x4y 2x3y 2x4y"},
        {"a[0-1][0-1][0-1]",      "a000 a001 a010 a011 a100 a101 a110 a111"},
    };
    // clang-format on
    for (const Case &c : cases) {
        // The word already in the vector shows that expansion appends to the caller's list instead
        // of replacing it.
        Words out{"before"};
        std::string error;
        ASSERT_TRUE(cim::hasRange(c.name)) << c.name;
        EXPECT_TRUE(cim::expandRange(c.name, out, error)) << c.name << ": " << error;
        EXPECT_EQ(joined(out), std::string("before ") + c.names) << c.name;
        EXPECT_EQ(error, "");
    }
    EXPECT_FALSE(cim::hasRange("web1"));

    // The bound: 100,000 names are fine, one more is not.
    Words out;
    // The limit applies to the product of all brackets: 10 times 10000 names is exactly 100000 and
    // still accepted.
    std::string error;
    ASSERT_TRUE(cim::expandRange("n[1-100000]", out, error)) << error;
    ASSERT_EQ(out.size(), 100000u);
    EXPECT_EQ(out.front() + " " + out.back(), "n1 n100000");
    out.clear();
    ASSERT_TRUE(cim::expandRange("r[1-10]n[00001-10000]", out, error)) << error;
    EXPECT_EQ(out.size(), 100000u);
    // The first prefix fills positions 0 to 9999, so position 10000 is the first name of the
    // second prefix, with its zeros intact.
    EXPECT_EQ(out[10000], "r2n00001");
}

// The messages follow an order of checks. Pairing comes first, so "web[1-[2]]" is reported for its
// brackets and not for its list. A number may have nine digits, as in "[0-999999999]", which fails
// on the count; ten digits are no number at all. For "n[1-1000]m[1-101]" the product is 101000,
// too many although each bracket alone is small.
TEST(ClientRanges, MalformedOnesNameTheName) {
    struct Case {
        const char *name;
        const char *message;
    };
    const char *const pair = "the brackets of the system name do not pair up";
    const char *const list = "a bracket of the system name holds no list of numbers";
    const char *const reversed = "a range of the system name has its bounds reversed";
    const char *const many = "the system name stands for more than 100000 systems";
    // clang-format off
    const Case cases[] = {
        {"web[1-3",            pair},
        {"web1-3]",            pair},
        {"web]1[",             pair},
        {"web[[1-3]]",         pair},
        {"web[1-3]x[",         pair},
        {"web[1-[2]]",         pair},
        {"web[]",              list},
        {"web[a-c]",           list},
        {"web[1-]",            list},
        {"web[-3]",            list},
        {"web[1,,3]",          list},
        {"web[1,]",            list},
        {"web[1-2-3]",         list},
        {"web[ 1]",            list},
        {"web[+1]",            list},
        {"web[1234567890]",    list},
        {"web[3-1]",           reversed},
        {"web[1,5-4]",         reversed},
        {"web[10-09]",         reversed},
        {"n[1-100001]",        many},
        {"n[0-999999999]",     many},
        {"n[1-1000]m[1-101]",  many},
        {"n[1-100000],[1-2]",  many},
    };
    // clang-format on
    for (const Case &c : cases) {
        // A refused name must leave the caller's list as it was, even where an earlier bracket was
        // well formed, as in "web[1-3]x[".
        Words out{"kept"};
        std::string error;
        EXPECT_FALSE(cim::expandRange(c.name, out, error)) << c.name;
        EXPECT_EQ(error, std::string(c.name) + ": " + c.message);
        EXPECT_EQ(out, Words{"kept"}) << c.name;
    }
}

bool parse(const Words &words, cim::Request &req, std::string &error) {
    Words copy = words; // the parser writes into the vector's texts
    // The pointers lead into `copy`, which is gone when this function returns, so `req` and
    // `error` must not keep any of them.
    std::vector<char *> argv = execVector(copy);
    return cim::parseRequest(static_cast<int>(words.size()), argv.data(), req, error);
}

// In the vector: ranges expand in place among typed names, names once in any
// case, the domain appended to each; an expanded name passes the same
// allow-list as a typed one, and one malformed range refuses the request.
TEST(ClientRanges, InTheArgumentVector) {
    cim::Request req;
    std::string error;
    // "web2" was typed first and keeps its place, so the range after it adds just web1 and web3.
    // WEB03 is no repeat of web3, since the digits differ. The db.other names already contain a
    // dot and come out without example.org.
    ASSERT_TRUE(parse({"mendctl.cim", "get", "-D", "example.org", "--", "-n", "web2", "-n",
                       "web[1-3]", "-n", "WEB[03-04]", "-n", "db.other[1,2]", "-i", "1"},
                      req, error))
        << error;
    Words names;
    for (const auto &t : req.targets)
        names.push_back(t.name);
    EXPECT_EQ(joined(names), "web2.example.org web1.example.org web3.example.org "
                             "WEB03.example.org WEB04.example.org db.other1 db.other2");
    // What follows the names is not taken as a system; it goes on to the tool in its own list.
    EXPECT_EQ(req.toolArgs, (Words{"-i", "1"}));

    struct Case {
        const char *name;
        std::string error;
    };
    // A malformed range is reported under the text as typed. A well-formed one is expanded first
    // and then checked, so the message names its first result, "-web1" for "-web[1-2]".
    const Case refused[] = {
        {"-web[1-2]",   "-web1: not a valid system name"                                  },
        {"a;b[1-2]",    "a;b1: not a valid system name"                                   },
        {"web[1-3",     "web[1-3: the brackets of the system name do not pair up"         },
        {"web[3-1]",    "web[3-1]: a range of the system name has its bounds reversed"    },
        {"n[0-100000]", "n[0-100000]: the system name stands for more than 100000 systems"},
    };
    for (const Case &c : refused) {
        cim::Request r;
        std::string e;
        // The valid name "ok" comes first in the vector, yet the request as a whole is refused.
        EXPECT_FALSE(parse({"mendctl.cim", "get", "--", "-n", "ok", "-n", c.name}, r, e)) << c.name;
        EXPECT_EQ(e, c.error);
    }
}

} // namespace

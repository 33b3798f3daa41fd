/*
 * Checks the loading of properties files into a hash table and the lookups on it. propertiesLoad
 * splits each line into key and value and adds an entry to the bucket that propertiesHash picks,
 * and propertiesGet returns the latest definition of a key. A malformed line ends the process, so
 * those cases run in a child whose output is compared, while the others work on a table in the
 * test itself. The fixture gives each test its own directory for input files, and each table made
 * in the test process is released with propertiesFree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "properties.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every entry of the table, sorted, after checking that each stands in the
// bucket of its key.
Pairs entries(const Properties *table) {
    // Follows the chain of every bucket, so shadowed definitions are listed as well. Sorting
    // removes the influence of bucket and chain order, which lets callers compare with a plain
    // list.
    Pairs all;
    for (int32_t i = 0; i < table->bucketCount; ++i)
        for (const PropertyEntry *e = table->buckets[i]; e != nullptr; e = e->next) {
            EXPECT_EQ(propertiesHash(e->key, table->bucketCount), static_cast<unsigned>(i))
                << e->key;
            all.emplace_back(e->key, e->value);
        }
    std::sort(all.begin(), all.end());
    return all;
}

class PropertiesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the final name in place of the X's.
        char tmpl[] = "/tmp/properties-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The counter keeps several files of one test apart. The temporary stream is closed at the end
    // of its statement, so the content is written before the path is handed out, and binary mode
    // leaves the bytes unchanged.
    std::string file(const std::string &content) {
        std::string path = dir_ + "/f" + std::to_string(files_++) + ".properties";
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir_;
    int files_ = 0;
};

// A row expects either pairs or an error line. With an error the pairs are empty even if valid
// lines came before it, since the process ends without showing them.
struct LineCase {
    const char *name;
    std::string content;
    Pairs pairs;   // what the file adds
    int errorLine; // or the line reported as malformed (0: none)
};

// GoogleTest finds this overload through the parameter's type and prints the short name instead of
// the raw bytes of the struct.
void PrintTo(const LineCase &c, std::ostream *os) {
    *os << c.name;
}

const std::string v997(997, 'v');

// clang-format off
const LineCase lineCases[] = {
    {"KeyEqualsValue",         "key=value\n",                    {{"key", "value"}},            0},
    {"ColonSeparates",         "key:value\n",                    {{"key", "value"}},            0},
    {"BlanksAroundDropped",    " \t key \t= \t value  with  blanks \t\n",
                                                                 {{"key", "value  with  blanks"}}, 0},
    {"OnlyFirstSeparator",     "key = a=b:c\n",                  {{"key", "a=b:c"}},            0},
    {"ColonBeforeEquals",      "a:b=c\n",                        {{"a", "b=c"}},                0},
    {"EmptyKey",               "=value\n",                       {{"", "value"}},               0},
    {"EmptyValue",             "key=\n",                         {{"key", ""}},                 0},
    {"LastLineWithoutNewline", "key=value",                      {{"key", "value"}},            0},
    {"OnlyKey",                "key\n",                          {},                            1},
    {"KeyBlankValue",          "key value\n",                    {},                            1},
    {"Comment",                "# key=value\n",                  {},                            0},
    {"IndentedComment",        " \t# key=value\n",               {},                            0},
    {"HashInsideKeyAndValue",  "a#b=#c\n",                       {{"a#b", "#c"}},               0},
    {"BangIsNoComment",        "!key=v\n",                       {{"!key", "v"}},               0},
    {"BlankLines",             "\n   \n\t\r\n",                  {},                            0},
    {"EmptyFile",              "",                               {},                            0},
    {"EscapedSeparator",       "key\\=x=y\n",                    {{"key", "x=y"}},              0},
    {"DoubledBackslash",       "k=a\\\\b\n",                     {{"k", "a\\b"}},               0},
    {"BackslashN",             "k=a\\nb\n",                      {{"k", "anb"}},                0},
    {"EscapedBlankInValue",    "k=a\\ b\\:c\n",                  {{"k", "a b:c"}},              0},
    {"TrailingBackslash",      "k=a\\\nnext=1\n",                {{"k", "a"}, {"next", "1"}},   0},
    {"EscapedBlankInKey",      "k\\ x=y\n",                      {},                            1},
    {"CarriageReturn",         "k = v\r\n",                      {{"k", "v"}},                  0},
    {"CarriageReturnNoSep",    "k\r\n",                          {},                            1},
    {"AllPosixBlanks",         "\t\v\f\r k \t\v\f\r= v \t\v\f\r\n", {{"k", "v"}},               0},
    {"HighBytesAreNoBlanks",   "k\xa0\x85=\xa0v\xa0\n",          {{"k\xa0\x85", "\xa0v\xa0"}},  0},
    {"ErrorNamesItsLine",      "a=1\n\n# c\nbad\n",              {},                            4},
    {"Pieces999And3",          "a=" + v997 + "b=2\n",            {{"a", v997}, {"b", "2"}},     0},
    {"PieceCountsAsLine",      "a=" + v997 + "b=2\nbad\n",       {},                            3},
    {"Exactly999IsTwoLines",   "a=" + v997 + "\nbad\n",          {},                            3},
    {"PieceOfOneIsALine",      "a=" + v997 + "x\n",              {},                            2},
};
// clang-format on

class PropertiesLine : public PropertiesTest, public ::testing::WithParamInterface<LineCase> {};

// The split comes before backslashes are handled: "key\=x=y" divides at the first "=", and the key
// half loses its trailing backslash. A backslash at the end of a line is dropped likewise and does
// not join the next line. A blank left inside a key is malformed, even an escaped one.
TEST_P(PropertiesLine, Outcome) {
    const LineCase &c = GetParam();
    std::string path = file(c.content);
    RunResult r = inChild([&] {
        Properties *table = newProperties("test", 300);
        int rc = propertiesLoad(table, path.c_str());
        for (const auto &[key, value] : entries(table))
            printf("[%s]=[%s]\n", key.c_str(), value.c_str());
        // A successful load returns 0, which becomes the child's exit status.
        return rc;
    });
    if (c.errorLine != 0) {
        EXPECT_EQ(r.status, 1);
        // No output at all proves that the load did not return, as the loop above would have
        // printed the lines accepted earlier.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, path + ": error on line " + std::to_string(c.errorLine) + "\n");
        return;
    }
    Pairs sorted = c.pairs;
    // Brought into the same order as the result of entries, so rows may list their pairs in file
    // order.
    std::sort(sorted.begin(), sorted.end());
    std::string expected;
    for (const auto &[key, value] : sorted)
        expected += "[" + key + "]=[" + value + "]\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

// The names become part of the test names, so they must be unique and contain just letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PropertiesLine, ::testing::ValuesIn(lineCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The latest definition wins whether it comes from the same file or a later one, so loading
// defaults first and overrides second gives the expected lookups.
TEST_F(PropertiesTest, LaterDefinitionShadowsWithinAndAcrossFiles) {
    Properties *table = newProperties("test", 20);
    ASSERT_EQ(propertiesLoad(table, file("k=1\nother=x\nk=2\n").c_str()), 0);
    EXPECT_STREQ(propertiesGet(table, "k"), "2");
    ASSERT_EQ(propertiesLoad(table, file("k=3\n").c_str()), 0);
    EXPECT_STREQ(propertiesGet(table, "k"), "3");
    EXPECT_STREQ(propertiesGet(table, "other"), "x");
    EXPECT_EQ(propertiesGet(table, "missing"), nullptr);
    // Shadowed definitions stay in the table.
    // clang-format off
    EXPECT_EQ(entries(table), (Pairs{{"k", "1"}, {"k", "2"}, {"k", "3"}, {"other", "x"}}));
    // clang-format on
    propertiesFree(table);
}

TEST_F(PropertiesTest, EmptyValueIsNotMissing) {
    Properties *table = newProperties("test", 20);
    ASSERT_EQ(propertiesLoad(table, file("k=\n").c_str()), 0);
    // A key with an empty value gives a pointer to "", and null is reserved for a key that is not
    // in the table.
    ASSERT_NE(propertiesGet(table, "k"), nullptr);
    EXPECT_STREQ(propertiesGet(table, "k"), "");
    propertiesFree(table);
}

TEST_F(PropertiesTest, UnopenableFileAddsNothingSilently) {
    Properties *table = newProperties("test", 20);
    std::string missing = dir_ + "/missing";
    // The result is negated because an exit status cannot be negative: -1 arrives as 1. The child
    // also makes it possible to check that nothing was printed.
    RunResult r = inChild([&] { return -propertiesLoad(table, missing.c_str()); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "");
    // Cleared so that the ENOENT below can only come from the call that follows, this time made in
    // the test process itself.
    errno = 0;
    EXPECT_EQ(propertiesLoad(table, missing.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // A file that cannot be read to its end is no silent success either.
    EXPECT_EQ(propertiesLoad(table, dir_.c_str()), -1);
    // On Linux a directory can be opened for reading and fails at the first read, so this covers
    // an error after a successful open.
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(entries(table), Pairs{});
    propertiesFree(table);
}

// The bucket count is a tenth of the size, but at least 10: 300 gives 30, 99 gives 9 and is raised
// to 10, and 110 gives 11. Zero and negative sizes end at 10 as well, so the hash is not divided
// by zero.
TEST(PropertiesTable, BucketCounts) {
    // clang-format off
    const std::pair<int, int> cases[] = {
        {300, 30}, {20, 10}, {99, 10}, {0, 10}, {-50, 10}, {110, 11},
    };
    // clang-format on
    for (auto [size, buckets] : cases) {
        Properties *table = newProperties("name", size);
        EXPECT_EQ(table->bucketCount, buckets) << size;
        EXPECT_STREQ(table->name, "name");
        for (int32_t i = 0; i < table->bucketCount; ++i)
            EXPECT_EQ(table->buckets[i], nullptr);
        propertiesFree(table);
    }
}

TEST(PropertiesTable, Hash) {
    // No bytes sum to 0, so an empty key goes to the first bucket.
    EXPECT_EQ(propertiesHash("", 10), 0u);
    // The hash is the sum of the bytes modulo the bucket count: 107 + 101 + 121 is 329, which
    // leaves 29 for 30 buckets and 9 for 10.
    EXPECT_EQ(propertiesHash("key", 30), 29u);
    EXPECT_EQ(propertiesHash("key", 10), 9u);
    // Bytes count as signed: 0xff is -1, and the sum wraps as unsigned.
    EXPECT_EQ(propertiesHash("\xff", 10), 4294967295u % 10);
    // The sum is 96 and the bucket 6; with bytes taken as unsigned it would be 352 and bucket 22.
    EXPECT_EQ(propertiesHash("a\xff", 30), (97u - 1u) % 30);
}

} // namespace

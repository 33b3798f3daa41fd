// The main module and the patch-list module below the process level: option
// handlers, the list readers and their record parsers, the patch-ID list,
// dispatch without a subcommand word, the checks that a tool is installed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "child.h"
#include "engine.h"
#include "mendctl.h"
#include "multipatch.h"
#include "util.h"

namespace {

// The array is static because the caller gets a pointer to it and reads up to the null entry after
// this function returns.
UsageTexts testUsage(Subcommand *) {
    static const char *texts[] = {"mendctl test\n    -i patch-id\n", "mendctl test -L\n", nullptr};
    return texts;
}

// The number of entries here is also the index of the next value to take from `results`, so the
// two vectors must be cleared together.
std::vector<std::pair<std::string, int>> executed; // (id, result) in call order
std::vector<int> results;                          // what executeOne returns, in turn

int recordingExecuteOne(Subcommand *, const char *id) {
    // at() throws when more IDs are executed than the test prepared results for, so a surplus call
    // fails the test instead of returning a stray number.
    int r = results.at(executed.size());
    executed.emplace_back(id, r);
    return r;
}

// clang-format off
MultiPatchSubcommand testMP = {
  .sc = {
      .name              = "test",
      .options           = "i:x:n:D:H:LVhl:p:r:u:",
      .command           = mendctlCommand,
      .parseOpt          = multiPatchParseOpt,
      .parseLongOpt      = mendctlParseLongOpt,
      .validate          = multiPatchValidate,
      .authCheck         = mendctlAuthCheckSAPW,
      .execute           = multiPatchExecute,
      .usageTexts        = testUsage,
      .generalUsageTexts = testUsage,
  },
  .executeOne      = recordingExecuteOne,
  .patchesRequired = 1,
};
// clang-format on
Subcommand *sc = &testMP.sc;

// The two texts of testUsage as the program prints them: every line is indented by four more
// spaces, so "    -i patch-id" ends up with eight. The subcommand uses testUsage for its own and
// for the general usage, so the expected text is the same for both.
const std::string testUsageText =
    "Usage:\n    mendctl test\n        -i patch-id\n    mendctl test -L\n";

using Chunks = std::vector<std::vector<std::string>>;

// Keeps the grouping of the arguments, which a flat string would lose: {"-n", "sys1"} differs here
// from {"-n"}, {"sys1"}.
Chunks chunksOf(const ArgList &list) {
    Chunks c;
    for (const auto &chunk : list.chunks)
        c.push_back(chunk.argv);
    return c;
}

std::vector<std::string> listIds() {
    std::vector<std::string> ids;
    for (PatchIdNode *n = multiPatch; n != nullptr; n = n->next)
        ids.emplace_back(n->id);
    return ids;
}

// The handlers under test write to process-wide lists and counters. The fixture empties these
// before and after each test, so that no test depends on which ran earlier.
class Frontend : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        reset();
        for (const auto &path : files_)
            unlink(path.c_str());
    }
    // Static and callable at any point, since some tests need an empty state again halfway
    // through. It also drops the prepared `results`, so a test must set those after calling it.
    static void reset() {
        for (ArgList *l :
             {&vela_args, &vela_remote_args, &tool_args, &tool_remote_args, &local_args})
            arglist_free(l);
        verbose = 0;
        while (multiPatch != nullptr) {
            // The successor has to be read before the node is freed.
            PatchIdNode *next = multiPatch->next;
            free(multiPatch);
            multiPatch = next;
        }
        executed.clear();
        results.clear();
        seen.clear();
    }
    std::string tempFile(const std::string &content) {
        // A writable array, because mkostemp replaces the X characters in place.
        char path[] = "/tmp/mendctl-unit.XXXXXX";
        int fd = mkostemp(path, O_CLOEXEC);
        // EXPECT rather than ASSERT: the ASSERT macros return without a value and do not compile
        // in a function that returns a string.
        EXPECT_GE(fd, 0);
        // The size comes from the string and not from strlen, so content with NUL bytes is written
        // whole.
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        files_.push_back(path);
        return path;
    }
    // Static so that it can be handed over as a plain function; this is why the lines land in a
    // static vector. Each line is copied, so the reader may reuse its buffer.
    static void collect(const char *line) { seen.emplace_back(line); }
    static std::vector<std::string> seen;

  private:
    std::vector<std::string> files_;
};
std::vector<std::string> Frontend::seen;

// --- prefixEachLine --------------------------------------------------------

struct PrefixCase {
    const char *text;
    const char *expected;
};

// A final newline makes no difference: "a" and "a\n" both give one complete line. An empty line in
// the middle still gets its prefix, while null and empty text print nothing at all.
TEST(PrefixEachLine, EveryLineGetsThePrefix) {
    // clang-format off
    const PrefixCase cases[] = {
        {nullptr,             ""},
        {"",                  ""},
        {"a",                 "> a\n"},
        {"a\n",               "> a\n"},
        {"a\nb",              "> a\n> b\n"},
        {"a\n\nb\n",          "> a\n> \n> b\n"},
        {"\n",                "> \n"},
        {"\n\n",              "> \n> \n"},
        {"x\n    -i id\n",    "> x\n>     -i id\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        prefixEachLine(f, "> ", c.text);
        // The buffer and size of a memory stream are dependable only after a flush or close, so
        // closing comes before the comparison. The buffer then belongs to the caller, who frees
        // it.
        fclose(f);
        EXPECT_EQ(std::string(buf, size), c.expected) << (c.text ? c.text : "(null)");
        free(buf);
    }
}

// --- the record parsers ----------------------------------------------------

struct RecordCase {
    const char *line;
    const char *capture; // null: not a record
};

// A name ends at white space or at '#', and a port after a colon stays part of it. Lines that are
// blank or start with a comment yield null.
TEST(ListRecords, MachineList) {
    // clang-format off
    const RecordCase cases[] = {
        {"sys1",                    "sys1"},
        {"  \tsys2 further words",  "sys2"},
        {"sys3#comment",            "sys3"},
        {"host.example:5989",       "host.example:5989"},
        {"",                        nullptr},
        {" \t ",                    nullptr},
        {"# sys4",                  nullptr},
        {"   #sys5",                nullptr},
    };
    // clang-format on
    for (const auto &c : cases) {
        // The list reader hands on at most 999 characters, so 1000 bytes hold any record with its
        // terminator. The initial text exposes a parser that reports success without writing.
        char capture[1000] = "untouched";
        char *r = parseMachineListRecord(c.line, capture);
        if (c.capture == nullptr) {
            EXPECT_EQ(r, nullptr) << c.line;
        } else {
            // Compares addresses: on success the parser must return the caller's own buffer.
            EXPECT_EQ(r, capture) << c.line;
            EXPECT_STREQ(capture, c.capture);
        }
    }
}

// A record is six digits, a hyphen and two digits after optional blanks, and what follows is
// ignored: "123456-012" gives "123456-01". The start is strict, so "1234567-01" with its seven
// digits is no record.
TEST(ListRecords, PatchList) {
    // clang-format off
    const RecordCase cases[] = {
        {"123456-01",               "123456-01"},
        {" \t123456-01  # comment", "123456-01"},
        {"123456-012",              "123456-01"},
        {"123456-01x",              "123456-01"},
        {"12345-01",                nullptr},
        {"123456-1",                nullptr},
        {"1234567-01",              nullptr},
        {"x123456-01",              nullptr},
        {"# 123456-01",             nullptr},
        {"",                        nullptr},
        {"abcdef-gh",               nullptr},
    };
    // clang-format on
    for (const auto &c : cases) {
        char capture[1000] = "untouched";
        char *r = parsePatchListRecord(c.line, capture);
        if (c.capture == nullptr) {
            EXPECT_EQ(r, nullptr) << c.line;
        } else {
            EXPECT_EQ(r, capture) << c.line;
            EXPECT_STREQ(capture, c.capture);
        }
    }
}

// --- the list reader -------------------------------------------------------

TEST_F(Frontend, ListFileLinesInOrder) {
    readListFile(tempFile("one\n\n  two words\nlast without newline").c_str(), collect);
    // Blank lines and leading spaces arrive unchanged, for it is the record parsers that skip
    // them. Only the newline is removed, and a last line without one still counts.
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "", "  two words", "last without newline"}));
}

TEST_F(Frontend, OverLongLineYieldsOnlyItsFirstPiece) {
    // The comment is '#' plus 998 characters, 999 in all, so the text appended to it below starts
    // exactly where the first piece ends.
    std::string a999(999, 'a'), b1000(1000, 'b'), comment = "#" + std::string(998, 'x');
    std::string text = a999 + "\n" +                  // fits exactly: nothing passed over
                       b1000 + "\n" +                 // one character too many
                       comment + "sys9 123456-01\n" + // a long comment naming a record
                       "next\n";
    readListFile(tempFile(text).c_str(), collect);
    // If the rest of a long line were delivered as a line of its own, "sys9 123456-01" would
    // escape from its comment and be taken for a machine.
    EXPECT_EQ(seen, (std::vector<std::string>{a999, std::string(999, 'b'), comment, "next"}));
}

TEST_F(Frontend, NulByteDoesNotSwallowTheNextLine) {
    // The length of 15 must be given, since a string built from the literal alone would stop at
    // the NUL. The reader's line ends there too, and "junk" is dropped up to the newline.
    readListFile(tempFile(std::string("sys1\0junk\nsys2\n", 15)).c_str(), collect);
    EXPECT_EQ(seen, (std::vector<std::string>{"sys1", "sys2"}));
}

TEST_F(Frontend, ListFileThatCannotBeReadIsAnInputError) {
    // The reader ends the process on failure, so it runs in a child and the test inspects the
    // status and the error text.
    RunResult missing = inChild([] { readListFile("/nonexistent/list", collect); });
    EXPECT_EQ(missing.status, 126);
    EXPECT_EQ(missing.err, "/nonexistent/list: No such file or directory\n");
    // On Linux a directory can be opened for reading and fails only when it is read, so this
    // covers another failure than the missing file.
    RunResult dir = inChild([] { readListFile("/tmp", collect); });
    EXPECT_EQ(dir.status, 126);
    EXPECT_EQ(dir.err, "/tmp: Is a directory\n");
}

TEST_F(Frontend, MachineListFileAddsTargetsInFileOrder) {
    std::string path =
        tempFile("sys1\n\n# sys0\n   sys2 further words\n" + std::string(999, '#') + "sys3\n");
    // An entry made before the file is read shows that the file's machines are appended after it.
    arglist_concat_opt_arg(&tool_remote_args, 'n', "first");
    readMachineListFile(path.c_str());
    // clang-format off
    EXPECT_EQ(chunksOf(tool_remote_args), (Chunks{
        {"-n", "first"},
        {"-n", "sys1"},
        {"-n", "sys2"},
    }));
    // clang-format on
}

// --- the patch-ID list -----------------------------------------------------

TEST_F(Frontend, IdsAreListedNewestFirst) {
    multiPatchParseOpt(sc, 'i', "A");
    multiPatchParseOpt(sc, 'i', "B");
    EXPECT_EQ(listIds(), (std::vector<std::string>{"B", "A"}));
    // The caller frees the string. For the array below only the array itself is freed, not the IDs
    // it points to.
    char *comma = multiPatchCommaList();
    EXPECT_STREQ(comma, "B,A");
    free(comma);
    const char **array = multiPatchArray();
    EXPECT_STREQ(array[0], "B");
    EXPECT_STREQ(array[1], "A");
    EXPECT_EQ(array[2], nullptr);
    // The ID list is newest first, but the arguments for the tool keep the order of the command
    // line.
    free(array);
    // clang-format off
    EXPECT_EQ(chunksOf(tool_args), (Chunks{{"-i", "A"}, {"-i", "B"}}));
    // clang-format on
}

TEST_F(Frontend, PatchListFileStandsAtItsOptionsPlace) {
    // Two of the five lines are records: 222222-02, and 333333-033 cut to 333333-03. The two
    // malformed IDs and the comment are passed over without an error.
    std::string path = tempFile("  222222-02 # Q\n12345-01\n123456-1\n333333-033\n# 444444-04\n");
    multiPatchParseOpt(sc, 'i', "111111-01");
    std::string value = "idlist=" + path;
    multiPatchParseOpt(sc, 'x', value.c_str());
    // An ID given with -i is taken as it stands; the pattern applies to lines of a list file only.
    multiPatchParseOpt(sc, 'i', "not-an-id");
    multiPatchParseOpt(sc, 'i', "111111-01");
    // Newest first holds across both sources, so the file's IDs appear reversed between their
    // neighbours. The repeated 111111-01 is kept twice.
    EXPECT_EQ(listIds(), (std::vector<std::string>{"111111-01", "not-an-id", "333333-03",
                                                   "222222-02", "111111-01"}));
    // clang-format off
    EXPECT_EQ(chunksOf(tool_args), (Chunks{
        {"-i", "111111-01"},
        {"-i", "222222-02"},
        {"-i", "333333-03"},
        {"-i", "not-an-id"},
        {"-i", "111111-01"},
    }));
    // clang-format on
    char *comma = multiPatchCommaList();
    EXPECT_STREQ(comma, "111111-01,not-an-id,333333-03,222222-02,111111-01");
    free(comma);
}

TEST_F(Frontend, EmptyIdList) {
    // An empty list gives null and not an empty string, whereas the array is still allocated,
    // holds just its terminator and must be freed.
    EXPECT_EQ(multiPatchCommaList(), nullptr);
    const char **array = multiPatchArray();
    EXPECT_EQ(array[0], nullptr);
    free(array);
    EXPECT_EQ(multiPatchExecute(sc, 0, nullptr), 0);
    EXPECT_TRUE(executed.empty());
}

// The maximum starts from 0, so negative results never show: {-5, -1} gives 0 and {-1, 2, -7}
// gives 2.
TEST_F(Frontend, ExecuteReturnsTheGreatestResult) {
    struct Case {
        std::vector<int> results;
        int expected;
    };
    // clang-format off
    const Case cases[] = {
        {{1, 0, 1},   1},
        {{0, 0},      0},
        {{0, 3, 2},   3},
        {{-5, -1},    0},
        {{-1, 2, -7}, 2},
    };
    // clang-format on
    static const char *const ids[] = {"id0", "id1", "id2"};
    for (const auto &c : cases) {
        reset();
        for (size_t i = 0; i < c.results.size(); ++i)
            multiPatchParseOpt(sc, 'i', ids[i]);
        // Set after reset(), which would clear it. The first value goes to the ID added last: for
        // {0, 3, 2}, id2 returns 0, id1 returns 3 and id0 returns 2.
        results = c.results;
        EXPECT_EQ(multiPatchExecute(sc, 0, nullptr), c.expected);
        // Every ID is processed, newest first, whatever the results.
        ASSERT_EQ(executed.size(), c.results.size());
        for (size_t i = 0; i < executed.size(); ++i)
            EXPECT_EQ(executed[i].first, ids[c.results.size() - 1 - i]);
    }
}

TEST_F(Frontend, ValidateRefusesOperandsAndAnEmptyList) {
    char extra[] = "extra";
    char *operands[] = {extra, nullptr};
    // With an ID in the list, the refusal below can only come from the operand.
    multiPatchParseOpt(sc, 'i', "123456-01");
    RunResult r = inChild([&] { multiPatchValidate(sc, 1, operands); });
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err, "This command does not accept arguments like \"extra\", only options.\n\n" +
                         testUsageText);
    reset();
    // operands + 1 points at the terminating null, which makes it a valid empty vector.
    r = inChild([&] { multiPatchValidate(sc, 0, operands + 1); });
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err, "No patches specified.\n");
    testMP.patchesRequired = 0;
    r = inChild([&] { multiPatchValidate(sc, 0, operands + 1); });
    // testMP is shared by all tests here, so the flag is put back before anything is checked.
    testMP.patchesRequired = 1;
    // 99 is the status of a child whose body came back instead of exiting, so validation accepted
    // the empty list.
    EXPECT_EQ(r.status, 99) << "returned";
    EXPECT_EQ(r.err, "");
}

// --- the common option handlers ---------------------------------------------

TEST_F(Frontend, ShortOptionsGoToTheirLists) {
    // Each value is the letter plus "v", such as "Dv", so a value filed under the wrong option
    // shows up. The chunks keep the real values of -l and -p; only the string form masks them.
    for (char letter : {'D', 'H', 'l', 'p', 'r', 'u'})
        mendctlParseOpt(sc, letter, std::string(1, letter).append("v").c_str());
    mendctlParseOpt(sc, 'n', "sys1");
    mendctlParseOpt(sc, 'L', nullptr);
    mendctlParseOpt(sc, 'L', nullptr);
    mendctlParseOpt(sc, 'V', nullptr);
    mendctlParseOpt(sc, 'V', nullptr);
    // clang-format off
    EXPECT_EQ(chunksOf(vela_remote_args), (Chunks{
        {"-D", "Dv"},
        {"-H", "Hv"},
        {"-l", "lv"},
        {"-p", "pv"},
        {"-r", "rv"},
        {"-u", "uv"},
    }));
    // clang-format on
    EXPECT_EQ(arglist_tostring(vela_remote_args),
              "-D Dv -H Hv -l ******** -p ******** -r rv -u uv");
    // clang-format off
    EXPECT_EQ(chunksOf(tool_remote_args), (Chunks{{"-n", "sys1"}}));
    // clang-format on
    EXPECT_EQ(arglist_tostring(local_args), "-L -L");
    // Each -V raises the counter by one, while each -L adds another entry to its list.
    EXPECT_EQ(verbose, 2);
}

// An -x value is reported by the part before '=', so "foo=bar" and "foo" give the same message and
// "=x" an empty name. A letter the handler does not know ends with 127, apart from the 126 of user
// errors.
TEST_F(Frontend, ShortOptionsThatEndTheRun) {
    struct Case {
        char letter;
        const char *value;
        int status;
        std::string err;
    };
    // clang-format off
    const Case cases[] = {
        {'h', nullptr,              0,   testUsageText},
        {'x', "foo=bar",            126, "foo:  Unknown -x option.\n\n" + testUsageText},
        {'x', "foo",                126, "foo:  Unknown -x option.\n\n" + testUsageText},
        {'x', "=x",                 126, ":  Unknown -x option.\n\n" + testUsageText},
        {'x', "mlist=/nonexistent", 126, "/nonexistent: No such file or directory\n"},
        {'Z', nullptr,              127, "Option Z unknown.  Shouldn't get here.\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        RunResult r = inChild([&] { mendctlParseOpt(sc, c.letter, c.value); });
        EXPECT_EQ(r.status, c.status) << c.letter;
        // Even the usage asked for with -h goes to standard error, with status 0.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Frontend, LongOptions) {
    struct Case {
        const char *arg;
        const char *following;
        // How many following arguments the option used up: 1 for an option with a value, 0 for one
        // without, -1 for a word that is not accepted. Names must match exactly, so "--Trust" and
        // "--domain=dom" give -1. A value is taken even if it looks like an option, and a missing
        // one still counts as 1 but leaves the option alone in its chunk.
        int consumed;
    };
    // clang-format off
    const Case cases[] = {
        {"--",              "x",        0},
        {"--domain",        "dom",      1},
        {"--hostname",      "-H",       1},
        {"--rolepassword",  "rpw",      1},
        {"--password",      "--trust",  1},
        {"--rolename",      "role",     1},
        {"--username",      nullptr,    1},
        {"--trust",         "x",        0},
        {"--help",          "x",        -1},
        {"--Trust",         nullptr,    -1},
        {"--domain=dom",    nullptr,    -1},
        {"---",             nullptr,    -1},
    };
    // clang-format on
    for (const auto &c : cases)
        EXPECT_EQ(mendctlParseLongOpt(sc, c.arg, c.following), c.consumed) << c.arg;
    // clang-format off
    EXPECT_EQ(chunksOf(vela_remote_args), (Chunks{
        {"--domain", "dom"},
        {"--hostname", "-H"},
        {"--rolepassword", "rpw"},
        {"--password", "--trust"},
        {"--rolename", "role"},
        {"--username"},
    }));
    // clang-format on
    EXPECT_EQ(
        arglist_tostring(vela_remote_args),
        "--domain dom --hostname -H --rolepassword ******** --password ******** --rolename role "
        "--username");
    EXPECT_EQ(chunksOf(vela_args), (Chunks{{"--trust"}}));
}

TEST_F(Frontend, ValidateAndSyntaxErrors) {
    char a[] = "a=b", b[] = "-L";
    char *operands[] = {a, b, nullptr};
    // Runs in the test process itself, because without operands the call returns.
    mendctlValidate(sc, 0, operands + 2);
    RunResult r = inChild([&] { mendctlValidate(sc, 2, operands); });
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err, "This command does not accept arguments like \"a=b\", only options.\n\n" +
                         testUsageText);
    // Without a message only the empty line and the usage are printed.
    r = inChild([] { fatalSyntax(sc, nullptr); });
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err, "\n" + testUsageText);
}

// --- dispatch --------------------------------------------------------------

TEST(Dispatch, EmptyVectorGivesTheGeneralUsage) {
    // argv itself is null: reading argv[0] would crash instead of exiting.
    EXPECT_EXIT(mendctlDispatch(0, nullptr), ::testing::ExitedWithCode(0),
                "^Usage:\n    mendctl add\n");
    char name[] = "mendctl";
    char *argv[] = {name, nullptr};
    // EXPECT_EXIT matches the pattern against standard error, so this also fixes where the general
    // usage goes.
    EXPECT_EXIT(mendctlDispatch(1, argv), ::testing::ExitedWithCode(0),
                "^Usage:\n    mendctl add\n");
}

TEST(Dispatch, UnknownWord) {
    // "ad" is the beginning of the real subcommand "add": abbreviations are not accepted.
    char name[] = "mendctl", word[] = "ad";
    char *argv[] = {name, word, nullptr};
    RunResult r = inChild([&] { mendctlDispatch(2, argv); });
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unknown subcommand ad.\n");
}

TEST(PresenceChecks, ExecutableOrNot) {
    char path[] = "/tmp/mendctl-unit.XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod(path, 0644);
    EXPECT_EQ(cim_client_available(path), 0);
    RunResult r = inChild([&] { checkFixwise(path); });
    EXPECT_EQ(r.status, 124);
    EXPECT_EQ(r.err, "This command requires Fixwise, but Fixwise is not installed.\n");
    chmod(path, 0755);
    EXPECT_EQ(cim_client_available(path), 1);
    checkFixwise(path);
    unlink(path);
    EXPECT_EQ(cim_client_available(path), 0);
}

} // namespace

// Editing property files: what fxwsetup writes, the property reader reads
// back as it was given.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "properties.h"
#include "propfile.h"

namespace {

// One value to store under key k, the verdict expected from propAssignment, and the exact line it
// should build. The line stays empty for a refused value, because the test doesn't compare it
// then. The two long cases sit on the limit: "k=" plus 997 characters makes 999 and is accepted,
// one more makes 1000 and is TooLong.
struct AssignmentCase {
    std::string value;
    PropValueProblem problem;
    std::string line;
};

// clang-format off
const AssignmentCase assignmentCases[] = {
    {"plain",            PropValueProblem::None,          "k=plain"},
    {"",                 PropValueProblem::None,          "k="},
    {"a b",              PropValueProblem::None,          "k=a b"},
    {"a\\b",             PropValueProblem::None,          "k=a\\\\b"},
    {"c:d=e",            PropValueProblem::None,          "k=c:d=e"},
    {"#not a comment",   PropValueProblem::None,          "k=#not a comment"},
    {"  lead",           PropValueProblem::None,          "k=\\  lead"},
    {"\ttab",            PropValueProblem::None,          "k=\\\ttab"},
    {"end\\",            PropValueProblem::None,          "k=end\\\\"},
    {"trail ",           PropValueProblem::TrailingBlank, ""},
    {"trail\r",          PropValueProblem::TrailingBlank, ""},
    {"two\nlines",       PropValueProblem::Newline,       ""},
    {"two\rlines",       PropValueProblem::CarriageReturn, ""},
    {"\rlead",           PropValueProblem::CarriageReturn, ""},
    {std::string(997, 'x'), PropValueProblem::None,       "k=" + std::string(997, 'x')},
    {std::string(998, 'x'), PropValueProblem::TooLong,    ""},
};
// clang-format on

TEST(PropFile, AssignmentsReadBackThroughTheReader) {
    for (const auto &c : assignmentCases) {
        SCOPED_TRACE(c.value);
        std::string line;
        PropValueProblem problem = propAssignment("k", c.value, &line);
        EXPECT_EQ(problem, c.problem);
        // A refused value has no line to write, so the file round trip is only for accepted ones.
        if (problem != PropValueProblem::None)
            continue;
        EXPECT_EQ(line, c.line);
        char path[] = "/tmp/propfile_test.XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // The leading comment line makes the reader skip something before it reaches the
        // definition.
        std::string text = "# comment\n" + line + "\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        Properties *table = newProperties("test", 20);
        ASSERT_EQ(propertiesLoad(table, path), 0);
        const char *got = propertiesGet(table, "k");
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), c.value);
        propertiesFree(table);
        unlink(path);
    }
}

TEST(PropFile, ParseFindsKeysAndCountsLinesAsTheReader) {
    PropFile file;
    int tooLong = 0;
    // A return of 0 means that all lines parsed; otherwise it is the number of the first bad line.
    // Comment and empty lines still take an entry in file.lines, so the indexes below match the
    // line numbers less one.
    EXPECT_EQ(propParse("# c\n  a = 1\n\nb:2\nk\\ey=3\n", &file, &tooLong), 0);
    ASSERT_EQ(file.lines.size(), 5u);
    EXPECT_FALSE(file.lines[0].definition);
    EXPECT_EQ(file.lines[1].key, "a");
    EXPECT_FALSE(file.lines[2].definition);
    EXPECT_EQ(file.lines[3].key, "b");
    EXPECT_EQ(file.lines[4].key, "key"); // the escape is dropped, the key cut at the blank-free run
    // A line of 999 characters is two reads: the error below is on line 4.
    EXPECT_EQ(propParse("a=" + std::string(997, 'x') + "\nok=1\nbad line\n", &file, &tooLong), 4);
    EXPECT_EQ(tooLong, 0);
    // A line of 1000 characters: its last character is a line of its own.
    EXPECT_EQ(propParse("a=" + std::string(998, 'x') + "\n", &file, &tooLong), 2);
    EXPECT_EQ(tooLong, 1);
    EXPECT_EQ(propParse("key only\n", &file, &tooLong), 1);
}

TEST(PropFile, SetReplacesTheLastDefinitionAndUnsetRemovesAll) {
    PropFile file;
    int tooLong = 0;
    // The text ends without a newline on purpose: propRender must still end "last=x" with one
    // before the added line follows.
    ASSERT_EQ(propParse("# head\na=1\nb=2\na: 3\nlast=x", &file, &tooLong), 0);
    // Only the later "a: 3" is replaced, in its own place, and "a=1" stays. An absent key such as
    // c is appended at the end.
    propSet(file, "a", "a=new");
    propSet(file, "c", "c=added");
    EXPECT_EQ(propRender(file), "# head\na=1\nb=2\na=new\nlast=x\nc=added\n");
    // The count covers both remaining definitions, "a=1" and "a=new".
    EXPECT_EQ(propUnset(file, "a"), 2);
    EXPECT_EQ(propUnset(file, "zzz"), 0);
    EXPECT_EQ(propRender(file), "# head\nb=2\nlast=x\nc=added\n");
}

TEST(PropFile, ValidNames) {
    for (const char *name : {"fixwise.download.directory", "k@host-1", "k/Velmos", "a_b+c"})
        EXPECT_TRUE(propValidName(name)) << name;
    // Blanks, separators, a leading comment mark and backslashes are refused, and so is a name
    // ending in ".default", even after a "/Velmos" part.
    for (const char *name :
         {"", "a b", "a:b", "a=b", "#a", "a\\b", "k.default", "k/Velmos.default"})
        EXPECT_FALSE(propValidName(name)) << name;
}

} // namespace

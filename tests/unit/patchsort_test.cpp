// The ordering over fixture spools: which path is read how, which patches are
// handed over and in which order, and the stops before any callback.

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "child.h"
#include "patchsort.h"
#include "spool.h"

namespace {

using Order = std::vector<std::string>;

// The library builds a new fixture for each test, so spool names can be used again from test to
// test.
class Sorting : public ::testing::Test {
  protected:
    /// "ID PATH" lines for patches named by their spool names.
    Order expect(const std::vector<std::pair<std::string, std::string>> &idAndName) const {
        // Builds the lines in the form that sorted returns, with full paths, since the spool's
        // place is not fixed in the tests.
        Order out;
        for (const auto &[id, name] : idAndName)
            out.push_back(id + " " + spool.path(name));
        return out;
    }
    std::vector<std::string> paths(const std::vector<std::string> &names) const {
        std::vector<std::string> out;
        for (const std::string &n : names)
            out.push_back(spool.path(n));
        return out;
    }
    /// Sorts in a child: the whole output, the callback writing "ID" lines.
    RunResult sortIsolated(const std::vector<std::string> &names) const {
        std::vector<std::string> p = paths(names);
        // Needed for the cases that stop, as a stop ends the process. It also lets status, output
        // and messages be compared in one go.
        return isolated([&] {
            for (const std::string &line : sorted(p))
                printf("%s\n", line.c_str());
        });
    }
    Spool spool;
};

// Nothing to sort is no error and gives an empty order.
TEST_F(Sorting, NoPathsNoCallback) {
    EXPECT_EQ(sorted({}), Order{});
}

TEST_F(Sorting, RequiredPatchFirstOthersInPathOrder) {
    // clang-format off
    spool.dir("X", {{"pkg", pkginfo("100001-01", "100003-01")}});
    spool.dir("Y", {{"pkg", pkginfo("100002-01")}});
    spool.dir("Z", {{"pkg", pkginfo("100003-01")}});
    // X is entered first and pulls Z ahead of itself; Y has no ties and follows in path order.
    EXPECT_EQ(sorted(paths({"X", "Y", "Z"})),
              expect({{"100003-01", "Z"}, {"100001-01", "X"}, {"100002-01", "Y"}}));
    // clang-format on
}

TEST_F(Sorting, CycleEnteredFirstComesLast) {
    // clang-format off
    spool.dir("A", {{"pkg", pkginfo("100001-01", "100002-01")}});
    spool.dir("B", {{"pkg", pkginfo("100002-01", "100001-01")}});
    // A is entered first and leads to B. B's requirement points back to A, which is already
    // visited, so B is handed over and then A. Naming B first turns the result round.
    EXPECT_EQ(sorted(paths({"A", "B"})), expect({{"100002-01", "B"}, {"100001-01", "A"}}));
    EXPECT_EQ(sorted(paths({"B", "A"})), expect({{"100001-01", "A"}, {"100002-01", "B"}}));
    // clang-format on
}

TEST_F(Sorting, SameIdAsDirectoryAndZipLastReadWins) {
    // clang-format off
    spool.dir("dir/100001-01", {{"pkg", pkginfo("100001-01")}});
    // Named below without its suffix, but reported with it.
    spool.jar("zip/100001-01.jar", "100001-01", {{"pkg", pkginfo("100001-01")}});
    // The two IDs are equal, so the later path stays, whether it is the directory or the archive.
    EXPECT_EQ(sorted(paths({"dir/100001-01", "zip/100001-01"})),
              expect({{"100001-01", "zip/100001-01.jar"}}));
    EXPECT_EQ(sorted(paths({"zip/100001-01", "dir/100001-01"})),
              expect({{"100001-01", "dir/100001-01"}}));
    // clang-format on
}

TEST_F(Sorting, HighestRevisionWhateverThePathOrder) {
    // clang-format off
    spool.dir("r1", {{"pkg", pkginfo("100001-01")}});
    spool.dir("r2", {{"pkg", pkginfo("100001-02")}});
    // The revision decides before the position does, so r2 stays in both orders.
    EXPECT_EQ(sorted(paths({"r1", "r2"})), expect({{"100001-02", "r2"}}));
    EXPECT_EQ(sorted(paths({"r2", "r1"})), expect({{"100001-02", "r2"}}));
    // clang-format on
}

TEST_F(Sorting, ObsoletingPatchSatisfiesTheRequirementUpToItsRevision) {
    // clang-format off
    spool.dir("A", {{"pkg", pkginfo("100001-01", "", "100002-01")}});
    spool.dir("B", {{"pkg", pkginfo("100002-01")}});
    spool.dir("Z1", {{"pkg", pkginfo("100003-01", "100002-01")}});
    spool.dir("Z2", {{"pkg", pkginfo("100004-01", "100002-02")}});
    // A removes B and stands in for it up to revision 01. Z1 asks for 01, so A must come before it
    // although Z1 is named first.
    EXPECT_EQ(sorted(paths({"Z1", "A", "B"})), expect({{"100001-01", "A"}, {"100003-01", "Z1"}}));
    // Z2 asks for 02, more than A covers, so nothing ties the two and path order remains.
    EXPECT_EQ(sorted(paths({"Z2", "A", "B"})), expect({{"100004-01", "Z2"}, {"100001-01", "A"}}));
    // clang-format on
}

TEST_F(Sorting, ObsoletesChain) {
    // clang-format off
    spool.dir("Q", {{"pkg", pkginfo("100001-01", "", "100003-01")}});
    spool.dir("P", {{"pkg", pkginfo("100002-01", "", "100001-01")}});
    spool.dir("R", {{"pkg", pkginfo("100003-01")}});
    // Q's turn removes R, then P's turn removes Q. R does not come back when the patch that
    // obsoleted it goes.
    EXPECT_EQ(sorted(paths({"Q", "P", "R"})), expect({{"100002-01", "P"}}));
    // clang-format on
}

TEST_F(Sorting, UnsatisfiedRequirementsPlaceNoConstraint) {
    // clang-format off
    spool.dir("A", {{"pkg", pkginfo("100001-01", "100002-03 999999-01")}});
    spool.dir("B", {{"pkg", pkginfo("100002-02")}});
    // B has revision 02 where 03 is asked for, and 999999 is not there at all. Neither is an
    // error, and A keeps its place ahead of B.
    EXPECT_EQ(sorted(paths({"A", "B"})), expect({{"100001-01", "A"}, {"100002-02", "B"}}));
    // clang-format on
}

TEST_F(Sorting, ObsoletingItsOwnBaseStopsBeforeAnyCallback) {
    // clang-format off
    spool.dir("B", {{"pkg", pkginfo("100002-01")}});
    spool.dir("A", {{"pkg", pkginfo("100001-02", "", "100001-01")}});
    // clang-format on
    EXPECT_EQ(sortIsolated({"B", "A"}), (RunResult{125, "", "100001-02 obsoletes itself!\n"}));
}

TEST_F(Sorting, LookupOfEachPath) {
    // A regular file is not taken as a patch directory. The lookup goes on to plain.jar, which
    // does not exist, and the message names the path as it was given.
    spool.put("plain", pkginfo("100001-01"));
    // Something is found under the .jar name, but it is a directory, so the message and the status
    // differ from those for a missing patch.
    std::filesystem::create_directories(spool.path("jardir.jar"));
    // clang-format off
    spool.dir("both", {{"pkg", pkginfo("100002-01")}});
    // clang-format on
    spool.put("both.jar", "no archive, never read\n");
    // clang-format off
    spool.jar("zipped.jar", "zipped", {{"pkg", pkginfo("100003-01")}});
    // The suffix is added even to a name that already ends in .jar: asking for x.jar finds
    // x.jar.jar.
    spool.jar("x.jar.jar", "x.jar", {{"pkg", pkginfo("100004-01")}});
    // clang-format on
    struct Case {
        std::string name;
        RunResult outcome;
    };
    const Case cases[] = {
        {"missing", {126, "", spool.path("missing") + ": No such file or directory\n"}},
        {"plain",   {126, "", spool.path("plain") + ": No such file or directory\n"}  },
        {"jardir",  {125, "", spool.path("jardir.jar") + ": not a regular file.\n"}   },
        {"both",    {0, "100002-01 " + spool.path("both") + "\n", ""}                 },
        {"zipped",  {0, "100003-01 " + spool.path("zipped.jar") + "\n", ""}           },
        {"x.jar",   {0, "100004-01 " + spool.path("x.jar.jar") + "\n", ""}            },
    };
    // The case "both" shows that an existing directory wins: the text file both.jar would not pass
    // as an archive.
    for (const Case &c : cases)
        EXPECT_EQ(sortIsolated({c.name}), c.outcome) << c.name;
}

TEST_F(Sorting, PatchIdsThatCannotNameAPlace) {
    // With -01 the ID has 255 characters and is accepted; with -0001 it has 257 and is refused.
    const std::string longest(252, '7');
    // clang-format off
    spool.dir("none", {{"pkg", "PKG=x\n"}});
    spool.dir("slash", {{"pkg", pkginfo("10/0001-01")}});
    spool.dir("long", {{"pkg", pkginfo(longest + "-0001")}});
    spool.dir("longest", {{"pkg", pkginfo(longest + "-01")}});
    // A slash is refused for archives as for directories, and the message names the .jar file that
    // was read.
    spool.jar("zslash.jar", "zslash", {{"pkg", pkginfo("../../x-01")}});
    // clang-format on
    struct Case {
        std::string name;
        RunResult outcome;
    };
    const Case cases[] = {
        {"none",    {125, "", spool.path("none") + ": no patch ID found\n"}                },
        {"slash",   {125, "", spool.path("slash") + ": bad patch ID 10/0001-01\n"}         },
        {"long",    {125, "", spool.path("long") + ": bad patch ID " + longest + "-0001\n"}},
        {"longest", {0, longest + "-01 " + spool.path("longest") + "\n", ""}               },
        {"zslash",  {125, "", spool.path("zslash.jar") + ": bad patch ID ../../x-01\n"}    },
    };
    for (const Case &c : cases)
        EXPECT_EQ(sortIsolated({"longest", c.name}).status, c.outcome.status) << c.name;
    for (const Case &c : cases)
        EXPECT_EQ(sortIsolated({c.name}), c.outcome) << c.name;
}

TEST_F(Sorting, PatchWithoutPkginfoLeftOut) {
    // clang-format off
    spool.dir("A", {{"pkg", pkginfo("100001-01")}});
    // clang-format on
    spool.put("B/README", "no packages here\n");
    // clang-format off
    spool.dir("C", {{"pkg", pkginfo("100003-01", "100002-01")}});
    // clang-format on
    EXPECT_EQ(
        sortIsolated({"A", "B", "C"}),
        (RunResult{0, "100001-01 " + spool.path("A") + "\n100003-01 " + spool.path("C") + "\n",
                   spool.path("B") + ": does not look like a software patch, ignored\n"}));
}

TEST_F(Sorting, OverlongJarNameStops) {
    std::string name = "p";
    // Each round adds 200 characters, a slash and 199 letters, so the loop ends between 3892 and
    // 4091. Short components keep the single names within the usual limit of 255.
    while (spool.path(name).size() < 4092 - 200)
        name += "/" + std::string(199, 'p');
    // Fills up to exactly 4092. The path still fits in 4096 bytes with its end mark, but adding
    // .jar makes 4096 characters and leaves no room for it.
    name += "/" + std::string(4092 - spool.path(name).size() - 1, 'q');
    // The arithmetic must hit the length exactly, or a different limit would be tested.
    ASSERT_EQ(spool.path(name).size(), 4092u);
    EXPECT_EQ(sortIsolated({name}),
              (RunResult{126, "", spool.path(name) + ".jar: path name too long\n"}));
}

} // namespace

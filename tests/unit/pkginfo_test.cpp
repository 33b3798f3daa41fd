// Reading patch metadata: pkginfo lines, the line limit, several packages,
// patch directories and zip archives.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <unistd.h>

#include <glob.h>
#include <string>
#include <vector>

#include "child.h"
#include "util.h"
#include "patchsort.h"
#include "stop.h"
#include "spool.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The list is circular with `head` as its sentinel: the walk starts behind it and ends on reaching
// it again, so an empty list gives an empty text. List order is kept, which lets the expected
// texts check order as well as content.
std::string joined(const PatchList &list) {
    std::string out;
    for (const PatchListEntry *e = list.head.next; e != &list.head; e = e->next)
        out += (out.empty() ? "" : ",") + e->id;
    return out;
}

/// A record as one line: id, requirements, obsoletions, properties.
std::string summary(const Patch *p) {
    // An absent ID or property text prints as a bare none, an empty one as []. That keeps
    // "ZOLT_PATCH_PROPERTIES=" with nothing behind it apart from a file that lacks the key.
    return "id=" + (p->id ? "[" + *p->id + "]" : std::string("none")) + " base=[" + p->base +
           "] rev=" + std::to_string(p->rev) + " req=" + joined(p->requires_) +
           " obs=" + joined(p->obsoletes) + " props=" + (p->props ? "[" + *p->props + "]" : "none");
}

// `text` is the whole content of one pkginfo file, and `summary` is the record that summary() must
// print after reading it.
struct LineCase {
    const char *text;
    const char *summary;
};

class PkginfoLines : public ::testing::TestWithParam<LineCase> {};

// A key counts when it starts the line, in capitals, with "=" directly behind it; the value is the
// rest of the line, quotes and carriage return included. Lists split at spaces, so a tab stays in
// "5-02\t". A repeated base keeps its place and takes the higher revision: 1-01 2-02 followed by
// 1-03 3-01 gives 1-03,2-02,3-01. A repeated property line replaces the earlier one.
TEST_P(PkginfoLines, FourKeysInTheFirstColumnTakenLiterally) {
    Spool spool;
    const std::string text(GetParam().text, strlen(GetParam().text));
    spool.put("pkginfo", text);
    Patch *p = newpatch("P");
    // 1 says that the file was opened and read, whether or not it held a key; the rows without one
    // expect it too.
    EXPECT_EQ(orStop(readpkginfo(p, spool.path("pkginfo").c_str())), 1);
    EXPECT_EQ(summary(p), GetParam().summary);
    patchfree(p);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Keys, PkginfoLines, ::testing::Values(
    LineCase{"ZOLT_PATCHID=123456-01\n",                  "id=[123456-01] base=[123456] rev=1 req= obs= props=none"},
    LineCase{"ZOLT_PATCHID=123456-01",                    "id=[123456-01] base=[123456] rev=1 req= obs= props=none"},
    LineCase{" ZOLT_PATCHID=123456-01\n",                 "id=none base=[] rev=0 req= obs= props=none"},
    LineCase{"ZOLT_PATCHID =123456-01\n",                 "id=none base=[] rev=0 req= obs= props=none"},
    LineCase{"zolt_patchid=123456-01\n",                  "id=none base=[] rev=0 req= obs= props=none"},
    LineCase{"ZOLT_PATCHIDS=123456-01\n",                 "id=none base=[] rev=0 req= obs= props=none"},
    LineCase{"# ZOLT_PATCHID=1-01\n\nPKG=x\n",            "id=none base=[] rev=0 req= obs= props=none"},
    LineCase{"ZOLT_PATCHID=\"123456-01\"\n",              "id=[\"123456-01\"] base=[\"123456] rev=1 req= obs= props=none"},
    LineCase{"ZOLT_PATCHID=123456-01 \r\n",               "id=[123456-01 \r] base=[123456] rev=1 req= obs= props=none"},
    LineCase{"ZOLT_PATCHID==1-01\n",                      "id=[=1-01] base=[=1] rev=1 req= obs= props=none"},
    LineCase{"ZOLT_PATCHID=1-01\nZOLT_PATCHID=1-01\n",    "id=[1-01] base=[1] rev=1 req= obs= props=none"},
    LineCase{"ZOLT_REQUIRES=1-01 2-02\nZOLT_REQUIRES=1-03 3-01\n",
                                                          "id=none base=[] rev=0 req=1-03,2-02,3-01 obs= props=none"},
    LineCase{"ZOLT_OBSOLETES=\"1-01 2-02\"\n",            "id=none base=[] rev=0 req= obs=\"1-01,2-02\" props=none"},
    LineCase{"ZOLT_OBSOLETES= 5-01  5-02\t\n",            "id=none base=[] rev=0 req= obs=5-02\t props=none"},
    LineCase{"ZOLT_PATCH_PROPERTIES=a b\nZOLT_PATCH_PROPERTIES=c \n",
                                                          "id=none base=[] rev=0 req= obs= props=[c ]"},
    LineCase{"ZOLT_PATCH_PROPERTIES=\n",                  "id=none base=[] rev=0 req= obs= props=[]"},
    LineCase{"",                                          "id=none base=[] rev=0 req= obs= props=none"}));
// clang-format on

TEST(Pkginfo, EmbeddedNulEndsTheLineButNotTheRead) {
    Spool spool;
    // The length is passed explicitly because a string built from the bare pointer would end at
    // the NUL. The first line counts as "ZOLT_PATCHID=1-01": the requirement 2-01 behind the NUL
    // is dropped, and reading resumes after the newline, so 3-01 arrives.
    static const char text[] = "ZOLT_PATCHID=1-01\0ZOLT_REQUIRES=2-01\nZOLT_REQUIRES=3-01\n";
    spool.put("pkginfo", std::string(text, sizeof text - 1));
    Patch *p = newpatch("P");
    EXPECT_EQ(orStop(readpkginfo(p, spool.path("pkginfo").c_str())), 1);
    EXPECT_EQ(summary(p), "id=[1-01] base=[1] rev=1 req=3-01 obs= props=none");
    patchfree(p);
}

// A line may hold 4998 bytes, its newline included. So 4997 characters and a newline pass, as do
// 4998 at the end of the file without one, and one byte more is refused in either form. Of a
// 12000-byte line the message shows the first 4999 bytes.
TEST(Pkginfo, LineLimit) {
    struct Case {
        std::string text;
        int status;       // 0: accepted
        std::string read; // the text the message shows
    };
    const std::string id = "ZOLT_PATCHID=123456-01";
    auto filler = [](size_t n) { return std::string(n, 'x'); };
    // Builds a value of exactly `n` characters that ends in a valid four-character ID; `n` must be
    // at least 4, or the unsigned subtraction wraps. "ZOLT_REQUIRES=" takes 14 characters, so 4983
    // more and the newline make 4998, the longest line accepted.
    auto spaced = [](size_t n) { return std::string(n - 4, ' ') + "1-01"; };
    // clang-format off
    const Case cases[] = {
        {filler(4997) + "\n" + id + "\n",               0,   ""},
        {filler(4998) + "\n" + id + "\n",               125, filler(4998) + "\n"},
        {id + "\n" + filler(4998),                      0,   ""},
        {id + "\n" + filler(4999),                      125, filler(4999)},
        {filler(12000) + "\n",                          125, filler(4999)},
        {id + "\nZOLT_REQUIRES=" + spaced(4983) + "\n", 0,   ""},
        {id + "\nZOLT_REQUIRES=" + spaced(4984) + "\n", 125, "ZOLT_REQUIRES=" + spaced(4984) + "\n"},
    };
    // clang-format on
    for (const Case &c : cases) {
        Spool spool;
        spool.put("pkginfo", c.text);
        std::string file = spool.path("pkginfo");
        // A refused line makes orStop end the process, so the read runs isolated and its status,
        // output and error text come back for comparison. The printf is reached only after a
        // successful read, which is why refused rows expect empty output.
        RunResult o = isolated([&] {
            Patch *p = newpatch("P");
            orStop(readpkginfo(p, file.c_str()));
            printf("%s", p->id ? p->id->c_str() : "none");
        });
        if (c.status == 0)
            EXPECT_EQ(o, (RunResult{0, "123456-01", ""})) << c.text.size();
        else
            // The line read is shown with its newline escaped.
            EXPECT_EQ(
                o, (RunResult{125, "",
                              file + ": Line too long: " + escapeControls(c.read.c_str()) + "\n"}))
                << c.text.size();
    }
}

// A file far longer than one read: lines of every length up to the limit
// fall across the reads' boundaries, and each is still taken whole.
TEST(Pkginfo, LongFileLineByLine) {
    std::string text, expected;
    for (int i = 0; i < 400; ++i) {
        // The modulus keeps the filler at 4997 characters or fewer, so with its newline it stays
        // within the limit. Even rows consist of "Z", the first letter of the keys, so a look at
        // the first byte alone cannot dismiss them.
        text += std::string(static_cast<size_t>(i * 37 % 4998), i % 2 ? 'x' : 'Z') + "\n";
        // Each ID has its own base, 1000 to 1399, so no two requirements merge, and a lost,
        // doubled or reordered line changes the expected list.
        std::string id = std::to_string(1000 + i) + "-01";
        text += "ZOLT_REQUIRES=" + id + "\n";
        expected += (expected.empty() ? "" : ",") + id;
    }
    text += "ZOLT_PATCHID=1-01"; // no newline at the end
    Spool spool;
    spool.put("pkginfo", text);
    Patch *p = newpatch("P");
    EXPECT_EQ(orStop(readpkginfo(p, spool.path("pkginfo").c_str())), 1);
    EXPECT_EQ(summary(p), "id=[1-01] base=[1] rev=1 req=" + expected + " obs= props=none");
    patchfree(p);
}

// Only a regular file counts as opened, even an empty one. A directory, a FIFO or a missing file
// under the name pkginfo gives 0, which is an ordinary result and not a failure.
TEST(Pkginfo, OpenedOrNot) {
    Spool spool;
    spool.put("empty/pkginfo", "");
    std::filesystem::create_directories(spool.path("isdir/pkginfo"));
    std::filesystem::create_directories(spool.path("fifo"));
    // A blocking open of a FIFO for reading waits until somebody opens it for writing. Nobody does
    // here, so a reader that opened it that way would hang the test.
    ASSERT_EQ(mkfifo(spool.path("fifo/pkginfo").c_str(), 0644), 0);
    Patch *p = newpatch("P");
    EXPECT_EQ(orStop(readpkginfo(p, spool.path("empty/pkginfo").c_str())), 1);
    EXPECT_EQ(orStop(readpkginfo(p, spool.path("isdir/pkginfo").c_str())), 0);
    EXPECT_EQ(orStop(readpkginfo(p, spool.path("fifo/pkginfo").c_str())),
              0); // and no wait for a writer
    EXPECT_EQ(orStop(readpkginfo(p, spool.path("missing/pkginfo").c_str())), 0);
    patchfree(p);
}

TEST(ReadPatchDir, PackagesWithoutPkginfoPassedOverSilently) {
    Spool spool;
    // clang-format off
    spool.dir("P", {{"B", pkginfo("123456-01", "2-01")}});
    // clang-format on
    std::filesystem::create_directories(spool.path("P/A"));
    // This file and the one in the hidden directory name another patch ID. If either were read,
    // the result would be a mismatch with 123456-01 instead of a record.
    spool.put("P/plain", "ZOLT_PATCHID=9-09\n");
    spool.put("P/.hidden/pkginfo", "ZOLT_PATCHID=9-09\n");
    CaptureStderr();
    // The first argument is only the name recorded in `path`; the second is the directory that is
    // read. Different values here show that they are not mixed up.
    Patch *p = orStop(readpatchdir("NAME", spool.path("P").c_str()));
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->path, "NAME");
    EXPECT_EQ(summary(p), "id=[123456-01] base=[123456] rev=1 req=2-01 obs= props=none");
    EXPECT_EQ(p->visited, 0);
    patchfree(p);
}

// A directory without a readable pkginfo yields a null record and a warning on standard error, and
// the caller carries on. Package directories whose names start with a dot do not count, nor do
// plain files in a package's place.
TEST(ReadPatchDir, NoPkginfoOpenedIsNoPatch) {
    Spool spool;
    spool.put("P/plain", "ZOLT_PATCHID=9-09\n");
    spool.put("P/.pkg/pkginfo", "ZOLT_PATCHID=9-09\n");
    std::filesystem::create_directories(spool.path("P/empty"));
    std::filesystem::create_directories(spool.path("E"));
    for (const char *name : {"P", "E"}) {
        CaptureStderr();
        EXPECT_EQ(orStop(readpatchdir("NAME", spool.path(name).c_str())), nullptr);
        EXPECT_EQ(GetCapturedStderr(),
                  spool.path(name) + ": does not look like a software patch, ignored\n");
    }
    // Opened but naming no key: a record without ID.
    spool.put("Q/pkg/pkginfo", "PKG=x\n");
    // readpatchdir accepts a record without an ID. The refusal comes later, from readpatches, as
    // the "no patch ID found" row further down shows.
    Patch *q = orStop(readpatchdir("Q", spool.path("Q").c_str()));
    ASSERT_NE(q, nullptr);
    EXPECT_FALSE(q->id.has_value());
    patchfree(q);
}

// A plain file and a missing path get the same message and status 125, unlike the null result for
// a directory that merely holds no package.
TEST(ReadPatchDir, NotADirectoryStops) {
    Spool spool;
    spool.put("file", "");
    for (std::string dir : {spool.path("file"), spool.path("missing")}) {
        RunResult o = isolated([&] { orStop(readpatchdir("NAME", dir.c_str())); });
        EXPECT_EQ(o, (RunResult{125, "", dir + ": not a directory\n"}));
    }
}

// Several packages feed one record in listing order.
TEST(ReadPatchDir, SeveralPackagesInListingOrder) {
    Spool spool;
    // clang-format off
    spool.dir("P", {
        {"one",   "ZOLT_PATCHID=123456-01\nZOLT_REQUIRES=1-01 2-01\nZOLT_PATCH_PROPERTIES=p1\n"},
        {"two",   "ZOLT_REQUIRES=3-01 1-02\nZOLT_PATCH_PROPERTIES=p2\n"},
        {"three", "ZOLT_PATCHID=123456-01\nZOLT_OBSOLETES=4-01\nZOLT_PATCH_PROPERTIES=p3\n"},
    });
    // clang-format on
    std::vector<std::string> order = spool.listing("P");
    ASSERT_EQ(order.size(), 3u);
    // Bases in the order in which they are first named, since a later mention updates an entry
    // without moving it. If "two" is listed before "one", the bases come out as 3, 1, 2.
    std::vector<std::string> reqs;
    std::string props;
    for (const std::string &pkg : order) {
        if (pkg == "one")
            for (const char *r : {"1", "2"})
                if (std::find(reqs.begin(), reqs.end(), r) == reqs.end())
                    reqs.push_back(r);
        if (pkg == "two")
            for (const char *r : {"3", "1"})
                if (std::find(reqs.begin(), reqs.end(), r) == reqs.end())
                    reqs.push_back(r);
        // Overwritten on every pass, so the last package listed decides the properties.
        props = pkg == "one" ? "p1" : pkg == "two" ? "p2" : "p3";
    }
    std::string req;
    // Base 1 is required as 1-01 and as 1-02, and the higher revision wins whichever package comes
    // first. With the order one, two, three the text is "1-02,2-01,3-01".
    for (const std::string &base : reqs)
        req += (req.empty() ? "" : ",") + base + (base == "1" ? "-02" : "-01");
    Patch *p = orStop(readpatchdir("P", spool.path("P").c_str()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(summary(p),
              "id=[123456-01] base=[123456] rev=1 req=" + req + " obs=4-01 props=[" + props + "]");
    patchfree(p);
}

// IDs are compared as text: 123456-01 and 123456-1 have the same base and the same revision number
// but still conflict. Which of them is reported first follows the listing order.
TEST(ReadPatchDir, DifferentIdsStopNamingTheLaterFile) {
    Spool spool;
    // clang-format off
    spool.dir("P", {{"a", "ZOLT_PATCHID=123456-01\n"}, {"b", "ZOLT_PATCHID=123456-1\n"}});
    // clang-format on
    std::vector<std::string> order = spool.listing("P");
    ASSERT_EQ(order.size(), 2u);
    const std::string first = order[0] == "a" ? "123456-01" : "123456-1";
    const std::string second = order[0] == "a" ? "123456-1" : "123456-01";
    std::string dir = spool.path("P");
    RunResult o = isolated([&] { orStop(readpatchdir("P", dir.c_str())); });
    EXPECT_EQ(o, (RunResult{125, "",
                            dir + "/" + order[1] + "/pkginfo: Patch ID mismatches: " + first +
                                " vs " + second + "\n"}));
}

TEST(ReadPatchDir, OverlongPkginfoPathStops) {
    Spool spool;
    // DIR/PACKAGE fits the path limit, DIR/PACKAGE/pkginfo does not.
    std::string dir = spool.path("P");
    // The path is built from components of 200 characters, because file systems commonly limit a
    // single name to 255 bytes.
    while (dir.size() < 3900)
        dir += "/" + std::string(200, 'd');
    std::filesystem::create_directories(dir);
    // Sized so that directory, slash and package together take 4092 bytes. The eight characters of
    // "/pkginfo" then bring the path to 4100.
    const std::string package(4092 - dir.size() - 1, 'k');
    std::filesystem::create_directories(dir + "/" + package);
    RunResult o = isolated([&] { orStop(readpatchdir("P", dir.c_str())); });
    EXPECT_EQ(o, (RunResult{125, "", dir + "/" + package + "/pkginfo: path name too long\n"}));
}

// Finds the unpacking directories that belong to one process, since their names carry its process
// ID; those of other runs stay out of the result. When glob finds nothing or fails, the list is
// empty.
std::vector<std::string> leftovers(pid_t pid) {
    std::string pattern = "/var/tmp/patchsort." + std::to_string(pid) + ".*";
    glob_t g;
    std::vector<std::string> found;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i)
            found.push_back(g.gl_pathv[i]);
    globfree(&g);
    return found;
}

// Two packages feed one record: the ID and the lists come from pkgA, the properties from pkgB.
// "other/pkg/pkginfo" lies at the same depth but under another top directory than the name passed
// in, and adds nothing to the record.
TEST(ReadPatchJar, UnpacksThePkginfoFilesAndRemovesItsDirectory) {
    Spool spool;
    // clang-format off
    spool.jar("123456-01.jar", "123456-01", {
        {"pkgA", pkginfo("123456-01", "2-01", "3-01")},
        {"pkgB", "ZOLT_PATCH_PROPERTIES=reconfigafter\n"},
    }, {"123456-01/pkgA/reloc/big.so", "other/pkg/pkginfo"});
    // clang-format on
    std::string jar = spool.path("123456-01.jar");
    Patch *p = orStop(readpatchjar(jar.c_str(), "123456-01"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(summary(p),
              "id=[123456-01] base=[123456] rev=1 req=2-01 obs=3-01 props=[reconfigafter]");
    EXPECT_EQ(p->path, jar);
    // The reader ran in this very process, so getpid() gives the number in its directory's name.
    EXPECT_EQ(leftovers(getpid()), std::vector<std::string>{});
    patchfree(p);
}

TEST(ReadPatchJar, NoMatchingMemberThenNoDirectory) {
    Spool spool;
    spool.jar("P.jar", "P", {}, {"P/README", "P/pkg/notes"});
    std::string jar = spool.path("P.jar");
    RunResult o = isolated([&] {
        // The child prints its process ID because the parent needs it to build the expected
        // directory name and to look for leftovers.
        printf("%d", static_cast<int>(getpid()));
        orStop(readpatchjar(jar.c_str(), "P"));
    });
    // The tool's own output is not filtered.
    EXPECT_EQ(o, (RunResult{125, o.out,
                            "caution: filename not matched:  */*/pkginfo\n"
                            "/var/tmp/patchsort." +
                                o.out + ".0/P: not a directory\n"}));
    // A stop while reading what was unpacked ends at once.
    pid_t child = std::stoi(o.out);
    EXPECT_EQ(leftovers(child).size(), 1u);
    // The directory outlived the child, so it is removed here to keep /var/tmp from filling up
    // with each run.
    for (const std::string &d : leftovers(child))
        std::filesystem::remove_all(d);
}

TEST(ReadPatchJar, UnzipFailureRemovesItsDirectory) {
    Spool spool;
    spool.put("bad.jar", "this is no zip archive\n");
    std::string jar = spool.path("bad.jar");
    RunResult o = isolated([&] {
        printf("%d", static_cast<int>(getpid()));
        orStop(readpatchjar(jar.c_str(), "bad"));
    });
    EXPECT_EQ(o.status, 127);
    // The tool's own complaint comes first.
    const std::string message = jar + ": unzip failed\n";
    // Checked first because the subtraction below is unsigned: with a shorter error text it would
    // wrap, and substr would throw instead of reporting a plain failure.
    ASSERT_GE(o.err.size(), message.size());
    EXPECT_EQ(o.err.substr(o.err.size() - message.size()), message) << o.err;
    // Unlike a stop while reading the unpacked files, a failed unzip cleans up before the process
    // ends.
    EXPECT_EQ(leftovers(std::stoi(o.out)), std::vector<std::string>{});
}

// The readers return what failed instead of ending the process: the status
// and the text the front end stops with, the errno of a failed call, and for
// the tools the two stops they word their own way; what was read before the
// failure stays in the record, and nothing is printed.
TEST(PatchReaders, FailuresAreReturnedAsValues) {
    Spool spool;
    spool.dir("mismatch", {
                              {"a", "ZOLT_PATCHID=1-01\nZOLT_PATCHID=1-02\n"}
    });
    spool.dir("badlist", {
                             {"a", "ZOLT_PATCHID=1-01\nZOLT_REQUIRES=2-01 nohyphen 3-01\n"}
    });
    spool.dir("long", {
                          {"a", "ZOLT_PATCHID=1-01\n" + std::string(4998, 'x') + "\n"}
    });
    spool.dir("noid", {
                          {"a", "ZOLT_REQUIRES=2-01\n"}
    });
    spool.put("plain", "x\n");
    // A directory under the name of an archive. The row asks for "dirjar", which does not exist,
    // and the message names "dirjar.jar", so a path that is no directory is looked up again with
    // .jar added. "plain" exists but is no directory and has no archive beside it, hence its
    // ENOENT.
    std::filesystem::create_directories(spool.path("dirjar.jar"));
    struct Case {
        std::string path; // read by readpatches
        int status;
        std::string message;
        // Zero where the content or the kind of file is at fault, which goes with status 125 in
        // these rows; the rows with a failed system call carry its errno and status 126.
        int err;
    };
    const std::string r = spool.root();
    // clang-format off
    const Case cases[] = {
        {r + "/mismatch", 125, r + "/mismatch/a/pkginfo: Patch ID mismatches: 1-01 vs 1-02", 0},
        {r + "/badlist",  125, r + "/badlist/a/pkginfo: bad patch ID nohyphen",               0},
        {r + "/long",     125, r + "/long/a/pkginfo: Line too long: " + std::string(4998, 'x') + "\\n", 0},
        {r + "/noid",     125, r + "/noid: no patch ID found",                                0},
        {r + "/plain",    126, r + "/plain: No such file or directory",                       ENOENT},
        {r + "/dirjar",   125, r + "/dirjar.jar: not a regular file.",                        0},
        {r + "/missing",  126, r + "/missing: No such file or directory",                     ENOENT},
    };
    // clang-format on
    for (const Case &c : cases) {
        PatchList list;
        // readpatches takes its paths as an array ended by a null pointer.
        const char *paths[] = {c.path.c_str(), nullptr};
        CaptureStderr();
        Error error = readpatches(paths, &list);
        EXPECT_EQ(GetCapturedStderr(), "") << c.path;
        EXPECT_EQ(error.status, c.status) << c.path;
        EXPECT_EQ(error.message, c.message) << c.path;
        EXPECT_EQ(error.err, c.err) << c.path;
        // A patch that fails to read must not leave a half-filled entry in the caller's list.
        EXPECT_TRUE(list.empty()) << c.path;
    }

    // One file into a record: the tools' two stops, and the record as it was
    // read up to them.
    Patch *p = newpatch("P");
    int fd = open((r + "/mismatch/a/pkginfo").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    PkginfoStop stop;
    std::string synopsis;
    // Reads from a descriptor that the test opens and closes itself. The "a" is just the label put
    // in front of messages, which is why the error starts with "a:" and not with the file's path.
    Error error = pkginfoReadInto(p, fd, 0, "a", &synopsis, &stop);
    close(fd);
    EXPECT_EQ(error.message, "a: Patch ID mismatches: 1-01 vs 1-02");
    // `stop` holds the ID that conflicted, while the record keeps the first one, 1-01.
    EXPECT_EQ(stop.mismatched, std::optional<std::string>("1-02"));
    EXPECT_FALSE(stop.tooLong);
    EXPECT_EQ(summary(p), "id=[1-01] base=[1] rev=1 req= obs= props=none");
    // Reuses the same record. The file's first line names 1-01, which agrees with the ID already
    // there, so the overlong second line is what fails.
    Result<int> longLine = readpkginfo(p, (r + "/long/a/pkginfo").c_str());
    ASSERT_FALSE(longLine);
    EXPECT_EQ(longLine.error().status, 125);
    Result<int> absent = readpkginfo(p, (r + "/none/pkginfo").c_str());
    // A missing pkginfo is a success with the value 0, so the result has to be tested before the
    // value is read.
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, 0);
    patchfree(p);
}

} // namespace

// The order subcommand as users run it: patch IDs named with -i and in a
// patch-list file, the spool from -d or from the configuration, and patches
// read (and unpacked) with the invoking user's rights.

#include "patchtext.h"
#include "privateroot.h"

#include <filesystem>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

// Builds small patches as directories or zip archives, runs the order subcommand on them as an
// ordinary user and compares output, messages and exit status. The fixture points the
// configuration at the spool directory, and some tests then replace that setting, add a second
// configuration file or pass -d. Directory name and metadata ID are set separately, so a test can
// tell from the printed ID which copy was read. Other tests narrow file modes to show whose rights
// the reading uses.
const std::string spool = "/var/spool/patch";

class Order : public PrivateRootTest {
  protected:
    void prepare() override {
        writeFile("/etc/patch/patch.conf", "fixwise.download.directory=" + spool + "\n");
        makeDir(spool);
    }

    /// A patch directory DIR/NAME with one package.
    static void patchDir(const std::string &name, const std::string &text, mode_t mode = 0644,
                         const std::string &dir = spool) {
        // The mode is meant for pkginfo alone; a test that needs a closed patch directory changes
        // that directory's mode afterwards.
        writeFile(dir + "/" + name + "/pkg/pkginfo", text, mode);
    }
    /// A zip-packaged patch SPOOL/NAME.jar with one package.
    void patchJar(const std::string &name, const std::string &text, mode_t mode = 0644) {
        std::string stage = "/tmp/stage-" + name;
        writeFile(stage + "/" + name + "/pkg/pkginfo", text);
        zipDirectory(stage, name, spool + "/" + name + ".jar");
        removeTree(stage);
        ASSERT_EQ(chmod((spool + "/" + name + ".jar").c_str(), mode), 0);
    }
};

// Reversal puts 123458-01 ahead of 123457-01, and 123456-01 moves to the front because 123458-01
// requires it. Of the two revisions of 123459 only 02 is printed, although 01 is named last. The
// list file also shows that leading blanks and text after an ID are ignored.
TEST_F(Order, ReverseOfNamingRequiredFirst) {
    TestUser u = adminUser();
    patchDir("123456-01", pkginfo("123456-01"));
    patchDir("123457-01", pkginfo("123457-01"));
    patchJar("123458-01", pkginfo("123458-01", "123456-01"));
    patchDir("123459-01", pkginfo("123459-01"));
    patchDir("123459-02", pkginfo("123459-02"));
    writeFile("/tmp/list", "123457-01 from the list\n  123458-01\n", 0644);
    RunResult r = run(u, {"order", "-L", "-i", "123456-01", "-i", "123459-02", "-x",
                          "idlist=/tmp/list", "-i", "123459-01"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "123456-01\n123458-01\n123457-01\n123459-02\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tempDirsLeft(), std::vector<std::string>{});
}

// The directory name finds the patch, but the ID in its pkginfo is printed, here 123456-1. In the
// second run 123457-01 displaces it by naming 123456-01, so both spellings must count as the same
// revision.
TEST_F(Order, PrintsTheIdsFromTheMetadata) {
    TestUser u = adminUser();
    patchDir("123456-01", pkginfo("123456-1"));
    patchDir("123457-01", pkginfo("123457-01", "", "123456-01"));
    RunResult r = run(u, {"order", "-L", "-i", "123456-01"});
    EXPECT_EQ(r.out, "123456-1\n");
    r = run(u, {"order", "-L", "-i", "123456-01", "-i", "123457-01"});
    EXPECT_EQ(r.out, "123457-01\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Order, RefusedBeforeAnyPatchIsRead) {
    TestUser u = adminUser();
    struct Case {
        std::vector<std::string> args;
        RunResult expected;
    };
    // clang-format off
    const Case cases[] = {
        {{"order", "-L", "-d", "var/spool/patch", "-i", "123456-01"}, {126, "", "var/spool/patch:  not an absolute path\n"}},
        {{"order", "-L", "-d", spool},                                {126, "", "No patches specified.\n"}},
        {{"order", "-L", "-x", "idlist=/dev/null"},                   {126, "", "No patches specified.\n"}},
    };
    // clang-format on
    // A patch that would stop the run if it were read.
    patchDir("123456-01", "ZOLT_PATCHID=bad\n");
    // Each argument list has at least four entries, so args[3] exists and labels the case with its
    // directory or list.
    for (const Case &c : cases) {
        RunResult r = run(u, c.args);
        EXPECT_EQ(r.status, c.expected.status) << c.args[3];
        EXPECT_EQ(r.out, c.expected.out);
        EXPECT_EQ(r.err, c.expected.err);
    }
}

// No patch is created here, so the expected message also shows that the path is checked before the
// patch is looked up.
TEST_F(Order, RelativeDirectoryFromTheConfigurationRefused) {
    TestUser u = adminUser();
    writeFile("/etc/patch/patch.conf", "fixwise.download.directory=spool\n");
    RunResult r = run(u, {"order", "-L", "-i", "123456-01"});
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "spool:  not an absolute path\n");
}

// Both directories hold a 123456-01, told apart by metadata: 01 in the spool, 02 in /srv/other.
// The missing /nowhere causes no error because a later -d replaces it.
TEST_F(Order, SpoolFromTheConfigurationOrFromTheLastD) {
    TestUser u = adminUser();
    patchDir("123456-01", pkginfo("123456-01"));
    patchDir("123456-01", pkginfo("123456-02"), 0644, "/srv/other");
    RunResult r = run(u, {"order", "-L", "-i", "123456-01"});
    EXPECT_EQ(r.out, "123456-01\n");
    EXPECT_EQ(r.status, 0);
    r = run(u, {"order", "-L", "-d", "/nowhere", "-d", "/srv/other", "-i", "123456-01"});
    EXPECT_EQ(r.out, "123456-02\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Without the write authorization the privileges are gone for good, and the
// file only the superuser may read is passed over.
TEST_F(Order, ReadOnlyUserPassesOverSecretConf) {
    TestUser reader = adminUser(true, false);
    TestUser writer = adminUser(true, true);
    TestUser nobody = adminUser(false, true);
    writeFile("/etc/patch/secret.conf", "fixwise.download.directory=/srv/other\n", 0600);
    patchDir("123456-01", pkginfo("123456-01"));
    patchDir("123456-01", pkginfo("123456-02"), 0644, "/srv/other");
    // The reader's result comes from the spool named in patch.conf, while the writer's 123456-02
    // shows that secret.conf overrides it. Write authorization without read is refused with status
    // 1.
    RunResult r = run(reader, {"order", "-L", "-i", "123456-01"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "123456-01\n");
    EXPECT_EQ(r.status, 0);
    r = run(writer, {"order", "-L", "-i", "123456-01"});
    EXPECT_EQ(r.out, "123456-02\n");
    r = run(nobody, {"order", "-L", "-i", "123456-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

// One missing patch stops the whole run: the valid 123456-01 is not printed either.
TEST_F(Order, MissingPatchPrintsNoId) {
    TestUser u = adminUser();
    patchDir("123456-01", pkginfo("123456-01"));
    RunResult r = run(u, {"order", "-L", "-i", "999999-01", "-i", "123456-01"});
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, spool + "/999999-01: No such file or directory\n");
}

// An unreadable pkginfo only drops its own patch and the run still succeeds. A patch directory
// that cannot be listed ends the run with 125 and no output, even for the good patch.
TEST_F(Order, PatchesReadWithTheUsersRights) {
    TestUser u = adminUser();
    patchDir("123456-01", pkginfo("123456-01"));
    patchDir("123457-01", pkginfo("123457-01"), 0600); // the superuser's alone
    RunResult r = run(u, {"order", "-L", "-i", "123456-01", "-i", "123457-01"});
    EXPECT_EQ(r.err, spool + "/123457-01: does not look like a software patch, ignored\n");
    EXPECT_EQ(r.out, "123456-01\n");
    EXPECT_EQ(r.status, 0);

    // A directory the user may not list.
    patchDir("123458-01", pkginfo("123458-01"));
    ASSERT_EQ(chmod((spool + "/123458-01").c_str(), 0700), 0);
    r = run(u, {"order", "-L", "-i", "123456-01", "-i", "123458-01"});
    EXPECT_EQ(r.err, spool + "/123458-01: not a directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 125);
}

TEST_F(Order, ArchivesUnpackedAsTheUser) {
    TestUser u = adminUser();
    wrapWithStandin("/usr/bin/unzip");
    wrapWithStandin("/usr/bin/rm");
    patchJar("123456-01", pkginfo("123456-01"));
    patchJar("123457-01", pkginfo("123457-01"), 0600);
    RunResult r = run(u, {"order", "-L", "-i", "123456-01"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "123456-01\n");
    EXPECT_EQ(r.status, 0);
    auto unzip = records("unzip");
    auto rm = records("rm");
    // The counts are asserted first because the code below indexes into the records and takes
    // argv[6], the directory after -d.
    ASSERT_EQ(unzip.size(), 1u);
    ASSERT_EQ(rm.size(), 1u);
    ASSERT_EQ(unzip[0].argv.size(), 7u);
    const std::string tmp = unzip[0].argv[6];
    EXPECT_TRUE(std::regex_match(tmp, std::regex("/var/tmp/patchsort\\.[0-9]+\\.0"))) << tmp;
    EXPECT_EQ(unzip[0].argv,
              (std::vector<std::string>{"unzip", "-q", "-o", spool + "/123456-01.jar",
                                        "*/*/pkginfo", "-d", tmp}));
    EXPECT_EQ(rm[0].argv, (std::vector<std::string>{"rm", "-rf", tmp}));
    for (const StandinRecord &rec : {unzip[0], rm[0]}) {
        // Real, effective and saved IDs must all be the user's; a saved ID of 0 would let the tool
        // regain root.
        EXPECT_EQ(std::vector<uid_t>({rec.ruid, rec.euid, rec.suid}), std::vector<uid_t>(3, u.uid));
        EXPECT_EQ(std::vector<gid_t>({rec.rgid, rec.egid, rec.sgid}), std::vector<gid_t>(3, u.gid));
    }
    EXPECT_EQ(tempDirsLeft(), std::vector<std::string>{});

    // The user may not read the archive: the tool fails, its directory goes.
    r = run(u, {"order", "-L", "-i", "123457-01"});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    const std::string message = spool + "/123457-01.jar: unzip failed\n";
    // Other text may precede the message, so only the end of stderr is compared. Without this
    // check a shorter stderr would make the unsigned subtraction wrap and substr throw.
    ASSERT_GE(r.err.size(), message.size());
    EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message) << r.err;
    EXPECT_EQ(tempDirsLeft(), std::vector<std::string>{});
}

} // namespace

// The service tool, run directly and through `mendctl analyze`, `download`
// and `update`.

#include "tools.h"

#include <sys/mount.h>
#include <sys/stat.h>

namespace {

// The tests here run the service tool against a small patch source and check what it lists, copies
// and installs, down to exact file modes. This fixture starts without any source patches, so its
// tests build their own; Analysis prepares a fixed source and one installed patch before each
// test. Its tests mostly go through mendctl, which narrows the tool's output to the result lines
// and turns a failure into its own message. Because download and update change the system, a later
// analysis in the same test sees their effect.
class Fxwsvc : public ToolTest {};

// The source of the analysis: what the system needs is exactly
//   100011-02  the newest revision (100011-01 is older)
//   100014-01  obsoletes 100013-01, which is therefore not needed
//   100015-01  zip-packaged, requires 100011-01
// while 100012-01 is installed and 100016-01 is obsoleted by an installed one.
class Analysis : public ToolTest {
  protected:
    // The base setup has to come first, since the rest relies on the tools and directories of the
    // private root. 100012-01 is installed last, from the source just built, and is the only patch
    // that really gets installed.
    void prepare() override {
        ToolTest::prepare();
        // After the files, simple() takes the patches required and then the patches obsoleted, so
        // an empty string stands in wherever only the latter is given. Seven patches result, the
        // number the listing test expects to be read.
        const std::string src = "/var/spool/patch-source";
        // clang-format off
        makePatch(src, simple("100011-01", {{"/opt/app/a", "1\n"}}));
        makePatch(src, simple("100011-02", {{"/opt/app/a", "2\n"}}));
        makePatch(src, simple("100012-01", {{"/opt/app/b", "b\n"}}, "", "100016-01"));
        makePatch(src, simple("100013-01", {{"/opt/app/c", "c\n"}}));
        makePatch(src, simple("100014-01", {{"/opt/app/c", "c2\n"}}, "", "100013-01"));
        // The requirement names revision 01 while only 02 is offered as needed, so a newer
        // revision has to satisfy it.
        makeJar(src,   simple("100015-01", {{"/opt/app/d", "d\n"}}, "100011-01"));
        makePatch(src, simple("100016-01", {{"/opt/app/e", "e\n"}}));
        // clang-format on
        ASSERT_EQ(tool("fixinst", {src + "/100012-01"}).status, 0);
    }
};

// Two kinds of mode are told apart. Those of the patch's own wrapping, such as pkginfo, are made
// uniform in the copy, while those of the payload, set-user-ID bit included, must come through
// both the copy and the installation.
TEST_F(Fxwsvc, CopiesAndInstallsKeepThePayloadsModes) {
    // clang-format off
    TestPatch dir = simple("100021-01", {
        {"/opt/app/secret", "s\n", 0600},
        {"/opt/app/su",     "x\n", 04750},
    });
    // clang-format on
    makePatch("/var/spool/patch-source", dir);
    // The source is tightened on purpose: 0700 and 0600 here must become 0755 and 0644 in the
    // spool copy. Without this, a tool that merely kept the source's modes would pass too.
    ASSERT_EQ(chmod("/var/spool/patch-source/100021-01/PKG100021", 0700), 0);
    ASSERT_EQ(chmod("/var/spool/patch-source/100021-01/PKG100021/pkginfo", 0600), 0);
    // No directory entries: unzip makes those directories itself.
    // clang-format off
    makePatch("/tmp/jar", simple("100022-01", {{"/opt/fresh/sub/file", "f\n"}}));
    // clang-format on
    ASSERT_EQ(system("cd /tmp/jar && zip -qrD /var/spool/patch-source/100022-01.jar 100022-01"), 0);
    // Only the archive remains, so the files of 100022-01 can have come from nowhere else.
    removeTree("/tmp/jar");

    RunResult r = tool("fxwsvc", {"-i", "-p", "100021-01,100022-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Modes are compared whole, file type included: 04xxxx is a directory and 0100xxx a regular
    // file, so 0104750 is a regular file with the set-user-ID bit and permissions 750.
    const std::string copy = "/var/spool/patch/100021-01/PKG100021";
    // clang-format off
    const std::pair<std::string, mode_t> modes[] = {
        {"/var/spool/patch/100021-01",  040755},
        {copy,                          040755},
        {copy + "/pkginfo",             0100644},
        {copy + "/root/opt/app/secret", 0100600},
        {copy + "/root/opt/app/su",     0104750},
        {"/opt/app/secret",             0100600},
        {"/opt/app/su",                 0104750},
        {"/opt/fresh",                  040755},
        {"/opt/fresh/sub",              040755},
        {"/opt/fresh/sub/file",         0100644},
    };
    // clang-format on
    for (const auto &[path, mode] : modes) {
        struct stat st;
        // lstat does not follow a symbolic link, so a link put in place of a file or directory
        // would fail the comparison.
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode, mode) << path;
    }
}

// The modes -l, -d and -i exclude each other, so giving two is a usage error.
TEST_F(Fxwsvc, UsageAndTheSuperuser) {
    // clang-format off
    expectRefusals("fxwsvc", {
        {{"-l", "-d"}, true, "usage: fxwsvc -l|-d|-i [-p patch-id,...] [-D directory] [-C name=value] ...\n"},
    });
    // clang-format on
}

// ---------------------------------------------------------------------------
// Through mendctl.
// ---------------------------------------------------------------------------

TEST_F(Analysis, ListsExactlyWhatIsNeeded) {
    // Run directly, the tool also prints two progress lines on standard output. `mendctl analyze`
    // below must show only the patches.
    RunResult r = tool("fxwsvc", {"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Assessing the patches of /var/spool/patch-source...\n"
                     "Retrieved the descriptions of 7 patches.\n"
                     "100011-02 Patch 100011-02\n"
                     "100014-01 Patch 100014-01\n"
                     "100015-01 Patch 100015-01\n");
    EXPECT_EQ(r.err, "");

    TestUser u = adminUser();
    r = run(u, {"analyze", "-L"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "100011-02 Patch 100011-02\n100014-01 Patch 100014-01\n100015-01 Patch 100015-01\n");
    EXPECT_EQ(r.err, "");

    // Naming patches narrows the set being considered. 100012-01 is left out because it is
    // installed, but 100013-01 is now listed: 100014-01, which obsoletes it in the full analysis,
    // was not named.
    r = run(u, {"analyze", "-L", "-i", "100012-01", "-i", "100013-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "100013-01 Patch 100013-01\n");
}

// The override with -C points the tool at a directory that does not exist. The tool's own error
// comes first, then mendctl's line, and nothing may reach standard output that could pass for an
// empty analysis.
TEST_F(Analysis, AnUnreadableSourceIsAFailedConnection) {
    TestUser u = adminUser();
    RunResult r = run(u, {"analyze", "-L", "-C", "fixwise.source.directory=/nonexistent"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "fxwsvc: /nonexistent: No such file or directory\nConnection to server failed.\n");
}

TEST_F(Analysis, DownloadAndUpdate) {
    TestUser u = adminUser();
    makeDir("/srv/spool");
    RunResult r = run(u, {"download", "-L", "-d", "/srv/spool"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Patch 100011-02 downloaded to /srv/spool.\n"
                     "Patch 100014-01 downloaded to /srv/spool.\n"
                     "Patch 100015-01 downloaded to /srv/spool.\n");
    struct stat st;
    // The zip-packaged patch stays one archive in the spool, whereas 100011-02 arrives as a
    // directory tree. Both must be readable by other users.
    ASSERT_EQ(stat("/srv/spool/100015-01.jar", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat("/srv/spool/100011-02/PKG100011/pkginfo", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat("/srv/spool/100011-02/PKG100011", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // With no -d the default spool is used, and the patches are fetched again although /srv/spool
    // already has them. All downloads come before the first install, and 100011-02 goes in before
    // 100015-01, which requires that patch.
    r = run(u, {"update", "-L"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Patch 100011-02 downloaded to /var/spool/patch.\n"
                     "Patch 100014-01 downloaded to /var/spool/patch.\n"
                     "Patch 100015-01 downloaded to /var/spool/patch.\n"
                     "Patch 100011-02 installed.\n"
                     "Patch 100014-01 installed.\n"
                     "Patch 100015-01 installed.\n");
    EXPECT_EQ(readFile("/opt/app/d"), "d\n");
    // After the update nothing is left to list: the needed patches are installed, and 100013-01
    // and 100016-01 are obsoleted by installed ones.
    r = run(u, {"analyze", "-L"});
    EXPECT_EQ(r.out, "");
}

// What the shared library stops on ends as a failure of the tool's own, with
// a status its manual page lists: no temporary directory while the source is
// read is an unreadable source.
TEST_F(Analysis, NoTemporaryDirectoryForTheSourcesArchives) {
    ASSERT_EQ(mount("tmpfs", "/var/tmp", "tmpfs", MS_RDONLY, "mode=1777"), 0);
    RunResult r = tool("fxwsvc", {"-l"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "Assessing the patches of /var/spool/patch-source...\n");
    EXPECT_EQ(r.err, "fxwsvc: /var/tmp: can't create temporary directory\n"
                     "StateMachine.start(): State machine failed.\n");

    r = run(adminUser(), {"analyze", "-L"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "fxwsvc: /var/tmp: can't create temporary directory\n"
                     "Connection to server failed.\n");
}

// And a patch the ordering refuses when the downloaded copies are installed
// is a failed install.
TEST_F(Analysis, APatchTheOrderingRefusesIsAFailedInstall) {
    // It obsoletes itself, which only the ordering looks for.
    // clang-format off
    TestPatch self = simple("100031-01", {{"/opt/app/f", "f\n"}}, "", "100031-01");
    // clang-format on
    makePatch("/var/spool/patch-source", self);
    RunResult r = tool("fxwsvc", {"-i", "-p", "100031-01"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "Assessing the patches of /var/spool/patch-source...\n"
                     "Retrieved the descriptions of 8 patches.\n"
                     "Downloading 100031-01...\n"
                     "Patch 100031-01 downloaded to /var/spool/patch.\n");
    EXPECT_EQ(r.err, "fxwsvc: 100031-01 obsoletes itself!\n");
    EXPECT_FALSE(exists("/opt/app/f"));
}

// An install in progress, or one a crash interrupted, is not installed: its
// patch is still needed, and a record that died before its info was written
// is passed over.
TEST_F(Analysis, RecordsStillBeingInstalledCountForNothing) {
    const std::string db = "/var/lib/mendsuite/installed/";
    // This record got as far as its info and file list. /opt/app/a itself is never created, so
    // undoing the record must cope with a listed file that is absent.
    writeFile(db + ".100011-02.new/info", "ZOLT_PATCHID=100011-02\nSEQUENCE=2\n");
    writeFile(db + ".100011-02.new/files", "A /opt/app/a\n");
    // An empty directory stands for the record that died before its info was written.
    makeDir(db + ".100014-01.new");
    TestUser u = adminUser();
    RunResult r = run(u, {"analyze", "-L"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "100011-02 Patch 100011-02\n100014-01 Patch 100014-01\n100015-01 Patch 100015-01\n");
    EXPECT_EQ(r.err, "");
    makeDir("/srv/spool");
    r = run(u, {"download", "-L", "-d", "/srv/spool"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Patch 100011-02 downloaded to /srv/spool.\n"
                     "Patch 100014-01 downloaded to /srv/spool.\n"
                     "Patch 100015-01 downloaded to /srv/spool.\n");
    // Downloading only reads the records, so no undo is reported yet; that waits for the first
    // install.
    EXPECT_EQ(r.err, "");
    r = run(u, {"update", "-L"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Patch 100011-02 downloaded to /var/spool/patch.\n"
                     "Patch 100014-01 downloaded to /var/spool/patch.\n"
                     "Patch 100015-01 downloaded to /var/spool/patch.\n"
                     "Patch 100011-02 installed.\n"
                     "Patch 100014-01 installed.\n"
                     "Patch 100015-01 installed.\n");
    // The first install undoes what the interrupted one left.
    EXPECT_EQ(r.err, "fixinst: the interrupted installation of patch 100011-02 was undone\n");
    // The content is that of revision 02, so undoing the old attempt did not get in the way of the
    // new installation.
    EXPECT_EQ(readFile("/opt/app/a"), "2\n");
}

} // namespace

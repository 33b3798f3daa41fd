// The setup and service tools, and mendctl's own diagnostics, under hostile
// conditions: leftovers of crashed runs, failing file systems, download
// directories another user controls, control characters in names and values.

#include "tools.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs the setup tool, the service tool and mendctl against a tree a test has made hostile, then
// compares exit status, exact diagnostics and the files left behind. Tests start from an empty
// patch.conf, an empty /srv and one patch in the source, and add their own mounts, owners, modes,
// links or injected call failures. The refusal tests are tables of cases whose last part, where
// there is one, is a run that must succeed, so that a tool refusing everything would not pass.
// HostileCaller changes limits and signals of the test process itself, so it must live only around
// a single run.
class Hostile : public ToolTest {
  protected:
    // The base sets up first, and what is written here then replaces its files. Tests count on the
    // empty patch.conf: several compare the whole file or the whole directory listing afterwards.
    void prepare() override {
        ToolTest::prepare();
        removeTree("/srv");
        makeDir("/srv");
        writeFile("/etc/patch/patch.conf", "");
        // One patch in the source, adding one file.
        const std::string p = "/var/spool/patch-source/100001-01/PKG100001";
        writeFile(p + "/pkginfo", "PKG=PKG100001\nZOLT_PATCHID=100001-01\n"
                                  "ZOLT_PATCH_PROPERTIES=reconfigafter\n");
        writeFile(p + "/root/opt/app/file", "new\n");
    }

    // Names only, sorted, because directory iteration has no fixed order. Dot files are included,
    // so a temporary file left by a tool shows up in a comparison; a missing directory throws.
    static std::vector<std::string> entries(const std::string &dir) {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Takes two calls because a bind mount ignores the read-only flag when it is first made; the
    // remount then applies it to this mount alone. Unlike permission bits, this stops root as
    // well. The caller must unmount the directory again, and a failed assertion here leaves only
    // this helper, not the test.
    static void readOnly(const std::string &dir) {
        ASSERT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                  0);
    }
};

TEST_F(Hostile, SetupRemovesTheTemporaryFilesOfCrashedRuns) {
    // Two leftovers carry the .tmp- mark, one of them empty. The third shares only the .patch.conf
    // prefix and must survive, so a clean-up matching too much fails here.
    writeFile("/etc/patch/.patch.conf.tmp-4711-0", "half\n");
    writeFile("/etc/patch/.patch.conf.tmp-4712-3", "");
    writeFile("/etc/patch/.patch.conf.other", "kept\n");
    RunResult r = tool("fxwsetup", {"-@", "="});
    EXPECT_EQ(r.status, 0) << r.err;
    // Four are patch.conf and the three dot files written above.
    EXPECT_EQ(entries("/etc/patch").size(), 4u) << "a listing changes nothing";

    r = tool("fxwsetup", {"-=", "a.b=c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(entries("/etc/patch"), (std::vector<std::string>{".patch.conf.other", "patch.conf"}));
    EXPECT_EQ(readFile("/etc/patch/patch.conf"), "a.b=c\n");
}

TEST_F(Hostile, SetupFailuresEndInTheFailureLineAndSayWhatHolds) {
    // A directory that cannot be written: the temporary file fails.
    readOnly("/etc/patch");
    RunResult r = tool("fxwsetup", {"-=", "a.b=c"});
    // Two statuses are told apart in this test: 7 when the old file still holds, 8 when the new
    // values are in place but may not last.
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("fxwsetup: /etc/patch/.patch.conf.tmp-")) << r.err;
    EXPECT_TRUE(r.err.ends_with(": Read-only file system; /etc/patch/patch.conf is unchanged\n"))
        << r.err;
    // The remount changed the bind mount rather than adding another, so one unmount makes the
    // directory writable for the steps below.
    ASSERT_EQ(umount("/etc/patch"), 0);

    // The lock cannot be taken: its error, not an abort.
    r = runProgram(root, "/usr/bin/strace",
                   {"strace", "-o", "/dev/null", "-e", "trace=flock", "-e",
                    "inject=flock:error=ENOLCK", "/usr/sbin/fxwsetup", "-=", "a.b=c"});
    // strace hands on the exit status of the program it ran, so this is the status of fxwsetup
    // itself.
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "fxwsetup: /run/mendsuite/patch.conf.lock: No locks available; "
                     "/etc/patch/patch.conf is unchanged\n");

    // The directory sync after the rename fails: the value is in place.
    writeFile("/etc/patch/patch.conf", "");
    r = runProgram(root, "/usr/bin/strace",
                   {"strace", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                    "inject=fsync:error=EIO:when=2", "/usr/sbin/fxwsetup", "-=", "a.b=c"});
    // With when=2 only the second fsync fails. The first comes before the rename, so by now the
    // new file already has its final name and the tool cannot claim that nothing changed.
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "fxwsetup: /etc/patch/patch.conf holds the new values, but they may not "
                     "survive a crash: /etc/patch: Input/output error\n");
    EXPECT_EQ(readFile("/etc/patch/patch.conf"), "a.b=c\n");
    // And the one before it: nothing changed.
    r = runProgram(root, "/usr/bin/strace",
                   {"strace", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                    "inject=fsync:error=EIO:when=1", "/usr/sbin/fxwsetup", "-=", "a.b=d"});
    EXPECT_EQ(r.status, 7);
    EXPECT_TRUE(r.err.ends_with(": Input/output error; /etc/patch/patch.conf is unchanged\n"))
        << r.err;
    // The value is still c from the run before, not d: a failure of the first fsync stops the tool
    // ahead of the rename, and the listing below shows that its temporary file is gone too.
    EXPECT_EQ(readFile("/etc/patch/patch.conf"), "a.b=c\n");
    EXPECT_EQ(entries("/etc/patch"), (std::vector<std::string>{"patch.conf"}));
}

// A full file system: the write fails, nothing changes, nothing is left.
TEST_F(Hostile, FullFileSystemsChangeNothing) {
    // Read before the mount, which hides the directory, and written again inside it, so that the
    // tool finds the same file on the small file system.
    std::string conf = readFile("/etc/patch/patch.conf");
    ASSERT_EQ(mount("tmpfs", "/etc/patch", "tmpfs", 0, "size=16k,mode=0755"), 0);
    writeFile("/etc/patch/patch.conf", conf);
    // What is left of 16 KiB holds no new file of this size.
    writeFile("/etc/patch/filler", std::string(16384 - 4096, 'f'));
    // The filler takes 12288 of the 16384 bytes and the empty patch.conf no data, which leaves
    // 4096. Each line needs 4 + 900 + 1 = 905 bytes, so the five make 4525 and cannot fit. Shorter
    // values would let the write succeed and the test would no longer reach the error.
    RunResult r = tool("fxwsetup",
                       {"-=", "e.f=" + std::string(900, 'z'), "-=", "g.h=" + std::string(900, 'w'),
                        "-=", "i.j=" + std::string(900, 'v'), "-=", "k.l=" + std::string(900, 'u'),
                        "-=", "m.n=" + std::string(900, 't')});
    EXPECT_EQ(r.status, 7);
    EXPECT_TRUE(r.err.ends_with(": No space left on device; /etc/patch/patch.conf is unchanged\n"))
        << r.err;
    EXPECT_EQ(readFile("/etc/patch/patch.conf").find("e.f="), std::string::npos);
    std::vector<std::string> left = entries("/etc/patch");
    // The filler and patch.conf rightly remain, so only the temporary names are counted.
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string &n) { return n.starts_with(".patch.conf.tmp-"); }),
              0);
    ASSERT_EQ(umount("/etc/patch"), 0);

    makeDir("/srv/small");
    // The file of 64 KiB is far larger than these 8 KiB, so the copy must break off part way,
    // after the space has run out. The empty listing below then shows that the part already copied
    // was taken away again.
    ASSERT_EQ(mount("tmpfs", "/srv/small", "tmpfs", 0, "size=8k,mode=0755"), 0);
    writeFile("/var/spool/patch-source/100001-01/PKG100001/root/opt/app/big",
              std::string(64 * 1024, 'b'));
    r = tool("fxwsvc", {"-d", "-D", "/srv/small"});
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(r.err.ends_with(": No space left on device\n")) << r.err;
    EXPECT_TRUE(entries("/srv/small").empty()) << "no partial copy is left";
    ASSERT_EQ(umount("/srv/small"), 0);
}

TEST_F(Hostile, SetupRefusesACarriageReturnAndShowsControlCharactersEscaped) {
    // The value is refused with status 4 and the name further down with 3, so a caller can tell
    // the two apart. Neither reaches the file.
    RunResult r = tool("fxwsetup", {"-=", "a.b=one\rtwo"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "fxwsetup: a.b: a value cannot hold a carriage return\n");
    EXPECT_EQ(readFile("/etc/patch/patch.conf"), "");

    r = tool("fxwsetup", {"-=", "a\x1b[2Jb=c"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "fxwsetup: a\\x1b[2Jb: malformed parameter name (letters, digits and "
                     "\"._+-@/\" only)\n");

    // Written directly, since the tool itself would refuse the carriage return and the name with
    // the control character. In C++ a hex escape swallows all hex digits after it, so the
    // character following each one must not be a hex digit; here these are a bracket, a blank and
    // a y.
    writeFile("/etc/patch/patch.conf", "red=\x1b[31mred\x07 and\rback\nk\x01y=v\n");
    r = tool("fxwsetup", {"-@", "red"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "# site value: red in /etc/patch/patch.conf\nred=\\x1b[31mred\\x07 and\\rback\n");
    r = tool("fxwsetup", {"-@", "="});
    EXPECT_NE(r.out.find("\nk\\x01y=v\n"), std::string::npos) << r.out;
    // The escaped form alone would not prove much if the raw bytes were printed as well, so their
    // absence is checked too.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x01'), std::string::npos);
}

TEST_F(Hostile, ADownloadDirectoryMustBeRootsAlone) {
    TestUser user = addUser("eve", 3000, 3000);
    makeDir("/srv/good");
    makeDir("/srv/theirs", 0755, user.uid, user.gid);
    makeDir("/srv/group", 0775);
    // Group write and other write are tried one at a time: 0775 lets the group write but not
    // others, 0757 the reverse. A check that looks at one of the two bits would let one of these
    // directories pass.
    makeDir("/srv/other", 0757);
    writeFile("/srv/file", "");
    ASSERT_EQ(symlink("/srv/good", "/srv/link"), 0);
    // Gives /var/lib/mendsuite a second name, /srv/lib/mendsuite. Here the link is above the last
    // component and is followed, so the refusal must come from where the path really leads, and it
    // names that place. A link as the last component, as in /srv/link, is refused for being a
    // link.
    ASSERT_EQ(symlink("/var/lib", "/srv/lib"), 0);
    const std::string mustBe = ": a download directory must be owned by root and writable by root "
                               "alone\n";
    struct Case {
        std::string dir;
        std::string err; // after "fxwsvc: "
    };
    // clang-format off
    const Case cases[] = {
        {"/srv/missing",          "/srv/missing: No such file or directory\n"},
        {"/srv/file",             "/srv/file: not a directory (a symbolic link is not followed)\n"},
        {"/srv/link",             "/srv/link: not a directory (a symbolic link is not followed)\n"},
        {"/srv/theirs",           "/srv/theirs: owned by eve(3000)" + mustBe},
        {"/srv/group",            "/srv/group: mode 0775" + mustBe},
        {"/srv/other",            "/srv/other: mode 0757" + mustBe},
        {"/etc/patch",            "/etc/patch: a download directory inside /etc/patch is refused\n"},
        {"/usr/lib/patch",        "/usr/lib/patch: a download directory inside /usr/lib/patch is refused\n"},
        {"/var/lib/mendsuite/installed", "/var/lib/mendsuite/installed: a download directory inside /var/lib/mendsuite is refused\n"},
        {"/srv/lib/mendsuite",    "/srv/lib/mendsuite: a download directory inside /var/lib/mendsuite is refused\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir);
        RunResult r = tool("fxwsvc", {"-d", "-D", c.dir});
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err, "fxwsvc: " + c.err);
        // A directory given with -D is not created when it is missing, unlike the configured one.
        EXPECT_FALSE(exists("/srv/missing"));
        EXPECT_FALSE(exists(c.dir + "/100001-01"));
    }
    EXPECT_TRUE(entries("/srv/theirs").empty());

    // Through mendctl as well; a good directory receives the copy.
    TestUser admin = adminUser();
    RunResult r = run(admin, {"download", "-L", "-d", "/srv/theirs"});
    // mendctl passes the service tool's message on unchanged but ends with its own status 1, where
    // the tool alone ends with 6.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fxwsvc: /srv/theirs: owned by eve(3000)" + mustBe);
    r = run(admin, {"download", "-L", "-d", "/srv/good"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Patch 100001-01 downloaded to /srv/good.\n");
    EXPECT_EQ(entries("/srv/good"), (std::vector<std::string>{"100001-01"}));
}

// Another user (of no authorization, or of the read authorization) gets a
// directory that decides what root installs under her control: she makes
// the configured directory before it exists, or owns or can write a
// directory above it. download and update copy and install nothing.
TEST_F(Hostile, DownloadDirectoriesAnotherUserControlsAreRefused) {
    TestUser admin = adminUser();
    // The table below spells this user out as admin1(2001), so a change in how adminUser names or
    // numbers its users must be carried over there.
    TestUser reader = adminUser(true, false);
    TestUser eve = addUser("eve", 3000, 3000);
    const std::string rule = ": a download directory must be owned by root and writable by root "
                             "alone\n";
    const std::string who = eve.name + "(3000)";
    // setUp runs once for each subcommand, after the directories of the case before have been
    // removed, so it must build all it needs. The functions hold references to the users above,
    // which outlive the table.
    struct Case {
        std::string name;
        std::function<void()> setUp;
        std::string dir; // the download directory
        bool given;      // with -d, else configured
        std::string err; // after "fxwsvc: "
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"made first by another user",
         [&] { makeDir("/var/tmp/dl", 0777, eve.uid, eve.gid); },
         "/var/tmp/dl", false, "/var/tmp/dl: owned by " + who + rule},
        {"made first by a reader",
         [&] { makeDir("/var/tmp/dl", 0755, reader.uid, reader.gid); },
         "/var/tmp/dl", false, "/var/tmp/dl: owned by admin1(2001)" + rule},
        {"root's, writable by all",
         [&] { makeDir("/var/tmp/dl", 01777); },
         "/var/tmp/dl", false, "/var/tmp/dl: mode 1777" + rule},
        {"below another user's directory",
         [&] { makeDir("/var/tmp/eve", 0755, eve.uid, eve.gid); },
         "/var/tmp/eve/dl", false,
         "/var/tmp/eve: owned by " + who + ", neither root nor the invoking user\n"},
        {"below one all can write",
         [&] { makeDir("/srv/open/dl", 0755); chmod("/srv/open", 0777); },
         "/srv/open/dl", true,
         "/srv/open: mode 0777: writable by others without the sticky bit\n"},
        {"through a link of another user's",
         [&] {
             // Everything but the link is acceptable: the target is root's, and the directory
             // holding the link is root's and sticky. Only the link belongs to the other user,
             // which takes lchown, since chown would change the target instead. The tool must
             // therefore check links on the way and not just where they end.
             makeDir("/srv/real/dl");
             makeDir("/var/tmp/eve", 01777);
             symlink("/srv/real", "/var/tmp/eve/link");
             lchown("/var/tmp/eve/link", eve.uid, eve.gid);
         },
         "/var/tmp/eve/link/dl", true,
         "/var/tmp/eve/link: owned by " + who + ", neither root nor the invoking user\n"},
    };
    // clang-format on
    for (const auto &c : cases)
        for (const char *sub : {"download", "update"}) {
            SCOPED_TRACE(c.name + ", " + sub);
            // Each case runs for download and then for update. Without this, the second round
            // would meet the directories and the link of the first.
            for (const char *d : {"/var/tmp/dl", "/var/tmp/eve", "/srv/open", "/srv/real"})
                removeTree(d);
            removeTree("/opt/app/file");
            // With -d the configuration is left empty, so the directory can come only from the
            // option; otherwise it can come only from the file. Both ways must end in the same
            // refusal.
            writeFile("/etc/patch/patch.conf",
                      c.given ? "" : "fixwise.download.directory=" + c.dir + "\n");
            c.setUp();
            // Taken after setUp, so the comparison below covers just what the run did: nothing
            // copied to the download directory, nothing installed under /opt and nothing recorded.
            auto before = snapshot({"/var/tmp", "/srv", "/opt", "/var/lib/mendsuite"}, false);
            std::vector<std::string> args = {sub, "-L", "-i", "100001-01"};
            if (c.given) {
                args.push_back("-d");
                args.push_back(c.dir);
            }
            RunResult r = run(admin, args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "fxwsvc: " + c.err);
            EXPECT_EQ(snapshot({"/var/tmp", "/srv", "/opt", "/var/lib/mendsuite"}, false), before);
        }

    // Root's alone, below root's and the administrator's own directories and
    // a sticky one: copied, and installed.
    for (const char *d : {"/var/tmp/dl", "/var/tmp/eve", "/srv/open", "/srv/real"})
        removeTree(d);
    // Only the parent is made here; the run creates dl in it. The parent may belong to the
    // invoking user, while the download directory itself must be root's.
    makeDir("/var/tmp/admin", 0755, admin.uid, admin.gid);
    writeFile("/etc/patch/patch.conf", "fixwise.download.directory=/var/tmp/admin/dl\n");
    RunResult r = run(admin, {"update", "-L", "-i", "100001-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(entries("/var/tmp/admin/dl"), (std::vector<std::string>{"100001-01"}));
    EXPECT_EQ(readFile("/opt/app/file"), "new\n");
}

// The same for the spool of add, given or configured: root's or the
// administrator's, writable by its owner alone (sticky or not), and so are
// the patches in it and what they hold. Nothing is read, run or installed.
TEST_F(Hostile, SpoolsAndPatchesAnotherUserControlsAreRefused) {
    TestUser admin = adminUser();
    TestUser eve = addUser("eve", 3000, 3000);
    const std::string who = eve.name + "(3000)";
    // Gives a path and all below it to one user. Neither the test for a directory nor the walk
    // follows links, and lchown changes a link itself, so nothing outside the path changes owner.
    // For a plain file, such as an archive, only the first call applies.
    auto own = [](const std::string &path, const TestUser &u) {
        lchown(path.c_str(), u.uid, u.gid);
        if (fs::is_directory(fs::symlink_status(path)))
            for (const auto &e : fs::recursive_directory_iterator(path))
                lchown(e.path().c_str(), u.uid, u.gid);
    };
    // The patch adds one file, /opt/app/added, so an installation that should have been refused
    // shows in the snapshot of /opt.
    auto patchIn = [&](const std::string &spool) {
        makePatch(spool, simple("100002-01", {
                                                 {"/opt/app/added", "x\n", 04755}
        }));
    };
    const std::string spoolRule = ": a spool directory must be owned by root or by you and "
                                  "writable by its owner alone\n";
    const std::string patchRule = ": a patch and what it holds must be owned by root or by you "
                                  "and writable by the owner alone\n";
    struct Case {
        std::string name;
        std::function<void()> setUp;
        std::string spool; // the spool directory
        bool given;        // with -d, else configured
        std::string err;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"another user's spool",
         [&] { makeDir("/var/tmp/sp", 0755); patchIn("/var/tmp/sp"); own("/var/tmp/sp", eve); },
         "/var/tmp/sp", false, "/var/tmp/sp: owned by " + who + spoolRule},
        {"a spool the group can write",
         [&] { makeDir("/var/tmp/sp", 0775, admin.uid, admin.gid); patchIn("/var/tmp/sp"); },
         "/var/tmp/sp", true, "/var/tmp/sp: mode 0775" + spoolRule},
        {"a sticky spool all can write",
         [&] { makeDir("/var/tmp/sp", 01777); patchIn("/var/tmp/sp"); },
         "/var/tmp/sp", false, "/var/tmp/sp: mode 1777" + spoolRule},
        {"below another user's directory",
         [&] { makeDir("/var/tmp/eve/sp", 0755); patchIn("/var/tmp/eve/sp");
               // Only the parent changes hands. The spool and the patch in it stay root's, so the
               // refusal must come from checking the directories above the spool.
               lchown("/var/tmp/eve", eve.uid, eve.gid); },
         "/var/tmp/eve/sp", true,
         "/var/tmp/eve: owned by " + who + ", neither root nor the invoking user\n"},
        {"below one all can write",
         [&] { makeDir("/var/tmp/open/sp", 0755); patchIn("/var/tmp/open/sp");
               // The mode is set after the tree is made and on the upper directory alone; sp keeps
               // 0755 and would pass by itself.
               chmod("/var/tmp/open", 0777); },
         "/var/tmp/open/sp", false,
         "/var/tmp/open: mode 0777: writable by others without the sticky bit\n"},
        {"another user's patch",
         [&] { makeDir("/var/tmp/sp", 0755, admin.uid, admin.gid); patchIn("/var/tmp/sp");
               // The spool is the administrator's own and passes, so the message must carry the
               // rule for patches, not the one for spools.
               own("/var/tmp/sp/100002-01", eve); },
         "/var/tmp/sp", true, "/var/tmp/sp/100002-01: owned by " + who + patchRule},
        {"a patch all can write",
         [&] { patchIn("/var/spool/patch"); chmod("/var/spool/patch/100002-01", 0777); },
         "/var/spool/patch", false, "/var/spool/patch/100002-01: mode 0777" + patchRule},
        {"a payload file the group can write",
         [&] { patchIn("/var/spool/patch");
               // A single file deep in the payload is enough. The new mode replaces 04755, which
               // is itself accepted, as the installation at the end of this test shows; group
               // write is what makes the difference.
               chmod("/var/spool/patch/100002-01/PKG100002/root/opt/app/added", 0775); },
         "/var/spool/patch", false,
         "/var/spool/patch/100002-01/PKG100002/root/opt/app/added: mode 0775" + patchRule},
        {"another user's archive",
         [&] { makeJar("/var/spool/patch", simple("100002-01", {{"/opt/app/added", "x\n"}}));
               own("/var/spool/patch/100002-01.jar", eve); },
         "/var/spool/patch", false,
         "/var/spool/patch/100002-01.jar: owned by " + who + patchRule},
        {"a link to another user's patch",
         [&] { makeDir("/var/tmp/eve", 01777); patchIn("/var/tmp/eve");
               own("/var/tmp/eve/100002-01", eve);
               // The link lies in a spool that passes and is made by the test, not by the other
               // user. The message names the target, so the check has to look at what the link
               // leads to.
               symlink("/var/tmp/eve/100002-01", "/var/spool/patch/100002-01"); },
         "/var/spool/patch", false, "/var/tmp/eve/100002-01: owned by " + who + patchRule},
    };
    // clang-format on
    wrapWithStandin("/usr/sbin/fixinst");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The default spool goes as well, since several cases put the same patch there, each with
        // a different defect; a leftover would decide the next case.
        for (const char *d : {"/var/tmp/sp", "/var/tmp/eve", "/var/tmp/open", "/var/spool/patch"})
            removeTree(d);
        makeDir("/var/spool/patch");
        writeFile("/etc/patch/patch.conf",
                  c.given ? "" : "fixwise.download.directory=" + c.spool + "\n");
        c.setUp();
        auto before = snapshot({"/opt", "/var/lib/mendsuite"}, false);
        std::vector<std::string> args = {"add", "-L", "-i", "100002-01"};
        if (c.given) {
            args.push_back("-d");
            args.push_back(c.spool);
        }
        RunResult r = run(admin, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // The wrapper keeps a record of each start of fixinst, so an empty list means the refusal
        // came before any installing began, not that an installation was undone.
        EXPECT_TRUE(records("fixinst").empty());
        EXPECT_EQ(snapshot({"/opt", "/var/lib/mendsuite"}, false), before);
        EXPECT_TRUE(tempDirsLeft().empty());
    }

    // The administrator's own spool and patch, below a sticky directory:
    // installed.
    for (const char *d : {"/var/tmp/sp", "/var/tmp/eve", "/var/tmp/open"})
        removeTree(d);
    makeDir("/var/tmp/sp", 0755);
    patchIn("/var/tmp/sp");
    own("/var/tmp/sp", admin);
    RunResult r = run(admin, {"add", "-L", "-d", "/var/tmp/sp", "-i", "100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "add patch 100002-01\n");
    EXPECT_EQ(readFile("/opt/app/added"), "x\n");
    // Shows that the wrapper does record a start, which gives the empty lists in the loop their
    // meaning.
    EXPECT_EQ(records("fixinst").size(), 1u);
}

TEST_F(Hostile, OnlyTheConfiguredDownloadDirectoryIsCreated) {
    writeFile("/etc/patch/patch.conf", "fixwise.download.directory=/srv/new/spool\n");
    RunResult r = tool("fxwsvc", {"-d"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "fxwsvc: /srv/new/spool: No such file or directory\n");
    // Two levels are missing here, and not even the first is made: the tool creates just the last
    // component, below a parent that exists. /srv/spool, next, is such a case.
    EXPECT_FALSE(exists("/srv/new"));

    writeFile("/etc/patch/patch.conf", "fixwise.download.directory=/srv/spool\n");
    r = tool("fxwsvc", {"-d"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    // lstat, so that a link to a directory would not pass for the directory itself. The mask 07777
    // below also covers the set-ID and sticky bits, so the mode must be exactly 0755.
    ASSERT_EQ(lstat("/srv/spool", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(entries("/srv/spool"), (std::vector<std::string>{"100001-01"}));

    writeFile("/etc/patch/patch.conf", "fixwise.download.directory=/var/lib/mendsuite/spool\n");
    r = tool("fxwsvc", {"-d"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "fxwsvc: /var/lib/mendsuite/spool: a download directory inside "
                     "/var/lib/mendsuite is refused\n");
    // The refusal has to come before the creation, or an empty directory would stay behind in the
    // tool's own records.
    EXPECT_FALSE(exists("/var/lib/mendsuite/spool")) << "nothing is made there either";
}

TEST_F(Hostile, TheServiceToolWaitsForNoLockAndMarksAsRoot) {
    // Any user can lock a directory they can read; the service tool does not
    // wait for that.
    int fd = open("/var/lib/mendsuite/installed", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    RunResult r = tool("fxwsvc", {"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Assessing the patches of /var/spool/patch-source...\n"
                     "Retrieved the descriptions of 1 patches.\n100001-01\n");
    close(fd);

    // A record in progress is passed over and left as it is.
    makeDir("/var/lib/mendsuite/installed/.100001-01.new");
    r = tool("fxwsvc", {"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The record must neither count as an installed patch nor be cleaned up, as another run may
    // still be writing it.
    EXPECT_TRUE(exists("/var/lib/mendsuite/installed/.100001-01.new"));
    removeTree("/var/lib/mendsuite/installed/.100001-01.new");

    // The marker: root's, mode 0, an existing one kept as it is.
    r = tool("fxwsvc", {"-i"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat("/reconfigure", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(Hostile, DiagnosticsShowControlCharactersEscaped) {
    TestUser admin = adminUser();
    RunResult r = run(admin, {"add", "-L", "-d", "spool\x1b]0;owned\x07", "-i", "123456-01"});
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err, "spool\\x1b]0;owned\\x07:  not an absolute path\n");
    // Printed raw, the line break would start a second line that reads like a diagnostic of its
    // own. The expected text has the break as a backslash and an n, all on one line.
    r = run(admin, {"order", "-L", "-d", "/srv/a\nforged: line", "-i", "123456-01"});
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err, "/srv/a\\nforged: line/123456-01: No such file or directory\n");
    r = run(admin, {"remove", "-L", "-i", "-\r123456-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "-\\r123456-01: not a patch ID\n");
}

// What the caller can set and the child inherits: limits, ignored signals and
// the signal mask. Set in the test process around one run.
struct HostileCaller {
    // The limits as they were, soft and hard, for the destructor to put back.
    std::vector<std::pair<int, struct rlimit>> saved;
    sigset_t savedMask;
    HostileCaller() {
        for (int r : {RLIMIT_FSIZE, RLIMIT_CPU, RLIMIT_AS, RLIMIT_DATA, RLIMIT_MEMLOCK,
                      RLIMIT_NPROC, RLIMIT_NOFILE}) {
            struct rlimit old;
            getrlimit(r, &old);
            saved.push_back({r, old});
        }
        // Soft limits only: the hard ones stay as the system has them.
        const std::pair<int, rlim_t> low[] = {
            {RLIMIT_FSIZE,   1024   },
            {RLIMIT_CPU,     3000   },
#ifndef __SANITIZE_ADDRESS__  // its shadow memory needs more address space than any limit
            {RLIMIT_AS,      1 << 30},
            {RLIMIT_DATA,    1 << 30},
#endif
            {RLIMIT_MEMLOCK, 4096   },
            {RLIMIT_NPROC,   10000  },
            {RLIMIT_NOFILE,  64     },
        };
        for (const auto &[r, v] : low) {
            struct rlimit l;
            getrlimit(r, &l);
            // A soft limit above the hard one is an error, so the lower of the two is taken: 10000
            // against a hard limit of 4096 gives 4096. An unlimited hard limit is the largest
            // value of its type and leaves the wanted one.
            l.rlim_cur = std::min(v, l.rlim_max);
            setrlimit(r, &l);
        }
        // Ignored signals stay ignored across fork and exec, whereas handlers are reset, so
        // ignoring is what a child can inherit.
        for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGXFSZ, SIGUSR1})
            signal(sig, SIG_IGN);
        sigset_t block;
        // The mask is inherited as well. These signals are different from the ignored ones, so the
        // two effects can be told apart in the child.
        sigemptyset(&block);
        sigaddset(&block, SIGALRM);
        sigaddset(&block, SIGUSR2);
        sigprocmask(SIG_BLOCK, &block, &savedMask);
    }
    ~HostileCaller() {
        for (const auto &[r, old] : saved)
            setrlimit(r, &old);
        // Puts back the default action, not a saved one, so a test using this must not have
        // handlers of its own for these signals. Only the mask and the limits are truly restored.
        for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGXFSZ, SIGUSR1})
            signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, &savedMask, nullptr);
    }
};

TEST_F(Hostile, APrivilegedChildInheritsNoLimitsOrSignalsFromTheCaller) {
    // The shell blocks every signal around its forks: grep reads its own.
    installStandin("/usr/sbin/fxwsetup",
                   "grep -E '^Max (cpu time|file size|data size|address space|locked memory|"
                   "processes|open files|core file size)' /proc/$$/limits | tr -s ' ' "
                   "> /tmp/standin/limits\n"
                   "grep -E '^Sig(Blk|Ign)' /proc/self/status > /tmp/standin/signals\n");
    // Unlimited where this system lets the superuser raise a hard limit, else
    // the hard limit itself.
    std::map<int, std::string> hard;
    for (int res : {RLIMIT_CPU, RLIMIT_FSIZE, RLIMIT_DATA, RLIMIT_CORE, RLIMIT_NPROC, RLIMIT_NOFILE,
                    RLIMIT_MEMLOCK, RLIMIT_AS}) {
        struct rlimit l;
        ASSERT_EQ(getrlimit(res, &l), 0);
        hard[res] = l.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(l.rlim_max);
    }
    // Tried in a child, because success would change the limit of the test process for good. _exit
    // skips the exit handlers and the buffered output copied from the parent.
    pid_t probe = fork();
    if (probe == 0) {
        struct rlimit l = {RLIM_INFINITY, RLIM_INFINITY};
        _exit(setrlimit(RLIMIT_NPROC, &l) == 0 ? 0 : 1);
    }
    int probeStatus;
    ASSERT_EQ(waitpid(probe, &probeStatus, 0), probe);
    bool raise = probeStatus == 0;
    // Soft and hard limit as the kernel lists them, both expected at the maximum: "unlimited
    // unlimited", or for a hard limit of 4096 that cannot be raised "4096 4096".
    auto most = [&](int res) {
        std::string v = raise ? "unlimited" : hard[res];
        return v + " " + v;
    };
    // HostileCaller leaves the core size alone, so the child is expected to have it unchanged,
    // soft and hard apart.
    struct rlimit core;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
    TestUser admin = adminUser();
    // Declared outside the block so that the result outlives the caller object. The checks and
    // file reads then run with the normal limits again.
    RunResult r;
    {
        HostileCaller caller;
        r = run(admin, {"set", "-L", "a=b"});
    }
    EXPECT_EQ(r.status, 0) << r.err;
    auto limit = [](rlim_t v) {
        return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
    };
    // The lines come in the kernel's order, not that of the grep pattern, and tr squeezes the
    // padding to one blank, hence the blank before each line end. Open files are expected at the
    // hard limit even where the others are unlimited, since Linux accepts no infinite value for
    // them.
    EXPECT_EQ(readFile("/tmp/standin/limits"),
              "Max cpu time " + most(RLIMIT_CPU) + " seconds \n" + "Max file size " +
                  most(RLIMIT_FSIZE) + " bytes \n" + "Max data size " + most(RLIMIT_DATA) +
                  " bytes \n" + "Max core file size " + limit(core.rlim_cur) + " " +
                  limit(core.rlim_max) + " bytes \n" + "Max processes " + most(RLIMIT_NPROC) +
                  " processes \n" + "Max open files " + hard[RLIMIT_NOFILE] + " " +
                  hard[RLIMIT_NOFILE] + " files \n" + "Max locked memory " + most(RLIMIT_MEMLOCK) +
                  " bytes \n" + "Max address space " + most(RLIMIT_AS) + " bytes \n");
#ifndef __SANITIZE_ADDRESS__ // the instrumented stand-in blocks signals around its exec
    // Each bit stands for one signal, signal 1 being the lowest. Passed on unchanged, the caller's
    // state would show, with the x86 numbers, as 2800 at the end of SigBlk and 1005203 at the end
    // of SigIgn.
    EXPECT_EQ(readFile("/tmp/standin/signals"),
              "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
#else
    EXPECT_TRUE(readFile("/tmp/standin/signals").ends_with("SigIgn:\t0000000000000000\n"));
#endif

    // A program run as the user keeps what the user set: the file-size limit
    // in 512-byte blocks and the open files. The stand-in unpacks one pkginfo.
    installStandin("/usr/bin/unzip", "{ ulimit -f; ulimit -n; } > /tmp/standin/user-limits\n"
                                     "for a; do last=$a; done\n"
                                     "mkdir -p $last/123456-01/PKG\n"
                                     "echo ZOLT_PATCHID=123456-01 > $last/123456-01/PKG/pkginfo\n");
    makeDir("/srv/dl");
    writeFile("/srv/dl/123456-01.jar", "an archive\n");
    {
        HostileCaller caller;
        r = run(admin, {"order", "-L", "-d", "/srv/dl", "-i", "123456-01"});
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "123456-01\n");
    EXPECT_EQ(r.err, "");
    // The caller's own values arrive unchanged: 1024 bytes are 2 blocks of 512, and 64 is the
    // limit on open files.
    EXPECT_EQ(readFile("/tmp/standin/user-limits"), "2\n64\n");
}

TEST_F(Hostile, ASmallFileSizeLimitFailsNoRun) {
    writeFile("/etc/patch/patch.conf", readFile(SOURCE_DIR "/data/patch.conf"));
    // The file must exceed the limit of 1024 bytes that HostileCaller sets. With a smaller one the
    // rewrite would fit and the test would pass without trying anything.
    ASSERT_GT(readFile("/etc/patch/patch.conf").size(), 1024u);
    TestUser admin = adminUser();
    RunResult r;
    {
        HostileCaller caller;
        r = run(admin, {"set", "-L", "a=b"});
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(readFile("/etc/patch/patch.conf").ends_with("\na=b\n"));
    // The whole directory is compared, so a temporary file left by the run would show.
    EXPECT_EQ(entries("/etc/patch"), (std::vector<std::string>{"authorizations", "patch.conf"}));

    // Run by root under the limit itself: a failed write, reported as one.
    {
        HostileCaller caller;
        // Must follow the constructor, which has just ignored the signal. By default SIGXFSZ ends
        // the process, so the expected status 7 also requires that the tool does not die of it but
        // sees the write fail.
        signal(SIGXFSZ, SIG_DFL);
        r = tool("fxwsetup", {"-=", "a=c"});
    }
    EXPECT_EQ(r.status, 7);
    EXPECT_TRUE(r.err.ends_with(": File too large; /etc/patch/patch.conf is unchanged\n")) << r.err;
    // Still the value of the first run: the failed write has not touched the file in place.
    EXPECT_TRUE(readFile("/etc/patch/patch.conf").ends_with("\na=b\n"));
    EXPECT_EQ(entries("/etc/patch"), (std::vector<std::string>{"authorizations", "patch.conf"}));
}

} // namespace

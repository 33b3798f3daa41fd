// The removal tool, run directly and through `mendctl remove`, and how it
// and the install tool recover what a crash left.

#include "tools.h"

#include <sys/file.h>

#include <functional>

namespace fs = std::filesystem;

namespace {

class Fixdel : public ToolTest {};

TEST_F(Fixdel, RemovalIsRefusedWhileNeeded) {
    writeFile("/opt/app/conf", "v0\n");
    // clang-format off
    makePatch("/srv", simple("100001-01", {{"/opt/app/conf", "v1\n"}}));
    makePatch("/srv", simple("100002-01", {{"/opt/app/other", "x\n"}}, "100001-01"));
    makePatch("/srv", simple("100003-01", {{"/opt/app/conf", "v3\n"}}));
    // clang-format on
    for (const char *id : {"100001-01", "100002-01", "100003-01"})
        ASSERT_EQ(tool("fixinst", {std::string("/srv/") + id}).status, 0);
    auto before = snapshot(watched);

    struct Case {
        std::string id;
        int status;
        std::string out;
        std::string err;
    };
    const std::string checking = "Checking installed patches...\n";
    // clang-format off
    const Case cases[] = {
        {"100007-01", 3, checking + "Patch 100007-01 has not been applied to this system.\nFixdel is terminating.\n",
         ""},
        {"100001-01", 4, checking + "Fixdel is terminating.\n",
         "fixdel: patch 100001-01 cannot be removed: patch 100002-01, which is installed, requires it.\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        RunResult r = tool("fixdel", {c.id});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(snapshot(watched), before);
    }
    ASSERT_EQ(tool("fixdel", {"100002-01"}).status, 0);
    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(
        r.err,
        "fixdel: patch 100001-01 cannot be removed: patch 100003-01, installed later, changed "
        "/opt/app/conf; remove it first.\n");
    // In the reverse order of installation, every file comes back.
    ASSERT_EQ(tool("fixdel", {"100003-01"}).status, 0);
    ASSERT_EQ(tool("fixdel", {"100001-01"}).status, 0);
    EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
}

// A requirement stays met by another installed patch that obsoletes the one
// removed at that revision or higher, not by one that obsoletes a lower one.
TEST_F(Fixdel, ARequirementMetByAnObsoletingPatchAllowsTheRemoval) {
    // clang-format off
    makePatch("/srv", simple("100001-02", {{"/opt/app/a", "a\n"}}));
    makePatch("/srv", simple("100002-01", {{"/opt/app/b", "b\n"}}, "100001-02"));
    makePatch("/srv", simple("100003-01", {{"/opt/app/c", "c\n"}}, "", "100001-01"));
    makePatch("/srv", simple("100004-01", {{"/opt/app/d", "d\n"}}, "", "100001-02"));
    // clang-format on
    for (const char *id : {"100001-02", "100002-01", "100003-01"})
        ASSERT_EQ(tool("fixinst", {std::string("/srv/") + id}).status, 0);
    RunResult r = tool("fixdel", {"100001-02"});
    EXPECT_EQ(r.status, 4) << r;
    EXPECT_EQ(r.err, "fixdel: patch 100001-02 cannot be removed: patch 100002-01, which is "
                     "installed, requires it.\n");
    ASSERT_EQ(tool("fixinst", {"/srv/100004-01"}).status, 0);
    r = tool("fixdel", {"100001-02"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_FALSE(exists("/opt/app/a"));
}

TEST_F(Fixdel, AnInterruptedInstallIsUndoneByTheNextRun) {
    writeFile("/opt/app/conf", "v0\n");
    auto before = snapshot(watched);
    // What a crash between the renames leaves: the record with its saved
    // original, the marker, and the new file in place.
    makeDir("/var/lib/mendsuite/installed/.100001-01.new/save/opt/app", 0700);
    writeFile("/var/lib/mendsuite/installed/.100001-01.new/info",
              "ZOLT_PATCHID=100001-01\nSEQUENCE=1\n");
    writeFile("/var/lib/mendsuite/installed/.100001-01.new/files",
              "R /opt/app/conf\nA /opt/app/added\n");
    writeFile("/var/lib/mendsuite/installed/.100001-01.new/committing", "");
    writeFile("/var/lib/mendsuite/installed/.100001-01.new/save/opt/app/conf",
              readFile("/opt/app/conf"));
    writeFile("/opt/app/conf", "v1\n");
    writeFile("/opt/app/added", "new\n");
    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "fixdel: the interrupted installation of patch 100001-01 was undone\n");
    auto after = snapshot(watched);
    // The restored file is a new inode with the saved copy's times.
    before.erase("/opt/app/conf");
    after.erase("/opt/app/conf");
    EXPECT_EQ(after, before);
    EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
}

TEST_F(Fixdel, WhatACrashLeftAfterTheFilesWerePutRightIsSimplyRemoved) {
    writeFile("/opt/app/conf", "v0\n");
    auto before = snapshot(watched);
    // A removal renamed its record out of the way, then died while removing
    // the saved originals in the backout directory.
    writeFile("/var/lib/mendsuite/installed/.100001-01.gone/info",
              "ZOLT_PATCHID=100001-01\nBACKOUT=/var/lib/mendsuite/backout/100001-01\n");
    writeFile("/var/lib/mendsuite/installed/.100001-01.gone/files", "R /opt/app/conf\n");
    writeFile("/var/lib/mendsuite/backout/100001-01/opt/app/conf", "v-1\n");
    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(watched), before);
}

TEST_F(Fixdel, AMissingSavedOriginalChangesNothing) {
    writeFile("/opt/app/conf", "v0\n");
    // clang-format off
    makePatch("/srv", simple("100001-01", {{"/opt/app/conf", "v1\n"}}));
    // clang-format on
    const std::string saved = "/var/lib/mendsuite/installed/100001-01/save/opt/app/conf";
    struct Case {
        std::string what;
        std::function<void()> damage;
        std::string reason;
    };
    // clang-format off
    const Case cases[] = {
        {"missing",     [&] { removeTree(saved); },                  "No such file or directory"},
        {"a directory", [&] { removeTree(saved); makeDir(saved); }, "Invalid argument"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(tool("fixinst", {"/srv/100001-01"}).status, 0);
        c.damage();
        auto before = snapshot(watched);
        RunResult r = tool("fixdel", {"100001-01"});
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.out, "Checking installed patches...\nBacking out patch 100001-01...\n"
                         "Fixdel is terminating.\n");
        EXPECT_EQ(r.err, "fixdel: patch 100001-01 cannot be removed: " + saved + ": " + c.reason +
                             "; nothing was changed.\n");
        EXPECT_EQ(snapshot(watched), before);
        // Put back, the original lets the removal go through.
        removeTree(saved);
        writeFile(saved, "v0\n");
        ASSERT_EQ(tool("fixdel", {"100001-01"}).status, 0);
        EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
    }
}

TEST_F(Fixdel, ADirectoryThatGainedOtherFilesStaysAndTheRemovalCompletes) {
    // clang-format off
    makePatch("/srv", simple("100001-01", {
        {"/opt/app/new/bin/tool",  "t\n", 0755},
        {"/opt/app/new/share/doc", "d\n"},
    }));
    // clang-format on
    ASSERT_EQ(tool("fixinst", {"/srv/100001-01"}).status, 0);
    writeFile("/opt/app/new/share/local", "mine\n");
    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Checking installed patches...\nBacking out patch 100001-01...\n");
    EXPECT_EQ(r.err, "fixdel: /opt/app/new/share is not empty and was left in place\n"
                     "fixdel: /opt/app/new is not empty and was left in place\n");
    EXPECT_EQ(readFile("/opt/app/new/share/local"), "mine\n");
    EXPECT_FALSE(exists("/opt/app/new/bin"));
    EXPECT_FALSE(exists("/opt/app/new/share/doc"));
    EXPECT_FALSE(exists("/var/lib/mendsuite/installed/100001-01"));
    EXPECT_EQ(tool("fixdel", {"100001-01"}).status, 3);
}

TEST_F(Fixdel, UsageAndTheSuperuser) {
    // clang-format off
    expectRefusals("fixdel", {
        {{},                         true, "usage: fixdel patch-id\n"},
        {{"-100001-01"},             true, "usage: fixdel patch-id\n"},
        {{"100001-01", "100002-01"}, true, "usage: fixdel patch-id\n"},
    });
    // clang-format on
}

// -h answers alike in both tools, for any user: the usage, and success.
TEST_F(Fixdel, HelpAnswersAsFixinstDoes) {
    TestUser plain = addUser("plain", 3100, 3100);
    const std::pair<std::string, std::string> tools[] = {
        {"fixdel",  "usage: fixdel patch-id\n"                                },
        {"fixinst", "usage: fixinst [-B backout-dir] patch-dir | fixinst -p\n"},
    };
    for (const auto &[name, usage] : tools)
        for (const TestUser &u : {root, plain}) {
            RunResult r = tool(name, {"-h"}, u);
            EXPECT_EQ(r, (RunResult{0, usage, ""})) << name << " as " << u.name;
        }
}

// ---------------------------------------------------------------------------
// Through mendctl.
// ---------------------------------------------------------------------------

TEST_F(Fixdel, AddAndRemoveThroughMendctl) {
    TestUser u = adminUser();
    writeFile("/opt/app/conf", "v0\n");
    auto before = snapshot({"/opt"});
    // clang-format off
    TestPatch needsBase = simple("100002-01", {{"/opt/app/more", "more\n"}}, "100001-01");
    needsBase.props = "reconfigafter";
    makePatch("/var/spool/patch", simple("100001-01", {{"/opt/app/conf", "v1\n"}}));
    // clang-format on
    makeJar("/var/spool/patch", needsBase);

    RunResult r = run(u, {"add", "-L", "-i", "100002-01", "-i", "100001-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "add patch 100001-01\nadd patch 100002-01\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile("/opt/app/conf"), "v1\n");
    EXPECT_TRUE(exists("/reconfigure"));
    EXPECT_TRUE(exists("/var/lib/mendsuite/backout/100001-01/opt/app/conf"));

    r = run(u, {"add", "-L", "-i", "100001-01"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "add patch 100001-01\n");
    EXPECT_EQ(r.err, "Patch 100001-01 has already been applied.\n");

    r = run(u, {"remove", "-L", "-i", "100001-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "remove patch 100001-01\n");
    EXPECT_EQ(r.err,
              "fixdel: patch 100001-01 cannot be removed: patch 100002-01, which is installed, "
              "requires it.\n");

    r = run(u, {"remove", "-L", "-i", "100001-01", "-i", "100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "remove patch 100002-01\nremove patch 100001-01\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot({"/opt"}), before);
}

// ---------------------------------------------------------------------------
// Under attack and on failing file systems: links planted and swapped by
// another user while the tool runs (the tests' copies of the tools stop at a
// named point for it), held locks, full and read-only file systems, crashed
// runs' leftovers.
// ---------------------------------------------------------------------------

class FixdelUnderAttack : public RacedToolTest {
  protected:
    // Patch 100001-01 installed, and the database then an image built with
    // it: its record in the lower layer of an overlay.
    void installIntoALowerLayer() {
        writeFile("/opt/app/conf", "v0\n");
        // clang-format off
        spoolPatch("100001-01", {{"/opt/app/conf", "v1\n"}});
        // clang-format on
        ASSERT_EQ(install("100001-01").status, 0);
        makeDir("/srv/layers");
        ASSERT_EQ(mount("tmpfs", "/srv/layers", "tmpfs", 0, nullptr), 0);
        fs::copy("/var/lib/mendsuite/installed", "/srv/layers/lower", fs::copy_options::recursive);
        makeDir("/srv/layers/upper");
        makeDir("/srv/layers/work");
        ASSERT_EQ(mount("overlay", "/var/lib/mendsuite/installed", "overlay", 0,
                        "lowerdir=/srv/layers/lower,upperdir=/srv/layers/upper,"
                        "workdir=/srv/layers/work,redirect_dir=off"),
                  0)
            << strerror(errno);
    }
    void leaveTheLayers() {
        umount2("/var/lib/mendsuite/installed", MNT_DETACH);
        umount2("/srv/layers", MNT_DETACH);
    }
};

TEST_F(FixdelUnderAttack, FixdelDoesNotFollowARepointedLink) {
    makeDir("/srv/gw/sub", 0755);
    makeDir("/etc/keep", 0755);
    writeFile("/etc/keep/victim", "keep\n");
    // clang-format off
    spoolPatch("100001-01", {{"/srv/gw/sub/victim", "added\n"}});
    // clang-format on
    ASSERT_EQ(install("100001-01").status, 0);
    auto swap = [] {
        rename("/srv/gw/sub", "/srv/gw/sub.old");
        symlink("/etc/keep", "/srv/gw/sub");
    };

    // Planted before the run: refused, nothing changed.
    ASSERT_EQ(rename("/srv/gw/sub", "/srv/gw/sub.old"), 0);
    ASSERT_EQ(symlink("/etc/keep", "/srv/gw/sub"), 0);
    ASSERT_EQ(lchown("/srv/gw/sub", mallory.uid, mallory.gid), 0);
    auto before = snapshot({"/etc/keep", "/var/lib/mendsuite", "/srv/gw"}, false);
    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.out, checking + "Fixdel is terminating.\n");
    EXPECT_EQ(r.err, "fixdel: patch 100001-01 cannot be removed: /srv/gw/sub: a symbolic link "
                     "that root does not own; nothing was changed.\n");
    EXPECT_EQ(snapshot({"/etc/keep", "/var/lib/mendsuite", "/srv/gw"}, false), before);

    // Swapped after the check: the removal is made in the directory that was
    // checked, where the patch's file is.
    ASSERT_EQ(unlink("/srv/gw/sub"), 0);
    ASSERT_EQ(rename("/srv/gw/sub.old", "/srv/gw/sub"), 0);
    pid_t pid = attacker(mallory, swap);
    r = toolWith("fixdel", {"100001-01"}, {"MENDSUITE_TEST_HOOK=staged"});
    reap(pid);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile("/etc/keep/victim"), "keep\n");
    EXPECT_FALSE(exists("/srv/gw/sub.old/victim"));
    EXPECT_FALSE(exists("/var/lib/mendsuite/installed/100001-01"));
}

TEST_F(FixdelUnderAttack, AHeldLockIsReportedAndGivenUpAfterTheWait) {
    // clang-format off
    spoolPatch("100001-01", {{"/opt/app/a", "a\n"}});
    spoolPatch("100002-01", {{"/opt/app/b", "b\n"}});
    // clang-format on
    pid_t holder = startStopped({"fixinst", "/spool/100001-01"}, "staged");
    struct stat st;
    ASSERT_EQ(stat("/run/mendsuite", &st), 0);
    EXPECT_EQ(st.st_mode, 040700u);
    EXPECT_EQ(st.st_uid, 0u);
    const std::string held = "/run/mendsuite/database.lock: held by process " +
                             std::to_string(holder) + " (fixinst); gave up after 1 seconds";
    RunResult r = toolWith("fixdel", {"100001-01"}, {"MENDSUITE_TEST_LOCK_WAIT=1"});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.out, checking + "Fixdel is terminating.\n");
    EXPECT_EQ(r.err, "fixdel: patch 100001-01 cannot be removed: " + held + "\n");
    r = install("100002-01", {"MENDSUITE_TEST_LOCK_WAIT=1"});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.out, checking + "\nPatch 100002-01 failed: " + held + "\n");
    EXPECT_FALSE(exists("/opt/app/b"));
    EXPECT_EQ(finish(holder), 0);

    // A lock held by a process that says nothing about itself.
    int fd = open("/run/mendsuite/patch.conf.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::string conf = readFile("/etc/patch/patch.conf");
    r = toolWith("fxwsetup", {"-=", "a=b"}, {"MENDSUITE_TEST_LOCK_WAIT=1"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "fxwsetup: /run/mendsuite/patch.conf.lock: held by another process; gave "
                     "up after 1 seconds; /etc/patch/patch.conf is unchanged\n");
    EXPECT_EQ(readFile("/etc/patch/patch.conf"), conf);
    close(fd);
}

TEST_F(FixdelUnderAttack, EachToolRemovesTheStageFilesOfTheOther) {
    writeFile("/opt/app/conf", "v0\n");
    // clang-format off
    spoolPatch("100001-01", {{"/opt/app/conf", "v1\n"}});
    spoolPatch("100002-01", {{"/opt/app/other", "x\n"}});
    // clang-format on
    const std::vector<std::string> dirs = {"/opt", "/var/lib/mendsuite"};
    auto clean = snapshot(dirs, false);

    // fixinst killed after staging: fixdel undoes it.
    pid_t pid = startStopped({"fixinst", "/spool/100001-01"}, "staged");
    EXPECT_TRUE(exists("/opt/app/.conf.fixinst-100001-01"));
    kill(pid, SIGKILL);
    finish(pid);
    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(snapshot(dirs, false), clean);

    // fixdel killed after staging: fixinst removes what it staged.
    ASSERT_EQ(install("100001-01").status, 0);
    auto installed = snapshot(dirs, false);
    pid = startStopped({"fixdel", "100001-01"}, "staged");
    EXPECT_TRUE(exists("/opt/app/.conf.fixdel-100001-01"));
    kill(pid, SIGKILL);
    finish(pid);
    r = install("100002-01");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "fixinst: the removal of patch 100001-01 was stopped before it changed "
                     "anything; what it had prepared was removed\n");
    EXPECT_FALSE(exists("/opt/app/.conf.fixdel-100001-01"));
    EXPECT_FALSE(exists("/var/lib/mendsuite/installed/100001-01/removing"));
    ASSERT_EQ(tool("fixdel", {"100002-01"}).status, 0);
    EXPECT_EQ(snapshot(dirs, false), installed);
}

TEST_F(FixdelUnderAttack, AReadOnlyTargetHoldsUpOnlyTheOperationsOnItsFiles) {
    writeFile("/opt/app/conf", "v0\n");
    makeDir("/opt/ro");
    // clang-format off
    spoolPatch("100001-01", {{"/opt/app/conf", "v1\n"}, {"/opt/ro/added", "x\n"}});
    // clang-format on
    ASSERT_EQ(install("100001-01").status, 0);
    ASSERT_EQ(mount("/opt/ro", "/opt/ro", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, "/opt/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, "fixdel: patch 100001-01 cannot be removed: /opt/ro/added: Read-only file "
                     "system; the next run of fixinst or fixdel completes the removal.\n");
    const std::string incomplete =
        "fixinst: the removal of patch 100001-01 is incomplete: /opt/ro/added: Read-only file "
        "system; \"fixdel 100001-01\" completes it once that is put right\n";

    // Another patch goes on, told about the removal.
    // clang-format off
    spoolPatch("100002-01", {{"/opt/app/other", "x\n"}});
    // clang-format on
    r = install("100002-01");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, incomplete);
    // One that touches the same file is refused.
    // clang-format off
    spoolPatch("100003-01", {{"/opt/app/conf", "v3\n"}});
    // clang-format on
    r = install("100003-01");
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, checking + "\nPatch 100003-01 failed: /opt/app/conf: the removal of patch "
                                "100001-01 is incomplete; \"fixdel 100001-01\" completes it once "
                                "that is put right\n");
    EXPECT_EQ(r.err, incomplete);

    ASSERT_EQ(umount("/opt/ro"), 0);
    r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "fixdel: the interrupted removal of patch 100001-01 was completed\n");
    EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
    EXPECT_FALSE(exists("/opt/ro/added"));
}

// fixdel killed past its commit point, with its mendctl: the run that
// completes the removal writes its line, naming who asked for it.
TEST_F(FixdelUnderAttack, ARemovalCompletedByALaterRunKeepsItsRequester) {
    TestUser u = adminUser();
    std::string login = loginUser();
    std::string who = login.empty() ? u.name + "(" + std::to_string(u.uid) + ")" : login;
    ASSERT_NO_FATAL_FAILURE(installIntoALowerLayer());
    removeTree("/var/log/mendsuite");
    hookThroughMendctl("fixdel", "moved");
    pid_t pid = startMendctl(u, {"remove", "-L", "-i", "100001-01"});
    waitFor("/tmp/hook.reached");
    EXPECT_TRUE(exists("/var/lib/mendsuite/installed/.100001-01.del/info"));
    ASSERT_EQ(kill(-pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    RunResult r = tool("fixdel.hooked", {"100001-01"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "fixdel: the interrupted removal of patch 100001-01 was completed\n");
    EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
    EXPECT_EQ(withoutTimes(readFile("/var/log/mendsuite/history")),
              "user=" + who + " patch=100001-01 operation=remove outcome=ok\n" +
                  "user=" + (login.empty() ? "unknown" : login) +
                  " patch=100001-01 operation=remove outcome=failed status=3\n");
    leaveTheLayers();
}

TEST_F(FixdelUnderAttack, ARecordInALowerLayerIsRemoved) {
    ASSERT_NO_FATAL_FAILURE(installIntoALowerLayer());
    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
    EXPECT_EQ(fs::directory_iterator("/var/lib/mendsuite/installed"), fs::directory_iterator());
    leaveTheLayers();
}

// Killed between the copy taking the record's new name and the removal of
// the old one: the next run takes the old one for the move's leftover.
TEST_F(FixdelUnderAttack, AMoveAcrossLayersStoppedHalfWayIsCompleted) {
    ASSERT_NO_FATAL_FAILURE(installIntoALowerLayer());
    pid_t pid = startStopped({"fixdel", "100001-01"}, "moved");
    EXPECT_TRUE(exists("/var/lib/mendsuite/installed/.100001-01.del/info"));
    EXPECT_TRUE(exists("/var/lib/mendsuite/installed/100001-01/info"));
    kill(pid, SIGKILL);
    EXPECT_EQ(finish(pid), 128 + SIGKILL);
    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "fixdel: the interrupted removal of patch 100001-01 was completed\n");
    EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
    EXPECT_EQ(fs::directory_iterator("/var/lib/mendsuite/installed"), fs::directory_iterator());
    leaveTheLayers();
}

// What a failed flush to disk says, at each point of a removal: the reports
// say what state the system is in.
TEST_F(FixdelUnderAttack, EachReportOfAFailedSyncSaysWhatHolds) {
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    struct Case {
        int when; // the fsync that fails
        int status;
        std::string err;
        bool restored; // /opt/app/conf is the original again
        int next;      // the status of the next run of fixdel
    };
    const std::string io = "/var/lib/mendsuite/installed: Input/output error";
    // clang-format off
    const Case cases[] = {
        // The staged copy of the original: nothing changed.
        {3, 9,  "fixdel: patch 100001-01 cannot be removed: /opt/app/.conf.fixdel-100001-01: "
                "Input/output error; nothing was changed.\n", false, 0},
        // The directory after the commit rename: the removal goes on.
        {4, 0,  "fixdel: warning: " + io + "\n", true, 3},
        // After restoring a file: the next run completes the removal.
        {5, 10, "fixdel: patch 100001-01 cannot be removed: /opt/app: Input/output error; the "
                "next run of fixinst or fixdel completes the removal.\n", true, 3},
        // After the record was renamed out of the way: synced again later.
        {6, 0,  "", true, 3},
        // The last one: the patch is removed all the same.
        {7, 0,  "fixdel: warning: " + io + "; the files are right all the same, and the next "
                "run of fixinst or fixdel removes what is left of the record of patch "
                "100001-01\n", true, 3},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.when);
        removeTree("/var/lib/mendsuite/installed");
        makeDir("/var/lib/mendsuite/installed");
        writeFile("/opt/app/conf", "v0\n");
        // clang-format off
        spoolPatch("100001-01", {{"/opt/app/conf", "v1\n"}});
        // clang-format on
        ASSERT_EQ(install("100001-01").status, 0);
        RunResult r = runProgram(root, "/usr/bin/strace",
                                 {"strace", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                  "inject=fsync:error=EIO:when=" + std::to_string(c.when),
                                  "/usr/sbin/fixdel", "100001-01"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readFile("/opt/app/conf"), c.restored ? "v0\n" : "v1\n");
        // Whatever it said, the next run leaves the patch removed and nothing else.
        r = tool("fixdel", {"100001-01"});
        EXPECT_EQ(r.status, c.next) << r.err;
        EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
        EXPECT_EQ(fs::directory_iterator("/var/lib/mendsuite/installed"), fs::directory_iterator());
        for (const auto &e : fs::directory_iterator("/opt/app"))
            EXPECT_EQ(e.path().filename().string()[0], 'c') << e.path();
    }
}

} // namespace

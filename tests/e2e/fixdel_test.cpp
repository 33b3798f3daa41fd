// The removal tool, run directly and through `mendctl remove`, and how it
// and the install tool recover what a crash left.

#include "tools.h"

#include <functional>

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

} // namespace

#include "privateroot.h"

namespace {

class Remove : public AdminTest {
  protected:
    void prepare() override {
        AdminTest::prepare();
        writeFile("/etc/patch/patch.conf", "");
        // The removal tool's stand-in plays the case of the patch ID it gets.
        installScriptedStandin("/usr/sbin/fixdel", "id=$1");
    }
};

using Vectors = std::vector<std::vector<std::string>>;

TEST_F(Remove, LastNamedFirstWithTwoArgumentsAsTheSuperuser) {
    RunOptions o;
    o.env = {"LD_PRELOAD=/x.so"};
    RunResult r = run(user, {"remove", "-L", "-i", "111111-01", "-i", "222222-01"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "remove patch 222222-01\nremove patch 111111-01\n");
    EXPECT_EQ(r.err, "");
    // clang-format off
    EXPECT_EQ(argvsOf("fixdel"), (Vectors{{"fixdel", "222222-01"}, {"fixdel", "111111-01"}}));
    // clang-format on
    for (const auto &rec : records("fixdel")) {
        EXPECT_EQ((std::vector<uid_t>{rec.ruid, rec.euid, rec.suid}),
                  (std::vector<uid_t>{0, 0, 0}));
        // mendctl, which filters the output, stays the user but for the saved ID.
        EXPECT_EQ(rec.parentUids, (std::vector<uid_t>{user.uid, user.uid, 0, user.uid}));
        EXPECT_EQ(rec.env, superuserEnv());
    }
}

// Standard output and standard error are filtered by different processes,
// so each case writes to one of them only.
TEST_F(Remove, OutputAndErrorTables) {
    struct Case {
        std::string out, err, shownOut, shownErr;
    };
    // clang-format off
    const Case cases[] = {
        {"\n"
         "Checking installed patches...\n"
         "Backing out patch 123456-01...\n"
         "Patch 123456-01 has been backed out.\n"
         "\n"
         "Fixdel is terminating.\n"
         "  Checking installed is shown when indented\n",
         "",
         "remove patch 123456-01\n"
         "Patch 123456-01 has been backed out.\n"
         "  Checking installed is shown when indented\n",
         ""},
        {"Patch 123456-01 has not been applied to this system.\n",
         "",
         "remove patch 123456-01\n",
         "Patch 123456-01 has not been applied to this system.\n"},
        {"",
         "\nChecking installed patches...\nfixdel: cannot remove\n",
         "remove patch 123456-01\n",
         "\nChecking installed patches...\nfixdel: cannot remove\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out + c.err);
        scriptCase("fixdel", "123456-01", c.out, 0, c.err);
        RunResult r = run(user, {"remove", "-L", "-i", "123456-01"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.shownOut);
        EXPECT_EQ(r.err, c.shownErr);
    }
}

TEST_F(Remove, FailureOfTheFirstIdDoesNotStopTheSecond) {
    scriptCase("fixdel", "222222-01", "", 3);
    scriptCase("fixdel", "111111-01", "", 0);
    RunResult r = run(user, {"remove", "-L", "-i", "111111-01", "-i", "222222-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "remove patch 222222-01\nremove patch 111111-01\n");
    EXPECT_EQ(r.err, "");
    // clang-format off
    EXPECT_EQ(argvsOf("fixdel"), (Vectors{{"fixdel", "222222-01"}, {"fixdel", "111111-01"}}));
    // clang-format on
}

TEST_F(Remove, ToolThatCannotBeStarted) {
    unlink("/usr/sbin/fixdel");
    RunResult r = run(user, {"remove", "-L", "-i", "123456-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "remove patch 123456-01\n");
    EXPECT_EQ(r.err, "/usr/sbin/fixdel: No such file or directory\n");
}

// The ID is the tool's only operand; it must not become an option of a tool
// that runs as the superuser.
TEST_F(Remove, IdThatLooksLikeAnOptionIsRefused) {
    RunResult r = run(user, {"remove", "-L", "-i", "111111-01", "-i", "-R/mnt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "remove patch -R/mnt\nremove patch 111111-01\n");
    EXPECT_EQ(r.err, "-R/mnt: not a patch ID\n");
    // clang-format off
    EXPECT_EQ(argvsOf("fixdel"), (Vectors{{"fixdel", "111111-01"}}));
    // clang-format on
}

// Every pipe end of a tool run is closed once it is drained: a thousand runs
// fit in a limit of 20 descriptors.
TEST_F(Remove, AThousandPatchesWithinALowDescriptorLimit) {
    std::string list, shown;
    for (int i = 0; i < 1000; ++i) {
        std::string id = std::to_string(100000 + i) + "-01";
        list += id + "\n";
        shown = "remove patch " + id + "\n" + shown;
    }
    writeFile("/tmp/ids", list);
    RunResult r = runProgram(
        user, "/bin/sh",
        {"sh", "-c", "ulimit -n 20 && exec /usr/bin/mendctl remove -L -x idlist=/tmp/ids"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, shown);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(records("fixdel").size(), 1000u);
}

} // namespace

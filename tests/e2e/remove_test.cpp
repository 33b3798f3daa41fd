#include "privateroot.h"
#include "tools.h"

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

// With the real tools: the removal of several patches is checked as a whole
// before the first goes. 222222-01 and 333333-01 both require 111111-01.
class RemovePlan : public ToolTest {
  protected:
    void prepare() override {
        ToolTest::prepare();
        admin = adminUser();
        for (const TestPatch &p : {
                 simple("111111-01", {{"/opt/app/a", "a\n"}}
                  ),
                 simple("222222-01", {{"/opt/app/b", "b\n"}},
                  "111111-01"),
                 simple("333333-01", {{"/opt/app/c", "c\n"}},
                  "111111-01")
        }) {
            makePatch("/spool", p);
            ASSERT_EQ(tool("fixinst", {"/spool/" + p.id}).status, 0);
        }
    }
    TestUser admin;
};

TEST_F(RemovePlan, NothingGoesUnlessEveryNamedPatchCan) {
    struct Case {
        std::vector<std::string> typed;
        int status;
        std::string out, err;
        std::vector<std::string> left;
    };
    // clang-format off
    const Case cases[] = {
        // 111111-01 would go while 222222-01 still needs it.
        {{"222222-01", "111111-01", "333333-01"}, 1, "",
         "patch 111111-01 is required by 222222-01, which would be removed after it.\n"
         "Nothing was removed. Name the patches in this order: 111111-01 222222-01 333333-01\n",
         {"111111-01", "222222-01", "333333-01"}},
        {{"333333-01", "222222-01", "111111-01"}, 1, "",
         "patch 111111-01 is required by 333333-01 222222-01, which would be removed after it.\n"
         "Nothing was removed. Name the patches in this order: 111111-01 333333-01 222222-01\n",
         {"111111-01", "222222-01", "333333-01"}},
        // 333333-01 is not named and needs 111111-01.
        {{"111111-01", "222222-01"}, 1, "",
         "patch 111111-01 is required by 333333-01, installed and not named; nothing was "
         "removed.\n",
         {"111111-01", "222222-01", "333333-01"}},
        // Removed from the last named to the first: each after its dependents (the
        // cases before left all three installed).
        {{"111111-01", "222222-01", "333333-01"}, 0,
         "remove patch 333333-01\nremove patch 222222-01\nremove patch 111111-01\n", "", {}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.typed));
        std::vector<std::string> args = {"remove", "-L"};
        for (const auto &id : c.typed) {
            args.push_back("-i");
            args.push_back(id);
        }
        RunResult r = run(admin, args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        std::vector<std::string> left;
        for (const char *id : {"111111-01", "222222-01", "333333-01"})
            if (exists(std::string("/var/lib/mendsuite/installed/") + id))
                left.push_back(id);
        EXPECT_EQ(left, c.left);
    }
}

// A requirement is met as the tools meet it also by a patch that obsoletes
// the required base at that revision or a higher one: 444444-01 stands for
// 111111 at the revision it obsoletes.
class RemovePlanObsoleting : public RemovePlan {
  protected:
    void installObsoleting(const std::string &obsoletes) {
        makePatch("/spool", simple("444444-01",
                                   {
                                       {"/opt/app/d", "d\n"}
        },
                                   "", obsoletes));
        ASSERT_EQ(tool("fixinst", {"/spool/444444-01"}).status, 0);
    }
    RunResult remove(const std::vector<std::string> &typed) {
        std::vector<std::string> args = {"remove", "-L"};
        for (const auto &id : typed) {
            args.push_back("-i");
            args.push_back(id);
        }
        return run(admin, args);
    }
    std::vector<std::string> left() {
        std::vector<std::string> ids;
        for (const char *id : {"111111-01", "222222-01", "333333-01", "444444-01"})
            if (exists(std::string("/var/lib/mendsuite/installed/") + id))
                ids.push_back(id);
        return ids;
    }
};

TEST_F(RemovePlanObsoleting, AnObsoletionAtThatRevisionOrHigherMeetsTheRequirement) {
    installObsoleting("111111-02");
    // 444444-01 goes after 111111-01 and is the last to stand for 111111.
    RunResult r = remove({"444444-01", "111111-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "patch 444444-01 is required by 222222-01 333333-01, installed and not "
                     "named; nothing was removed.\n");
    EXPECT_EQ(left(),
              (std::vector<std::string>{"111111-01", "222222-01", "333333-01", "444444-01"}));
    // 333333-01 still has 444444-01 for its requirement.
    r = remove({"111111-01", "222222-01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "remove patch 222222-01\nremove patch 111111-01\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(left(), (std::vector<std::string>{"333333-01", "444444-01"}));
}

TEST_F(RemovePlanObsoleting, AnObsoletionAtALowerRevisionDoesNot) {
    installObsoleting("111111-00");
    RunResult r = remove({"111111-01", "222222-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "patch 111111-01 is required by 333333-01, installed and not named; nothing "
                     "was removed.\n");
    EXPECT_EQ(left(),
              (std::vector<std::string>{"111111-01", "222222-01", "333333-01", "444444-01"}));
}

} // namespace

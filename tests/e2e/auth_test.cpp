// Who may run what: the authorization file's rules and the four kinds of user
// in local and remote mode. Admitted local runs are followed only as far as
// the authorization check: what comes after it is other code's subject.

#include "privateroot.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Argv = std::vector<std::string>;

const std::string cim = "/usr/sadm/lib/mendsuite/mendctl.cim";
const std::string refusal = "You are not authorized for this operation.\n";
// One text serves each way in which the file can fail to qualify, so the tests cannot tell from it
// which rule was broken.
const std::string warning = "/etc/patch/authorizations: not a regular file owned by root and "
                            "writable only by root, ignored\n";

// A valid local command line for each subcommand.
const std::vector<Argv> &localRuns() {
    // clang-format off
    static const std::vector<Argv> runs = {
        {"add",      "-L", "-i", "123456-01"},
        {"analyze",  "-L"},
        {"download", "-L"},
        {"get",      "-L"},
        {"order",    "-L", "-i", "123456-01"},
        {"remove",   "-L", "-i", "123456-01"},
        {"set",      "-L", "a=b"},
        {"unset",    "-L", "a"},
        {"update",   "-L"},
    };
    // clang-format on
    return runs;
}

// Of the nine subcommands in localRuns() order alone needs the read authorization. The other eight
// need write, even get and analyze.
bool needsRead(const Argv &args) {
    return args[0] == "order";
}

class Authorization : public PrivateRootTest {
  protected:
    void prepare() override { installStandin(cim); }

    // The parameter before holds what reading the authorization file itself reports, which is
    // printed ahead of the refusal. Standard error is compared whole, so an extra message fails
    // too.
    void expectRefused(const TestUser &u, const Argv &args, const std::string &before = "") {
        RunResult r = run(u, args);
        EXPECT_EQ(r.status, 1) << u.name << " " << testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << u.name << " " << testing::PrintToString(args);
        EXPECT_EQ(r.err, before + refusal) << u.name << " " << testing::PrintToString(args);
    }

    // Status and output are left unchecked, because an admitted command may still fail later for
    // want of a setup. With an empty before, the last check compares zero characters and passes.
    void expectAdmitted(const TestUser &u, const Argv &args, const std::string &before = "") {
        RunResult r = run(u, args);
        EXPECT_EQ(r.err.find("not authorized"), std::string::npos)
            << u.name << " " << testing::PrintToString(args) << ": " << r.err;
        EXPECT_EQ(r.err.compare(0, before.size(), before), 0) << r.err;
    }

    // Tries each subcommand once. With read alone, for example, order must be admitted and the
    // other eight refused.
    void expectLocal(const TestUser &u, bool read, bool write, const std::string &before = "") {
        for (const auto &args : localRuns()) {
            if (needsRead(args) ? read : write)
                expectAdmitted(u, args, before);
            else
                expectRefused(u, args, before);
        }
    }
};

struct Kind {
    const char *name;
    bool read, write;
};
// clang-format off
const Kind kinds[] = {
    {"none",       false, false},
    {"read only",  true,  false},
    {"write only", false, true},
    {"both",       true,  true},
};
// clang-format on

TEST_F(Authorization, FourKindsOfUserInLocalMode) {
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        TestUser u = adminUser(k.read, k.write);
        expectLocal(u, k.read, k.write);
    }
}

TEST_F(Authorization, RemoteRequestsAreNeverRefusedLocally) {
    std::vector<TestUser> users;
    // The users cover the four combinations, including one without any authorization, whose remote
    // requests must get through as well.
    for (const auto &k : kinds)
        users.push_back(adminUser(k.read, k.write));
    users.push_back(TestUser{"ghost", 4242, 4242}); // no password-database entry
    for (const auto &u : users) {
        // The vector is copied because it is edited: add -L -i 123456-01 becomes add -n sys1 -i
        // 123456-01.
        for (Argv args : localRuns()) {
            args[1] = "-n";
            args.insert(args.begin() + 2, "sys1");
            // Clears the calls of earlier rounds, since exactly one is expected below.
            removeTree("/tmp/standin/mendctl.cim.rec");
            RunResult r = run(u, args);
            EXPECT_EQ(r.status, 0) << u.name << " " << testing::PrintToString(args);
            EXPECT_EQ(r.err, "") << u.name << " " << testing::PrintToString(args);
            auto recs = records("mendctl.cim");
            ASSERT_EQ(recs.size(), 1u) << u.name << " " << testing::PrintToString(args);
            // The remote program runs with the caller's own user ID, not with raised rights.
            EXPECT_EQ(recs[0].euid, u.uid);
        }
    }
}

TEST_F(Authorization, UserWithoutPasswordEntryIsRefusedLocally) {
    // The ID 4242 has no user name that a line in the file could match, so all nine subcommands
    // are refused.
    expectLocal(TestUser{"ghost", 4242, 4242}, false, false);
}

TEST_F(Authorization, SyntaxErrorsComeBeforeTheCheck) {
    // Neither user may run order, and this one may run nothing, yet both get the syntax message
    // with status 126 instead of the refusal with status 1.
    TestUser nobody = adminUser(false, false);
    TestUser writer = adminUser(false, true);
    struct Case {
        Argv args;
        std::string err;
    };
    // clang-format off
    const Case cases[] = {
        {{"add", "-L"},             "No patches specified.\n"},
        {{"order", "-L"},           "No patches specified.\n"},
        {{"set", "-L"},             "No parameter assignments specified.\n\n" + usageOf("set")},
        {{"get", "-L", "-z"},       "get: invalid option -- 'z'\n\n" + usageOf("get")},
        {{"update", "-L", "extra"}, "This command does not accept arguments like \"extra\", only options.\n\n" +
                                        usageOf("update")},
    };
    // clang-format on
    for (const auto &u : {nobody, writer})
        for (const auto &c : cases) {
            RunResult r = run(u, c.args);
            EXPECT_EQ(r.status, 126) << testing::PrintToString(c.args);
            EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        }
}

TEST_F(Authorization, RootHoldsEveryAuthorization) {
    expectLocal(root, true, true); // no authorization file at all
    // The file now grants read to somebody else only, which must not take anything away from root.
    grant("orvane.admin.mendsuite.read: nobody\n");
    expectLocal(root, true, true);
}

TEST_F(Authorization, FileRules) {
    // clang-format off
    TestUser alice = addUser("alice", 3101, 3101);
    TestUser bob   = addUser("bob",   3102, 3102);
    TestUser carol = addUser("carol", 3103, 3103);
    TestUser dave  = addUser("dave",  3104, 3104);
    TestUser erin  = addUser("erin",  3105, 3105);
    TestUser frank = addUser("frank", 3106, 3106);
    // The group mstaff is made without listed members, so @mstaff can match gina only through her
    // primary group 5000.
    TestUser gina  = addUser("gina",  3107, 5000); // primary group mstaff
    TestUser hank  = addUser("hank",  3108, 3108); // supplementary group mops
    TestUser ivan  = addUser("ivan",  3109, 3109);
    TestUser ann   = addUser("ann",   3110, 3110); // supplementary group mstaff2
    // clang-format on
    addGroup("mstaff", 5000, {});
    addGroup("mops", 5001, {"hank"});
    addGroup("mstaff2", 5002, {"ann", "ivan"});
    // Names may be parted by commas, blanks or tabs, and lines for the same authorization add up:
    // ann has read from her own line and write through @mstaff2. The names with writex and without
    // an ending are different authorizations, so frank gets nothing. The unknown group is passed
    // over silently, as refused users see the refusal alone.
    grant("# the suite's authorizations\n"
          "orvane.admin.mendsuite.write: alice, @mops\n"
          "   # an indented comment: erin\n"
          "orvane.admin.mendsuite.read:bob,carol\tdave\n"
          "\n"
          "orvane.admin.mendsuite.read: @mstaff ,@nosuchgroup\n"
          "orvane.admin.mendsuite.write:\t erin\n"
          "orvane.admin.mendsuite.writex: frank\n"
          "orvane.admin.mendsuite: frank ALICE alic\n"
          "orvane.admin.mendsuite.read: ann\n"
          "orvane.admin.mendsuite.write: @mstaff2\n");
    struct Case {
        TestUser user;
        bool read, write;
    };
    // clang-format off
    const Case cases[] = {
        {alice, false, true},
        {bob,   true,  false},
        {carol, true,  false},
        {dave,  true,  false},
        {erin,  false, true},
        {frank, false, false},
        {gina,  true,  false},
        {hank,  false, true},
        {ivan,  false, true},
        {ann,   true,  true},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user.name);
        // One command per authorization is enough here: order stands for read, get for write.
        Argv order = {"order", "-L", "-i", "123456-01"}, get = {"get", "-L"};
        c.read ? expectAdmitted(c.user, order) : expectRefused(c.user, order);
        c.write ? expectAdmitted(c.user, get) : expectRefused(c.user, get);
    }
}

TEST_F(Authorization, MalformedLinesAreReportedAndSkipped) {
    TestUser alice = addUser("alice", 3101, 3101);
    TestUser bob = addUser("bob", 3102, 3102);
    grant("orvane.admin.mendsuite.write: alice\n"
          "this line is wrong\n"
          "orvane.admin.mendsuite.read bob\n"
          "orvane.admin.mendsuite.read: bob # not a comment\n"
          "orvane.admin.mendsuite.read: alice\n");
    const std::string errors = "/etc/patch/authorizations: error on line 2\n"
                               "/etc/patch/authorizations: error on line 3\n"
                               "/etc/patch/authorizations: error on line 4\n";
    expectLocal(alice, true, true, errors);
    expectRefused(bob, {"order", "-L", "-i", "123456-01"}, errors);
    // Remote requests see the same report, and are not refused.
    RunResult r = run(bob, {"get", "-n", "sys1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, errors);
}

TEST_F(Authorization, FileThatDoesNotQualifyGrantsNothing) {
    TestUser u = adminUser(true, true);
    // The text that grants both authorizations is kept and written again in the file cases, so
    // that the file's kind, mode or owner is what makes the difference.
    const std::string text = readFile("/etc/patch/authorizations");
    const std::string path = "/etc/patch/authorizations";
    struct Case {
        const char *what;
        // A plain function pointer takes only lambdas without captures, which is why they spell
        // out the path instead of using the local constant.
        void (*make)(const std::string &text);
    };
    // clang-format off
    const Case cases[] = {
        {"symbolic link", [](const std::string &text) {
             // The target would qualify by itself, so the link alone is the reason for ignoring
             // it.
             writeFile("/etc/patch/real", text, 0644);
             removeTree("/etc/patch/authorizations");
             ASSERT_EQ(symlink("/etc/patch/real", "/etc/patch/authorizations"), 0);
         }},
        {"group-writable", [](const std::string &text) {
             writeFile("/etc/patch/authorizations", text, 0664);
         }},
        {"others-writable", [](const std::string &text) {
             writeFile("/etc/patch/authorizations", text, 0646);
         }},
        {"owned by a user", [](const std::string &text) {
             // The mode is one that qualifies, so the owner 2000 is what counts here.
             writeFile("/etc/patch/authorizations", text, 0644, 2000, 0);
         }},
        {"directory", [](const std::string &) {
             removeTree("/etc/patch/authorizations");
             makeDir("/etc/patch/authorizations");
         }},
        {"fifo", [](const std::string &) {
             removeTree("/etc/patch/authorizations");
             // Nothing writes to this FIFO, so a blocking open for reading would hang the run
             // instead of giving the warning.
             ASSERT_EQ(mkfifo("/etc/patch/authorizations", 0644), 0);
         }},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The case before may have left a link, a directory or a FIFO under this name, which a
        // plain write would not turn into a regular file.
        removeTree(path);
        c.make(text);
        expectLocal(u, false, false, warning);
        // Root is admitted without the file, but the warning is still printed.
        expectLocal(root, true, true, warning);
    }
    // Owned by root with any group, writable by root alone: it counts.
    removeTree(path);
    // The group 2000 is no obstacle, as mode 0600 gives it no write permission.
    writeFile(path, text, 0600, 0, 2000);
    expectLocal(u, true, true);
    // A missing file grants nothing, and says nothing.
    removeTree(path);
    // Refusals are compared with the whole of standard error, so a warning about the missing file
    // would fail here.
    expectLocal(u, false, false);
}

} // namespace

// The whole command line of the installed program: dispatch, usage texts,
// long and short options, list files, the remote hand-over and every syntax
// failure. Local runs are followed only as far as the authorization check.

#include "privateroot.h"

#include <string>
#include <vector>

namespace {

using Argv = std::vector<std::string>;

const std::string cim = "/usr/sadm/lib/mendsuite/mendctl.cim";

class CommandLine : public AdminTest {
  protected:
    void prepare() override {
        AdminTest::prepare();
        installStandin(cim);
    }

    /// Runs a request that must reach the client; returns the client's
    /// argument vector after its program name.
    Argv client(const Argv &args) {
        removeTree("/tmp/standin/mendctl.cim.rec");
        RunResult r = run(user, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        auto recs = records("mendctl.cim");
        if (recs.size() != 1) {
            ADD_FAILURE() << "the client ran " << recs.size() << " times";
            return {};
        }
        EXPECT_EQ(recs[0].argv.at(0), cim);
        return Argv(recs[0].argv.begin() + 1, recs[0].argv.end());
    }

    void expectFailure(const Argv &args, int status, const std::string &err) {
        RunResult r = run(user, args);
        EXPECT_EQ(r.status, status) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(args);
        EXPECT_EQ(r.err, err) << testing::PrintToString(args);
        EXPECT_TRUE(records("mendctl.cim").empty()) << testing::PrintToString(args);
    }
};

// --- dispatch and usage --------------------------------------------------------

TEST_F(CommandLine, NoSubcommandWordPrintsTheGeneralListing) {
    RunResult r = run(user, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, generalUsage());
}

TEST_F(CommandLine, HelpPrintsTheSubcommandsUsage) {
    for (const auto &word : subcommandWords()) {
        RunResult r = run(user, {word, "-h"});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, "") << word;
        EXPECT_EQ(r.err, usageOf(word)) << word;
    }
    // Before validation: the missing patch is not reported; options before -h
    // have been handled, options after it are not looked at.
    expectFailure({"add", "-x", "mlist=/nonexistent", "-h"}, 126,
                  "/nonexistent: No such file or directory\n");
    RunResult r = run(user, {"add", "-h", "-x", "mlist=/nonexistent", "extra"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, usageOf("add"));
}

TEST_F(CommandLine, UnknownSubcommands) {
    for (const char *word : {"-h", "ADD", "ad", "adds", "frobnicate", "", "--trust"})
        expectFailure({word, "-h"}, 126, std::string("Unknown subcommand ") + word + ".\n");
}

// --- long options ----------------------------------------------------------------

TEST_F(CommandLine, LongOptionsAreExaminedFirst) {
    expectFailure({"add", "--help", "-h"}, 126, "add: illegal option: --help\n\n" + usageOf("add"));
    expectFailure({"get", "-h", "--bogus"}, 126,
                  "get: illegal option: --bogus\n\n" + usageOf("get"));
    expectFailure({"set", "a=b", "--domain=x"}, 126,
                  "set: illegal option: --domain=x\n\n" + usageOf("set"));
    // "--" is dropped, so -L after it is an option again.
    expectFailure({"get", "--", "-L", "-n", "sys1"}, 126,
                  "Incompatible options \"-L\" and \"-n sys1\".\n\n" + usageOf("get"));
}

TEST_F(CommandLine, LongOptionsInTheClientsVector) {
    struct Case {
        Argv args;
        Argv expected;
    };
    // clang-format off
    const Case cases[] = {
        // Long options with a value come before every short connection option.
        {{"get", "-H", "h:5989", "--username", "bob"},
         {"get", "--username", "bob", "-H", "h:5989", "--"}},
        // A long option's value is the next argument, whatever it holds.
        {{"get", "--username", "-L", "-n", "sys1"},
         {"get", "--username", "-L", "--", "-n", "sys1"}},
        // The last argument alone still makes the run remote.
        {{"get", "--hostname"},
         {"get", "--hostname", "--"}},
        // After operands, and in place of a short option's value.
        {{"set", "-n", "sys1", "a=b", "--trust"},
         {"set", "--trust", "--", "-n", "sys1", "a=b"}},
        {{"add", "-n", "sys1", "-i", "--trust", "123456-01"},
         {"add", "--trust", "--", "-n", "sys1", "-i", "123456-01"}},
        {{"unset", "--domain", "d", "--rolename", "r", "--", "x", "--trust", "--trust"},
         {"unset", "--trust", "--trust", "--domain", "d", "--rolename", "r", "--", "x"}},
    };
    // clang-format on
    for (const auto &c : cases)
        EXPECT_EQ(client(c.args), c.expected) << testing::PrintToString(c.args);
}

TEST_F(CommandLine, TrustAloneStaysLocal) {
    TestUser nobody = addUser("nobody1", 3000, 3000);
    RunResult r = run(nobody, {"get", "--trust", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "You are not authorized for this operation.\n");
    EXPECT_TRUE(records("mendctl.cim").empty());
}

// --- short options -------------------------------------------------------------

TEST_F(CommandLine, OperandsEndTheOptions) {
    // -L after an operand is an operand, so it does not clash with -n.
    EXPECT_EQ(client({"set", "-n", "sys1", "a=b", "-L"}),
              (Argv{"set", "--", "-n", "sys1", "a=b", "-L"}));
    EXPECT_EQ(client({"unset", "-n", "sys1", "x", "-n", "sys2"}),
              (Argv{"unset", "--", "-n", "sys1", "x", "-n", "sys2"}));
    // Letters share an argument; values attach or follow.
    EXPECT_EQ(client({"add", "-nsys1", "-i123456-01", "-Hh:1"}),
              (Argv{"add", "-H", "h:1", "--", "-n", "sys1", "-i", "123456-01"}));
    RunResult r = run(user, {"get", "-VVn", "sys1", "x", "-L"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, cim + ": " + cim + " get -- -n sys1 x -L\n");
}

TEST_F(CommandLine, GetoptsDiagnosticsNameTheSubcommand) {
    struct Case {
        Argv args;
        std::string message;
    };
    // clang-format off
    const Case cases[] = {
        {{"add", "-z"},                        "add: invalid option -- 'z'\n"},
        {{"add", "-i"},                        "add: option requires an argument -- 'i'\n"},
        {{"get", "-x", "mlist=/tmp/m"},        "get: invalid option -- 'x'\n"},
        {{"set", "-i", "123456-01", "a=b"},    "set: invalid option -- 'i'\n"},
        {{"remove", "-d", "/spool"},           "remove: invalid option -- 'd'\n"},
        {{"analyze", "-C"},                    "analyze: option requires an argument -- 'C'\n"},
        {{"unset", "-n", "sys1", "-Lq", "x"},  "unset: invalid option -- 'q'\n"},
    };
    // clang-format on
    for (const auto &c : cases)
        expectFailure(c.args, 126, c.message + "\n" + usageOf(c.args[0]));
}

TEST_F(CommandLine, UnknownXOptions) {
    struct Case {
        Argv args;
        const char *shown;
    };
    // clang-format off
    const Case cases[] = {
        {{"add", "-x", "foo=bar"},          "foo"},
        {{"add", "-x", "foo"},              "foo"},
        {{"analyze", "-x", "idlist"},       "idlist"},
        {{"remove", "-x", "mlist"},         "mlist"},
        {{"order", "-x", "=x=y"},           ""},
        {{"update", "-x", "IDLIST=/tmp/f"}, "IDLIST"},
    };
    // clang-format on
    for (const auto &c : cases)
        expectFailure(c.args, 126,
                      std::string(c.shown) + ":  Unknown -x option.\n\n" + usageOf(c.args[0]));
}

// --- list files ----------------------------------------------------------------

TEST_F(CommandLine, MachineListFile) {
    writeFile("/tmp/mlist", "sys1\n\n# sys0\n  \tsys2 further words\n" + std::string(999, '#') +
                                "sys9\n" + "sys3" + std::string(2000, ' ') + "sys8\nlast");
    EXPECT_EQ(client({"add", "-n", "a", "-x", "mlist=/tmp/mlist", "-n", "b", "-i", "123456-01"}),
              (Argv{"add", "--", "-n", "a", "-n", "sys1", "-n", "sys2", "-n", "sys3", "-n", "last",
                    "-n", "b", "-i", "123456-01"}));
    // The example of the machine-list file alone.
    writeFile("/tmp/mlist", "sys1\n\n# comment\n   sys2 and further words\n");
    EXPECT_EQ(client({"analyze", "-x", "mlist=/tmp/mlist"}),
              (Argv{"analyze", "--", "-n", "sys1", "-n", "sys2"}));
}

// A list that names no system asked for none: nothing runs, here or there.
TEST_F(CommandLine, MachineListNamingNoSystemIsRefused) {
    installStandin("/usr/sbin/fixinst");
    for (const char *content : {"", "\n  \t\n", "# web1\n   # web2\n"}) {
        SCOPED_TRACE(testing::PrintToString(content));
        writeFile("/tmp/mlist", content);
        expectFailure({"add", "-x", "mlist=/tmp/mlist", "-i", "123456-01"}, 126,
                      "/tmp/mlist names no system\n");
        expectFailure({"analyze", "-n", "sys1", "-x", "mlist=/tmp/mlist"}, 126,
                      "/tmp/mlist names no system\n");
        EXPECT_TRUE(records("fixinst").empty());
    }
}

TEST_F(CommandLine, PatchListFile) {
    writeFile("/tmp/ids",
              "  222222-02 # Q\n\t333333-03\n12345-01\n123456-1\n444444-044\n# 555555-05\n" +
                  std::string(990, ' ') + "#" + std::string(8, 'x') + "666666-06\n" + "777777-07" +
                  std::string(1000, 'x') + "888888-08\n");
    EXPECT_EQ(
        client({"remove", "-n", "sys1", "-i", "111111-01", "-x", "idlist=/tmp/ids", "-i",
                "not-an-id", "-i", "111111-01"}),
        (Argv{"remove", "--", "-n", "sys1", "-i", "111111-01", "-i", "222222-02", "-i", "333333-03",
              "-i", "444444-04", "-i", "777777-07", "-i", "not-an-id", "-i", "111111-01"}));
}

TEST_F(CommandLine, ListFilesAreReadAsTheInvokingUser) {
    writeFile("/tmp/ids", "123456-01\n", 0600);
    writeFile("/tmp/mlist", "sys1\n", 0600);
    expectFailure({"add", "-x", "idlist=/tmp/ids"}, 126, "/tmp/ids: Permission denied\n");
    expectFailure({"add", "-i", "123456-01", "-x", "mlist=/tmp/mlist"}, 126,
                  "/tmp/mlist: Permission denied\n");
}

TEST_F(CommandLine, ListFileFailures) {
    // clang-format off
    expectFailure({"add", "-x", "idlist=/nonexistent"},           126, "/nonexistent: No such file or directory\n");
    expectFailure({"order", "-i", "1", "-x", "mlist=/nonexistent"}, 126, "/nonexistent: No such file or directory\n");
    expectFailure({"update", "-x", "idlist=/tmp"},                126, "/tmp: Is a directory\n");
    expectFailure({"add", "-x", "mlist="},                        126, "No such file or directory\n");
    // clang-format on
    writeFile("/tmp/ids", "# nothing here\n12345-01\n");
    for (const char *word : {"add", "order", "remove"})
        expectFailure({word, "-x", "idlist=/tmp/ids"}, 126, "No patches specified.\n");
}

// --- operands and patch IDs ------------------------------------------------------

TEST_F(CommandLine, OperandsAndMissingPatches) {
    for (const char *word : {"add", "analyze", "download", "order", "remove", "update"})
        expectFailure({word, "-i", "123456-01", "extra", "more"}, 126,
                      "This command does not accept arguments like \"extra\", only options.\n\n" +
                          usageOf(word));
    // Checked in both modes, before the hand-over.
    for (const char *word : {"add", "order", "remove"}) {
        expectFailure({word}, 126, "No patches specified.\n");
        expectFailure({word, "-n", "sys1"}, 126, "No patches specified.\n");
    }
    expectFailure({"set", "-n", "sys1"}, 126,
                  "No parameter assignments specified.\n\n" + usageOf("set"));
    expectFailure({"unset", "-n", "sys1"}, 126, "No parameters specified.\n\n" + usageOf("unset"));
}

TEST_F(CommandLine, SubcommandsOwnOptionsReachTheClientInOrder) {
    struct Case {
        Argv args;
        Argv expected;
    };
    // clang-format off
    const Case cases[] = {
        // The example of the hand-over.
        {{"add", "-H", "host:5989", "-u", "admin", "-n", "sys1", "-i", "123456-01", "--trust"},
         {"add", "--trust", "-H", "host:5989", "-u", "admin", "--", "-n", "sys1", "-i", "123456-01"}},
        {{"set", "-n", "sys1", "a=b"},
         {"set", "--", "-n", "sys1", "a=b"}},
        {{"analyze", "-n", "sys1", "-C", "c1", "-i", "123456-01", "-o", "out", "-C", "c2"},
         {"analyze", "--", "-n", "sys1", "-C", "c1", "-i", "123456-01", "-o", "out", "-C", "c2"}},
        {{"order", "-d", "/s1", "-i", "123456-01", "-o", "f", "-d", "/s2", "-D", "dom", "-n", "s"},
         {"order", "-D", "dom", "--", "-n", "s", "-d", "/s1", "-i", "123456-01", "-o", "f", "-d", "/s2"}},
        {{"download", "-r", "role", "-d", "relative"},
         {"download", "-r", "role", "--", "-d", "relative"}},
        {{"update", "-n", "sys1"},
         {"update", "--", "-n", "sys1"}},
        {{"analyze", "-n", "sys1"},
         {"analyze", "--", "-n", "sys1"}},
        {{"get", "-n", "sys1", "b", "a"},
         {"get", "--", "-n", "sys1", "b", "a"}},
        {{"add", "-n", "s", "-i", "123456-01", "-i", "123456-01", "-i", "not an id"},
         {"add", "--", "-n", "s", "-i", "123456-01", "-i", "123456-01", "-i", "not an id"}},
        {{"remove", "-u", "", "-n", "s", "-i", "1"},
         {"remove", "-u", "", "--", "-n", "s", "-i", "1"}},
    };
    // clang-format on
    for (const auto &c : cases)
        EXPECT_EQ(client(c.args), c.expected) << testing::PrintToString(c.args);
}

// --- the hand-over ---------------------------------------------------------------

TEST_F(CommandLine, PasswordsAreMaskedInMessagesOnly) {
    const Argv secrets = {"-u",
                          "bob",
                          "-p",
                          "pw1",
                          "-r",
                          "role",
                          "-l",
                          "pw2",
                          "--password",
                          "pw3",
                          "--rolepassword",
                          "pw4",
                          "-n",
                          "sys1"};
    const std::string connection =
        "--password ******** --rolepassword ******** -u bob -p ******** -r role "
        "-l ********";
    const std::string shown = connection + " -n sys1";
    Argv args = {"get", "-L", "-L"};
    args.insert(args.end(), secrets.begin(), secrets.end());
    expectFailure(args, 126,
                  "Incompatible options \"-L -L\" and \"" + shown + "\".\n\n" + usageOf("get"));

    // With -V the trace shows the mask too; the client gets the values.
    args = {"get", "-V"};
    args.insert(args.end(), secrets.begin(), secrets.end());
    RunResult r = run(user, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, cim + ": " + cim + " get " + connection + " -- -n sys1\n");
    auto recs = records("mendctl.cim");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].argv,
              (Argv{cim, "get", "--password", "pw3", "--rolepassword", "pw4", "-u", "bob", "-p",
                    "pw1", "-r", "role", "-l", "pw2", "--", "-n", "sys1"}));

    removeTree(cim);
    removeTree("/tmp/standin/mendctl.cim.rec");
    args = {"set"};
    args.insert(args.end(), secrets.begin(), secrets.end());
    args.push_back("a=b");
    expectFailure(args, 126,
                  "Option(s) \"" + shown +
                      "\" require CIM support,\nbut CIM client support is not installed.\n\n" +
                      usageOf("set"));
}

TEST_F(CommandLine, TraceOfAnEmptyArgument) {
    RunResult r = run(user, {"remove", "-V", "-u", "", "-n", "sys1", "-i", "123456-01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, cim + ": " + cim + " remove -u  -- -n sys1 -i 123456-01\n");
}

TEST_F(CommandLine, IncompatibleWithLocal) {
    expectFailure({"add", "-L", "-n", "sys1", "-i", "1"}, 126,
                  "Incompatible options \"-L\" and \"-n sys1\".\n\n" + usageOf("add"));
    expectFailure({"get", "-L", "-H", "h:1", "-L", "--username", "u"}, 126,
                  "Incompatible options \"-L -L\" and \"--username u -H h:1\".\n\n" +
                      usageOf("get"));
}

TEST_F(CommandLine, ClientMissingOrNotExecutable) {
    const std::string message = "Option(s) \"-H h:1 -n sys1\" require CIM support,\n"
                                "but CIM client support is not installed.\n\n";
    writeFile(cim, "#!/bin/sh\nexit 0\n", 0644);
    expectFailure({"get", "-H", "h:1", "-n", "sys1"}, 126, message + usageOf("get"));
    writeFile(cim, "#!/bin/sh\nexit 0\n", 0700); // executable by root only
    expectFailure({"get", "-H", "h:1", "-n", "sys1"}, 126, message + usageOf("get"));
    removeTree(cim);
    expectFailure({"get", "-H", "h:1", "-n", "sys1"}, 126, message + usageOf("get"));
}

TEST_F(CommandLine, ClientThatCannotBeStarted) {
    writeFile(cim, "not a program\n", 0755);
    expectFailure({"get", "-n", "sys1"}, 1, cim + ": Exec format error\n");
}

TEST_F(CommandLine, ClientsExitStatusIsTheCommands) {
    setStandinScript("mendctl.cim", "echo client output; echo client error >&2; exit 5\n");
    RunResult r = run(user, {"update", "-n", "sys1"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "client output\n");
    EXPECT_EQ(r.err, "client error\n");
}

} // namespace

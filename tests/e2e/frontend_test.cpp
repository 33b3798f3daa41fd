// The whole command line of the installed program: dispatch, usage texts,
// long and short options, list files, the remote hand-over and every syntax
// failure. Local runs are followed only as far as the authorization check.

#include "privateroot.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Argv = std::vector<std::string>;

const std::string cim = "/usr/sadm/lib/mendsuite/mendctl.cim";

class CommandLine : public AdminTest {
  protected:
    // Every test starts with a working client in place. Tests about a missing or broken client
    // remove or overwrite it themselves.
    void prepare() override {
        AdminTest::prepare();
        installStandin(cim);
    }

    /// Runs a request that must reach the client; returns the client's
    /// argument vector after its program name.
    Argv client(const Argv &args) {
        // Table-driven tests call this helper repeatedly within one test. Without the removal,
        // recordings of earlier calls would still count and the check for exactly one run would
        // fail from the second call on.
        removeTree("/tmp/standin/mendctl.cim.rec");
        RunResult r = run(user, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        auto recs = records("mendctl.cim");
        // ASSERT macros cannot be used in a function that returns a value, so the failure is added
        // by hand. The early return also keeps recs[0] below from being read when nothing was
        // recorded.
        if (recs.size() != 1) {
            ADD_FAILURE() << "the client ran " << recs.size() << " times";
            return {};
        }
        EXPECT_EQ(recs[0].argv.at(0), cim);
        return Argv(recs[0].argv.begin() + 1, recs[0].argv.end());
    }

    // Compares standard error as a whole, so an extra or missing line fails. The arguments are
    // attached to each check because most callers loop over many command lines.
    void expectFailure(const Argv &args, int status, const std::string &err) {
        RunResult r = run(user, args);
        EXPECT_EQ(r.status, status) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(args);
        EXPECT_EQ(r.err, err) << testing::PrintToString(args);
        // Old recordings are not cleared here. A test that has already reached the client must
        // remove the recording itself before calling this.
        EXPECT_TRUE(records("mendctl.cim").empty()) << testing::PrintToString(args);
    }
};

// --- dispatch and usage --------------------------------------------------------

TEST_F(CommandLine, NoSubcommandWordPrintsTheGeneralListing) {
    // Usage goes to standard error even though the status is 0.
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

// The word must match exactly: other case, a prefix, a longer word and the empty word all fail,
// the last with "Unknown subcommand .". The -h that follows has no effect, because the word is
// judged before any option.
TEST_F(CommandLine, UnknownSubcommands) {
    for (const char *word : {"-h", "ADD", "ad", "adds", "frobnicate", "", "--trust"})
        expectFailure({word, "-h"}, 126, std::string("Unknown subcommand ") + word + ".\n");
}

// --- long options ----------------------------------------------------------------

TEST_F(CommandLine, LongOptionsAreExaminedFirst) {
    // The -h that follows would give status 0 if the short options were handled first.
    expectFailure({"add", "--help", "-h"}, 126, "add: illegal option: --help\n\n" + usageOf("add"));
    // Here -h even stands in front of the bad option and still loses, so the whole vector is
    // searched for long options before any short one takes effect.
    expectFailure({"get", "-h", "--bogus"}, 126,
                  "get: illegal option: --bogus\n\n" + usageOf("get"));
    // A long option's value has to be a separate argument. The form with "=" is taken as one
    // unknown name, and it is found even after an operand.
    expectFailure({"set", "a=b", "--domain=x"}, 126,
                  "set: illegal option: --domain=x\n\n" + usageOf("set"));
    // "--" is dropped, so -L after it is an option again.
    expectFailure({"get", "--", "-L", "-n", "sys1"}, 126,
                  "Incompatible options \"-L\" and \"-n sys1\".\n\n" + usageOf("get"));
}

// The expected vectors share one layout: the subcommand, then --trust, then long options with a
// value, then short connection options, then "--" and the rest. Long options are taken out before
// short ones are parsed, which is why "-i --trust 123456-01" leaves -i with the patch ID as its
// value. A "--" typed by the user is dropped; the one in the result is written by the command.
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
    // This user lacks the authorization, so a local run ends with status 1 at that check, while a
    // remote run would leave a recording.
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
    // The second -n follows the operand x, so it is passed on as an operand and does not name
    // another system.
    EXPECT_EQ(client({"unset", "-n", "sys1", "x", "-n", "sys2"}),
              (Argv{"unset", "--", "-n", "sys1", "x", "-n", "sys2"}));
    // Letters share an argument; values attach or follow.
    EXPECT_EQ(client({"add", "-nsys1", "-i123456-01", "-Hh:1"}),
              (Argv{"add", "-H", "h:1", "--", "-n", "sys1", "-i", "123456-01"}));
    // A repeated -V still gives one trace line, and -V itself is not passed to the client. The -L
    // after x is an operand and so does not clash with -n.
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
        // The engine's own option errors are ours: never its usage.
        {{"analyze", "-L", "-C", "foo"},       "foo:  not a parameter assignment (name=value) for -C.\n"},
        {{"analyze", "-n", "s", "-C", "=x"},   "=x:  not a parameter assignment (name=value) for -C.\n"},
        {{"unset", "-n", "sys1", "-Lq", "x"},  "unset: invalid option -- 'q'\n"},
    };
    // clang-format on
    for (const auto &c : cases)
        expectFailure(c.args, 126, c.message + "\n" + usageOf(c.args[0]));
}

// The name shown is the text before the first "=", or the whole value if there is none, so "=x=y"
// gives an empty name and a message that starts with the colon. Names are case-sensitive, and
// idlist or mlist without "=" is refused like any unknown name.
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
    // Only the first word of a line counts, and blank lines and lines starting with "#" are
    // skipped. The long lines guard against reading in pieces: sys9 starts at offset 999 of a
    // comment line and sys8 far behind sys3, and neither may be taken for the start of a new line.
    // The final line has no newline and still counts.
    writeFile("/tmp/mlist", "sys1\n\n# sys0\n  \tsys2 further words\n" + std::string(999, '#') +
                                "sys9\n" + "sys3" + std::string(2000, ' ') + "sys8\nlast");
    // The names from the file take the place of the -x option, between a and b.
    EXPECT_EQ(client({"add", "-n", "a", "-x", "mlist=/tmp/mlist", "-n", "b", "-i", "123456-01"}),
              (Argv{"add", "--", "-n", "a", "-n", "sys1", "-n", "sys2", "-n", "sys3", "-n", "last",
                    "-n", "b", "-i", "123456-01"}));
    // The example of the machine-list file alone.
    writeFile("/tmp/mlist", "sys1\n\n# comment\n   sys2 and further words\n");
    // No -n is given on the command line; the names from the file alone make the request remote.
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
    // Only lines of the file are filtered. Values of -i go through unchecked, as not-an-id shows,
    // and duplicates are kept.
    EXPECT_EQ(
        client({"remove", "-n", "sys1", "-i", "111111-01", "-x", "idlist=/tmp/ids", "-i",
                "not-an-id", "-i", "111111-01"}),
        (Argv{"remove", "--", "-n", "sys1", "-i", "111111-01", "-i", "222222-02", "-i", "333333-03",
              "-i", "444444-04", "-i", "777777-07", "-i", "not-an-id", "-i", "111111-01"}));
}

TEST_F(CommandLine, ListFilesAreReadAsTheInvokingUser) {
    // Mode 0600 shuts out the invoking user, so the file can be opened only if the command uses
    // more rights than that user has.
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
    // A directory can be opened for reading and fails only at the first read, so read errors have
    // to be reported as well as open errors.
    expectFailure({"update", "-x", "idlist=/tmp"},                126, "/tmp: Is a directory\n");
    // With an empty path the message has no "path: " in front.
    expectFailure({"add", "-x", "mlist="},                        126, "No such file or directory\n");
    // clang-format on
    writeFile("/tmp/ids", "# nothing here\n12345-01\n");
    // A readable file without a single valid ID counts the same as giving no patch at all.
    for (const char *word : {"add", "order", "remove"})
        expectFailure({word, "-x", "idlist=/tmp/ids"}, 126, "No patches specified.\n");
}

// --- operands and patch IDs ------------------------------------------------------

TEST_F(CommandLine, OperandsAndMissingPatches) {
    // Only the first operand is named in the message.
    for (const char *word : {"add", "analyze", "download", "order", "remove", "update"})
        expectFailure({word, "-i", "123456-01", "extra", "more"}, 126,
                      "This command does not accept arguments like \"extra\", only options.\n\n" +
                          usageOf(word));
    // Checked in both modes, before the hand-over.
    for (const char *word : {"add", "order", "remove"}) {
        // No usage text follows this message, unlike those of set and unset below. The subcommands
        // analyze, download and update are not in the list because they may run without a patch.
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
        {{"analyze", "-n", "sys1", "-C", "c1=1", "-i", "123456-01", "-o", "out", "-C", "c2="},
         {"analyze", "--", "-n", "sys1", "-C", "c1=1", "-i", "123456-01", "-o", "out", "-C", "c2="}},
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
    // The four passwords differ, so a value that leaks or ends up at the wrong option shows in the
    // comparison. User and role names are not masked.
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
    // The error messages list the options without the "--" that the trace and the client's vector
    // have.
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
    // Masking must work on a copy for display: the same run that printed asterisks has to hand
    // over the real values.
    EXPECT_EQ(recs[0].argv,
              (Argv{cim, "get", "--password", "pw3", "--rolepassword", "pw4", "-u", "bob", "-p",
                    "pw1", "-r", "role", "-l", "pw2", "--", "-n", "sys1"}));

    removeTree(cim);
    // The run above left a recording, which would fail the check in expectFailure() that the
    // client did not run.
    removeTree("/tmp/standin/mendctl.cim.rec");
    args = {"set"};
    args.insert(args.end(), secrets.begin(), secrets.end());
    // Without an assignment set fails for a reason of its own.
    args.push_back("a=b");
    expectFailure(args, 126,
                  "Option(s) \"" + shown +
                      "\" require CIM support,\nbut CIM client support is not installed.\n\n" +
                      usageOf("set"));
}

// What another user reads in /proc while mendctl runs: the passwords are
// gone from its command line from the start (held here while it waits to
// open a machine-list pipe, whatever stands before or after that option),
// and the client still gets them.
TEST_F(CommandLine, PasswordsLeaveTheCommandLineAtOnce) {
    struct Case {
        Argv args;   // "-x mlist=/tmp/pipe" is put in front
        Argv shown;  // its nonempty words while it waits, the secrets blanked
        Argv client; // what the client gets
    };
    const std::string mlist = "mlist=/tmp/pipe";
    // clang-format off
    const Case cases[] = {
        {{"analyze", "-p", "pw1", "-l", "pw2"},
         {"analyze", "-x", mlist, "-p", "-l"},
         {"analyze", "-p", "pw1", "-l", "pw2", "--", "-n", "sys1"}},
        // Attached, and after another letter.
        {{"analyze", "-ppw1", "-Vlpw2"},
         {"analyze", "-x", mlist, "-p", "-Vl"},
         {"analyze", "-p", "pw1", "-l", "pw2", "--", "-n", "sys1"}},
        {{"analyze", "--password", "pw3", "-u", "bob", "--rolepassword", "pw4"},
         {"analyze", "-x", mlist, "--password", "-u", "bob", "--rolepassword"},
         {"analyze", "--password", "pw3", "--rolepassword", "pw4", "-u", "bob", "--", "-n", "sys1"}},
        // Values of other options are no passwords.
        {{"add", "-d", "-p", "-i", "123456-01", "-l", "pw2"},
         {"add", "-x", mlist, "-d", "-p", "-i", "123456-01", "-l"},
         {"add", "-l", "pw2", "--", "-n", "sys1", "-d", "-p", "-i", "123456-01"}},
        {{"remove", "-u", "-p", "--username", "-l", "-i", "123456-01"},
         {"remove", "-x", mlist, "-u", "-p", "--username", "-l", "-i", "123456-01"},
         {"remove", "--username", "-l", "-u", "-p", "--", "-n", "sys1", "-i", "123456-01"}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        removeTree("/tmp/pipe");
        removeTree("/tmp/standin/mendctl.cim.rec");
        ASSERT_EQ(mkfifo("/tmp/pipe", 0644), 0);
        ASSERT_EQ(chown("/tmp/pipe", user.uid, user.gid), 0);
        Argv args = {"mendctl", c.args[0], "-x", mlist};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            int err = open("/tmp/err", O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(err, 2);
            std::vector<char *> argv = execVector(args);
            char *env[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
            if (setgroups(1, &user.gid) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
                setresuid(user.uid, user.uid, user.uid) != 0)
                _exit(120);
            execve("/usr/bin/mendctl", argv.data(), env);
            _exit(122);
        }
        // Once mendctl has opened the pipe to read the list, it waits there.
        int fd = -1;
        for (int i = 0; i < 1000 && fd < 0; ++i)
            if ((fd = open("/tmp/pipe", O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
                usleep(10 * 1000);
        if (fd < 0) {
            kill(pid, SIGKILL);
            int status = -1;
            waitpid(pid, &status, 0);
            FAIL() << "mendctl never read the list: status " << status << ": "
                   << readFile("/tmp/err");
        }
        std::string cmdline;
        {
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        ASSERT_EQ(write(fd, "sys1\n", 5), 5);
        close(fd);
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
        // A blanked value reads as empty arguments, one per byte.
        Argv words;
        for (size_t start = 0; start < cmdline.size();) {
            size_t end = cmdline.find('\0', start);
            if (end == std::string::npos)
                end = cmdline.size();
            words.push_back(cmdline.substr(start, end - start));
            start = end + 1;
        }
        Argv shown;
        for (size_t i = 1; i < words.size(); ++i)
            if (!words[i].empty())
                shown.push_back(words[i]);
        EXPECT_EQ(words.at(0), "mendctl");
        for (const char *secret : {"pw1", "pw2", "pw3", "pw4"}) {
            bool stays = std::find(c.shown.begin(), c.shown.end(), secret) != c.shown.end();
            EXPECT_EQ(cmdline.find(secret) != std::string::npos, stays) << secret;
        }
        EXPECT_EQ(shown, c.shown);
        auto recs = records("mendctl.cim");
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(Argv(recs[0].argv.begin() + 1, recs[0].argv.end()), c.client);
    }
}

// How often another user sees a password in mendctl's own command line
// (run on demand by bench/password_sampling_bench, never in CI: the figures
// depend on the machine's load). 100 requests with -p and -l, each with
// passwords of its own, to a client stand-in; a sampler as another user
// reads /proc in two ways: sweeping every process's command line as an
// attacker who knows nothing would, and, knowing the process ID before
// the exec, reading that process's command line without pause. Only
// mendctl's own command line counts (the client's is the client's).
TEST_F(CommandLine, DISABLED_PasswordSampling) {
    TestUser eve = addUser("eve", 3300, 3300);
    const int runs = 100;
    auto secret = [](char kind, int n) {
        char buf[32];
        snprintf(buf, sizeof buf, "%csecret%03d", kind, n);
        return std::string(buf);
    };
    // One word per line: the runs seen ("L007"), as the sampler writes them.
    int pids[2], seen[2], ready[2];
    ASSERT_EQ(pipe(pids), 0);
    ASSERT_EQ(pipe(seen), 0);
    ASSERT_EQ(pipe(ready), 0);
    removeTree("/tmp/sampling.stop");
    fflush(nullptr);
    pid_t sampler = fork();
    if (sampler == 0) {
        close(pids[1]);
        close(seen[0]);
        close(ready[0]);
        if (setgroups(1, &eve.gid) != 0 || setresgid(eve.gid, eve.gid, eve.gid) != 0 ||
            setresuid(eve.uid, eve.uid, eve.uid) != 0)
            _exit(120);
        std::set<std::string> found; // written at the end: a pipe holds only so much
        // 0: no such process, 1: another program (or none yet), 2: mendctl.
        auto look = [&](const std::string &path, const char *how) {
            char buf[4096];
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return 0;
            ssize_t n = read(fd, buf, sizeof buf - 1);
            close(fd);
            if (n <= 0)
                return 1;
            buf[n] = '\0';
            if (strcmp(buf, "mendctl") != 0)
                return 1;
            for (ssize_t i = 0; i + 10 <= n; ++i)
                if ((buf[i] == 'L' || buf[i] == 'R') && memcmp(buf + i + 1, "secret", 6) == 0)
                    found.insert(std::string(how) + " " + std::string(buf + i, 10) + "\n");
            return 2;
        };
        // Targeted: a process ID arrives, read until it is no longer mendctl.
        pid_t pid;
        fcntl(pids[0], F_SETFL, O_NONBLOCK);
        for (long sweeps = 0; sweeps < 100000000L && access("/tmp/sampling.stop", F_OK) != 0;
             ++sweeps) {
            if (read(pids[0], &pid, sizeof pid) == sizeof pid) {
                std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
                if (write(ready[1], "r", 1) != 1)
                    _exit(122);
                bool was = false;
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (std::chrono::steady_clock::now() < until) {
                    int is = look(path, "targeted");
                    if (is == 0 || (was && is == 1))
                        break;
                    was = was || is == 2;
                }
                continue;
            }
            DIR *d = opendir("/proc");
            if (d == nullptr)
                _exit(123);
            while (dirent *e = readdir(d))
                if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
                    look(std::string("/proc/") + e->d_name + "/cmdline", "sweeping");
            closedir(d);
        }
        for (const auto &line : found)
            if (write(seen[1], line.data(), line.size()) < 0)
                _exit(121);
        _exit(0);
    }
    close(pids[0]);
    close(seen[1]);
    close(ready[1]);
    auto request = [&](int n, bool targeted) {
        int go[2];
        EXPECT_EQ(pipe(go), 0);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char *> argv =
                execVector({"mendctl", "get", "-u", "bob", "-p", secret('L', n), "-r", "role", "-l",
                            secret('R', n), "-n", "sys1"});
            char *env[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
            char c;
            if (read(go[0], &c, 1) != 0 || setgroups(1, &user.gid) != 0 ||
                setresgid(user.gid, user.gid, user.gid) != 0 ||
                setresuid(user.uid, user.uid, user.uid) != 0)
                _exit(120);
            execve("/usr/bin/mendctl", argv.data(), env);
            _exit(122);
        }
        close(go[0]);
        if (targeted) {
            char c;
            EXPECT_EQ(write(pids[1], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
            EXPECT_EQ(read(ready[0], &c, 1), 1);
        }
        close(go[1]);
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
    };
    for (int n = 0; n < runs; ++n)
        request(n, false);
    for (int n = 0; n < runs; ++n)
        request(runs + n, true);
    writeFile("/tmp/sampling.stop", "");
    int status = -1;
    ASSERT_EQ(waitpid(sampler, &status, 0), sampler);
    EXPECT_EQ(status, 0);
    std::string lines;
    char buf[4096];
    for (ssize_t n; (n = read(seen[0], buf, sizeof buf)) > 0;)
        lines.append(buf, static_cast<size_t>(n));
    close(seen[0]);
    std::map<std::string, std::set<int>> runsSeen; // "sweeping L" -> run numbers
    std::istringstream in(lines);
    for (std::string how, word; in >> how >> word;)
        runsSeen[how + " " + word[0]].insert(atoi(word.c_str() + 7));
    // The sweeps see the targeted runs too: each mode counts its own.
    for (auto &[key, set] : runsSeen)
        for (auto it = set.begin(); it != set.end();)
            it = (*it >= runs) == (key.compare(0, 8, "targeted") == 0) ? std::next(it)
                                                                       : set.erase(it);
    std::set<int> any[2];
    for (const auto &[key, set] : runsSeen)
        any[key.compare(0, 8, "targeted") == 0].insert(set.begin(), set.end());
    printf("sweeping /proc: login password seen in %zu of %d runs, role password in %zu, "
           "either in %zu\n",
           runsSeen["sweeping L"].size(), runs, runsSeen["sweeping R"].size(), any[0].size());
    printf("targeted at the process: login password seen in %zu of %d runs, role password in "
           "%zu, either in %zu\n",
           runsSeen["targeted L"].size(), runs, runsSeen["targeted R"].size(), any[1].size());
}

TEST_F(CommandLine, TraceOfAnEmptyArgument) {
    RunResult r = run(user, {"remove", "-V", "-u", "", "-n", "sys1", "-i", "123456-01"});
    EXPECT_EQ(r.status, 0);
    // The trace joins arguments with single spaces and adds no quotes, so the empty user name
    // shows only as two spaces in a row.
    EXPECT_EQ(r.err, cim + ": " + cim + " remove -u  -- -n sys1 -i 123456-01\n");
}

TEST_F(CommandLine, IncompatibleWithLocal) {
    expectFailure({"add", "-L", "-n", "sys1", "-i", "1"}, 126,
                  "Incompatible options \"-L\" and \"-n sys1\".\n\n" + usageOf("add"));
    // Each -L is listed as often as it was given, but the remote options appear in hand-over
    // order: --username comes first although -H was typed before it.
    expectFailure({"get", "-L", "-H", "h:1", "-L", "--username", "u"}, 126,
                  "Incompatible options \"-L -L\" and \"--username u -H h:1\".\n\n" +
                      usageOf("get"));
}

TEST_F(CommandLine, ClientMissingOrNotExecutable) {
    const std::string message = "Option(s) \"-H h:1 -n sys1\" require CIM support,\n"
                                "but CIM client support is not installed.\n\n";
    // A client without execute permission is treated just like a missing one.
    writeFile(cim, "#!/bin/sh\nexit 0\n", 0644);
    expectFailure({"get", "-H", "h:1", "-n", "sys1"}, 126, message + usageOf("get"));
    // The check has to use the invoking user's rights; made with root's rights it would accept
    // this file.
    writeFile(cim, "#!/bin/sh\nexit 0\n", 0700); // executable by root only
    expectFailure({"get", "-H", "h:1", "-n", "sys1"}, 126, message + usageOf("get"));
    removeTree(cim);
    expectFailure({"get", "-H", "h:1", "-n", "sys1"}, 126, message + usageOf("get"));
}

TEST_F(CommandLine, ClientThatCannotBeStarted) {
    // The file passes the permission check, but the system cannot execute it. This is a failure to
    // start and not a usage error, hence status 1 and no usage text. The content must not be run
    // as a shell script instead.
    writeFile(cim, "not a program\n", 0755);
    expectFailure({"get", "-n", "sys1"}, 1, cim + ": Exec format error\n");
}

TEST_F(CommandLine, ClientsExitStatusIsTheCommands) {
    // Status 5 is none of the command's own values 0, 1 and 126 seen in these tests, so it can
    // only have come from the client. Both output streams must arrive unchanged as well.
    setStandinScript("mendctl.cim", "echo client output; echo client error >&2; exit 5\n");
    RunResult r = run(user, {"update", "-n", "sys1"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "client output\n");
    EXPECT_EQ(r.err, "client error\n");
}

} // namespace

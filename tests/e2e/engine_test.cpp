// The engine subcommands (analyze, download, update) and the parameter
// subcommands (get, set, unset) with stand-ins for the engine's tools.

#include "privateroot.h"

#include <unistd.h>

namespace {

using Argv = std::vector<std::string>;

const char *const fxwsvc = "/usr/sbin/fxwsvc";
const char *const fxwsetup = "/usr/sbin/fxwsetup";
const std::string notInstalled = "This command requires Fixwise, but Fixwise is not installed.\n";

// Matches the three parameter subcommands by name and lets everything else fall through to fxwsvc,
// so a misspelt subcommand would quietly be looked up under the service tool.
std::string toolOf(const std::string &subcommand) {
    for (const char *sc : {"get", "set", "unset"})
        if (subcommand == sc)
            return "fxwsetup";
    return "fxwsvc";
}

// A local run of each of the six subcommands.
// clang-format off
const Argv sixRuns[] = {
    {"analyze",  "-L"},
    {"download", "-L"},
    {"update",   "-L"},
    {"get",      "-L"},
    {"set",      "-L", "a=b"},
    {"unset",    "-L", "a"},
};
// clang-format on

class Engine : public AdminTest {
  protected:
    // An empty patch.conf is enough for a local run. Without it, the runs below would stop with
    // status 1 before they reached a tool, as MissingPatchConfStopsEveryLocalRun checks.
    void prepare() override {
        AdminTest::prepare();
        writeFile("/etc/patch/patch.conf", "");
    }
};

// args is what mendctl is given, toolArgv the whole vector the tool must see, starting with its
// bare name as argv[0]. The table fixes several rules: repeated -i values are joined in reverse
// (A, then B, gives "B,A"), the last -d wins (/S2 over /S1), -C values keep their order, and
// analyze accepts -o without passing it on. A get without operands becomes "-@ =", while an empty
// operand is passed on as an empty argument.
struct ArgvCase {
    Argv args;
    Argv toolArgv;
};

// clang-format off
const ArgvCase argvCases[] = {
    {{"analyze", "-L"},                                       {"fxwsvc", "-l"}},
    {{"analyze", "-L", "-i", "A", "-i", "B", "-C", "X=1", "-o", "O", "-C", "Y="},
                                                              {"fxwsvc", "-l", "-p", "B,A", "-C", "X=1", "-C", "Y="}},
    {{"analyze", "-L", "-o", "O"},                            {"fxwsvc", "-l"}},
    {{"download", "-L"},                                      {"fxwsvc", "-d"}},
    {{"download", "-L", "-d", "/S"},                          {"fxwsvc", "-d", "-D", "/S"}},
    {{"download", "-L", "-d", "/S1", "-i", "A", "-d", "/S2"}, {"fxwsvc", "-d", "-p", "A", "-D", "/S2"}},
    {{"update", "-L"},                                        {"fxwsvc", "-i"}},
    {{"update", "-L", "-i", "A"},                             {"fxwsvc", "-i", "-p", "A"}},
    {{"update", "-L", "-i", "A", "-i", "B", "-d", "/S"},      {"fxwsvc", "-i", "-p", "B,A", "-D", "/S"}},
    {{"get", "-L"},                                           {"fxwsetup", "-@", "="}},
    {{"get", "-L", "b.name", "a.name"},                       {"fxwsetup", "-@", "b.name", "-@", "a.name"}},
    {{"get", "-L", ""},                                       {"fxwsetup", "-@", ""}},
    {{"set", "-L", "a=1", "b = 2", "novalue"},                {"fxwsetup", "-=", "a=1", "-=", "b = 2", "-=", "novalue"}},
    {{"unset", "-L", "a"},                                    {"fxwsetup", "-!", "a"}},
};
// clang-format on

TEST_F(Engine, ArgumentVectorsAndPrivilegedRun) {
    // mendctl, which filters the output, gives the privileges up for good
    // once the tool is forked: its user IDs, as soon as the saved one is no
    // longer root's (or after 4 s).
    const std::string parentIds = "for i in $(seq 200); do\n"
                                  "    set -- $(grep '^Uid:' /proc/$PPID/status)\n"
                                  "    [ \"$4\" != 0 ] && break\n"
                                  "    sleep 0.02\n"
                                  "done\n"
                                  "echo \"$2 $3 $4 $5\" > /tmp/standin/parent-ids\n";
    // After "set --", $1 is the label "Uid:" and $2 to $5 are the real, effective, saved and file
    // system IDs, so the loop waits on $4, the saved one. The IDs are written even if the wait
    // runs out, and then the comparison below fails on them.
    installStandin(fxwsvc, parentIds);
    installStandin(fxwsetup, parentIds);
    const std::string u = std::to_string(user.uid);
    for (const ArgvCase &c : argvCases) {
        std::string tool = toolOf(c.args[0]);
        // Both files outlive a run. An old record would upset the count of one below, and old
        // parent IDs could hide a script that wrote none.
        unlink(("/tmp/standin/" + tool + ".rec").c_str());
        unlink("/tmp/standin/parent-ids");
        RunResult r = run(user, c.args);
        std::string what;
        for (const auto &a : c.args)
            what += a + " ";
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, "") << what;
        auto recs = records(tool);
        // An assertion, not an expectation, because recs[0] is read next. A failure here leaves
        // the whole test, so the remaining cases are not run.
        ASSERT_EQ(recs.size(), 1u) << what;
        EXPECT_EQ(recs[0].argv, c.toolArgv) << what;
        // All three IDs have to be root's. A tool that merely inherited a set-user-ID start would
        // still show the user as its real ID.
        EXPECT_EQ(recs[0].ruid, 0u) << what;
        EXPECT_EQ(recs[0].euid, 0u) << what;
        EXPECT_EQ(recs[0].suid, 0u) << what;
        // The parent was the user from the start but for the saved ID.
        const std::vector<uid_t> &parent = recs[0].parentUids;
        ASSERT_EQ(parent.size(), 4u) << what;
        // Index 2, the saved ID, is left out on purpose: mendctl gives it up only after the fork,
        // so the record may catch it before or after that moment. The file checked next holds the
        // settled value.
        EXPECT_EQ((std::vector<uid_t>{parent[0], parent[1], parent[3]}),
                  std::vector<uid_t>(3, user.uid))
            << what;
        // For a user ID of 1000 the line must read "1000 1000 1000 1000". A 0 in third place would
        // mean that mendctl could still get root's rights back.
        EXPECT_EQ(readFile("/tmp/standin/parent-ids"), u + " " + u + " " + u + " " + u + "\n")
            << what;
        // No pipe end or other descriptor leaks into the tool.
        EXPECT_EQ(recs[0].fds, (std::vector<int>{0, 1, 2})) << what;
    }
}

// analyze's error table runs in a process of its own, forked after the
// privileges are gone for good: the tool's sibling, wholly the user.
TEST_F(Engine, TheErrorFilterRunsAsTheUser) {
    // The script looks for another child of its own parent, mendctl, and skips itself. The "$"
    // after the parent's number ends the match there, so that 12 does not match 123. The search is
    // repeated up to 200 times because the filter may not have been forked yet; if none is found,
    // no file is written and the comparison below fails.
    installStandin(fxwsvc,
                   "for i in $(seq 200); do\n"
                   "    for s in /proc/[0-9]*/status; do\n"
                   "        [ \"$s\" = /proc/$$/status ] && continue\n"
                   "        grep -q \"^PPid:[[:space:]]*$PPID\\$\" \"$s\" 2>/dev/null || continue\n"
                   "        set -- $(grep '^Uid:' \"$s\")\n"
                   "        echo \"$2 $3 $4 $5\" > /tmp/standin/filter-ids\n"
                   "        exit 0\n"
                   "    done\n"
                   "    sleep 0.02\n"
                   "done\n");
    RunResult r = run(user, {"analyze", "-L"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string u = std::to_string(user.uid);
    // The third number is the saved ID. It would be 0 if the filter had been forked before the
    // privileges were given up for good.
    EXPECT_EQ(readFile("/tmp/standin/filter-ids"), u + " " + u + " " + u + " " + u + "\n");
}

// The suite's own parameters take only what their readers take; the tool
// never runs for a refused assignment, and other names pass as they are.
TEST_F(Engine, SetRefusesWhatTheReaderWouldRefuse) {
    installStandin(fxwsetup);
    struct Case {
        Argv operands;
        std::string err; // empty: set through the tool
    };
    // clang-format off
    const Case cases[] = {
        {{"mendctl.remote.window=abc"},
         "abc: not a valid value for mendctl.remote.window (a whole number from 1 to 1024)\n"},
        {{"mendctl.remote.window=0"},
         "0: not a valid value for mendctl.remote.window (a whole number from 1 to 1024)\n"},
        {{"mendctl.remote.connect.timeout="},
         ": not a valid value for mendctl.remote.connect.timeout (a whole number from 1 to 3600)\n"},
        {{"mendctl.remote.command.timelimit=604801"},
         "604801: not a valid value for mendctl.remote.command.timelimit (a whole number from 0 to 604800)\n"},
        {{"mendctl.remote.firstwave=-1"},
         "-1: not a valid value for mendctl.remote.firstwave (a whole number from 0 to 1000000)\n"},
        {{"mendctl.remote.output=groupd"},
         "groupd: not a valid value for mendctl.remote.output (lines or grouped)\n"},
        {{"mendctl.remote.report=/var/tmp/"},
         "mendctl.remote.report: /var/tmp/ cannot be written: Is a directory\n"},
        {{"fixwise.download.directory=spool"},          "spool:  not an absolute path\n"},
        // A host value and a system value are read as the parameter.
        {{"mendctl.remote.window@web1=abc"},
         "abc: not a valid value for mendctl.remote.window@web1 (a whole number from 1 to 1024)\n"},
        {{"mendctl.remote.output/Velmos=x"},
         "x: not a valid value for mendctl.remote.output/Velmos (lines or grouped)\n"},
        {{"a=1", "fixwise.backout.directory=", "fixwise.source.directory=x\ty"},
         ":  not an absolute path\nx\\ty:  not an absolute path\n"},
        {{"mendctl.remote.window=64", "mendctl.remote.output=grouped", "mendctl.remote.retry=",
          "fixwise.download.directory=/srv/patches", "other.name=abc"}, ""},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.operands));
        // Removed before each case so that the count at the end tells whether this very case
        // started the tool.
        unlink("/tmp/standin/fxwsetup.rec");
        Argv args = {"set", "-L"};
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        RunResult r = run(user, args);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(r.out, "");
        // Each refused operand gets its own line, in the order given, and a valid one beside them
        // gets none. A control character in a value is shown escaped: the tab in "x<tab>y" comes
        // out as a backslash and a "t".
        EXPECT_EQ(r.err, c.err);
        // One refused operand holds back the whole command: a=1 is valid, yet no record appears
        // when it is given along with two bad directories. So the operands are all checked before
        // the tool is started, and no part of them is set.
        EXPECT_EQ(records("fxwsetup").size(), c.err.empty() ? 1u : 0u);
    }
}

// What the caller's environment holds must not steer a tool that runs as root. One subcommand for
// each tool is enough here, and as each tool runs once, its record needs no clearing in between.
TEST_F(Engine, PrivilegedToolGetsACleanEnvironment) {
    installStandin(fxwsvc);
    installStandin(fxwsetup);
    RunOptions options;
    options.replaceEnv = true;
    // These change how a program behaves before its own code has a say: PATH picks the commands,
    // IFS splits words, ENV and BASH_ENV name files that a shell reads at its start, and the LD_
    // variables direct the dynamic loader.
    options.env = {"PATH=/tmp/evil:/usr/bin",
                   "IFS=/",
                   "ENV=/tmp/env",
                   "BASH_ENV=/tmp/bash_env",
                   "LD_LIBRARY_PATH=/tmp",
                   "LD_PRELOAD=/tmp/x.so",
                   "HOME=/tmp",
                   "LOGNAME=" + user.name};
    for (const char *sc : {"analyze", "get"}) {
        RunResult r = run(user, {sc, "-L"}, options);
        EXPECT_EQ(r.status, 0) << sc << ": " << r.err;
        auto recs = records(toolOf(sc));
        ASSERT_EQ(recs.size(), 1u) << sc;
        // PATH and HOME are not just dropped but set to fixed values, so the tool can rely on both
        // whatever the caller had.
        EXPECT_EQ(recs[0].getEnv("PATH"), "/usr/sbin:/usr/bin:/sbin:/bin") << sc;
        EXPECT_EQ(recs[0].getEnv("HOME"), "/root") << sc;
        for (const char *name : {"IFS", "ENV", "BASH_ENV"})
            EXPECT_FALSE(recs[0].hasEnv(name)) << sc << " " << name;
        // rfind with position 0 returns 0 only for an entry that begins with "LD_". Testing the
        // prefix covers loader variables besides the two set above.
        for (const auto &e : recs[0].env)
            EXPECT_NE(e.rfind("LD_", 0), 0u) << sc << " " << e;
    }
}

// The trace goes to standard error, which keeps standard output for the tool's own text. It shows
// the path that is started, then the argument vector with argv[0]; -V itself is not passed on, and
// it works before or after -L.
TEST_F(Engine, VerboseTrace) {
    installStandin(fxwsvc);
    installStandin(fxwsetup);
    RunResult r = run(user, {"analyze", "-L", "-V", "-i", "A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "/usr/sbin/fxwsvc: fxwsvc -l -p A\n");
    r = run(user, {"set", "-V", "-L", "a=1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "/usr/sbin/fxwsetup: fxwsetup -= a=1\n");
}

// What the engine writes in every mode, and what each subcommand lets through.
const std::string engineOut = "\n"
                              "Assessing the system\n"
                              ".\n"
                              "....\n"
                              ".x\n"
                              "Retrieved 3 items\n"
                              "Required: 123456-01\n"
                              "Downloading 123456-01\n"
                              " Assessing\n"
                              "Result line\n";
// The second and third lines hold the message that analyze replaces, once alone and once inside a
// longer line, which is then replaced as a whole. The fourth has an "X" where the message has a
// dot, so a pattern that took the dot for any character would wrongly match it. The empty line
// must survive.
const std::string engineErr = "warning one\n"
                              "StateMachine.start(): State machine failed.\n"
                              "ERROR: StateMachine.start(): State machine failed. (code 7)\n"
                              "StateMachineXstart(): State machine failed.\n"
                              "\n"
                              "last\n";

// All three modes drop the empty line, the lines of dots alone, "Assessing the system" and
// "Retrieved 3 items". They differ in the rest: analyze also drops ".x" and "Required:" but keeps
// "Downloading", while download and update do the reverse. " Assessing" with its leading space
// passes everywhere, which shows that the match is tied to the start of the line.
TEST_F(Engine, ServiceToolFilters) {
    // The texts stand inside single quotes in the script, so they must not contain one themselves.
    // The "%s" format keeps printf from interpreting anything in them.
    installStandin(fxwsvc,
                   "printf '%s' '" + engineOut + "'\nprintf '%s' '" + engineErr + "' >&2\n");
    struct Case {
        const char *subcommand;
        std::string out;
        std::string err;
    };
    // clang-format off
    const Case cases[] = {
        {"analyze",  "Downloading 123456-01\n Assessing\nResult line\n",
                     "warning one\nConnection to server failed.\nConnection to server failed.\n"
                     "StateMachineXstart(): State machine failed.\n\nlast\n"},
        {"download", ".x\nRequired: 123456-01\n Assessing\nResult line\n", engineErr},
        {"update",   ".x\nRequired: 123456-01\n Assessing\nResult line\n", engineErr},
    };
    // clang-format on
    for (const Case &c : cases) {
        RunResult r = run(user, {c.subcommand, "-L"});
        EXPECT_EQ(r.status, 0) << c.subcommand;
        EXPECT_EQ(r.out, c.out) << c.subcommand;
        // Only analyze rewrites the error output; for download and update the expected text is
        // engineErr itself.
        EXPECT_EQ(r.err, c.err) << c.subcommand;
    }
}

TEST_F(Engine, SetupToolOutputPassesUnchanged) {
    // The lines are of the kinds that the service tool's filters drop or replace. The last piece
    // of standard output has no newline, and none may be added to it.
    installStandin(fxwsetup, "printf 'a=1\\n\\n.\\nAssessing\\n\\nno newline'\n"
                             "printf '\\nStateMachine.start(): State machine failed.\\n\\n' >&2\n");
    for (const char *sc : {"get", "set", "unset"}) {
        RunResult r = run(user, {sc, "-L", "x"});
        EXPECT_EQ(r.status, 0) << sc;
        EXPECT_EQ(r.out, "a=1\n\n.\nAssessing\n\nno newline") << sc;
        EXPECT_EQ(r.err, "\nStateMachine.start(): State machine failed.\n\n") << sc;
    }
}

// An ignored SIGCHLD is inherited across exec, and on Linux the kernel then discards the status of
// children that end, so that waiting for them fails with ECHILD. Were mendctl to keep that
// setting, it could not tell a tool's success from its failure.
TEST_F(Engine, IgnoredChildSignalOfTheCallerDoesNotHideTheToolsResult) {
    installStandin(fxwsvc, "exit 0\n");
    installStandin(fxwsetup, "exit 0\n");
    RunOptions options;
    options.ignoreSigchld = true;
    for (const Argv &args : sixRuns) {
        RunResult r = run(user, args, options);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out + r.err, "") << args[0];
    }
}

// mendctl does not hand on the tool's own status: 2, 3 and death by a signal all become 1, and it
// adds no message of its own.
TEST_F(Engine, ToolFailureGivesOne) {
    installStandin(fxwsvc);
    installStandin(fxwsetup);
    struct Case {
        const char *script;
        int status;
    };
    // clang-format off
    const Case cases[] = {
        {"exit 0\n",       0},
        {"exit 2\n",       1},
        {"exit 3\n",       1},
        {"kill -KILL $$\n", 1},
    };
    // clang-format on
    for (const Case &c : cases) {
        // Both scripts are replaced because the six runs are split between the two tools.
        setStandinScript("fxwsvc", c.script);
        setStandinScript("fxwsetup", c.script);
        for (const Argv &args : sixRuns) {
            RunResult r = run(user, args);
            EXPECT_EQ(r.status, c.status) << args[0] << " " << c.script;
            EXPECT_EQ(r.out + r.err, "") << args[0] << " " << c.script;
        }
    }
}

TEST_F(Engine, ToolThatCannotStart) {
    // A file the superuser may execute but not start: no interpreter.
    writeFile(fxwsvc, "#!/nonexistent/interpreter\n", 0755);
    writeFile(fxwsetup, "#!/nonexistent/interpreter\n", 0755);
    RunResult r = run(user, {"analyze", "-L"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The execute bits get the file past the check that gives status 124, so the failure comes
    // from the start itself. The kernel reports a missing interpreter as ENOENT, which is why the
    // message names a tool that does exist.
    EXPECT_EQ(r.err, "/usr/sbin/fxwsvc: No such file or directory\n");
    r = run(user, {"get", "-L"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "/usr/sbin/fxwsetup: No such file or directory\n");
}

TEST_F(Engine, MissingToolComesFirst) {
    // clang-format off
    const Argv cases[] = {
        {"analyze",  "-L"},
        {"download", "-L", "-d", "relative"},
        {"update",   "-L", "-d", "relative", "-i", "A"},
        {"get",      "-L"},
        {"set",      "-L", "a=b"},
        {"unset",    "-L", "a"},
    };
    // clang-format on
    for (const Argv &args : cases) {
        RunResult r = run(user, args);
        EXPECT_EQ(r.status, 124) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, notInstalled) << args[0];
    }
    // Installed but not executable counts as missing.
    writeFile(fxwsvc, "", 0644);
    // Mode 0644 has no execute bit at all, and without one even root may not execute a file.
    RunResult r = run(user, {"analyze", "-L"});
    EXPECT_EQ(r.status, 124);
    EXPECT_EQ(r.err, notInstalled);
}

TEST_F(Engine, RelativeSpoolDirectory) {
    installStandin(fxwsvc);
    for (const char *sc : {"download", "update"}) {
        RunResult r = run(user, {sc, "-L", "-d", "spool/dir"});
        EXPECT_EQ(r.status, 126) << sc;
        EXPECT_EQ(r.out, "") << sc;
        EXPECT_EQ(r.err, "spool/dir:  not an absolute path\n") << sc;
    }
    // Checked once after both runs: neither subcommand started the tool with the refused
    // directory.
    EXPECT_TRUE(records("fxwsvc").empty());
}

TEST_F(Engine, MissingPatchConfStopsEveryLocalRun) {
    unlink("/etc/patch/patch.conf");
    TestUser refused = adminUser(true, false);
    // clang-format off
    const Argv cases[] = {
        {"analyze",  "-L"},
        {"download", "-L", "-d", "relative"},
        {"update",   "-L"},
        {"get",      "-L"},
        {"set",      "-L", "a=b"},
        {"unset",    "-L", "a"},
    };
    // clang-format on
    for (const Argv &args : cases) {
        // Even without the engine: the configuration comes before the work.
        RunResult r = run(user, args);
        // No engine is installed and one case has a relative directory, yet neither 124 nor 126
        // appears: the configuration file is checked before both.
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, "/etc/patch/patch.conf: No such file or directory\n") << args[0];
        // And after the authorization check.
        r = run(refused, args);
        // The status is 1 in both runs, so it is the message that shows which check came first.
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "You are not authorized for this operation.\n") << args[0];
    }
    // An empty file suffices.
    writeFile("/etc/patch/patch.conf", "");
    // Needed for the run below to succeed, since with the configuration in place the missing
    // engine would be the next thing to stop it.
    installStandin(fxwsvc);
    EXPECT_EQ(run(user, {"analyze", "-L"}).status, 0);
}

} // namespace

// How every tool ends what no step of it decided: memory running out, a
// failure without a code, an exception of another type. Each ends with its
// failure line and a status of its manual page, never through
// std::terminate; the tests' copies of the tools fail at a named point.

#include "tools.h"

#include <string>
#include <vector>

namespace {

class ToolEnding : public RacedToolTest {
  protected:
    RunResult failAt(const std::string &tool, const std::vector<std::string> &args,
                     const std::string &point, const std::string &fault) {
        return toolWith(tool, args,
                        {"MENDSUITE_TEST_HOOK=" + point, "MENDSUITE_TEST_FAULT=" + fault});
    }
};

const char *const stateMachine = "StateMachine.start(): State machine failed.\n";

TEST_F(ToolEnding, WhatNoStepDecidedEndsWithTheFirstStepsStatus) {
    // clang-format off
    spoolPatch("100001-01", {{"/opt/app/a", "a\n"}});
    // clang-format on
    struct Fault {
        const char *name, *text;
    };
    // clang-format off
    const Fault faults[] = {
        {"nomemory",  "Cannot allocate memory"},
        {"undecided", "injected failure"},
        {"exception", "internal error: injected exception"},
    };
    struct Case {
        const char *tool;
        std::vector<std::string> args;
        int status;
        std::string out, errTail;
    };
    const Case cases[] = {
        {"fxwsetup", {"-@", "="},            6, "",                        ""},
        {"fxwsvc",   {"-l"},                 3, "",                        stateMachine},
        {"fixinst",  {"/spool/100001-01"},   9, "",                        ""},
        {"fixdel",   {"100001-01"},          9, "Fixdel is terminating.\n", ""},
    };
    // clang-format on
    for (const Case &c : cases)
        for (const Fault &f : faults) {
            SCOPED_TRACE(std::string(c.tool) + " " + f.name);
            RunResult r = failAt(c.tool, c.args, "start", f.name);
            EXPECT_EQ(r, (RunResult{c.status, c.out,
                                    std::string(c.tool) + ": " + f.text + "\n" + c.errTail}));
        }
    EXPECT_FALSE(exists("/var/lib/mendsuite/installed/100001-01"));
}

TEST_F(ToolEnding, AnInstallStoppedByMemoryIsUndoneByTheNextRun) {
    // clang-format off
    spoolPatch("100001-01", {{"/opt/app/a", "a\n"}});
    // clang-format on
    // Before the first change: the failure line names the patch, nothing
    // was changed.
    RunResult r = failAt("fixinst", {"/spool/100001-01"}, "planned", "undecided");
    EXPECT_EQ(r, (RunResult{9, checking + "\nPatch 100001-01 failed: injected failure\n", ""}));
    EXPECT_FALSE(exists("/opt/app/a"));

    // After it: the run ends before its undo, which the next run makes.
    r = failAt("fixinst", {"/spool/100001-01"}, "marked", "nomemory");
    EXPECT_EQ(
        r, (RunResult{10, installing + "\nPatch 100001-01 failed: Cannot allocate memory\n", ""}));
    EXPECT_FALSE(exists("/var/lib/mendsuite/installed/100001-01"));
    r = install("100001-01");
    EXPECT_EQ(r,
              (RunResult{0, installed("100001-01", {"PKG100001"}),
                         "fixinst: the interrupted installation of patch 100001-01 was undone\n"}));
    EXPECT_EQ(readFile("/opt/app/a"), "a\n");
}

TEST_F(ToolEnding, ARemovalStoppedByMemorySaysWhetherItWasBegun) {
    // clang-format off
    spoolPatch("100001-01", {{"/opt/app/a", "a\n"}});
    // clang-format on
    ASSERT_EQ(install("100001-01").status, 0);
    const std::string backing = checking + "Backing out patch 100001-01...\n";
    const std::string err = "fixdel: patch 100001-01 cannot be removed: Cannot allocate memory\n";

    // Before the commit point: nothing was changed.
    RunResult r = failAt("fixdel", {"100001-01"}, "staged", "nomemory");
    EXPECT_EQ(r, (RunResult{9, backing + "Fixdel is terminating.\n", err}));
    EXPECT_EQ(readFile("/opt/app/a"), "a\n");

    // After it (the run first tidies what the last one prepared): stopped
    // half-way, completed by the next run.
    r = failAt("fixdel", {"100001-01"}, "committed", "nomemory");
    EXPECT_EQ(r, (RunResult{10, backing + "Fixdel is terminating.\n",
                            "fixdel: the removal of patch 100001-01 was stopped before it changed "
                            "anything; what it had prepared was removed\n" +
                                err}));
    EXPECT_FALSE(exists("/var/lib/mendsuite/installed/100001-01"));
    r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_FALSE(exists("/opt/app/a"));
}

} // namespace

// The set-user-ID program's safe forms: what every program it starts inherits
// (identity, groups, environment, descriptors, core-file limit), the
// permanent drop that cannot be undone, and closed standard descriptors.
//
// Privileged tools are started through privchild, a test-only driver linked
// with the same primitives and installed set-user-ID root like mendctl.

#include "privateroot.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using Env = std::vector<std::string>;

const std::string cim = "/usr/sadm/lib/mendsuite/mendctl.cim";
const std::string privchild = "/usr/bin/privchild";
const std::string privilegedTool = "/usr/sbin/fixinst";
const std::string plainTool = "/usr/bin/unzip";
// Compared for equality with a child's open descriptors, so a leaked one and a missing standard
// one both fail.
const std::vector<int> standardFds = {0, 1, 2};

// Makes group lists comparable as sets: order does not matter, nor does a primary group that is
// listed twice. The sort must come first, because unique removes only neighbouring duplicates.
std::vector<gid_t> sorted(std::vector<gid_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The groups the group database gives a user, including gid itself. The count goes in as the room
// available and comes back as the number found; more than 256 groups makes the call return -1 and
// fails the expectation.
std::vector<gid_t> groupsOf(const std::string &name, gid_t gid) {
    std::vector<gid_t> groups(256);
    int n = static_cast<int>(groups.size());
    EXPECT_GE(getgrouplist(name.c_str(), gid, groups.data(), &n), 0);
    groups.resize(static_cast<size_t>(n));
    return sorted(groups);
}

// The groups this test process really holds, which can differ from the database's answer. Root's
// own runs are compared with these, since they inherit their groups unchanged.
std::vector<gid_t> ownGroups() {
    std::vector<gid_t> groups(256);
    groups.resize(static_cast<size_t>(getgroups(256, groups.data())));
    return sorted(groups);
}

// Keeps order and duplicates, which matters because environments are compared entry by entry. The
// first list is a copy, so the caller's stays as it was.
Env concat(Env a, const Env &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a user might set to subvert a privileged program. The dynamic loader
// itself strips LD_PRELOAD and LD_LIBRARY_PATH from a set-user-ID program's
// environment; everything else here reaches mendctl.
const Env hostile = {
    "PATH=/tmp/ubin:/usr/bin:/bin",
    "HOME=/tmp/u",
    "LOGNAME=someone",
    "USER=someone",
    "SHELL=/tmp/ubin/sh",
    "IFS=/",
    "ENV=/tmp/u/env",
    "BASH_ENV=/tmp/u/env",
    "SHELLOPTS=xtrace",
    "PS4=$(touch /tmp/pwned)",
    "BASH_FUNC_ls%%=() { id; }",
    "LANG=/tmp/u/locale",
    "TZ=/tmp/u/zone",
    "LC_TIME=%n%n",
    "TERM=vt100",
    "LC_MESSAGES=C",
    "LANGUAGE=de",
    "CDPATH=/tmp",
    "GCONV=x",
    // Harmless values under names that only begin like allowed ones.
    "TERM_PROGRAM=x",
    "TZNAME=x",
    "LANGX=C",
};
// Kept apart from the list above because the expected result differs: started set-user-ID by
// another user, a program never sees these, so they are missing even where the environment is
// otherwise passed on whole.
const Env loaderVars = {"LD_PRELOAD=/tmp/u/evil.so", "LD_LIBRARY_PATH=/tmp/u"};

// What a privileged program gets from that: the fixed part, then the
// harmless variables in the caller's order.
Env cleanFromHostile() {
    // Allowed names are not enough, the value counts too: LANG and TZ hold paths and LC_TIME holds
    // percent signs, so all three are dropped, while TERM, LC_MESSAGES and LANGUAGE stay.
    return concat(superuserEnv(), {"TERM=vt100", "LC_MESSAGES=C", "LANGUAGE=de"});
}

class Hardening : public PrivateRootTest {
  protected:
    void prepare() override {
        installStandin(cim);
        installStandin(privilegedTool);
        installStandin(plainTool);
        installSetuid(PRIVCHILD_BINARY, privchild);
        // Groups that tell the superuser's from the user's.
        writer = adminUser(false, true);
        reader = adminUser(true, false);
        // Group 5100 holds both users and 5200 only root. A child that kept the wrong list shows
        // one of them too many or too few.
        addGroup("muserextra", 5100, {writer.name, reader.name});
        addGroup("mrootextra", 5200, {"root"});
        // An inherited descriptor that no child may receive.
        int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The tests pass the descriptor on by the fixed number 5. If open already returned 5
        // nothing is left to do, and dup3 would fail with EINVAL on two equal numbers.
        if (fd != 5) {
            ASSERT_EQ(dup3(fd, 5, O_CLOEXEC), 5);
            close(fd);
        }
    }

    /// Runs privchild with the given steps.
    RunResult drive(const TestUser &u, std::vector<std::string> steps, const RunOptions &o = {}) {
        // Steps become the arguments after the program name and are carried out in order, such as
        // "assume", "drop", "dropforgood" and "run=path".
        steps.insert(steps.begin(), "privchild");
        return runProgram(u, privchild, steps, o);
    }

    // Replaces the whole environment, with the sanitizer's variables first, which is why expected
    // environments are built in the same order. It also hands down descriptor 5, so every
    // descriptor check after such a run tests for a leak as well.
    RunOptions withEnv(const Env &env) {
        RunOptions o;
        o.replaceEnv = true;
        o.env = concat(sanitizerEnv(), env);
        o.inheritFds = {5};
        return o;
    }

    // All three user and group IDs must be the user's, and the groups those of the database, with
    // nothing left over from root.
    void expectUser(const StandinRecord &rec, const TestUser &u) {
        EXPECT_EQ(rec.ruid, u.uid);
        EXPECT_EQ(rec.euid, u.uid);
        EXPECT_EQ(rec.suid, u.uid) << "the saved ID would let it take root back";
        EXPECT_EQ(rec.rgid, u.gid);
        EXPECT_EQ(rec.egid, u.gid);
        EXPECT_EQ(rec.sgid, u.gid);
        EXPECT_EQ(sorted(rec.groups), groupsOf(u.name, u.gid));
        EXPECT_EQ(rec.fds, standardFds);
    }

    // The counterpart for a cleaned root child: its groups are root's from the database, not the
    // list of the user who started mendctl.
    void expectSuperuser(const StandinRecord &rec) {
        EXPECT_EQ(rec.ruid, 0u);
        EXPECT_EQ(rec.euid, 0u);
        EXPECT_EQ(rec.suid, 0u);
        EXPECT_EQ(rec.rgid, 0u);
        EXPECT_EQ(rec.egid, 0u);
        EXPECT_EQ(rec.sgid, 0u);
        EXPECT_EQ(sorted(rec.groups), groupsOf("root", 0));
        EXPECT_EQ(rec.fds, standardFds);
    }

    TestUser writer, reader;
};

TEST_F(Hardening, ClientRunsWhollyAsTheInvokingUserWithItsEnvironment) {
    for (const TestUser &u : {writer, reader}) {
        SCOPED_TRACE(u.name);
        // Clears the previous user's record, so that exactly one is expected in each round.
        removeTree("/tmp/standin/mendctl.cim.rec");
        RunResult r =
            run(u, {"get", "-H", "h:1", "-n", "sys1"}, withEnv(concat(hostile, loaderVars)));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        auto recs = records("mendctl.cim");
        ASSERT_EQ(recs.size(), 1u);
        expectUser(recs[0], u);
        // Makes sure that the users' groups differ from root's; if they were equal, the group
        // check above would prove nothing.
        EXPECT_NE(sorted(recs[0].groups), groupsOf("root", 0));
        // The loader variables were passed in but are not expected here. The rest, hostile or not,
        // arrives unchanged, because the client has no more rights than the user.
        EXPECT_EQ(recs[0].env, concat(sanitizerEnv(), hostile));
    }
}

TEST_F(Hardening, RootsRemoteRequestKeepsEverything) {
    // Root gains nothing from the set-user-ID bit, so the loader leaves this variable in place. It
    // names a missing directory so that no library is picked up from it.
    Env env = concat(hostile, {"LD_LIBRARY_PATH=/nonexistent"});
    RunResult r = run(root, {"add", "-n", "sys1", "-i", "123456-01"}, withEnv(env));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto recs = records("mendctl.cim");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].ruid, 0u);
    EXPECT_EQ(recs[0].euid, 0u);
    EXPECT_EQ(recs[0].suid, 0u);
    EXPECT_EQ(sorted(recs[0].groups), ownGroups());
    EXPECT_EQ(recs[0].env, concat(sanitizerEnv(), env));
    EXPECT_EQ(recs[0].fds, standardFds);
}

TEST_F(Hardening, PrivilegedToolRunsWhollyAsTheSuperuser) {
    struct rlimit caller;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &caller), 0);
    struct rlimit lowered = caller;
    // Gives the soft limit a recognisable value, 1048576 or the hard limit if that is smaller. The
    // hard limit is left alone, so the old soft limit can be restored afterwards.
    lowered.rlim_cur = std::min<rlim_t>(caller.rlim_max, 1 << 20);
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &lowered), 0);
    // The tool's parent is privchild, which must hold no core limit but 0.
    setStandinScript("fixinst", "set -- $(grep '^Max core file size' /proc/$PPID/limits)\n"
                                "echo \"$5\" > /tmp/standin/parent-core\n");

    RunResult r =
        drive(writer, {"assume", "run=" + privilegedTool, "dropforgood", "run=" + plainTool},
              withEnv(concat(hostile, loaderVars)));
    // Restored before the checks, since a failing ASSERT leaves the test at once and would carry
    // the lowered limit into later ones.
    setrlimit(RLIMIT_CORE, &caller);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    auto tool = records("fixinst");
    ASSERT_EQ(tool.size(), 1u);
    expectSuperuser(tool[0]);
    EXPECT_EQ(tool[0].argv, (std::vector<std::string>{"fixinst", "arg"}));
    EXPECT_EQ(tool[0].env, cleanFromHostile());
#ifndef __SANITIZE_ADDRESS__ // its runtime lowers every process's core limit before main
    // The tool gets the caller's limits back, soft then hard, although its parent runs with 0.
    EXPECT_EQ(tool[0].core,
              std::to_string(lowered.rlim_cur) + " " + std::to_string(lowered.rlim_max));
#endif
    // The script splits the line "Max core file size 0 ..." into words; the fifth one is the soft
    // limit.
    EXPECT_EQ(readFile("/tmp/standin/parent-core"), "0\n");

    // After the permanent drop: wholly the user again, environment untouched.
    auto plain = records("unzip");
    ASSERT_EQ(plain.size(), 1u);
    expectUser(plain[0], writer);
    // Cleaning applies to the privileged child only; privchild's own environment still holds what
    // the user set.
    EXPECT_EQ(plain[0].env, concat(sanitizerEnv(), hostile));
    EXPECT_EQ(plain[0].core, tool[0].core);
}

// A plain drop can be reversed, since the second "assume" succeeds. Even so, the tool started in
// between must have no saved root ID, although its parent still keeps one.
TEST_F(Hardening, ToolStartedBetweenDropsRunsAsTheUser) {
    RunResult r = drive(
        writer, {"assume", "drop", "run=" + plainTool, "assume", "run=" + privilegedTool, "drop"},
        withEnv(hostile));
    EXPECT_EQ(r.status, 0) << r.err;
    auto plain = records("unzip");
    ASSERT_EQ(plain.size(), 1u);
    expectUser(plain[0], writer);
    EXPECT_EQ(plain[0].env, concat(sanitizerEnv(), hostile));
    auto tool = records("fixinst");
    ASSERT_EQ(tool.size(), 1u);
    expectSuperuser(tool[0]);
}

// The child alone takes root, from the saved ID: the parent never switches.
TEST_F(Hardening, ToolStartedAsTheSuperuserFromTheDroppedState) {
    RunResult r = drive(writer, {"runroot=" + privilegedTool, "run=" + plainTool},
                        withEnv(concat(hostile, loaderVars)));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto tool = records("fixinst");
    ASSERT_EQ(tool.size(), 1u);
    expectSuperuser(tool[0]);
    EXPECT_EQ(tool[0].env, cleanFromHostile());
    // The parent's real, effective, saved and file system user IDs. Only the saved one is 0, so
    // the parent was acting as the user while its child ran as root.
    EXPECT_EQ(tool[0].parentUids, (std::vector<uid_t>{writer.uid, writer.uid, 0, writer.uid}));
    auto plain = records("unzip");
    ASSERT_EQ(plain.size(), 1u);
    expectUser(plain[0], writer);
    EXPECT_EQ(plain[0].env, concat(sanitizerEnv(), hostile));

    // Without the privileges kept, as switching them on: refused in the parent.
    r = drive(reader, {"runroot=" + privilegedTool});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "setuid(saveduid): Invalid argument\n");
    // Still the one record of the writer's run: the refusal came before any tool was started.
    EXPECT_EQ(records("fixinst").size(), 1u);
}

TEST_F(Hardening, UserWithoutTheWriteAuthorizationCannotAssume) {
    RunResult r = drive(reader, {"assume", "run=" + privilegedTool});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "setuid(saveduid): Invalid argument\n");
    // The failed first step ends privchild, so the "run" step after it is never reached.
    EXPECT_TRUE(records("fixinst").empty());
}

// After the permanent drop root can still become user 0, which for root is no sign that the drop
// failed. The run must therefore go on to the second tool with status 0.
TEST_F(Hardening, RootIsUnharmedByTheRegainCheck) {
    Env env = concat(hostile, {"LD_LIBRARY_PATH=/nonexistent"});
    RunResult r = drive(
        root, {"assume", "run=" + privilegedTool, "dropforgood", "run=" + plainTool}, withEnv(env));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char *name : {"fixinst", "unzip"}) {
        auto recs = records(name);
        ASSERT_EQ(recs.size(), 1u) << name;
        EXPECT_EQ(recs[0].ruid, 0u);
        EXPECT_EQ(recs[0].euid, 0u);
        EXPECT_EQ(recs[0].suid, 0u);
        // Root's own run: nothing to clean, no group call.
        EXPECT_EQ(sorted(recs[0].groups), ownGroups()) << name;
        EXPECT_EQ(recs[0].env, concat(sanitizerEnv(), env)) << name;
        EXPECT_EQ(recs[0].fds, standardFds) << name;
    }
}

TEST_F(Hardening, WithoutTheSetUserIdBitEverythingRunsAsTheUser) {
    ASSERT_EQ(chmod("/usr/bin/mendctl", 0755), 0);
    // Without the bit, all the IDs are the user's from the start. "assume" then succeeds without
    // gaining anything, and fixinst runs as the user with the environment uncleaned.
    ASSERT_EQ(chmod(privchild.c_str(), 0755), 0);
    RunResult r =
        drive(writer, {"assume", "run=" + privilegedTool, "dropforgood", "run=" + plainTool},
              withEnv(hostile));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char *name : {"fixinst", "unzip"}) {
        auto recs = records(name);
        ASSERT_EQ(recs.size(), 1u) << name;
        expectUser(recs[0], writer);
        EXPECT_EQ(recs[0].env, concat(sanitizerEnv(), hostile)) << name;
    }
    // The program itself: remote requests reach the client, local ones pass
    // the authorization check without a privilege failure.
    r = run(writer, {"set", "-n", "sys1", "a=b"}, withEnv(hostile));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto recs = records("mendctl.cim");
    ASSERT_EQ(recs.size(), 1u);
    expectUser(recs[0], writer);
    r = run(writer, {"get", "-L"});
    // Only these two messages are ruled out; the status of the local request is deliberately left
    // open.
    EXPECT_EQ(r.err.find("not authorized"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("privileges"), std::string::npos) << r.err;
}

TEST_F(Hardening, ClosedStandardDescriptors) {
    // mendctl opens these lists itself. A newly opened file takes the lowest free number, so with
    // a standard descriptor closed it would land on 0, 1 or 2 unless the gap is filled first.
    writeFile("/tmp/mlist", "sys1\n");
    writeFile("/tmp/ids", "123456-01\n");
    // Inside $(...) the variable $$ is still the script's own process ID, so the links read are
    // those of the script and not of the substitution, whose output is a pipe. The subshell hides
    // a failed write, and the script exits with 0 regardless.
    setStandinScript("mendctl.cim", "r0=$(readlink /proc/$$/fd/0); r1=$(readlink /proc/$$/fd/1)\n"
                                    "r2=$(readlink /proc/$$/fd/2)\n"
                                    "printf '%s\\n' \"$r0\" \"$r1\" \"$r2\" > /tmp/standin/fds\n"
                                    "(echo out) 2>/dev/null; echo err >&2; exit 0\n");
    for (const TestUser &u : {writer, root}) {
        for (int closed : standardFds) {
            SCOPED_TRACE(u.name + " without descriptor " + std::to_string(closed));
            RunOptions o;
            o.closeFds = {closed};
            removeTree("/tmp/standin/mendctl.cim.rec");
            RunResult r = run(u, {"add", "-x", "mlist=/tmp/mlist", "-x", "idlist=/tmp/ids"}, o);
            EXPECT_EQ(r.status, 0);
            // What is written to the descriptor that was closed is lost, while the other stream
            // must arrive complete and unmixed.
            EXPECT_EQ(r.out, closed == 1 ? "" : "out\n");
            EXPECT_EQ(r.err, closed == 2 ? "" : "err\n");
            auto recs = records("mendctl.cim");
            ASSERT_EQ(recs.size(), 1u);
            // The contents of both lists are turned into plain options after "--", which proves
            // that the files were read correctly despite the closed descriptor.
            EXPECT_EQ(recs[0].argv, (std::vector<std::string>{cim, "add", "--", "-n", "sys1", "-i",
                                                              "123456-01"}));
            EXPECT_EQ(recs[0].fds, standardFds);
            std::istringstream fds(readFile("/tmp/standin/fds"));
            // The script wrote one line for each descriptor, in the order 0, 1, 2. Those that were
            // not closed must still be the runner's in-memory files; rfind with position 0 tests
            // for a prefix.
            for (int fd = 0; fd <= 2; ++fd) {
                std::string target;
                std::getline(fds, target);
                // For a set-user-ID start by another user the C library
                // already reopens a closed descriptor, the first on /dev/full.
                if (fd == closed)
                    EXPECT_TRUE(target == "/dev/null" ||
                                (u.uid != 0 && fd == 0 && target == "/dev/full"))
                        << fd << " is " << target;
                else
                    EXPECT_EQ(target.rfind("/memfd:", 0), 0u) << fd << " is " << target;
            }

            // Messages still go where they belong.
            r = run(u, {"add", "-L", "-x", "mlist=/tmp/mlist", "-x", "idlist=/nonexistent"}, o);
            // The missing list stops the request with 126. With descriptor 2 closed the message
            // disappears instead of turning up on standard output.
            EXPECT_EQ(r.status, 126);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, closed == 2 ? "" : "/nonexistent: No such file or directory\n");
        }
    }
}

TEST_F(Hardening, InheritedDescriptorReachesNoChild) {
    for (const TestUser &u : {writer, root}) {
        removeTree("/tmp/standin/mendctl.cim.rec");
        RunOptions o;
        // Root is included because no set-user-ID start is involved there, so mendctl itself has
        // to keep the descriptor from the client.
        o.inheritFds = {5};
        RunResult r = run(u, {"update", "-n", "sys1"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        auto recs = records("mendctl.cim");
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].fds, standardFds) << u.name;
    }
}

} // namespace

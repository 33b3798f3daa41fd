// fixinst and fixdel under attack and on failing file systems: links planted
// and swapped by another user while the tool runs, a held lock, a full file
// system, a read-only mount, a record in a lower layer of an overlay, and
// what crashed runs leave. The tools built for the tests stop at a named
// point (MENDSUITE_TEST_HOOK), where a second process changes the file system.

#include "tools.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ftw.h>
#include <grp.h>
#include <map>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The progress lines tell how far a run got. Expected output that holds only the first one means
// the tool stopped while checking, and the second means it had accepted the plan. The second
// constant is built from the first, so their order matters.
const std::string checking = "Checking installed patches...\n";
const std::string installing = checking + "Installing patch packages...\n";

// Polls every 10 ms, 2000 times at most, so for about 20 seconds. It returns without an error when
// the file does not appear, and the caller's own checks then have to fail.
void waitFor(const char *path) {
    for (int i = 0; i < 2000 && access(path, F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Fixture for runs in which something happens halfway. A tool given MENDSUITE_TEST_HOOK stops at
// the named point; /tmp/hook.reached then appears, and the tool goes on once /tmp/hook.go exists.
// Between the two the test, or a second process acting as mallory, can change the file system or
// kill the tool.
class HostileTools : public PrivateRootTest {
  protected:
    // The number 3200 is also written out in a case table below, so the two have to change
    // together.
    TestUser mallory{"mallory", 3200, 3300};

    void prepare() override {
        // A hook.go left from before would let a tool run straight past its hook, and an old
        // hook.reached would start the other process too early.
        for (const char *d : {"/srv", "/run/mendsuite", "/tmp/hook.reached", "/tmp/hook.go"})
            removeTree(d);
        installTools(true);
        addUser(mallory.name, mallory.uid, mallory.gid);
        // Writable by mallory's group, without the sticky bit: the kernel's
        // protection of links in sticky directories does not apply.
        makeDir("/srv/gw", 0775, 0, mallory.gid);
        // Together with the next file this is what planted links point to. Both are closed to
        // other users, so a change in them can only have come through a tool running as root.
        makeDir("/root/target", 0700);
        writeFile("/etc/victim", "secret\n", 0600);
    }

    // A test that stops at a failed ASSERT leaves its mounts behind, so they are taken off here,
    // before the base class cleans up. Where nothing is mounted the call fails and is ignored.
    void TearDown() override {
        for (const char *m : {"/opt/small", "/opt/ro", "/var/lib/mendsuite/installed"})
            umount2(m, MNT_DETACH);
        PrivateRootTest::TearDown();
    }

    // A patch of one package, PKG plus its base number.
    static void makePatch(const std::string &id, const std::vector<PayloadFile> &files,
                          const std::string &props = "") {
        // The package is named after the first six characters: 100001-01 gives
        // /spool/100001-01/PKG100001.
        std::string dir = "/spool/" + id + "/PKG" + id.substr(0, 6);
        // Tests build the same patch ID again with other files, and nothing of the earlier payload
        // may stay.
        removeTree("/spool/" + id);
        writeFile(dir + "/pkginfo",
                  "ZOLT_PATCHID=" + id + "\nZOLT_PATCH_PROPERTIES=" + props + "\n");
        // Made separately because a patch without files needs its root directory too; one test
        // adds a link there by hand.
        makeDir(dir + "/root");
        for (const auto &f : files)
            writeFile(dir + "/root" + f.path, f.content, f.mode);
    }

    // Runs a tool as root and waits for it to end. Hooks and shortened lock waits are passed in
    // env.
    RunResult tool(const std::string &name, const std::vector<std::string> &args,
                   const std::vector<std::string> &env = {}) {
        std::vector<std::string> argv = {name};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.env = env;
        return runProgram(root, "/usr/sbin/" + name, argv, options);
    }

    // Blocks until fixinst has ended, so a process that is to act during the run must be started
    // before this call.
    RunResult install(const std::string &id, const std::vector<std::string> &env = {}) {
        return tool("fixinst", {"/spool/" + id}, env);
    }

    // A second process, as `user`, that waits until the tool reaches its
    // hook, does `attack` there and lets the tool go on.
    static pid_t attacker(const TestUser &user, const std::function<void()> &attack) {
        // Both files are removed before the fork, so that neither side can take those of an
        // earlier run for its own.
        unlink("/tmp/hook.reached");
        unlink("/tmp/hook.go");
        // A fork copies output still waiting in the stdio buffers; flushed here, it stays with the
        // parent.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // The order matters: once the user ID is given up, the process may no longer change
            // its groups.
            if (setgroups(1, &user.gid) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
                setresuid(user.uid, user.uid, user.uid) != 0)
                _exit(120);
            waitFor("/tmp/hook.reached");
            attack();
            // Created after the change is complete, so the tool does not go on in a half-changed
            // tree.
            close(open("/tmp/hook.go", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
            // Leaves at once, so the child does not go on to run the test framework's own cleanup.
            _exit(0);
        }
        return pid;
    }

    // A status of 0 means the process had dropped its privileges and reached its end. It does not
    // tell whether the calls inside the attack worked.
    static void reap(pid_t pid) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
    }

    // Starts a tool that stops at `hook` and is left there; its output is
    // dropped.
    static pid_t startStopped(const std::vector<std::string> &argv, const std::string &hook) {
        // Cleared for the same reason as in attacker(): the files must belong to this run.
        unlink("/tmp/hook.reached");
        unlink("/tmp/hook.go");
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char *> cargv;
            for (const auto &a : argv)
                cargv.push_back(const_cast<char *>(a.c_str()));
            cargv.push_back(nullptr);
            std::string h = "MENDSUITE_TEST_HOOK=" + hook;
            // The whole environment of the tool. Nothing of the test's own gets in, so the usual
            // lock wait applies.
            char *env[] = {const_cast<char *>("PATH=/usr/bin:/bin"), h.data(), nullptr};
            execve(("/usr/sbin/" + argv[0]).c_str(), cargv.data(), env);
            // Reached only if the exec fails. The parent then sits out the full wait for the hook,
            // and finish() returns 122.
            _exit(122);
        }
        waitFor("/tmp/hook.reached");
        return pid;
    }

    // Lets a stopped tool go on and returns its status as a shell would. It also serves to collect
    // a tool that was killed: after SIGKILL it returns 128 + 9 = 137, and the go file has no
    // effect.
    static int finish(pid_t pid) {
        close(open("/tmp/hook.go", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        int status = -1;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// What a refused run must leave exactly as it was. /srv/gw is left out, because the tests change
// that directory themselves.
const std::vector<std::string> system_ = {"/root/target", "/etc/victim", "/var/lib/mendsuite",
                                          "/opt"};

// ---------------------------------------------------------------------------
// Links planted by other users.
// ---------------------------------------------------------------------------

TEST_F(HostileTools, LinksOnTheWayThatRootMustNotFollowAreRefused) {
    // In the first case the link belongs to mallory. In the second it belongs to root, but it lies
    // in a directory that mallory's group can write to, so its being there proves nothing.
    struct Case {
        uid_t owner; // of the link /srv/gw/sub -> /root/target
        std::string why;
    };
    const Case cases[] = {
        {3200, "a symbolic link that root does not own"                 },
        {0,    "a symbolic link in a directory that others can write to"},
    };
    // Following the link would put the file into /root/target.
    makePatch("100001-01", {
                               {"/srv/gw/sub/file", "payload\n"}
    });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        removeTree("/srv/gw/sub");
        ASSERT_EQ(symlink("/root/target", "/srv/gw/sub"), 0);
        // lchown changes the link itself; chown would change /root/target behind it.
        ASSERT_EQ(lchown("/srv/gw/sub", c.owner, c.owner), 0);
        auto before = snapshot(system_, false);
        RunResult r = install("100001-01");
        EXPECT_EQ(r.status, 11);
        // Just the checking line precedes the failure, so the link is turned down before the
        // installation begins.
        EXPECT_EQ(r.out, checking + "\nPatch 100001-01 failed: /srv/gw/sub: " + c.why +
                             "; nothing was changed.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(snapshot(system_, false), before);
    }
}

// The opposite of the test before: links as such are not refused, since common system layouts
// depend on them.
TEST_F(HostileTools, ARootOwnedLinkInARootOnlyDirectoryIsFollowed) {
    // As /lib -> usr/lib on a merged-/usr system.
    ASSERT_EQ(symlink("app", "/opt/lib"), 0);
    makePatch("100001-01", {
                               {"/opt/lib/x/file", "payload\n"}
    });
    RunResult r = install("100001-01");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile("/opt/app/x/file"), "payload\n");
    // The record keeps the path as the patch spells it, through the link, and not the resolved
    // /opt/app/x. It lists x as a directory the install made, so fixdel removes that and nothing
    // above it.
    EXPECT_EQ(readFile("/var/lib/mendsuite/installed/100001-01/files"),
              "D /opt/lib/x\nA /opt/lib/x/file\n");
    r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists("/opt/app/x"));
    // The link was there before the patch and has to outlive it.
    EXPECT_TRUE(fs::is_symlink("/opt/lib"));
}

// The plan is made while the tree is still in order, and the tree changes before the plan is
// carried out. What was checked by name has to be checked again when it is used.
TEST_F(HostileTools, ADirectorySwappedWhileFixinstRunsIsRefused) {
    struct Case {
        std::string name;
        std::string target; // payload file
        std::function<void()> attack;
        std::string why;
    };
    // In the second case the name leads to a plain directory again, so looking at the type is not
    // enough. The tool has to notice that it is not the directory it saw while planning.
    const Case cases[] = {
        {"a link for a directory the plan saw",      "/srv/gw/sub/file",
         [] {
             rename("/srv/gw/sub", "/srv/gw/sub.old");
             symlink("/root/target", "/srv/gw/sub");
         },                                             "/srv/gw/sub: a symbolic link that root does not own"},
        {"another directory for one the plan saw",   "/srv/gw/sub/file",
         [] {
             rename("/srv/gw/sub", "/srv/gw/sub.old");
             mkdir("/srv/gw/sub", 0777);
         },                                             "/srv/gw/sub: replaced while the tool was running"   },
 // Once accepted as made, then given owner and mode through the link.
        {"a link where the patch makes a directory", "/srv/gw/new/file",
         [] { symlink("/etc/victim", "/srv/gw/new"); },
         "/srv/gw/new: appeared while the tool was running"                                                  },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The attacks rename and create these, and the next case needs the starting state.
        for (const char *d : {"/srv/gw/sub", "/srv/gw/sub.old", "/srv/gw/new"})
            removeTree(d);
        // Root owns this directory, but mallory can still rename it: that takes write access to
        // /srv/gw, which the group has.
        makeDir("/srv/gw/sub", 0755);
        // Mode 04755 sets the set-user-ID bit, which makes a file that lands in the wrong place a
        // serious matter.
        makePatch("100001-01", {
                                   {c.target, "payload\n", 04755}
        });
        auto before = snapshot(system_, false);
        // Started first, since install() does not return until the tool has ended.
        pid_t pid = attacker(mallory, c.attack);
        RunResult r = install("100001-01", {"MENDSUITE_TEST_HOOK=planned"});
        reap(pid);
        EXPECT_EQ(r.status, 11);
        // The second progress line shows that the plan had been accepted and the refusal came
        // later, yet nothing was changed.
        EXPECT_EQ(r.out,
                  installing + "\nPatch 100001-01 failed: " + c.why + "; nothing was changed.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(snapshot(system_, false), before);
        // Nothing staged is left where the directory went either.
        for (const auto &e : fs::recursive_directory_iterator("/srv/gw"))
            EXPECT_EQ(e.path().string().find(".fixinst-"), std::string::npos) << e.path();
    }
}

// Covers a link that is there before fixdel starts, and one that appears after its check.
TEST_F(HostileTools, FixdelDoesNotFollowARepointedLink) {
    makeDir("/srv/gw/sub", 0755);
    makeDir("/etc/keep", 0755);
    // Has the same name as the payload file, so a removal that followed the link would hit this
    // file.
    writeFile("/etc/keep/victim", "keep\n");
    makePatch("100001-01", {
                               {"/srv/gw/sub/victim", "added\n"}
    });
    ASSERT_EQ(install("100001-01").status, 0);
    auto swap = [] {
        rename("/srv/gw/sub", "/srv/gw/sub.old");
        symlink("/etc/keep", "/srv/gw/sub");
    };

    // Planted before the run: refused, nothing changed.
    ASSERT_EQ(rename("/srv/gw/sub", "/srv/gw/sub.old"), 0);
    ASSERT_EQ(symlink("/etc/keep", "/srv/gw/sub"), 0);
    // The test made the link as root. Given to mallory, it is refused for its owner, which is the
    // reason the message names.
    ASSERT_EQ(lchown("/srv/gw/sub", mallory.uid, mallory.gid), 0);
    auto before = snapshot({"/etc/keep", "/var/lib/mendsuite", "/srv/gw"});
    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.out, checking + "Fixdel is terminating.\n");
    EXPECT_EQ(r.err, "fixdel: patch 100001-01 cannot be removed: /srv/gw/sub: a symbolic link "
                     "that root does not own; nothing was changed.\n");
    EXPECT_EQ(snapshot({"/etc/keep", "/var/lib/mendsuite", "/srv/gw"}), before);

    // Swapped after the check: the removal is made in the directory that was
    // checked, where the patch's file is.
    ASSERT_EQ(unlink("/srv/gw/sub"), 0);
    // Puts the real directory back, so that the check passes this time and the swap comes after
    // it.
    ASSERT_EQ(rename("/srv/gw/sub.old", "/srv/gw/sub"), 0);
    pid_t pid = attacker(mallory, swap);
    // At this hook the check is over and the removal is prepared but not carried out.
    r = tool("fixdel", {"100001-01"}, {"MENDSUITE_TEST_HOOK=staged"});
    reap(pid);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile("/etc/keep/victim"), "keep\n");
    // The patch's file is gone from the directory that was checked, under its new name. Going by
    // the path again would have led to /etc/keep/victim.
    EXPECT_FALSE(exists("/srv/gw/sub.old/victim"));
    EXPECT_FALSE(exists("/var/lib/mendsuite/installed/100001-01"));
}

// ---------------------------------------------------------------------------
// Locks.
// ---------------------------------------------------------------------------

TEST_F(HostileTools, AHeldLockIsReportedAndGivenUpAfterTheWait) {
    makePatch("100001-01", {
                               {"/opt/app/a", "a\n"}
    });
    makePatch("100002-01", {
                               {"/opt/app/b", "b\n"}
    });
    // Stopped halfway, this fixinst keeps the lock on the database until finish() lets it go on.
    pid_t holder = startStopped({"fixinst", "/spool/100001-01"}, "staged");
    struct stat st;
    ASSERT_EQ(stat("/run/mendsuite", &st), 0);
    // This is the directory type 040000 plus mode 0700. Other users cannot reach the lock files
    // inside, so they cannot hold them.
    EXPECT_EQ(st.st_mode, 040700u);
    EXPECT_EQ(st.st_uid, 0u);
    // The process ID is that of the fork, which an exec does not change.
    const std::string held = "/run/mendsuite/database.lock: held by process " +
                             std::to_string(holder) + " (fixinst); gave up after 1 seconds";
    // The shortened wait keeps the test quick. A removal and an installation are both tried, since
    // the two tools share one lock.
    RunResult r = tool("fixdel", {"100001-01"}, {"MENDSUITE_TEST_LOCK_WAIT=1"});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.out, checking + "Fixdel is terminating.\n");
    EXPECT_EQ(r.err, "fixdel: patch 100001-01 cannot be removed: " + held + "\n");
    r = install("100002-01", {"MENDSUITE_TEST_LOCK_WAIT=1"});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.out, checking + "\nPatch 100002-01 failed: " + held + "\n");
    EXPECT_FALSE(exists("/opt/app/b"));
    // The holder was not disturbed by the runs that gave up and completes its own installation.
    EXPECT_EQ(finish(holder), 0);

    // A lock held by a process that says nothing about itself.
    int fd = open("/run/mendsuite/patch.conf.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The test takes the lock itself and writes nothing about itself into the file, so the message
    // can only speak of another process.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::string conf = readFile("/etc/patch/patch.conf");
    r = tool("fxwsetup", {"-=", "a=b"}, {"MENDSUITE_TEST_LOCK_WAIT=1"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "fxwsetup: /run/mendsuite/patch.conf.lock: held by another process; gave "
                     "up after 1 seconds; /etc/patch/patch.conf is unchanged\n");
    EXPECT_EQ(readFile("/etc/patch/patch.conf"), conf);
    // Closing the descriptor releases the lock.
    close(fd);
}

// The tools lock files in a directory closed to others, not the directories that anyone can read.
// A lock on the latter must not delay them.
TEST_F(HostileTools, NoOtherUserCanHoldTheToolsLocks) {
    makePatch("100001-01", {
                               {"/opt/app/a", "a\n"}
    });
    ASSERT_EQ(install("100001-01").status, 0);
    // The directories everyone reads, locked by mallory, hold up nothing.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(1, &mallory.gid) != 0 || setresgid(mallory.gid, mallory.gid, mallory.gid) ||
            setresuid(mallory.uid, mallory.uid, mallory.uid) != 0)
            _exit(120);
        // The lock file is opened last, so that errno still tells about it when it is checked
        // below.
        int fds[] = {open("/etc/patch", O_RDONLY), open("/var/lib/mendsuite/installed", O_RDONLY),
                     open("/run/mendsuite/database.lock", O_RDONLY)};
        if (fds[0] < 0 || fds[1] < 0 || flock(fds[0], LOCK_EX) != 0 || flock(fds[1], LOCK_EX) != 0)
            _exit(121);
        // The open has to fail for lack of permission; a missing file would give another error and
        // show nothing about access.
        if (fds[2] >= 0 || errno != EACCES)
            _exit(122);
        // The hook files serve here as plain signals between the test and its child. The tools in
        // this test are given no hook.
        close(open("/tmp/hook.reached", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        waitFor("/tmp/hook.go");
        _exit(0);
    }
    waitFor("/tmp/hook.reached");
    // With a wait of one second, a tool that did depend on these locks would give up with an error
    // instead of holding up the test.
    RunResult r = tool("fixdel", {"100001-01"}, {"MENDSUITE_TEST_LOCK_WAIT=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = tool("fxwsetup", {"-=", "a=b"}, {"MENDSUITE_TEST_LOCK_WAIT=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    close(open("/tmp/hook.go", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // A status of 120, 121 or 122 would name the step at which the child failed: dropping
    // privileges, taking the locks, or being refused the lock file.
    reap(pid);
}

// ---------------------------------------------------------------------------
// The reconfiguration marker.
// ---------------------------------------------------------------------------

TEST_F(HostileTools, FixinstMakesTheReconfigurationMarker) {
    struct Case {
        std::string props;
        bool before; // /reconfigure there before, holding "old"
        bool after;
    };
    // Both reconfig properties lead to a marker and any other leads to none. In the last case a
    // marker already exists, and fixinst has to leave it alone.
    const Case cases[] = {
        {"reconfigafter",     false, true },
        {"reconfigimmediate", false, true },
        {"other",             false, false},
        {"reconfigafter",     true,  true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.props + (c.before ? " with a marker" : ""));
        removeTree("/reconfigure");
        // Content and mode differ from those of a marker made by fixinst, so replacing or changing
        // it would show.
        if (c.before)
            writeFile("/reconfigure", "old\n", 0644, 5, 6);
        makePatch("100001-01",
                  {
                      {"/opt/app/a", "a\n"}
        },
                  c.props);
        RunResult r = install("100001-01");
        EXPECT_EQ(r.status, 0) << r.out;
        struct stat st;
        ASSERT_EQ(lstat("/reconfigure", &st) == 0, c.after);
        if (c.before) {
            EXPECT_EQ(readFile("/reconfigure"), "old\n");
            // This is 0100000 for a regular file plus the mode 0644 it was given.
            EXPECT_EQ(st.st_mode, 0100644u);
        } else if (c.after) {
            // A regular file with no permission bits at all, the same kind of marker that fxwsvc
            // makes.
            EXPECT_EQ(st.st_mode, 0100000u);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, 0u);
            EXPECT_EQ(st.st_size, 0);
        }
        EXPECT_FALSE(exists("/var/lib/mendsuite/installed/100001-01/reconfigure"));
        // The next case installs the same patch ID, so the patch has to be off the system by then.
        ASSERT_EQ(tool("fixdel", {"100001-01"}).status, 0);
        // A removal leaves the marker: the system still has to reconfigure.
        EXPECT_EQ(lstat("/reconfigure", &st) == 0, c.after);
    }
}

// An undo must take back a marker that the broken-off install made but keep one that was there
// before it.
TEST_F(HostileTools, UndoingAnInstallRemovesTheMarkerItMade) {
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "there before" : "made by the install");
        removeTree("/reconfigure");
        // Empty and with mode 0, it looks just like one made by fixinst. The undo cannot tell from
        // the file whose it is and has to know it from what the install noted down.
        if (before)
            writeFile("/reconfigure", "", 0);
        makePatch("100001-01",
                  {
                      {"/opt/app/a", "a\n"}
        },
                  "reconfigafter");
        auto start = snapshot({"/opt", "/var/lib/mendsuite"});
        // Killed just before its commit point.
        pid_t pid = startStopped({"fixinst", "/spool/100001-01"}, "marked");
        EXPECT_TRUE(exists("/reconfigure"));
        // SIGKILL cannot be caught, so the tool gets no chance to tidy up and the state is that of
        // a crash.
        kill(pid, SIGKILL);
        EXPECT_EQ(finish(pid), 128 + SIGKILL);
        RunResult r = tool("fixdel", {"100001-01"});
        // Status 3 tells that fixdel undid an unfinished install. An ordinary removal ends with 0.
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "fixdel: the interrupted installation of patch 100001-01 was undone\n");
        EXPECT_EQ(exists("/reconfigure"), before);
        EXPECT_EQ(snapshot({"/opt", "/var/lib/mendsuite"}), start);
    }
}

// ---------------------------------------------------------------------------
// Leftovers of crashed runs.
// ---------------------------------------------------------------------------

TEST_F(HostileTools, EachToolRemovesTheStageFilesOfTheOther) {
    // The file exists before the patch, so the install has to replace it and the removal has to
    // bring it back. Both stage a copy beside it.
    writeFile("/opt/app/conf", "v0\n");
    makePatch("100001-01", {
                               {"/opt/app/conf", "v1\n"}
    });
    makePatch("100002-01", {
                               {"/opt/app/other", "x\n"}
    });
    const std::vector<std::string> dirs = {"/opt", "/var/lib/mendsuite"};
    auto clean = snapshot(dirs);

    // fixinst killed after staging: fixdel undoes it.
    pid_t pid = startStopped({"fixinst", "/spool/100001-01"}, "staged");
    // The stage file lies in the directory of its target, named after the target, the tool and the
    // patch. Here conf gives .conf.fixinst-100001-01.
    EXPECT_TRUE(exists("/opt/app/.conf.fixinst-100001-01"));
    kill(pid, SIGKILL);
    finish(pid);
    RunResult r = tool("fixdel", {"100001-01"});
    // The patch was not yet installed, so undoing the rest is all there is to do.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(snapshot(dirs), clean);

    // fixdel killed after staging: fixinst removes what it staged.
    ASSERT_EQ(install("100001-01").status, 0);
    // A second reference state, this time with the patch installed, since a removal stopped this
    // early must leave it installed.
    auto installed = snapshot(dirs);
    pid = startStopped({"fixdel", "100001-01"}, "staged");
    EXPECT_TRUE(exists("/opt/app/.conf.fixdel-100001-01"));
    kill(pid, SIGKILL);
    finish(pid);
    // Any patch will do: fixinst clears up after the other tool before its own work, and it says
    // so.
    r = install("100002-01");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "fixinst: the removal of patch 100001-01 was stopped before it changed "
                     "anything; what it had prepared was removed\n");
    EXPECT_FALSE(exists("/opt/app/.conf.fixdel-100001-01"));
    EXPECT_FALSE(exists("/var/lib/mendsuite/installed/100001-01/removing"));
    // Takes the second patch off again, so that what remains can be compared with the state
    // before.
    ASSERT_EQ(tool("fixdel", {"100002-01"}).status, 0);
    EXPECT_EQ(snapshot(dirs), installed);
}

// A crash right after the commit leaves a finished install with its marker still in the record.
// The next run has to drop the marker and keep the patch.
TEST_F(HostileTools, TheCommitMarkerLeftByACrashIsRemoved) {
    makePatch("100001-01", {
                               {"/opt/app/a", "a\n"}
    });
    ASSERT_EQ(install("100001-01").status, 0);
    // Placed by hand instead of by a crash at that moment.
    writeFile("/var/lib/mendsuite/installed/100001-01/committing", "");
    makePatch("100002-01", {
                               {"/opt/app/b", "b\n"}
    });
    RunResult r = install("100002-01");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists("/var/lib/mendsuite/installed/100001-01/committing"));
    // The first patch is still in place, so the marker was not taken for an install to be undone.
    EXPECT_EQ(readFile("/opt/app/a"), "a\n");
}

// ---------------------------------------------------------------------------
// Failing file systems.
// ---------------------------------------------------------------------------

TEST_F(HostileTools, AFullFileSystemChangesNothing) {
    makeDir("/opt/small");
    // The mount holds 64 KiB and the payload has 256 KiB, so staging it has to fail.
    ASSERT_EQ(mount("tmpfs", "/opt/small", "tmpfs", 0, "size=64k"), 0);
    writeFile("/opt/small/conf", "v0\n");
    std::string big(256 * 1024, 'x');
    // The first file is on another file system, where there is room. What was staged for it has to
    // be taken back when the second one fails.
    makePatch("100001-01", {
                               {"/opt/app/a",      "a\n"},
                               {"/opt/small/conf", big  }
    });
    auto before = snapshot(system_, false);
    RunResult r = install("100001-01");
    EXPECT_EQ(r.status, 9);
    // The path in the message is that of the stage file, so the target itself had not been
    // touched.
    EXPECT_EQ(r.out, installing + "\nPatch 100001-01 failed: /opt/small/.conf.fixinst-100001-01: "
                                  "No space left on device; nothing was changed.\n");
    EXPECT_EQ(snapshot(system_, false), before);

    // Installed while there was room; removed once the file system is full.
    makePatch("100001-01", {
                               {"/opt/small/conf", "v1\n"}
    });
    ASSERT_EQ(install("100001-01").status, 0);
    int fd = open("/opt/small/fill", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Large writes first, then single bytes for the last gap. The loop ends when not even one byte
    // fits.
    while (write(fd, big.data(), big.size()) > 0 || write(fd, "x", 1) > 0) {
    }
    close(fd);
    before = snapshot(system_, false);
    r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 9);
    // Fixdel stages the original content beside the target before it changes anything, so a
    // removal needs space too and can fail for lack of it.
    EXPECT_EQ(r.err, "fixdel: patch 100001-01 cannot be removed: "
                     "/opt/small/.conf.fixdel-100001-01: No space left on device; nothing was "
                     "changed.\n");
    EXPECT_EQ(snapshot(system_, false), before);
    unlink("/opt/small/fill");
    // As the failed run changed nothing, this is an ordinary removal that ends with 0, not the
    // completion of an earlier one.
    r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile("/opt/small/conf"), "v0\n");
}

// A removal past its commit point cannot go back. What it could not do stays open, and it holds up
// just the patches that touch the same files.
TEST_F(HostileTools, AReadOnlyTargetHoldsUpOnlyTheOperationsOnItsFiles) {
    writeFile("/opt/app/conf", "v0\n");
    makeDir("/opt/ro");
    // One file can be restored and the other cannot be removed, so the removal gets stuck halfway.
    makePatch("100001-01", {
                               {"/opt/app/conf", "v1\n"},
                               {"/opt/ro/added", "x\n" }
    });
    ASSERT_EQ(install("100001-01").status, 0);
    ASSERT_EQ(mount("/opt/ro", "/opt/ro", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, "/opt/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    RunResult r = tool("fixdel", {"100001-01"});
    // Status 10 means that the removal has begun and will be completed, unlike 9, with which
    // nothing was changed.
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, "fixdel: patch 100001-01 cannot be removed: /opt/ro/added: Read-only file "
                     "system; the next run of fixinst or fixdel completes the removal.\n");
    // Reported by each fixinst run while the removal is open, whether or not its own patch can go
    // on.
    const std::string incomplete =
        "fixinst: the removal of patch 100001-01 is incomplete: /opt/ro/added: Read-only file "
        "system; \"fixdel 100001-01\" completes it once that is put right\n";

    // Another patch goes on, told about the removal.
    makePatch("100002-01", {
                               {"/opt/app/other", "x\n"}
    });
    r = install("100002-01");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, incomplete);
    // One that touches the same file is refused.
    makePatch("100003-01", {
                               {"/opt/app/conf", "v3\n"}
    });
    r = install("100003-01");
    // This patch would replace a file that the open removal still has a claim on, so it has to
    // wait.
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, checking + "\nPatch 100003-01 failed: /opt/app/conf: the removal of patch "
                                "100001-01 is incomplete; \"fixdel 100001-01\" completes it once "
                                "that is put right\n");
    EXPECT_EQ(r.err, incomplete);

    ASSERT_EQ(umount("/opt/ro"), 0);
    r = tool("fixdel", {"100001-01"});
    // Status 3 again: the run completed earlier work instead of starting a removal of its own.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "fixdel: the interrupted removal of patch 100001-01 was completed\n");
    EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
    EXPECT_FALSE(exists("/opt/ro/added"));
}

// On an overlay, what comes from a lower layer cannot be handled like a plain directory, and
// fixdel has to remove the record all the same.
TEST_F(HostileTools, ARecordInALowerLayerIsRemoved) {
    writeFile("/opt/app/conf", "v0\n");
    makePatch("100001-01", {
                               {"/opt/app/conf", "v1\n"}
    });
    ASSERT_EQ(install("100001-01").status, 0);
    // The database as an image built with the patch installed holds it.
    makeDir("/srv/layers");
    // An overlay needs its upper and work directories on one file system that supports this use.
    // The tmpfs provides that even where the root is an overlay itself.
    ASSERT_EQ(mount("tmpfs", "/srv/layers", "tmpfs", 0, nullptr), 0);
    // Copies the record of the installed patch into the layer that the overlay will not write to.
    fs::copy("/var/lib/mendsuite/installed", "/srv/layers/lower", fs::copy_options::recursive);
    makeDir("/srv/layers/upper");
    makeDir("/srv/layers/work");
    // With redirect_dir=off the kernel refuses to rename a directory that comes from the lower
    // layer. A removal that relied on moving the record out of the way would fail here.
    ASSERT_EQ(mount("overlay", "/var/lib/mendsuite/installed", "overlay", 0,
                    "lowerdir=/srv/layers/lower,upperdir=/srv/layers/upper,"
                    "workdir=/srv/layers/work,redirect_dir=off"),
              0)
        << strerror(errno);
    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
    // A default-made iterator is the end, so equality means the directory has no entries, hidden
    // ones included.
    EXPECT_EQ(fs::directory_iterator("/var/lib/mendsuite/installed"), fs::directory_iterator());
    // The overlay goes first, because it uses the tmpfs below it.
    umount2("/var/lib/mendsuite/installed", MNT_DETACH);
    umount2("/srv/layers", MNT_DETACH);
}

// ---------------------------------------------------------------------------
// Patches that cannot be read.
// ---------------------------------------------------------------------------

TEST_F(HostileTools, WhatCannotBeReadIsNotTakenForAbsent) {
    makePatch("100001-01", {
                               {"/opt/app/a", "a\n"}
    });
    // A pkginfo that cannot be opened (a loop of links) is no missing one.
    makeDir("/spool/100001-01/PKGloop");
    // The target is relative to the link's own directory, so the link points to itself and opening
    // it fails.
    ASSERT_EQ(symlink("pkginfo", "/spool/100001-01/PKGloop/pkginfo"), 0);
    RunResult r = install("100001-01");
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "fixinst: /spool/100001-01/PKGloop/pkginfo: Too many levels of symbolic "
                     "links\n");
    // The patch also holds a sound package with this file. One unreadable package stops the whole
    // patch.
    EXPECT_FALSE(exists("/opt/app/a"));

    // A link in a payload is said to be one.
    makePatch("100002-01", {});
    // Added by hand, since makePatch() writes regular files only. It needs the root directory that
    // makePatch() makes even without files.
    ASSERT_EQ(symlink("/etc/victim", "/spool/100002-01/PKG100002/root/link"), 0);
    r = install("100002-01");
    // The same status as above, but this failure is found while checking the patch and is reported
    // on standard output.
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, checking + "\nPatch 100002-01 failed: /spool/100002-01/PKG100002/root/link: "
                                "a symbolic link\n");
}

} // namespace

namespace {

// What a failed flush to disk says, at each point of a removal: the reports
// say what state the system is in.
TEST_F(HostileTools, EachReportOfAFailedSyncSaysWhatHolds) {
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    struct Case {
        // Counted from 1 over the whole run of fixdel. An fsync added to or taken from fixdel
        // shifts the cases that come after it.
        int when; // the fsync that fails
        int status;
        std::string err;
        bool restored; // /opt/app/conf is the original again
        // It is 0 where the first run changed nothing and the next does the whole removal, and 3
        // where the next one finishes what was left.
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
        // Each case starts with an empty database, so leftovers of the case before cannot add work
        // and shift the count of fsync calls.
        removeTree("/var/lib/mendsuite/installed");
        makeDir("/var/lib/mendsuite/installed");
        writeFile("/opt/app/conf", "v0\n");
        makePatch("100001-01", {
                                   {"/opt/app/conf", "v1\n"}
        });
        ASSERT_EQ(install("100001-01").status, 0);
        RunResult r = runProgram(root, "/usr/bin/strace",
                                 {"strace", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                  "inject=fsync:error=EIO:when=" + std::to_string(c.when),
                                  "/usr/sbin/fixdel", "100001-01"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // Has to agree with the message: v1 where nothing was changed, v0 once the original was
        // put back, even if the run then failed.
        EXPECT_EQ(readFile("/opt/app/conf"), c.restored ? "v0\n" : "v1\n");
        // Whatever it said, the next run leaves the patch removed and nothing else.
        r = tool("fixdel", {"100001-01"});
        EXPECT_EQ(r.status, c.next) << r.err;
        EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
        EXPECT_EQ(fs::directory_iterator("/var/lib/mendsuite/installed"), fs::directory_iterator());
        // Only conf starts with a c here, while the names of stage files start with a dot, so this
        // finds any that were left.
        for (const auto &e : fs::directory_iterator("/opt/app"))
            EXPECT_EQ(e.path().filename().string()[0], 'c') << e.path();
    }
}

} // namespace

namespace {

// A directory that cannot be read is no empty directory: the first read of
// each tool's first listing fails.
TEST_F(HostileTools, AFailedDirectoryReadStopsTheTool) {
    // The failing read is injected with strace, so without it there is nothing to test.
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    makePatch("100001-01", {
                               {"/opt/app/a", "a\n"}
    });
    // Has to exist for fxwsvc in the last part, so that the error is that of a failed read and not
    // of a missing directory.
    makeDir("/var/spool/patch-source");
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out;
        std::string err;
    };
    // clang-format off
    const Case cases[] = {
        {{"/usr/sbin/fixinst", "/spool/100001-01"}, 6, checking,
         "fixinst: /spool/100001-01: Input/output error\n"},
        {{"/usr/sbin/fixdel", "100001-01"}, 8, checking + "Fixdel is terminating.\n",
         "fixdel: patch 100001-01 cannot be removed: /var/lib/mendsuite/installed: Input/output "
         "error\n"},
    };
    // clang-format on
    auto before = snapshot(system_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        // getdents64 is the call below a directory listing. With when=1 the first one fails,
        // before the tool has seen any name.
        std::vector<std::string> argv = {"strace",
                                         "-o",
                                         "/dev/null",
                                         "-e",
                                         "trace=getdents64",
                                         "-e",
                                         "inject=getdents64:error=EIO:when=1"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        RunResult r = runProgram(root, "/usr/bin/strace", argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Taking the failed listing for an empty one could make a tool go on with wrong facts, so
        // nothing may have changed.
        EXPECT_EQ(snapshot(system_), before);
    }
    // The two reads before are those of the walk for Config.properties.
    RunResult r = runProgram(root, "/usr/bin/strace",
                             {"strace", "-o", "/dev/null", "-e", "trace=getdents64", "-e",
                              "inject=getdents64:error=EIO:when=3", "/usr/sbin/fxwsvc", "-l"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "fxwsvc: /var/spool/patch-source: Input/output error\n"
                     "StateMachine.start(): State machine failed.\n");
}

} // namespace

namespace {

// The directories a run keeps open stay within the descriptors it may have.
TEST_F(HostileTools, APatchOfManyDirectoriesWithinALowDescriptorLimit) {
    std::vector<PayloadFile> files;
    // A run that kept each of these 300 directories open at once would need far more than the 64
    // descriptors allowed below.
    for (int i = 0; i < 300; ++i)
        files.push_back({"/opt/many/d" + std::to_string(i) + "/file", "x\n"});
    makePatch("100001-01", files);
    // The exec makes the tool take the place of the shell, with the limit that ulimit has just
    // set.
    for (const std::string cmd :
         {"exec /usr/sbin/fixinst /spool/100001-01", "exec /usr/sbin/fixdel 100001-01"}) {
        SCOPED_TRACE(cmd);
        RunResult r = runProgram(root, "/bin/sh", {"sh", "-c", "ulimit -n 64; " + cmd});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    // The install made this directory and the 300 below it, so the removal has to take all of them
    // away, under the same limit.
    EXPECT_FALSE(exists("/opt/many"));
}

} // namespace

// Reused sessions' pure parts: the control-socket directory, made and
// checked, the socket names, the ssh options, and what counts as a master
// that was gone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "control.h"
#include "sshcmd.h"
#include "sshlog.h"

namespace {

using Words = std::vector<std::string>;

// Gives each test a fresh directory under /tmp, in which the test lays out the base and runtime
// directories that it then passes to controlDirectory. The base, the runtime directory and the uid
// all go in as arguments, so a test can pose as another user. The ControlPath tests further down
// need no fixture, as they touch no files.
class ControlDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char tmpl[] = "/tmp/ct.XXXXXX"; // socket paths are short
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // mkdir's mode is cut by the umask (with 022, 0777 becomes 0755), so chmod sets the exact bits
    // afterwards. EXPECT is used because ASSERT cannot return from a function that has a value to
    // return.
    std::string dir(const std::string &name, mode_t mode) {
        std::string path = root + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    std::string root;
};

TEST_F(ControlDirectory, ChoosesAndChecks) {
    uid_t uid = getuid();
    std::string tmp = dir("t", 01777), fallback = tmp + "/mendctl-cim-" + std::to_string(uid);
    // Three directories of the user's own that differ in mode: 0700 is taken, while 0777 and 0770
    // must lead to the fallback.
    std::string runtime = dir("r", 0700), open = dir("o", 0777), group = dir("g", 0770);
    std::string problem;
    struct Case {
        const char *xdg;
        std::string want;
    };
    // slashed must give the same path as runtime, without a doubled slash.
    const std::string longName = "/" + std::string(40, 'x'), slashed = runtime + "/";
    const Case cases[] = {
        {nullptr,          fallback                },
        {runtime.c_str(),  runtime + "/mendctl-cim"},
        {slashed.c_str(),  runtime + "/mendctl-cim"},
        {open.c_str(),     fallback                },
        {group.c_str(),    fallback                },
        {"relative",       fallback                },
        {"",               fallback                },
        {"/no/such/dir",   fallback                },
        {longName.c_str(), fallback                },
    };
    // The first case finds no fallback directory and has it made; later cases meet it again, so
    // the loop covers both making and reusing.
    for (const Case &c : cases) {
        EXPECT_EQ(cim::controlDirectory(c.xdg, tmp, uid, problem), c.want)
            << (c.xdg ? c.xdg : "(unset)");
        // Passing over an unfit runtime directory is no error: problem stays empty as long as the
        // fallback works.
        EXPECT_EQ(problem, "");
        struct stat st;
        // lstat, so that a symbolic link would not pass for the directory it points to.
        ASSERT_EQ(lstat(c.want.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // A runtime directory with a space cannot go into an option value as it is.
    std::string spaced = dir("s p", 0700);
    // Owner and mode are right here, so the space alone sends it to the fallback.
    EXPECT_EQ(cim::controlDirectory(spaced.c_str(), tmp, uid, problem), fallback);
}

// Each of the first three blocks puts something unfit at the fallback's name, expects an empty
// result with the reason in problem, and removes it again so that the next block can use the name.
TEST_F(ControlDirectory, RefusesWhatOthersCouldReach) {
    uid_t uid = getuid();
    std::string problem;
    std::string tmp = dir("t", 01777), name = tmp + "/mendctl-cim-" + std::to_string(uid);
    const std::string refused =
        name + " is not a directory of the user's own that only the user can enter";

    // Open to others: not made private again, refused.
    ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
    ASSERT_EQ(chmod(name.c_str(), 0755), 0);
    EXPECT_EQ(cim::controlDirectory(nullptr, tmp, uid, problem), "");
    EXPECT_EQ(problem, refused);
    ASSERT_EQ(rmdir(name.c_str()), 0);

    // A link to a private directory.
    std::string elsewhere = dir("e", 0700);
    // The target would pass by itself, so the refusal shows that the link is not followed.
    ASSERT_EQ(symlink(elsewhere.c_str(), name.c_str()), 0);
    EXPECT_EQ(cim::controlDirectory(nullptr, tmp, uid, problem), "");
    EXPECT_EQ(problem, refused);
    ASSERT_EQ(unlink(name.c_str()), 0);

    // A file.
    ASSERT_EQ(close(creat(name.c_str(), 0600)), 0);
    EXPECT_EQ(cim::controlDirectory(nullptr, tmp, uid, problem), "");
    EXPECT_EQ(problem, refused);
    ASSERT_EQ(unlink(name.c_str()), 0);

    // Someone else's: the same directory, checked for another user.
    ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
    // Passing uid + 1 stands in for a change of owner, which would need root. The wording of the
    // reason is left open.
    EXPECT_EQ(cim::controlDirectory(nullptr, tmp, uid + 1, problem), "");
    EXPECT_NE(problem, "");
    // A runtime directory of someone else is passed over for the user's own.
    std::string runtime = dir("r", 0700);
    EXPECT_EQ(cim::controlDirectory(runtime.c_str(), tmp, uid + 1, problem), "");
    // The same directory is accepted for its real owner, so the uid made the difference above.
    EXPECT_EQ(cim::controlDirectory(runtime.c_str(), tmp, uid, problem), runtime + "/mendctl-cim");
}

TEST(ControlPath, NamesAndOptions) {
    EXPECT_EQ(cim::controlPath("/d", "", 0, ""), "/d/%C");
    std::string viaA = cim::controlPath("/d", "jumpa", 0, "");
    // A jump host adds a dot and 16 characters to the name: 6 + 16 = 22 here. ssh itself expands
    // %C later.
    EXPECT_EQ(viaA.size(), std::string("/d/%C.").size() + 16);
    EXPECT_NE(viaA, cim::controlPath("/d", "jumpb", 0, ""));
    EXPECT_NE(viaA, cim::controlPath("/d", "jumpa", 2222, ""));
    // Equal input must give an equal name, or a later run would not find the socket of an earlier
    // one.
    EXPECT_EQ(viaA, cim::controlPath("/d", "jumpa", 0, ""));
    std::string pw = cim::controlPath("/d", "", 0, "secret");
    EXPECT_EQ(pw.size(), std::string("/d/%C.").size() + 16);
    EXPECT_EQ(pw.find("secret"), std::string::npos);
    // The search starts at 3, past "/d/": a slash in the rest would point into another directory.
    EXPECT_EQ(pw.find('/', 3), std::string::npos);
    EXPECT_EQ(pw, cim::controlPath("/d", "", 0, "secret"));
    EXPECT_NE(pw, cim::controlPath("/d", "", 0, "secret2"));
    EXPECT_NE(pw, cim::controlPath("/d", "jumpa", 0, "secret"));

    cim::Request req;
    req.subcommand = "get";
    req.login = "bob";
    cim::SshOptions opts;
    opts.controlPath = "/d/%C";
    opts.persist = 60;
    Words got = cim::sshArgv(req, {"alpha", 2222}, opts, "/w/0.log", "/w/0.jump.log");
    // The 13 words checked are three -o pairs, the login pair, the port pair, "--", the host and
    // the remote command. What comes before them is not compared.
    Words tail(got.end() - 13, got.end());
    EXPECT_EQ(tail, (Words{"-o", "ControlMaster=auto", "-o", "ControlPath=/d/%C", "-o",
                           "ControlPersist=60", "-l", "bob", "-p", "2222", "--", "alpha",
                           cim::remoteCommand(req)}));
    opts.freshMaster = true;
    got = cim::sshArgv(req, {"alpha", 0}, opts, "/w/0.log", "/w/0.jump.log");
    // Port 0 leaves out "-p" and its value, so the tail is 11 words and the ControlMaster value is
    // the tenth from the end.
    EXPECT_EQ(got[got.size() - 10], "ControlMaster=yes");
    // The login, port and ControlPath must match those of the run, since ssh works out the
    // socket's name from them again.
    EXPECT_EQ(cim::sshExitArgv(req, {"alpha", 2222}, opts),
              (Words{"/usr/bin/ssh", "-o", "ControlPath=/d/%C", "-o", "LogLevel=QUIET", "-l", "bob",
                     "-p", "2222", "-O", "exit", "--", "alpha"}));
    // A jump host's ProxyCommand outlives the run with the master: it keeps
    // none of the run's pipes.
    req.haveJump = true;
    req.jump = {"jump", 0};
    got = cim::sshArgv(req, {"alpha", 0}, opts, "/w/0.log", "/w/0.jump.log");
    bool found = false;
    for (const std::string &w : got)
        if (w.compare(0, 13, "ProxyCommand=") == 0) {
            found = true;
            // The expected ending is 30 characters long; a shorter word would make substr throw.
            EXPECT_EQ(w.substr(w.size() - 30), "-W %h:%p -- 'jump' 2>/dev/null");
        }
    // Without this the loop would pass when no ProxyCommand is there at all.
    EXPECT_TRUE(found);
}

// Empty logs, a blank line and ssh's multiplexing messages count as a lost master; an error about
// the target or the jump host does not. In the last case the target's log is empty and the jump
// log alone decides.
TEST(ControlPath, MasterGoneOnlyWhenSshSaysNothingOfTheTarget) {
    struct Case {
        const char *log, *jumpLog;
        bool gone;
    };
    // clang-format off
    const Case cases[] = {
        {"",                                                                  "", true },
        {"\n",                                                                "", true },
        {"mux_client_request_session: read from master failed: Broken pipe\n", "", true },
        {"ControlSocket /d/x already exists, disabling multiplexing\n",       "", true },
        {"ssh: connect to host a port 22: Connection refused\n",              "", false},
        {"Host key verification failed.\n",                                   "", false},
        {"",                                         "ssh: Could not resolve hostname j", false},
    };
    // clang-format on
    for (const Case &c : cases)
        EXPECT_EQ(cim::masterFailed(c.log, c.jumpLog), c.gone) << c.log << c.jumpLog;
}

} // namespace

// A private root for end-to-end tests: a new mount namespace with an overlay
// of "/" whose upper layer lives on a tmpfs, /dev and /proc inside, and the
// test process chrooted into it. Nothing on the host changes, and tests run in
// parallel. The real set-user-ID binary is installed at /usr/bin/mendctl.
//
// Test users are added to the root's own /etc/passwd and /etc/group; tools
// are replaced by the stand-in (tests/support/standin.cpp), whose records are
// read back with `records`.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/types.h>
#include <vector>

#include "runresult.h"
#include "standin.h"

struct RunOptions {
    std::vector<std::string> env; // added to the minimal environment
    bool replaceEnv = false;      // use only `env`
    std::vector<int> closeFds;    // descriptors among 0, 1, 2 to close at start
    bool ignoreSigchld = false;   // start the program with SIGCHLD ignored
    std::vector<int> inheritFds;  // extra descriptors left open for the program
    std::string input;            // standard input
    std::string cwd = "/";
};

struct TestUser {
    std::string name;
    uid_t uid;
    gid_t gid;
};

/// Skips the test unless it runs as root.
#define REQUIRE_ROOT()                                                                             \
    do {                                                                                           \
        if (geteuid() != 0)                                                                        \
            GTEST_SKIP() << "end-to-end tests need root (mount namespaces, chroot, set-user-ID)";  \
    } while (0)

/// The fixture base of every end-to-end test. SetUp makes a fresh root and
/// enters it, then calls `prepare`, which a fixture overrides (calling its
/// base's first) to add what its tests share; a skipped or failed entry
/// never reaches it.
class PrivateRootTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    virtual void prepare() {}

    // Files inside the root.
    static void writeFile(const std::string &path, const std::string &content, mode_t mode = 0644,
                          uid_t uid = 0, gid_t gid = 0);
    static std::string readFile(const std::string &path);
    static bool exists(const std::string &path);
    static void makeDir(const std::string &path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);
    static void removeTree(const std::string &path);
    /// Zips the directory `top` below `stage` into `archive`, as the
    /// superuser; the archive's names start with `top`.
    void zipDirectory(const std::string &stage, const std::string &top, const std::string &archive);
    /// The ordering's temporary directories (/var/tmp/patchsort.*) left.
    static std::vector<std::string> tempDirsLeft();

    // Users, groups and authorizations.
    TestUser addUser(const std::string &name, uid_t uid, gid_t gid);
    void addGroup(const std::string &name, gid_t gid, const std::vector<std::string> &members);
    /// Writes /etc/patch/authorizations (root, 0644).
    void grant(const std::string &content);
    /// A user holding the given authorizations ("read", "write").
    TestUser adminUser(bool read = true, bool write = true);

    // Programs.
    /// Copies a built test program to `path`, set-user-ID root as mendctl is.
    static void installSetuid(const std::string &binary, const std::string &path);
    /// The suite's four tools at /usr/sbin as `cmake --install` puts them,
    /// with the shipped configuration, empty patch databases and spools, and
    /// an empty /opt/app; with `testCopies`, the tests' builds of the tools,
    /// which stop where a test asks.
    void installTools(bool testCopies = false);

    // Stand-ins.
    /// Installs the stand-in at `path`; `script`, when given, is what it runs.
    void installStandin(const std::string &path, const std::string &script = "");
    void setStandinScript(const std::string &tool, const std::string &script);
    std::vector<StandinRecord> records(const std::string &tool);
    /// The argument vectors of the stand-in's runs, in order.
    std::vector<std::vector<std::string>> argvsOf(const std::string &tool);
    /// Moves the program at `path` aside and puts a recording stand-in in its
    /// place that runs it.
    void wrapWithStandin(const std::string &path);
    /// Installs at `path` a stand-in that plays the case of each run: `pick`,
    /// shell run with the tool's arguments, sets `id`; then the stand-in
    /// prints what `scriptCase` gave that case (output, then error output),
    /// runs its shell text and exits with its code (0 for a case never given).
    void installScriptedStandin(const std::string &path, const std::string &pick);
    /// Case `id` of the scripted stand-in `tool`.
    static void scriptCase(const std::string &tool, const std::string &id, const std::string &out,
                           int code = 0, const std::string &err = "", const std::string &sh = "");

    /// Runs /usr/bin/mendctl with `args` (without the program name) as `user`.
    RunResult run(const TestUser &user, const std::vector<std::string> &args,
                  const RunOptions &options = {});
    /// Runs any program, as `user`, with the same plumbing.
    RunResult runProgram(const TestUser &user, const std::string &path,
                         const std::vector<std::string> &argv, const RunOptions &options = {});

    TestUser root{"root", 0, 0};

  private:
    std::string mountPoint_;
    int realRoot_ = -1;
    bool entered_ = false;
    int nextUser_ = 0;
};

/// A private root with one user holding both authorizations.
class AdminTest : public PrivateRootTest {
  protected:
    void prepare() override { user = adminUser(); }

    TestUser user;
};

/// The sanitizers' options as the harness passes them on.
inline std::vector<std::string> sanitizerEnv() {
    std::vector<std::string> env;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *v = getenv(name))
            env.push_back(std::string(name) + "=" + v);
    return env;
}
/// The whole environment of a program started as the superuser: the fixed
/// part, then, in the sanitizer build, the sanitizers' options.
std::vector<std::string> superuserEnv();

/// The usage texts of a subcommand as printUsageFor writes them.
std::string usageOf(const std::string &subcommand);
/// The general usage listing, as mendctl without a subcommand word writes it.
std::string generalUsage();
/// The nine subcommand words in listing order.
const std::vector<std::string> &subcommandWords();

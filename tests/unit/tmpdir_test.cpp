/*
 * Checks the temporary directories of mktmpdir and their removal by rmrf: the order of names, the
 * limit on attempts, the clean-up on an ending signal, and links. Tests that make such directories
 * pass their body to withPrivateVarTmp, which runs it in a child with its own /var/tmp. The body
 * reports by printing and by its return value, and the parent compares the output and status in
 * the RunResult. The skip macro has to come before those comparisons, since without root the body
 * never ran.
 */
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "mendctl.h"
#include "util.h"

namespace fs = std::filesystem;

namespace {

// The name mktmpdir is expected to try for a counter. It holds the pid of the caller, so it must
// be called in the process that calls mktmpdir: in process 1234, counter 2 gives
// /var/tmp/patchsort.1234.2.
std::string tmpName(int counter) {
    return "/var/tmp/patchsort." + std::to_string(getpid()) + "." + std::to_string(counter);
}

// Differs from the 0 and 1 the bodies return and from the 127 of a fatal error, so a skip cannot
// be mistaken for a result.
enum { NO_PRIVATE_VAR_TMP = 77 };

// Runs `body` in a child whose /var/tmp is a fresh tmpfs of its own, so that
// the host's /var/tmp (seen by other tests' private roots) never changes.
// Where "/" is not a mount point (a plain chroot), its propagation cannot be
// made private: the child then works in a bind of "/" below a tmpfs that is
// private from its first moment. The original namespace may receive a copy
// of that one tmpfs, which goes once the child has ended.
RunResult withPrivateVarTmp(const std::function<int()> &body) {
    char base[] = "/tmp/tmpdir-root.XXXXXX";
    // Made in the parent, which also has to remove it after the child has ended.
    bool made = geteuid() == 0 && mkdtemp(base) != nullptr;
    RunResult r = inChild([&] {
        if (unshare(CLONE_NEWNS) != 0)
            return int{NO_PRIVATE_VAR_TMP};
        // Without this, a mount made below could spread to the host's namespace where "/" is
        // shared.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::string root = std::string(base) + "/root";
            // The order matters: the tmpfs is made private before "/" is bound below it, so the
            // bind does not spread, and the bound tree is made private before anything is mounted
            // in it. chdir follows chroot because the working directory would otherwise stay
            // outside the new root. The first step to fail ends the chain.
            if (!made || mount("tmpfs", base, "tmpfs", 0, "mode=0700") != 0 ||
                mount(nullptr, base, nullptr, MS_PRIVATE, nullptr) != 0 ||
                mkdir(root.c_str(), 0755) != 0 ||
                mount("/", root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                mount(nullptr, root.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                chroot(root.c_str()) != 0 || chdir("/") != 0)
                return int{NO_PRIVATE_VAR_TMP};
        }
        if (mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") != 0)
            return int{NO_PRIVATE_VAR_TMP};
        return body();
    });
    // Detaches the copy of the tmpfs that may have arrived here; without one the call fails
    // harmlessly. rmdir comes second, as a mount point in use cannot be removed.
    if (made) {
        umount2(base, MNT_DETACH);
        rmdir(base);
    }
    return r;
}

// GTEST_SKIP returns from the function it stands in, so this works only in the test body itself,
// and clean-up has to come before it.
#define SKIP_WITHOUT_PRIVATE_VAR_TMP(r)                                                            \
    if ((r).status == NO_PRIVATE_VAR_TMP)                                                          \
    GTEST_SKIP() << "needs root for a private /var/tmp"

TEST(Tmpdir, CounterStartsAtZeroAndStepsByTwo) {
    RunResult r = withPrivateVarTmp([] {
        // Fixes the expected mode: 0777 without 022 is 0755.
        umask(022);
        char *first = mktmpdir();
        char *second = mktmpdir();
        struct stat st;
        bool isDir = stat(first, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0755;
        printf("%d %d %d\n", first == tmpName(0), second == tmpName(2), isDir);
        rmrf(first);
        rmrf(second);
        printf("%d %d\n", fs::exists(first), fs::exists(second));
        free(first);
        free(second);
        return 0;
    });
    SKIP_WITHOUT_PRIVATE_VAR_TMP(r);
    EXPECT_EQ(r.out, "1 1 1\n0 0\n");
    EXPECT_EQ(r.err, "");
}

TEST(Tmpdir, TakenNamesAreSkipped) {
    RunResult r = withPrivateVarTmp([] {
        mkdir(tmpName(0).c_str(), 0700);
        char *name = mktmpdir();
        // Prints the actual name if it is not the expected one, so a failure shows what was
        // chosen.
        printf("%s\n", name == tmpName(2) ? "counter 2" : name);
        return 0;
    });
    SKIP_WITHOUT_PRIVATE_VAR_TMP(r);
    EXPECT_EQ(r.out, "counter 2\n");
}

TEST(Tmpdir, FiveHundredAttempts) {
    RunResult last = withPrivateVarTmp([] {
        // Counters 0 to 996 in steps of two are 499 taken names, which leaves 998 for the 500th
        // and last attempt.
        for (int counter = 0; counter < 998; counter += 2)
            mkdir(tmpName(counter).c_str(), 0700);
        char *name = mktmpdir();
        printf("%s\n", name == tmpName(998) ? "counter 998" : name);
        return 0;
    });
    SKIP_WITHOUT_PRIVATE_VAR_TMP(last);
    EXPECT_EQ(last.out, "counter 998\n");
    RunResult none = withPrivateVarTmp([] {
        // Now 998 is taken too. These directories belong to the caller itself, and then running
        // out of attempts is fatal.
        for (int counter = 0; counter < 1000; counter += 2)
            mkdir(tmpName(counter).c_str(), 0700);
        mktmpdir();
        return 0;
    });
    SKIP_WITHOUT_PRIVATE_VAR_TMP(none);
    EXPECT_EQ(none.status, 127);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "/var/tmp: can't create temporary directory\n");
}

// Names another user made first cannot stop the run: after the 500 attempts
// an unpredictable name, with the mode mkdir would have given.
TEST(Tmpdir, NamesTakenByAnotherUserLeadToAnUnpredictableOne) {
    RunResult r = withPrivateVarTmp([] {
        for (int counter = 0; counter < 1000; counter += 2) {
            mkdir(tmpName(counter).c_str(), 0700);
            // The foreign owner is the only difference from the fatal case above.
            if (chown(tmpName(counter).c_str(), 4242, 4242) != 0)
                return 1;
        }
        umask(022);
        char *name = mktmpdir();
        std::string prefix = "/var/tmp/patchsort." + std::to_string(getpid()) + ".";
        struct stat st;
        // The mode must match a plain mkdir under umask 022, not the 0700 that mkdtemp gives;
        // lstat makes sure the name is no link.
        bool fresh = lstat(name, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0755 &&
                     st.st_uid == geteuid();
        // The usual prefix with the pid, then six characters in place of the counter.
        printf("%d %zu %d\n", std::string(name).rfind(prefix, 0) == 0, strlen(name) - prefix.size(),
               fresh);
        rmrf(name);
        printf("%d\n", fs::exists(name));
        return 0;
    });
    SKIP_WITHOUT_PRIVATE_VAR_TMP(r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 6 1\n0\n");
}

// A run ended by SIGTERM, SIGINT or SIGHUP while no child runs removes its
// directories at once and ends by that signal; one the caller ignored stays
// ignored and the run goes on.
TEST(Tmpdir, AnEndingSignalRemovesTheDirectories) {
    RunResult r = withPrivateVarTmp([] {
        // 0 stands for the round in which SIGTERM is ignored and then raised.
        for (int sig : {SIGTERM, SIGINT, SIGHUP, 0}) {
            // The names hold the pid of the forked run, so the run has to send them back.
            int names[2];
            if (pipe(names) != 0)
                return 1;
            pid_t run = fork();
            if (run == 0) {
                // Set before the first mktmpdir, as a setting inherited from the caller would be.
                if (sig == 0)
                    signal(SIGTERM, SIG_IGN);
                char *first = mktmpdir();
                char *second = mktmpdir();
                mkdir((std::string(second) + "/inner").c_str(), 0755);
                // dprintf writes at once, without a stdio buffer that the signal would discard.
                dprintf(names[1], "%s %s\n", first, second);
                raise(sig == 0 ? SIGTERM : sig);
                // _exit leaves the stdio buffers alone; exit would print the lines inherited from
                // earlier rounds a second time.
                _exit(0);
            }
            // With this end closed, read returns 0 instead of waiting forever if the run dies
            // before writing.
            close(names[1]);
            char buf[2 * PATH_MAX + 2] = {};
            ssize_t n = read(names[0], buf, sizeof buf - 1);
            close(names[0]);
            int status;
            waitpid(run, &status, 0);
            std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
            std::string first = text.substr(0, text.find(' '));
            std::string second =
                text.substr(text.find(' ') + 1, text.find('\n') - text.find(' ') - 1);
            // 100 is added to an exit status to keep it apart from signal numbers: the ignored
            // round prints 100.
            printf("%d %d %d %d\n", sig,
                   WIFSIGNALED(status) ? WTERMSIG(status) : 100 + WEXITSTATUS(status),
                   fs::exists(first), fs::exists(second));
            // Needed after the ignored round, where both directories remain.
            fs::remove_all(first);
            fs::remove_all(second);
        }
        return 0;
    });
    SKIP_WITHOUT_PRIVATE_VAR_TMP(r);
    EXPECT_EQ(r.out, std::to_string(SIGTERM) + " " + std::to_string(SIGTERM) + " 0 0\n" +
                         std::to_string(SIGINT) + " " + std::to_string(SIGINT) + " 0 0\n" +
                         std::to_string(SIGHUP) + " " + std::to_string(SIGHUP) + " 0 0\n" +
                         "0 100 1 1\n");
}

TEST(Tmpdir, RemovalLeavesWhatALinkPointsTo) {
    // Lies in /tmp because the child's own /var/tmp hides the host's.
    char tmpl[] = "/tmp/tmpdir-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string outside = tmpl;
    std::ofstream(outside + "/keep") << "kept\n";
    RunResult r = withPrivateVarTmp([&] {
        char *dir = mktmpdir();
        fs::create_directory(std::string(dir) + "/sub");
        // One link to a directory and one to a file: rmrf must remove the links and not go through
        // them.
        fs::create_directory_symlink(outside, std::string(dir) + "/sub/link");
        fs::create_symlink(outside + "/keep", std::string(dir) + "/filelink");
        rmrf(dir);
        return fs::exists(dir) ? 1 : 0;
    });
    std::string text;
    std::getline(std::ifstream(outside + "/keep"), text);
    // Before the skip macro, which would return and leave the directory behind.
    fs::remove_all(outside);
    SKIP_WITHOUT_PRIVATE_VAR_TMP(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(text, "kept");
}

TEST(Tmpdir, FailedRemovalIsFatal) {
    // Needs no private /var/tmp, as nothing is made: files in /proc cannot be unlinked, even by
    // root.
    RunResult r = inChild([] {
        rmrf("/proc/self/status");
        return 0;
    });
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    // rm's own report, then ours.
    ASSERT_GE(r.err.size(), 1u);
    // Drops the first line, whose wording is rm's own, and compares only the text that follows.
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "/proc/self/status: rm -rf failed\n");
}

} // namespace

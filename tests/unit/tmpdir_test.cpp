#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child.h"
#include "util.h"

namespace fs = std::filesystem;

namespace {

std::string tmpName(int counter) {
    return "/var/tmp/patchsort." + std::to_string(getpid()) + "." + std::to_string(counter);
}

enum { NO_PRIVATE_VAR_TMP = 77 };

// Runs `body` in a child whose /var/tmp is a fresh tmpfs of its own, so that
// the host's /var/tmp (seen by other tests' private roots) never changes.
ChildResult withPrivateVarTmp(const std::function<int()> &body) {
    return inChild([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") != 0)
            return int{NO_PRIVATE_VAR_TMP};
        return body();
    });
}

#define SKIP_WITHOUT_PRIVATE_VAR_TMP(r)                                                            \
    if ((r).status == NO_PRIVATE_VAR_TMP)                                                          \
    GTEST_SKIP() << "needs root for a private /var/tmp"

TEST(Tmpdir, CounterStartsAtZeroAndStepsByTwo) {
    ChildResult r = withPrivateVarTmp([] {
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
    ChildResult r = withPrivateVarTmp([] {
        mkdir(tmpName(0).c_str(), 0700);
        char *name = mktmpdir();
        printf("%s\n", name == tmpName(2) ? "counter 2" : name);
        return 0;
    });
    SKIP_WITHOUT_PRIVATE_VAR_TMP(r);
    EXPECT_EQ(r.out, "counter 2\n");
}

TEST(Tmpdir, FiveHundredAttempts) {
    ChildResult last = withPrivateVarTmp([] {
        for (int counter = 0; counter < 998; counter += 2)
            mkdir(tmpName(counter).c_str(), 0700);
        char *name = mktmpdir();
        printf("%s\n", name == tmpName(998) ? "counter 998" : name);
        return 0;
    });
    SKIP_WITHOUT_PRIVATE_VAR_TMP(last);
    EXPECT_EQ(last.out, "counter 998\n");
    ChildResult none = withPrivateVarTmp([] {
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
    ChildResult r = withPrivateVarTmp([] {
        for (int counter = 0; counter < 1000; counter += 2) {
            mkdir(tmpName(counter).c_str(), 0700);
            if (chown(tmpName(counter).c_str(), 4242, 4242) != 0)
                return 1;
        }
        umask(022);
        char *name = mktmpdir();
        std::string prefix = "/var/tmp/patchsort." + std::to_string(getpid()) + ".";
        struct stat st;
        bool fresh = lstat(name, &st) == 0 && S_ISDIR(st.st_mode) &&
                     (st.st_mode & 07777) == 0755 && st.st_uid == geteuid();
        printf("%d %zu %d\n", std::string(name).rfind(prefix, 0) == 0,
               strlen(name) - prefix.size(), fresh);
        rmrf(name);
        printf("%d\n", fs::exists(name));
        return 0;
    });
    SKIP_WITHOUT_PRIVATE_VAR_TMP(r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 6 1\n0\n");
}

TEST(Tmpdir, RemovalLeavesWhatALinkPointsTo) {
    char tmpl[] = "/tmp/tmpdir-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string outside = tmpl;
    std::ofstream(outside + "/keep") << "kept\n";
    ChildResult r = withPrivateVarTmp([&] {
        char *dir = mktmpdir();
        fs::create_directory(std::string(dir) + "/sub");
        fs::create_directory_symlink(outside, std::string(dir) + "/sub/link");
        fs::create_symlink(outside + "/keep", std::string(dir) + "/filelink");
        rmrf(dir);
        return fs::exists(dir) ? 1 : 0;
    });
    SKIP_WITHOUT_PRIVATE_VAR_TMP(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    std::ifstream in(outside + "/keep");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "kept");
    fs::remove_all(outside);
}

TEST(Tmpdir, FailedRemovalIsFatal) {
    ChildResult r = inChild([] {
        rmrf("/proc/self/status");
        return 0;
    });
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    // rm's own report, then ours.
    ASSERT_GE(r.err.size(), 1u);
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "/proc/self/status: rm -rf failed\n");
}

} // namespace

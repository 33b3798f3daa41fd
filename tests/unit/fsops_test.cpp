// The tools' walk by descriptor: which links it follows, and what a guard
// remembers of the directories it reached.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fsops.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own small tree, and compares directories by device and inode, because a path
// alone cannot tell a directory from one put in its place.
class PathWalk : public ::testing::Test {
  protected:
    std::string top;

    void SetUp() override {
        // The skip returns from SetUp before `top` is set, which is why TearDown checks for an
        // empty path.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: links of other owners";
        char name[] = "/tmp/fsops.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        top = name; // root's, mode 0700
        fs::create_directories(top + "/real/sub");
        fs::create_directories(top + "/open");
        // The mode is set explicitly because the umask limits what create_directories grants.
        // Write permission for the group is enough to make the directory one that others can write
        // to.
        ASSERT_EQ(chmod((top + "/open").c_str(), 0775), 0);
    }
    void TearDown() override {
        if (!top.empty())
            fs::remove_all(top);
    }

    // The directory `path` leads to, as "dev:ino", or the failure text.
    static std::string reach(PathGuard &guard, const std::string &path) {
        try {
            Fd fd = guard.dir(path);
            struct stat st;
            fstat(fd.get(), &st);
            return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        } catch (const ToolFailure &f) {
            return f.text;
        }
    }
    // Asks stat directly, without a guard, for an independent value to compare with. The path must
    // exist, as the result of stat is not checked.
    static std::string idOf(const std::string &path) {
        struct stat st;
        stat(path.c_str(), &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
};

TEST_F(PathWalk, FollowsOnlyLinksRootOwnsInDirectoriesRootAloneWrites) {
    struct Case {
        std::string link; // below top, pointing to real
        uid_t owner;
        std::string result; // "" for the directory itself
    };
    // The last case has a link that root owns, so only the directory around it can be the reason
    // for the refusal.
    const Case cases[] = {
        {"/lib",      0,    ""                                                       },
        {"/mine",     1234, "a symbolic link that root does not own"                 },
        {"/open/lib", 0,    "a symbolic link in a directory that others can write to"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        std::string link = top + c.link;
        ASSERT_EQ(symlink((top + "/real").c_str(), link.c_str()), 0);
        // lchown changes the link itself; chown would follow it and give away the real directory.
        ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
        // A new guard for each case, so that nothing remembered from an earlier walk affects the
        // result.
        PathGuard guard;
        // The link is a middle component here, and a refusal names the link and not the whole path
        // asked for.
        EXPECT_EQ(reach(guard, link + "/sub"),
                  c.result.empty() ? idOf(top + "/real/sub") : link + ": " + c.result);
    }
}

TEST_F(PathWalk, RelativeLinksAndTheirParents) {
    // The target is resolved from the directory holding the link: real, then sub, then back to
    // real. So up/sub must be real/sub.
    ASSERT_EQ(symlink("real/sub/..", (top + "/up").c_str()), 0);
    PathGuard guard;
    EXPECT_EQ(reach(guard, top + "/up/sub"), idOf(top + "/real/sub"));
    // A link to itself, which must end in an error and not in an endless walk.
    ASSERT_EQ(symlink("loop", (top + "/loop").c_str()), 0);
    EXPECT_EQ(reach(guard, top + "/loop"), top + "/loop: Too many levels of symbolic links");
    EXPECT_EQ(reach(guard, top + "/real/none"), top + "/real/none: No such file or directory");
}

TEST_F(PathWalk, AGuardRefusesADirectorySwappedSinceItsWalkAndKeepsTheOldOne) {
    PathGuard guard;
    std::string before = reach(guard, top + "/real/sub");
    // Renaming keeps the inode, so the directory first reached lives on as real/old while the new
    // one at the old path has another inode.
    fs::rename(top + "/real/sub", top + "/real/old");
    fs::create_directory(top + "/real/sub");
    EXPECT_EQ(reach(guard, top + "/real/sub"),
              top + "/real/sub: replaced while the tool was running");
    // Undoing goes on in the directory first reached.
    guard.keepToSeen();
    // After keepToSeen() the same path leads to the remembered directory, although the name now
    // belongs to another one.
    EXPECT_EQ(reach(guard, top + "/real/sub"), before);
    EXPECT_EQ(before, idOf(top + "/real/old"));
    // A guard that remembers nothing sees only the new one.
    EXPECT_EQ(reach(fsGuard(), top + "/real/sub"), idOf(top + "/real/sub"));
}

TEST_F(PathWalk, MadeDirectoriesAreRootsWithTheirModeAndAppearingOnesAreRefused) {
    PathGuard guard;
    std::vector<std::string> made;
    guard.makeDirs(top + "/real/a/b", 02755, &made);
    // Only directories that were created are reported, parents first; real existed before and is
    // absent.
    EXPECT_EQ(made, (std::vector<std::string>{top + "/real/a", top + "/real/a/b"}));
    struct stat st;
    ASSERT_EQ(stat((top + "/real/a/b").c_str(), &st), 0);
    // st_mode includes the file type: 040000 for a directory plus 02755 gives 042755. The
    // set-group-ID bit must survive as well.
    EXPECT_EQ(st.st_mode, 042755u);
    fs::create_directory(top + "/real/c");
    try {
        guard.createDir(top + "/real/c", 0755);
        // Reached only if createDir did not throw; otherwise the existing directory would have
        // been accepted without notice.
        ADD_FAILURE() << "created over an existing directory";
    } catch (const ToolFailure &f) {
        EXPECT_EQ(f.text, top + "/real/c: appeared while the tool was running");
    }
}

TEST_F(PathWalk, ListingsAreSortedAndReadErrorsAreErrors) {
    // Created out of order, so that the creation order cannot pass for a sorted listing.
    for (const char *n : {"b", "a", "c"})
        fs::create_directory(top + "/real/sub/" + n);
    Fd fd(open((top + "/real/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(fsListDir(fd.get(), "sub"), (std::vector<std::string>{"a", "b", "c"}));
    try {
        // An invalid descriptor must raise a failure carrying the errno value; an empty list would
        // look like an empty directory.
        fsListDir(-1, "nothing");
        ADD_FAILURE() << "listed a closed descriptor";
    } catch (const ToolFailure &f) {
        EXPECT_EQ(f.err, EBADF);
    }
}

} // namespace

// The walk that holds the directories deciding what root installs to their
// owner and mode, on a tree of its own below /tmp (as root: it gives entries
// to another user).

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "util.h"

namespace fs = std::filesystem;

namespace {

// Each test builds a small tree in a fresh directory below /tmp and compares what trustWalk or
// trustTree accepts or refuses with a table of expected results. The fixture's helpers create an
// entry first and then set its mode and owner, so the umask has no say in either. walk() turns the
// descriptor or the refusal into a plain value that the table can hold. The uid here stands for a
// user other than root; ownership is numeric, so no such account has to exist.
constexpr uid_t other = 4242;

class Trust : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from here with base_ still empty, which TearDown, run even then, relies
        // on.
        if (geteuid() != 0)
            GTEST_SKIP() << "gives entries to another user: needs root";
        char dir[] = "/tmp/trust.XXXXXX";
        // mkdtemp writes the chosen name over the X's, so dir must be a writable array and holds
        // the real path only afterwards.
        ASSERT_NE(mkdtemp(dir), nullptr);
        base_ = dir;
        // mkdtemp creates the directory with mode 0700; this gives the root of the tree the same
        // mode as dir() gives by default.
        ASSERT_EQ(chmod(dir, 0755), 0);
    }
    void TearDown() override {
        // Links are removed as links, so one to /etc/passwd or to "." leads nowhere outside the
        // tree.
        if (!base_.empty())
            fs::remove_all(base_);
    }
    std::string at(const std::string &rel) const { return base_ + "/" + rel; }
    // Missing parents are created too, but mode and uid go to the last component alone: after
    // dir("open/d"), "open" still has its default mode and needs a chmod of its own.
    void dir(const std::string &rel, mode_t mode = 0755, uid_t uid = 0) const {
        fs::create_directories(at(rel));
        ASSERT_EQ(chmod(at(rel).c_str(), mode), 0);
        ASSERT_EQ(lchown(at(rel).c_str(), uid, 0), 0);
    }
    void link(const std::string &rel, const std::string &target, uid_t uid = 0) const {
        ASSERT_EQ(symlink(target.c_str(), at(rel).c_str()), 0);
        // lchown changes the link itself; chown would follow it and give away the target, which
        // may be /etc/passwd.
        ASSERT_EQ(lchown(at(rel).c_str(), uid, 0), 0);
    }
    void file(const std::string &rel, mode_t mode = 0644, uid_t uid = 0) const {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before its mode and owner are set.
        std::ofstream(at(rel)) << "x\n";
        ASSERT_EQ(chmod(at(rel).c_str(), mode), 0);
        ASSERT_EQ(lchown(at(rel).c_str(), uid, 0), 0);
    }

    std::string base_;
};

// On success kind and err are only filler (byError, 0) and say nothing.
struct Walked {
    bool ok;
    std::string where; // resolved on success, the refused path otherwise
    TrustRefusal::Kind kind;
    int err;
};

Walked walk(const std::string &path, uid_t user, bool followLast = true) {
    TrustRefusal why;
    std::string resolved;
    int fd = trustWalk(path, user, followLast, &why, &resolved);
    // Only the outcome is tested, so the descriptor of the reached end is closed at once.
    if (fd >= 0) {
        close(fd);
        return {true, resolved, TrustRefusal::byError, 0};
    }
    return {false, why.path, why.kind, why.err};
}

TEST_F(Trust, TheWalkFollowsOnlyTrustedLinksThroughTrustedDirectories) {
    dir("a/b/c");
    dir("theirs/d", 0755);
    // Only the parent changes hands while d stays root's, so the refusal has to name "theirs".
    ASSERT_EQ(lchown(at("theirs").c_str(), other, 0), 0);
    dir("open/d");
    ASSERT_EQ(chmod(at("open").c_str(), 0777), 0);
    dir("sticky/d");
    // With the sticky bit, users cannot rename or remove each other's entries, so the walk passes
    // here although it refuses "open" with 0777.
    ASSERT_EQ(chmod(at("sticky").c_str(), 01777), 0);
    link("rel", "a/b");
    // A relative target is resolved from the link's own directory, an absolute one from the root;
    // the walk must handle both.
    link("abs", at("a"));
    link("untrusted", "a", other);
    link("loop", "loop");
    // In "dot/a/./b/../b" the link's "." and the plain "." vanish from the resolved path while
    // ".." stays, which leaves a/b/../b.
    link("dot", ".");
    // Paths are relative to base_, and user is the uid accepted besides root: "untrusted/b" is
    // refused for 0 and passes for 4242. With followLast false, a link as the last component is
    // itself refused with ELOOP.
    struct Case {
        std::string path;
        uid_t user;
        bool followLast;
        Walked expect;
    };
    // clang-format off
    const Case cases[] = {
        {"a/b/c",         0,     true,  {true,  at("a/b/c"),      TrustRefusal::byError, 0}},
        {"rel/c",         0,     true,  {true,  at("a/b/c"),      TrustRefusal::byError, 0}},
        {"abs/b",         0,     true,  {true,  at("a/b"),        TrustRefusal::byError, 0}},
        {"dot/a/./b/../b", 0,    true,  {true,  at("a/b/../b"),   TrustRefusal::byError, 0}},
        {"untrusted/b",   0,     true,  {false, at("untrusted"),  TrustRefusal::byOwner, 0}},
        {"untrusted/b",   other, true,  {true,  at("a/b"),        TrustRefusal::byError, 0}},
        {"theirs/d",      0,     true,  {false, at("theirs"),     TrustRefusal::byOwner, 0}},
        {"theirs/d",      other, true,  {true,  at("theirs/d"),   TrustRefusal::byError, 0}},
        {"open/d",        0,     true,  {false, at("open"),       TrustRefusal::byMode,  0}},
        {"sticky/d",      0,     true,  {true,  at("sticky/d"),   TrustRefusal::byError, 0}},
        {"loop/x",        0,     true,  {false, at("loop"),       TrustRefusal::byError, ELOOP}},
        {"rel",           0,     false, {false, at("rel"),        TrustRefusal::byError, ELOOP}},
        {"missing/x",     0,     true,  {false, at("missing"),    TrustRefusal::byError, ENOENT}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Walked w = walk(at(c.path), c.user, c.followLast);
        EXPECT_EQ(w.ok, c.expect.ok);
        EXPECT_EQ(w.where, c.expect.where);
        if (!c.expect.ok) {
            EXPECT_EQ(w.kind, c.expect.kind);
            EXPECT_EQ(w.err, c.expect.err);
        }
    }
    // The end itself is the caller's to judge: a directory all can write is
    // reached.
    EXPECT_TRUE(walk(at("open"), 0).ok);
    EXPECT_FALSE(walk("relative/path", 0).ok);
}

// Unlike the walk, the tree check refuses a sticky directory that all can write. Entries of root
// and of uid 4242 pass, those of 4243 do not, and a link is judged by its own owner.
TEST_F(Trust, ATreeIsRootsOrTheUsersAndWritableByTheOwnerAlone) {
    struct Case {
        std::string name;
        // Runs only after "t/p" exists, since file() and link() create no parents.
        std::function<void()> plant;
        std::string refused; // "" when the tree passes
        TrustRefusal::Kind kind;
    };
    const std::vector<Case> cases = {
        {"root's and the user's",            [&] { file("t/p/f", 0644, other); },              "",      TrustRefusal::byError},
        {"a file the group can write",       [&] { file("t/p/f", 0664); },                     "t/p/f", TrustRefusal::byMode },
        {"a sticky directory all can write", [&] { dir("t/p/s", 01777); },                     "t/p/s",
         TrustRefusal::byMode                                                                                                },
        {"another user's file",              [&] { file("t/p/f", 0644, other + 1); },          "t/p/f",
         TrustRefusal::byOwner                                                                                               },
        {"another user's link",              [&] { link("t/p/l", "/etc/passwd", other + 1); }, "t/p/l",
         TrustRefusal::byOwner                                                                                               },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from nothing, so that an entry refused in one case cannot decide the next.
        fs::remove_all(at("t"));
        dir("t/p");
        c.plant();
        int fd = open(at("t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        TrustRefusal why;
        // The tree is given by descriptor; the path beside it is what the refused path starts
        // with.
        bool ok = trustTree(fd, at("t"), other, &why);
        close(fd);
        EXPECT_EQ(ok, c.refused.empty());
        if (!c.refused.empty()) {
            EXPECT_EQ(why.path, at(c.refused));
            EXPECT_EQ(why.kind, c.kind);
        }
    }
}

} // namespace

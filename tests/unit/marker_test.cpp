// The reconfiguration marker's one writer, in a directory of the test's own.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "marker.h"

namespace {

// Checks how markerMakeReconfigure treats a free name, a symlink, an existing file and a missing
// parent directory, and how property names are matched in a string. Each Marker test gets a fresh
// temporary directory, held as a path for the read and write helpers and as a descriptor against
// which the marker's name is resolved. The two tests that create a marker need root and skip
// without it; the others run as any user.
class Marker : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and dir_
        // can only be set afterwards.
        char name[] = "/tmp/marker_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        fd_ = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        close(fd_);
        std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // A file that cannot be opened also reads as "", so an empty result proves an empty marker
    // only once fstatat has shown that the file is there.
    std::string read(const std::string &name) {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }
    std::string dir_;
    int fd_ = -1;
};

TEST_F(Marker, MadeEmptyWithoutPermissionBits) {
    if (geteuid() != 0)
        GTEST_SKIP() << "gives the marker to root";
    for (MarkerThere there : {MarkerThere::Keep, MarkerThere::Replace}) {
        // The first round has nothing to remove, and that failure is ignored. The second clears
        // the first round's marker, so Replace is also tried with the name free.
        unlinkat(fd_, "reconfigure", 0);
        Result<bool> made = markerMakeReconfigure(fd_, "reconfigure", there);
        ASSERT_TRUE(made);
        EXPECT_TRUE(*made);
        struct stat st;
        ASSERT_EQ(fstatat(fd_, "reconfigure", &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0u);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
}

TEST_F(Marker, OneThereIsKeptOrReplacedNeverWrittenThrough) {
    if (geteuid() != 0)
        GTEST_SKIP() << "gives the marker to root";
    write("target", "precious\n");
    ASSERT_EQ(symlinkat("target", fd_, "reconfigure"), 0);
    Result<bool> kept = markerMakeReconfigure(fd_, "reconfigure", MarkerThere::Keep);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(*kept);
    struct stat st;
    // Without AT_SYMLINK_NOFOLLOW this would describe the regular file "target" and could not show
    // that the link is still there.
    ASSERT_EQ(fstatat(fd_, "reconfigure", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // The link itself is replaced; what it named is untouched.
    Result<bool> replaced = markerMakeReconfigure(fd_, "reconfigure", MarkerThere::Replace);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(*replaced);
    ASSERT_EQ(fstatat(fd_, "reconfigure", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read("reconfigure"), "");
    EXPECT_EQ(read("target"), "precious\n");
    // Nothing may be left under the .new name once the marker has been replaced.
    EXPECT_NE(fstatat(fd_, "reconfigure.new", &st, AT_SYMLINK_NOFOLLOW), 0);

    write("kept", "old\n");
    ASSERT_TRUE(markerMakeReconfigure(fd_, "kept", MarkerThere::Keep));
    EXPECT_EQ(read("kept"), "old\n");
}

TEST_F(Marker, FailureCarriesTheSystemsReason) {
    Result<bool> made = markerMakeReconfigure(fd_, "missing/reconfigure", MarkerThere::Keep);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().err, ENOENT);
    EXPECT_EQ(made.error().message, "missing/reconfigure: No such file or directory");
}

TEST(Props, NamesAreWholeTokens) {
    EXPECT_TRUE(propsAskForReconfiguration("nodeps  reconfigimmediate"));
    EXPECT_TRUE(propsAskForReconfiguration("reconfigafter"));
    // Three near misses: a prefix of a known name, the right name in the wrong case, and the right
    // name with a letter added.
    EXPECT_FALSE(propsAskForReconfiguration("reconfig RECONFIGAFTER reconfigafterx"));
    EXPECT_FALSE(propsAskForReconfiguration(""));
    EXPECT_TRUE(propsHave(" a b ", "b"));
    EXPECT_FALSE(propsHave("ab", "a"));
}

} // namespace

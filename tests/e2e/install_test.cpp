// What `cmake --install` puts where, with which modes, and what it leaves
// alone when it runs again.

#include "tools.h"

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Installs the build that holds the mendctl binary into a staging root and checks type, mode and
// owner of what lands there. A second install into the same root must then leave two edited
// configuration files as they are. The order matters: patch.conf is compared with the source copy
// before the test overwrites it.
class Installation : public ToolTest {};

TEST_F(Installation, GivesModesAndKeepsTheSiteFiles) {
    const std::string build = fs::path(MENDCTL_BINARY).parent_path();
    const std::string install = "DESTDIR=/tmp/root cmake --install " + build + " >/dev/null";
    // This umask would cut 0644 to 0600 and 0755 to 0700, so the table holds only if the install
    // sets modes regardless of it.
    ASSERT_EQ(system(("umask 077; " + install).c_str()), 0);
    // clang-format off
    const std::pair<const char *, mode_t> modes[] = {
        {"/usr/bin/mendctl",                  0104755},
        {"/usr/sbin/fixinst",                 0100755},
        {"/usr/sbin/fixdel",                  0100755},
        {"/usr/sbin/fxwsvc",                  0100755},
        {"/usr/sbin/fxwsetup",                0100755},
        {"/usr/lib/patch/Config.properties",  0100644},
        {"/etc/patch/patch.conf",             0100644},
        {"/etc/patch/authorizations",         0100644},
        {"/var/spool/patch",                  040755},
        {"/var/spool/patch-source",           040755},
        {"/var/lib/mendsuite/installed",      040755},
        {"/var/lib/mendsuite/backout",        040700},
    };
    // clang-format on
    for (const auto &[path, mode] : modes) {
        struct stat st;
        // st_mode includes the file type: 0104755 is a regular file (0100000) with set-user-ID
        // (04000) and 0755. With lstat a symbolic link cannot pass as its target.
        ASSERT_EQ(lstat(("/tmp/root" + std::string(path)).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode, mode) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
    }
    EXPECT_EQ(readFile("/tmp/root/etc/patch/patch.conf"), readFile(SOURCE_DIR "/data/patch.conf"));
    writeFile("/tmp/root/etc/patch/patch.conf", "site=1\n");
    writeFile("/tmp/root/etc/patch/authorizations", "orvane.admin.mendsuite.read: someone\n");
    ASSERT_EQ(system(install.c_str()), 0);
    EXPECT_EQ(readFile("/tmp/root/etc/patch/patch.conf"), "site=1\n");
    EXPECT_EQ(readFile("/tmp/root/etc/patch/authorizations"),
              "orvane.admin.mendsuite.read: someone\n");
}

} // namespace

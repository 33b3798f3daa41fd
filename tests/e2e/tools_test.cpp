// The suite's own tools, installed in the private root as `cmake --install`
// puts them, run directly and through mendctl.

#include "privateroot.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <ftw.h>
#include <map>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// One file of a package's payload. The path has to begin with a slash, because makePatch appends
// it to the package's root directory: /opt/app/conf in PKG100001 becomes
// PKG100001/root/opt/app/conf below the patch.
struct PayloadFile {
    std::string path; // below the system root
    std::string content;
    // Both the mode of the file in the patch and the mode the tests expect after the installation,
    // set-user-ID bit included.
    mode_t mode = 0644;
};

// A patch before it is written to disk. makePatch turns each map entry into one package directory
// and repeats the patch's own fields in the pkginfo of every package.
struct TestPatch {
    std::string id;
    // Patch ID that has to be installed first; empty for none. The underscore is there because
    // requires is a keyword from C++20 on.
    std::string requires_;
    std::string obsoletes;
    std::string props;
    std::string synopsis;
    std::map<std::string, std::vector<PayloadFile>> packages;
};

// Every entry below the roots: type, mode, owner, and contents, link target
// or modification time, so that "unchanged" means byte for byte.
std::map<std::string, std::string> *snapshotInto;

// Callback for nftw, which passes no user data, so the result travels through snapshotInto.
// Returning 0 keeps the walk going; another value would end it and leave the rest of the tree out
// of the comparison.
int snapshotEntry(const char *path, const struct stat *st, int, struct FTW *) {
    // st_mode holds the type bits as well as the permissions, so a file that turned into a
    // directory differs even if its permissions and owner are the same.
    std::string d = std::to_string(st->st_mode) + " " + std::to_string(st->st_uid) + ":" +
                    std::to_string(st->st_gid);
    // Only regular files are recorded with a modification time. A directory's time moves whenever
    // an entry is made or removed in it, which happens even in a run that puts everything back.
    if (S_ISREG(st->st_mode)) {
        d += " " + std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec) +
             " ";
        std::ifstream in(path, std::ios::binary);
        d.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (S_ISLNK(st->st_mode)) {
        // The walk uses FTW_PHYS, so st describes the link itself and its target is never entered.
        // A link that became a regular file therefore differs in both mode and text.
        d += " -> " + fs::read_symlink(path).string();
    }
    (*snapshotInto)[path] = d;
    return 0;
}

// Maps each path below the roots to a description, so two snapshots can be compared with ==. A
// root that does not exist adds no entry, because nftw fails before its first callback; creating
// /reconfigure therefore shows up as a new key.
std::map<std::string, std::string> snapshot(const std::vector<std::string> &roots) {
    std::map<std::string, std::string> result;
    // Points at a local variable and is good only until the return. Two snapshots must not be
    // taken at the same time, since they would share this pointer.
    snapshotInto = &result;
    for (const auto &root : roots)
        nftw(root.c_str(), snapshotEntry, 20, FTW_PHYS);
    return result;
}

// The trees that a refused or undone run must leave alone. The backout directory is covered
// through /var/lib/mendsuite. The history in /var/log is left out on purpose: a failed run adds a
// line there too.
const std::vector<std::string> watched = {"/opt", "/var/lib/mendsuite", "/var/spool/patch",
                                          "/reconfigure"};

// Gives each test the four built tools, the shipped configuration and an empty patch database, and
// offers helpers that build patches and run a tool as root. A typical test makes a patch below
// /srv, takes a snapshot of the watched trees, runs fixinst or fixdel, and compares status, both
// outputs and a second snapshot.
class Tools : public PrivateRootTest {
  protected:
    void SetUp() override {
        PrivateRootTest::SetUp();
        // A skip in the base's SetUp returns from that function only, so the removals and copies
        // below have to be held back here.
        if (IsSkipped())
            return;
        // Records, saved originals and spooled patches must not carry over: the tests compare
        // whole trees, and a patch that is already installed would be refused with status 3.
        for (const char *d : {"/var/lib/mendsuite", "/var/spool/patch", "/var/spool/patch-source",
                              "/usr/lib/patch", "/opt", "/reconfigure"})
            removeTree(d);
        // clang-format off
        const std::pair<const char *, const char *> tools[] = {
            {FIXINST_BINARY, "/usr/sbin/fixinst"},
            {FIXDEL_BINARY, "/usr/sbin/fixdel"},
            {FXWSVC_BINARY, "/usr/sbin/fxwsvc"},
            {FXWSETUP_BINARY, "/usr/sbin/fxwsetup"},
        };
        // clang-format on
        for (const auto &[from, to] : tools) {
            fs::create_directories("/usr/sbin");
            // Without overwrite_existing, copy_file reports an error when the target is already
            // there.
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
            // copy_file takes over the mode of the built binary, which depends on the umask of the
            // build. A plain user also runs these tools, so the mode is set outright.
            ASSERT_EQ(chmod(to, 0755), 0);
        }
        // The shipped files are used rather than made-up ones, because later tests compare the
        // defaults that fxwsetup prints, and the start of patch.conf, with them.
        writeFile("/usr/lib/patch/Config.properties",
                  readFile(SOURCE_DIR "/data/Config.properties"));
        writeFile("/etc/patch/patch.conf", readFile(SOURCE_DIR "/data/patch.conf"));
        makeDir("/var/lib/mendsuite/installed");
        // fixinst refuses a backout directory that anyone but root can write to, so this one gets
        // its mode explicitly.
        makeDir("/var/lib/mendsuite/backout", 0700);
        makeDir("/var/spool/patch");
        makeDir("/var/spool/patch-source");
        makeDir("/opt/app");
    }

    // Lays out a patch as where/ID/PACKAGE, with a pkginfo file and the payload below root. Files
    // left by an earlier patch of the same ID are not removed, so a test that reuses an ID clears
    // its directory first.
    static void makePatch(const std::string &where, const TestPatch &p) {
        for (const auto &[pkg, files] : p.packages) {
            std::string dir = where + "/" + p.id + "/" + pkg;
            // Fields that are empty are still written, as in "ZOLT_REQUIRES=" with nothing after
            // it, so the tools also have to read an empty value as no requirement.
            writeFile(dir + "/pkginfo",
                      "PKG=" + pkg + "\nZOLT_PATCHID=" + p.id + "\nZOLT_REQUIRES=" + p.requires_ +
                          "\nZOLT_OBSOLETES=" + p.obsoletes + "\nZOLT_PATCH_PROPERTIES=" + p.props +
                          "\nZOLT_PATCH_SYNOPSIS=" + p.synopsis + "\n");
            makeDir(dir + "/root");
            for (const auto &f : files)
                writeFile(dir + "/root" + f.path, f.content, f.mode);
        }
    }

    // Builds the patch in a staging directory and packs it as where/ID.jar. The ASSERT inside
    // makes this a void function: a failure returns from here but does not stop the calling test.
    static void makeJar(const std::string &where, const TestPatch &p) {
        makePatch("/tmp/jar", p);
        // zip runs inside the staging directory so that the names in the archive start with the
        // patch ID. Since cd comes first, where has to be an absolute path.
        std::string cmd = "cd /tmp/jar && zip -qr " + where + "/" + p.id + ".jar " + p.id;
        ASSERT_EQ(system(cmd.c_str()), 0);
        removeTree("/tmp/jar");
    }

    // One package PKG<id> replacing or adding the given files.
    static TestPatch simple(const std::string &id, std::vector<PayloadFile> files,
                            const std::string &requires_ = "", const std::string &obsoletes = "") {
        // The values follow the member order: id, requires_, obsoletes, props, synopsis, packages.
        // The synopsis "Patch 100001-01" is what the listings of fxwsvc and fixinst later print
        // after the ID.
        TestPatch p{id, requires_, obsoletes, "", "Patch " + id, {}};
        // The first six characters are the base number without the revision, so 100011-01 and
        // 100011-02 both contain PKG100011, as two revisions of one patch should.
        p.packages["PKG" + id.substr(0, 6)] = std::move(files);
        return p;
    }

    // Runs a tool as root with its bare name as argv[0], the name that also begins its messages.
    // Tests that need another user or a wrapper program call runProgram themselves.
    RunResult tool(const std::string &name, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {name};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(root, "/usr/sbin/" + name, argv);
    }

    // The whole standard output of a successful fixinst run, with the packages listed in the order
    // given. Comparing all of it also catches an extra line.
    static std::string installed(const std::string &id, const std::vector<std::string> &packages) {
        std::string out = "Checking installed patches...\nInstalling patch packages...\n\n"
                          "Patch packages installed:\n";
        for (const auto &p : packages)
            out += "  " + p + "\n";
        return out + "See /var/lib/mendsuite/installed/" + id + "/log for details\n";
    }
};

// Installs a patch that replaces, adds and changes the type of files, removes it again, and
// expects the same snapshot as before. It does so once with a backout directory and once with the
// originals saved in the patch's own record.
TEST_F(Tools, InstallAndRemoveRestoreTheTreeByteForByte) {
    // The options given to fixinst decide where originals go: with -B they are saved below DIR/ID,
    // without it below save in the installed record.
    struct Case {
        std::vector<std::string> backout;
        std::string saved; // where the original of /opt/app/conf is kept
    };
    // clang-format off
    const Case cases[] = {
        {{"-B", "/var/lib/mendsuite/backout"}, "/var/lib/mendsuite/backout/100001-01/opt/app/conf"},
        {{}, "/var/lib/mendsuite/installed/100001-01/save/opt/app/conf"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.saved);
        // Mode 0640 and owner 5:6 differ from what root would create by default, so a restore that
        // brings back the contents alone is noticed.
        writeFile("/opt/app/conf", "old conf\n", 0640, 5, 6);
        struct timespec times[2] = {
            {1000, 0  },
            {2000, 500}
        };
        // Access time 1000 and modification time 2000 s plus 500 ns. The snapshot then holds
        // "2000.500"; a restore that kept whole seconds only would give "2000.0" and fail the
        // comparison.
        ASSERT_EQ(utimensat(AT_FDCWD, "/opt/app/conf", times, 0), 0);
        // In the second round the link is there again, restored by the first removal, and symlink
        // would fail with EEXIST.
        removeTree("/opt/app/link");
        ASSERT_EQ(symlink("conf", "/opt/app/link"), 0);
        writeFile("/opt/app/untouched", "stays\n");
        // Saved originals keep their set-user-ID, set-group-ID and sticky bits.
        writeFile("/opt/app/suid", "suid\n", 04755);
        // Group 6 is set along with the bit, because a change of owner can clear set-group-ID: a
        // restore has to set the owner first and the mode afterwards.
        writeFile("/opt/app/sgid", "sgid\n", 02750, 0, 6);
        writeFile("/opt/app/sticky", "sticky\n", 01755);
        auto before = snapshot(watched);

        // One path of each kind: a replaced file, a link replaced by a regular file, and a new
        // file whose parent directories do not exist yet and so have to vanish again on removal.
        TestPatch p = simple("100001-01", {
                                              {"/opt/app/conf", "new conf\n",         0600},
                                              {"/opt/app/link", "no longer a link\n"},
                                              {"/opt/app/new/bin/tool",  "#!/bin/sh\n",                04755    }
        });
        // The replacements are plain 0755 files, so the set-user-ID, set-group-ID and sticky bits
        // can come back only from what was saved with the originals.
        p.packages["PKGsecond"] = {
            {"/opt/app/added", "added\n"},
            { "/opt/app/suid",         "new\n",      0755},
            { "/opt/app/sgid",         "new\n",      0755},
            { "/opt/app/sticky",         "new\n",      0755},
        };
        makePatch("/srv", p);

        std::vector<std::string> args = c.backout;
        args.push_back("/srv/100001-01");
        RunResult r = tool("fixinst", args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, installed("100001-01", {"PKG100001", "PKGsecond"}));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(readFile("/opt/app/conf"), "new conf\n");
        EXPECT_EQ(readFile("/opt/app/link"), "no longer a link\n");
        // The original has to be kept at the place this case names, which tells the two backout
        // variants apart; the final snapshot alone would not.
        EXPECT_EQ(readFile(c.saved), "old conf\n");
        struct stat st;
        ASSERT_EQ(lstat("/opt/app/new/bin/tool", &st), 0);
        // The mask drops the file type and keeps the permissions with the three special bits. The
        // set-user-ID bit has to survive the installation.
        EXPECT_EQ(st.st_mode & 07777, 04755u);
        EXPECT_EQ(st.st_uid, 0u);
        ASSERT_EQ(stat("/var/lib/mendsuite/installed/100001-01/log", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(readFile("/var/lib/mendsuite/installed/100001-01/log"),
                  "Installation of <PKG100001> was successful.\nInstallation of <PKGsecond> was "
                  "successful.\n");

        r = tool("fixdel", {"100001-01"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Checking installed patches...\nBacking out patch 100001-01...\n");
        EXPECT_EQ(r.err, "");
        // Equality here also proves that the record, the saved originals and the directories made
        // for the new tool are gone, since the watched trees contain them all.
        EXPECT_EQ(snapshot(watched), before);
        // The next round builds the same patch again and should not find this one.
        removeTree("/srv");
    }
}

// Walks through the reasons for which fixinst gives up, from a missing requirement to a read-only
// file system, and checks that the watched trees are the same after each of them.
TEST_F(Tools, AFailedInstallChangesNothing) {
    writeFile("/opt/app/conf", "old conf\n");
    makePatch("/srv", simple("100001-01", {
                                              {"/opt/app/base", "base\n"}
    }));
    // Installed first so that 100008-01 counts as obsoleted by an installed patch, the case that
    // ends with status 4.
    makePatch("/srv", simple("100009-01",
                             {
                                 {"/opt/app/obsoleter", "x\n"}
    },
                             "", "100008-01"));
    ASSERT_EQ(tool("fixinst", {"/srv/100001-01"}).status, 0);
    ASSERT_EQ(tool("fixinst", {"/srv/100009-01"}).status, 0);
    makeDir("/opt/ro");
    // Making a bind mount read-only takes two calls: the first one with MS_BIND ignores MS_RDONLY,
    // and only the remount applies it. Root could write to a directory that merely lacked write
    // permission.
    ASSERT_EQ(mount("/opt/ro", "/opt/ro", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, "/opt/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    // 100005-01 has a regular file for this path, which must not replace a directory.
    makeDir("/opt/app/dir");

    struct Case {
        TestPatch patch;
        // In the table below: 3 for a patch already applied, 4 for an obsoleted one, 5 for a
        // missing requirement, 6 for a payload that is not accepted, and 9 for a target that
        // cannot be written or replaced.
        int status;
        std::string out;
        std::string err;
    };
    const std::string checking = "Checking installed patches...\n";
    // Output of a run that got past its checks. Only 100004-01 gets this far, because the
    // read-only file system shows itself when the new file is staged; the other cases end after
    // the first line. The staged name in its message is .file.fixinst-100004-01.
    const std::string installing = checking + "Installing patch packages...\n";
    // clang-format off
    const Case cases[] = {
        {simple("100002-01", {{"/opt/app/conf", "new\n"}}, "100003-01"), 5,
         checking + "\nPatch 100002-01 failed: it requires patch 100003-01, which is not installed.\n", ""},
        {simple("100001-01", {{"/opt/app/conf", "new\n"}}), 3,
         checking + "Patch 100001-01 has already been applied.\n", ""},
        {simple("100001-00", {{"/opt/app/conf", "new\n"}}), 3,
         checking + "Patch 100001-00 has already been applied.\n", "fixinst: patch 100001-01 is installed\n"},
        {simple("100008-01", {{"/opt/app/conf", "new\n"}}), 4,
         checking + "\nPatch 100008-01 failed: patch 100009-01, which is installed, obsoletes it.\n", ""},
        {simple("100004-01", {{"/opt/app/conf", "new\n"}, {"/opt/ro/file", "x\n"}}), 9,
         installing + "\nPatch 100004-01 failed: /opt/ro/.file.fixinst-100004-01: Read-only file system; "
                      "nothing was changed.\n",
         ""},
        {simple("100005-01", {{"/opt/app/conf", "new\n"}, {"/opt/app/dir", "x\n"}}), 9,
         checking + "\nPatch 100005-01 failed: /opt/app/dir: exists and is not a regular file\n", ""},
        {TestPatch{"100006-01", "", "", "", "", {{"PKG bad", {{"/opt/app/conf", "new\n"}}}}}, 6, checking,
         "fixinst: /srv/100006-01/PKG bad: a package name with a blank or a control character\n"},
        {TestPatch{"100006-02", "", "", "", "", {{"PKG\nbad", {{"/opt/app/conf", "new\n"}}}}}, 6, checking,
         "fixinst: /srv/100006-02/PKG\nbad: a package name with a blank or a control character\n"},
        {simple("100007-01", {{"/opt/app/conf", "new\n"}, {"/opt/app/open", "x\n", 0666}}), 6,
         checking + "\nPatch 100007-01 failed: /srv/100007-01/PKG100007/root/opt/app/open: writable by every user\n", ""},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.patch.id);
        // 100001-01 is already in /srv from the set-up above. Without the removal its old payload
        // would be mixed with the one from the table.
        removeTree("/srv/" + c.patch.id);
        makePatch("/srv", c.patch);
        auto before = snapshot(watched);
        // Passing a backout directory puts the saved originals into a watched tree as well, so
        // anything left there by the failed run is found.
        RunResult r = tool("fixinst", {"-B", "/var/lib/mendsuite/backout", "/srv/" + c.patch.id});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Every case also carries a new /opt/app/conf, so a run that replaced this file before
        // noticing the problem would fail here.
        EXPECT_EQ(snapshot(watched), before);
    }
    // A backout directory the failed run created goes again.
    auto before = snapshot(watched);
    // Uses the patch the loop left in /srv. Neither fresh nor backout exists beforehand, and both
    // lie below /var/lib/mendsuite, so the snapshot would show either of them.
    RunResult r = tool("fixinst", {"-B", "/var/lib/mendsuite/fresh/backout", "/srv/100005-01"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(snapshot(watched), before);
    umount("/opt/ro");
}

// Three patches depend on each other in two ways: 100002-01 requires 100001-01, and 100003-01
// later changes the same file. Each tie alone has to prevent the removal of 100001-01, with its
// own status.
TEST_F(Tools, RemovalIsRefusedWhileNeeded) {
    writeFile("/opt/app/conf", "v0\n");
    makePatch("/srv", simple("100001-01", {
                                              {"/opt/app/conf", "v1\n"}
    }));
    makePatch("/srv", simple("100002-01",
                             {
                                 {"/opt/app/other", "x\n"}
    },
                             "100001-01"));
    makePatch("/srv", simple("100003-01", {
                                              {"/opt/app/conf", "v3\n"}
    }));
    // The order matters: 100003-01 comes after 100001-01, so the first saved "v0" as its original
    // and the last saved "v1".
    for (const char *id : {"100001-01", "100002-01", "100003-01"})
        ASSERT_EQ(tool("fixinst", {std::string("/srv/") + id}).status, 0);
    auto before = snapshot(watched);

    struct Case {
        // Patch to remove. The first case is not installed at all, the second is still required by
        // another.
        std::string id;
        int status;
        std::string out;
        std::string err;
    };
    const std::string checking = "Checking installed patches...\n";
    // clang-format off
    const Case cases[] = {
        {"100007-01", 3, checking + "Patch 100007-01 has not been applied to this system.\nFixdel is terminating.\n",
         ""},
        {"100001-01", 4, checking + "Fixdel is terminating.\n",
         "fixdel: patch 100001-01 cannot be removed: patch 100002-01, which is installed, requires it.\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        RunResult r = tool("fixdel", {c.id});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(snapshot(watched), before);
    }
    ASSERT_EQ(tool("fixdel", {"100002-01"}).status, 0);
    // With 100002-01 gone nothing requires this patch any more, and the second check comes to
    // light. Restoring "v0" now would overwrite the "v3" that 100003-01 put there, hence status 5.
    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(
        r.err,
        "fixdel: patch 100001-01 cannot be removed: patch 100003-01, installed later, changed "
        "/opt/app/conf; remove it first.\n");
    // In the reverse order of installation, every file comes back.
    ASSERT_EQ(tool("fixdel", {"100003-01"}).status, 0);
    // The removal before this one brought back "v1", and this one brings back "v0".
    ASSERT_EQ(tool("fixdel", {"100001-01"}).status, 0);
    EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
}

// Builds by hand the state of an installation that died halfway, then runs fixdel and expects it
// to put the files back before it does its own work.
TEST_F(Tools, AnInterruptedInstallIsUndoneByTheNextRun) {
    writeFile("/opt/app/conf", "v0\n");
    auto before = snapshot(watched);
    // What a crash between the renames leaves: the record with its saved
    // original, the marker, and the new file in place.
    makeDir("/var/lib/mendsuite/installed/.100001-01.new/save/opt/app", 0700);
    // A name with a leading dot and the ending .new marks a record that is not installed yet; the
    // finished record is called 100001-01.
    writeFile("/var/lib/mendsuite/installed/.100001-01.new/info",
              "ZOLT_PATCHID=100001-01\nSEQUENCE=1\n");
    // R stands before a replaced path, whose original is in save, and A before an added one. The
    // undo therefore restores conf and deletes added.
    writeFile("/var/lib/mendsuite/installed/.100001-01.new/files",
              "R /opt/app/conf\nA /opt/app/added\n");
    // An empty file: its presence alone says that replacing the system's files may have begun, so
    // they have to be put back.
    writeFile("/var/lib/mendsuite/installed/.100001-01.new/committing", "");
    // Has to come before the next write, while conf still contains "v0"; otherwise the record
    // would save the new contents as the original.
    writeFile("/var/lib/mendsuite/installed/.100001-01.new/save/opt/app/conf",
              readFile("/opt/app/conf"));
    writeFile("/opt/app/conf", "v1\n");
    writeFile("/opt/app/added", "new\n");
    // fixdel does the undoing here although an installation was interrupted. Afterwards the patch
    // is not installed, so the removal itself ends with status 3.
    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "fixdel: the interrupted installation of patch 100001-01 was undone\n");
    auto after = snapshot(watched);
    // The restored file is a new inode with the saved copy's times.
    before.erase("/opt/app/conf");
    after.erase("/opt/app/conf");
    // Shows that /opt/app/added and the unfinished record are gone; conf is compared by its
    // contents below.
    EXPECT_EQ(after, before);
    EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
}

// The counterpart of the interrupted installation: here the files are already right and only the
// leftovers of a removal remain, so nothing may be restored.
TEST_F(Tools, WhatACrashLeftAfterTheFilesWerePutRightIsSimplyRemoved) {
    writeFile("/opt/app/conf", "v0\n");
    auto before = snapshot(watched);
    // A removal renamed its record out of the way, then died while removing
    // the saved originals in the backout directory.
    writeFile("/var/lib/mendsuite/installed/.100001-01.gone/info",
              "ZOLT_PATCHID=100001-01\nBACKOUT=/var/lib/mendsuite/backout/100001-01\n");
    // A record ending in .gone still lists the replaced file. Acting on this list would be wrong
    // now, as the removal had restored the file before it renamed the record.
    writeFile("/var/lib/mendsuite/installed/.100001-01.gone/files", "R /opt/app/conf\n");
    // The contents differ from the "v0" in place, so a run that restored this copy by mistake
    // would change conf and fail the snapshot.
    writeFile("/var/lib/mendsuite/backout/100001-01/opt/app/conf", "v-1\n");
    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 3);
    // Clearing leftovers is silent, unlike undoing an installation, which is reported on standard
    // error.
    EXPECT_EQ(r.err, "");
    // Covers both leftovers, the .gone record and the copy in the backout directory named by its
    // BACKOUT line.
    EXPECT_EQ(snapshot(watched), before);
}

// The rename of the record to its final name decides. An installation that died after it is
// complete, even with the marker still in the record.
TEST_F(Tools, AnInstallThatDiedAfterItsCommitPointStaysInstalled) {
    writeFile("/opt/app/conf", "v0\n");
    auto before = snapshot(watched);
    makePatch("/srv", simple("100001-01", {
                                              {"/opt/app/conf", "v1\n"}
    }));
    ASSERT_EQ(tool("fixinst", {"/srv/100001-01"}).status, 0);
    // The record was renamed into place but its marker not yet removed.
    writeFile("/var/lib/mendsuite/installed/100001-01/committing", "");
    // A second installation makes the tool look at the record. Status 3 means that it counts as
    // installed; an undo would have printed a message and gone on to install again.
    RunResult r = tool("fixinst", {"/srv/100001-01"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile("/opt/app/conf"), "v1\n");
    // The leftover marker must not get in the way of a normal removal either.
    r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto after = snapshot(watched);
    before.erase("/opt/app/conf");
    after.erase("/opt/app/conf");
    EXPECT_EQ(after, before);
    EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
}

// Saved originals are put back by root later, so nobody else may be able to change them. fixinst
// has to check the directory's owner and mode before it changes anything.
TEST_F(Tools, TheBackoutDirectoryMustBeTheSuperusersAlone) {
    makePatch("/srv", simple("100001-01", {
                                              {"/opt/app/file", "x\n"}
    }));
    // Each of the three directories breaks one rule: the first belongs to user 5, the second lets
    // others write (0703), the third lets the group write (0730).
    makeDir("/srv/user", 0700, 5, 5);
    makeDir("/srv/other", 0703);
    makeDir("/srv/group", 0730);
    for (const std::string dir : {"/srv/user", "/srv/other", "/srv/group"}) {
        SCOPED_TRACE(dir);
        auto before = snapshot(watched);
        RunResult r = tool("fixinst", {"-B", dir, "/srv/100001-01"});
        EXPECT_EQ(r.status, 7);
        EXPECT_EQ(r.out, "Checking installed patches...\n\nPatch 100001-01 failed: " + dir +
                             ": not owned by root and writable only by root\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(snapshot(watched), before);
        // /srv is not among the watched trees, so the refused directory itself is checked
        // separately.
        EXPECT_FALSE(exists(dir + "/100001-01"));
    }
    // One that is missing is made, with its missing parents, for root alone.
    RunResult r = tool("fixinst", {"-B", "/srv/new/backout", "/srv/100001-01"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char *dir : {"/srv/new", "/srv/new/backout"}) {
        struct stat st;
        ASSERT_EQ(lstat(dir, &st), 0) << dir;
        // 040700 is the directory type plus mode 0700, so type and permissions are checked at
        // once. The parent /srv/new has to be as closed as the backout directory inside it.
        EXPECT_EQ(st.st_mode, 040700u) << dir;
        EXPECT_EQ(st.st_uid, 0u) << dir;
    }
}

// fixdel has to find out that an original cannot be read before it touches the first file.
// Otherwise the patch would be left half removed.
TEST_F(Tools, AMissingSavedOriginalChangesNothing) {
    writeFile("/opt/app/conf", "v0\n");
    makePatch("/srv", simple("100001-01", {
                                              {"/opt/app/conf", "v1\n"}
    }));
    // Without -B the originals are in the record, so this is the copy that the removal needs.
    const std::string saved = "/var/lib/mendsuite/installed/100001-01/save/opt/app/conf";
    struct Case {
        std::string what;
        // Runs after the installation, when the saved copy exists. The functions take saved by
        // reference, which outlives the table.
        std::function<void()> damage;
        std::string reason;
    };
    const Case cases[] = {
        {"missing",     [&] { removeTree(saved); }, "No such file or directory"},
        {"a directory",
         [&] {
             removeTree(saved);
             makeDir(saved);
         },                                         "Invalid argument"         },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every round ends with a successful removal, so the patch can be installed afresh for the
        // next kind of damage.
        ASSERT_EQ(tool("fixinst", {"/srv/100001-01"}).status, 0);
        c.damage();
        // Taken after the damage: the refused removal has to leave the damaged state as it is, the
        // new /opt/app/conf included.
        auto before = snapshot(watched);
        RunResult r = tool("fixdel", {"100001-01"});
        // The output shows that the removal had already been announced when it stopped, so the
        // check belongs to the backing out and not to the search for the patch.
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.out, "Checking installed patches...\nBacking out patch 100001-01...\n"
                         "Fixdel is terminating.\n");
        EXPECT_EQ(r.err, "fixdel: patch 100001-01 cannot be removed: " + saved + ": " + c.reason +
                             "; nothing was changed.\n");
        EXPECT_EQ(snapshot(watched), before);
        // Put back, the original lets the removal go through.
        removeTree(saved);
        // Only the contents are compared afterwards, so the default mode and a new time do not
        // matter here.
        writeFile(saved, "v0\n");
        ASSERT_EQ(tool("fixdel", {"100001-01"}).status, 0);
        EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
    }
}

// A directory made by a patch is removed with it only when it is empty. Files that came in later
// keep it in place, with a warning but without a failure.
TEST_F(Tools, ADirectoryThatGainedOtherFilesStaysAndTheRemovalCompletes) {
    makePatch("/srv", simple("100001-01", {
                                              {"/opt/app/new/bin/tool", "t\n", 0755},
                                              {"/opt/app/new/share/doc",                       "d\n"    },
    }));
    ASSERT_EQ(tool("fixinst", {"/srv/100001-01"}).status, 0);
    // Not part of the patch, so fixdel may neither delete it nor stop because of it.
    writeFile("/opt/app/new/share/local", "mine\n");
    RunResult r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Checking installed patches...\nBacking out patch 100001-01...\n");
    // Deepest directory first: share still holds local, and new still holds share. bin became
    // empty and is gone without a message.
    EXPECT_EQ(r.err, "fixdel: /opt/app/new/share is not empty and was left in place\n"
                     "fixdel: /opt/app/new is not empty and was left in place\n");
    EXPECT_EQ(readFile("/opt/app/new/share/local"), "mine\n");
    EXPECT_FALSE(exists("/opt/app/new/bin"));
    EXPECT_FALSE(exists("/opt/app/new/share/doc"));
    EXPECT_FALSE(exists("/var/lib/mendsuite/installed/100001-01"));
    // The patch counts as removed in spite of the warnings: a second removal finds no record and
    // ends with 3.
    EXPECT_EQ(tool("fixdel", {"100001-01"}).status, 3);
}

// A link in place of a record's or a site file is refused, not read through:
// a link to a FIFO would stall the tool, a link to a file would feed it.
TEST_F(Tools, RecordAndSiteFilesThatAreLinksAreRefused) {
    // No process ever writes to this FIFO, so a tool that opened it for plain reading would wait
    // for good.
    ASSERT_EQ(mkfifo("/tmp/fifo", 0600), 0);
    // Has a line for both kinds of reader, a parameter and a patch ID, so that following the link
    // would give a usable value and not just a syntax error.
    writeFile("/tmp/file", "fixwise.source.directory=/tmp\nZOLT_PATCHID=100001-01\n");
    makePatch("/srv", simple("100001-01", {
                                              {"/opt/app/file", "x\n"}
    }));
    ASSERT_EQ(tool("fixinst", {"/srv/100001-01"}).status, 0);
    const std::string record = "/var/lib/mendsuite/installed/100001-01";
    struct Case {
        std::string file, target, tool;
        std::vector<std::string> args;
        int status;
        std::string said; // standard output, then standard error
    };
    // The text of ELOOP, the error that open gives for a link when it is called with O_NOFOLLOW.
    const std::string loop = ": Too many levels of symbolic links\n";
    // clang-format off
    const Case cases[] = {
        {"/etc/patch/patch.conf", "/tmp/fifo", "fxwsetup", {"-@", "="},          6,
         "fxwsetup: /etc/patch/patch.conf" + loop},
        {"/etc/patch/patch.conf", "/tmp/file", "fxwsvc",   {"-l"},               8,
         "fxwsvc: /etc/patch/patch.conf" + loop},
        {record + "/info",        "/tmp/fifo", "fxwsvc",   {"-l"},               5,
         "Assessing the patches of /var/spool/patch-source...\n"
         "Retrieved the descriptions of 0 patches.\nfxwsvc: " + record + "/info" + loop},
        {record + "/info",        "/tmp/file", "fixinst",  {"/srv/100001-01"},   8,
         "Checking installed patches...\n\nPatch 100001-01 failed: " + record + "/info" + loop},
        {record + "/files",       "/tmp/fifo", "fixdel",   {"100001-01"},        8,
         "Checking installed patches...\nFixdel is terminating.\n"
         "fixdel: patch 100001-01 cannot be removed: " + record + "/files" + loop},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file + " " + c.tool);
        std::string saved = readFile(c.file);
        // Moved aside rather than deleted, so that the same file with its mode and owner can be
        // moved back at the end of the round.
        ASSERT_EQ(rename(c.file.c_str(), (c.file + ".real").c_str()), 0);
        ASSERT_EQ(symlink(c.target.c_str(), c.file.c_str()), 0);
        // A tool that did wait on the FIFO is ended after 20 seconds and gives timeout's own
        // status 124, which fails the comparison instead of blocking the suite.
        std::vector<std::string> argv = {"timeout", "20", "/usr/sbin/" + c.tool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = runProgram(root, "/usr/bin/timeout", argv);
        EXPECT_EQ(r.status, c.status);
        // The two outputs are joined because the cases differ in which one carries the reason:
        // fixinst prints it on standard output, the others on standard error.
        EXPECT_EQ(r.out + r.err, c.said);
        ASSERT_EQ(rename((c.file + ".real").c_str(), c.file.c_str()), 0);
        EXPECT_EQ(readFile(c.file), saved);
    }
    // secret.conf, which may be missing, is passed over when it is a link.
    ASSERT_EQ(symlink("/tmp/file", "/etc/patch/secret.conf"), 0);
    // The link leads to a file that sets this very parameter. Had it been read, the listing would
    // name secret.conf as the source and not the default.
    RunResult r = tool("fxwsetup", {"-@", "fixwise.source.directory"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "# default: fixwise.source.directory.default in /usr/lib/patch/Config.properties\n"
              "fixwise.source.directory=/var/spool/patch-source\n");
    EXPECT_EQ(r.err, "");
}

// The system calls of a run, as strace -f -y writes them: descriptors shown
// with their paths.
std::vector<std::string> traceLines(const std::string &file) {
    // Reads the trace line by line. A file that cannot be opened gives an empty vector, which then
    // fails the callers' comparison wherever renames are expected.
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Every file that a traced run wrote and then renamed was synced after its
// last write and before the rename. Returns the renamed files' targets, and
// adds a failure for each rename that came first.
std::vector<std::string> expectSyncedBeforeRenamed(const std::vector<std::string> &trace) {
    // call(args) = result, with "N</path>" for descriptors; paths of *at
    // calls relative to the directory descriptor.
    static const std::regex openRe(
        R"RE(open(?:at)?\((?:\d+<([^>]*)>|AT_FDCWD(?:<[^>]*>)?), "([^"]*)", ([^,)]*).*= (\d+)<)RE");
    // Any call that changes the contents counts, ftruncate included. The optional number in front
    // is the process ID that strace -f writes.
    static const std::regex writeRe(
        R"RE(^\s*(?:\d+\s+)?(?:write|pwrite64|writev|ftruncate)\(\d+<([^>]*)>)RE");
    // The result has to be 0, so a sync that failed leaves the file marked as not yet synced.
    static const std::regex syncRe(R"RE(^\s*(?:\d+\s+)?f(?:data)?sync\(\d+<([^>]*)>\) = 0)RE");
    // Groups 1 and 2 are the old directory and name, 3 and 4 the new ones. The directory parts are
    // optional so that plain rename matches as well as renameat; renames that failed do not match.
    static const std::regex renameRe(
        R"RE(rename(?:at2?)?\((?:(?:\d+<([^>]*)>|AT_FDCWD(?:<[^>]*>)?), )?"([^"]*)", (?:(?:\d+<([^>]*)>|AT_FDCWD(?:<[^>]*>)?), )?"([^"]*)".*= 0)RE");
    // Gives the path that later calls show for the descriptor. An absolute name stands alone, and
    // so does one whose directory group did not match: /etc/patch and patch.conf give
    // /etc/patch/patch.conf.
    auto join = [](const std::string &dir, const std::string &name) {
        return name[0] == '/' || dir.empty() ? name : dir + "/" + name;
    };
    // A path has three states: absent for a file this run never opened for writing, true for one
    // with unsynced data, false for one that is synced.
    std::map<std::string, bool> dirty; // written since its last sync
    std::vector<std::string> renamed;
    for (const auto &line : trace) {
        std::smatch m;
        if (std::regex_search(line, m, openRe)) {
            std::string flags = m[3];
            // Opening for writing is enough to need a sync, even if no write follows. The empty
            // committing marker is held to the rule this way.
            if (flags.find("O_WRONLY") != std::string::npos ||
                flags.find("O_RDWR") != std::string::npos)
                dirty[join(m[1], m[2])] = true;
        } else if (std::regex_search(line, m, writeRe)) {
            // With -y the descriptor is shown with its path, so no table of descriptor numbers is
            // needed and a reused number causes no mix-up.
            dirty[m[1]] = true;
        } else if (std::regex_search(line, m, syncRe)) {
            // A synced directory, or another path not opened for writing, has no entry and must
            // not get one here.
            if (auto it = dirty.find(m[1]); it != dirty.end())
                it->second = false;
        } else if (std::regex_search(line, m, renameRe)) {
            std::string from = join(m[1], m[2]), to = join(m[3], m[4]);
            auto it = dirty.find(from);
            if (it == dirty.end())
                continue; // a directory, or nothing this run wrote
            // EXPECT and not ASSERT: the loop goes on and reports every rename that came too
            // early.
            EXPECT_FALSE(it->second) << from << " renamed to " << to << " before it was synced";
            renamed.push_back(to);
            // The temporary name is free again after the rename. Should the run use it once more,
            // its state starts afresh.
            dirty.erase(it);
        }
    }
    return renamed;
}

// Every atomic write syncs the file before the rename, and a failed sync
// abandons the write: shown from the system calls of real runs.
TEST_F(Tools, AtomicWritesSyncBeforeTheyRename) {
    // strace is taken from the private root, and without it there is no trace to judge.
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    writeFile("/opt/app/conf", "v0\n");
    makePatch("/srv", simple("100001-01", {
                                              {"/opt/app/conf",  "v1\n"},
                                              {"/opt/app/added", "a\n" },
    }));
    // -f follows child processes, -y adds the paths, and -qq keeps strace's own messages out of
    // the error output. The trace goes to a file, so the tool's two outputs stay separate.
    const std::vector<std::string> strace = {"strace", "-f",         "-qq", "-y",
                                             "-o",     "/tmp/trace", "-e",  "trace=%file,%desc"};
    // Runs a command under strace as root. Options in more have to stand before the command, or
    // they would become arguments of the tool. strace exits with the status of the traced program,
    // so r.status is the tool's.
    auto traced = [&](std::vector<std::string> argv, std::vector<std::string> more = {}) {
        std::vector<std::string> all = strace;
        all.insert(all.end(), more.begin(), more.end());
        all.insert(all.end(), argv.begin(), argv.end());
        return runProgram(root, "/usr/bin/strace", all);
    };
    // During the installation the record has this provisional name, so the renames inside it show
    // the path with .new.
    const std::string record = "/var/lib/mendsuite/installed/.100001-01.new";

    RunResult r = traced({"/usr/sbin/fxwsetup", "-=", "a=b"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(expectSyncedBeforeRenamed(traceLines("/tmp/trace")),
              std::vector<std::string>{"/etc/patch/patch.conf"});
    r = traced({"/usr/sbin/fixinst", "-B", "/var/lib/mendsuite/backout", "/srv/100001-01"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The order is what makes an undo possible: the record's lists, the saved original and the
    // marker are all in place before the first file of the system is replaced. /opt/app/added has
    // no original, so only conf appears below the backout directory.
    EXPECT_EQ(expectSyncedBeforeRenamed(traceLines("/tmp/trace")),
              (std::vector<std::string>{record + "/info", record + "/files",
                                        "/var/lib/mendsuite/backout/100001-01/opt/app/conf",
                                        record + "/committing", "/opt/app/added", "/opt/app/conf",
                                        record + "/log", record + "/installer"}));
    r = traced({"/usr/sbin/fixdel", "100001-01"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The marker that says restored files may be staged, then the restore.
    EXPECT_EQ(expectSyncedBeforeRenamed(traceLines("/tmp/trace")),
              (std::vector<std::string>{"/var/lib/mendsuite/installed/100001-01/removing",
                                        "/opt/app/conf"}));

    // The first sync fails: nothing is renamed, and the old file stays.
    auto before = snapshot({"/etc/patch"});
    // strace makes the first fsync fail with an input/output error without carrying it out. The
    // tool has to give up before its rename.
    r = traced({"/usr/sbin/fxwsetup", "-=", "a=c"}, {"-e", "inject=fsync:error=EIO:when=1"});
    EXPECT_EQ(r.status, 7);
    // A pattern is needed because the temporary name contains a number that the test cannot know
    // in advance.
    EXPECT_TRUE(std::regex_match(
        r.err,
        std::regex("fxwsetup: /etc/patch/\\.patch\\.conf\\.tmp-[0-9]+-0: Input/output error; "
                   "/etc/patch/patch.conf is unchanged\n")))
        << r.err;
    EXPECT_EQ(expectSyncedBeforeRenamed(traceLines("/tmp/trace")), std::vector<std::string>{});
    EXPECT_EQ(snapshot({"/etc/patch"}), before);
    before = snapshot(watched);
    // The removal above makes this patch installable again. The first sync belongs to the record,
    // so the failure comes before any file of the system is replaced.
    r = traced({"/usr/sbin/fixinst", "/srv/100001-01"}, {"-e", "inject=fsync:error=EIO:when=1"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(expectSyncedBeforeRenamed(traceLines("/tmp/trace")), std::vector<std::string>{});
    EXPECT_EQ(snapshot(watched), before);
}

// Refusals that come before the tools look at anything else: /srv/p is never created, yet the
// messages are about usage or the user and not about a missing directory.
TEST_F(Tools, UsageAndTheSuperuser) {
    TestUser u = addUser("plain", 3100, 3100);
    struct Case {
        std::string tool;
        std::vector<std::string> args;
        // False runs the case as the plain user. Those cases use correct arguments, so only the
        // superuser check can refuse them.
        bool asRoot;
        std::string err;
    };
    // clang-format off
    const Case cases[] = {
        {"fixinst",  {},               true,  "usage: fixinst [-B backout-dir] patch-dir | fixinst -p\n"},
        {"fixinst",  {"-x", "/srv/p"}, true,  "fixinst: invalid option -- 'x'\nusage: fixinst [-B backout-dir] patch-dir | fixinst -p\n"},
        {"fixinst",  {"-p", "/srv/p"}, true,  "fixinst: invalid option -- 'p'\nusage: fixinst [-B backout-dir] patch-dir | fixinst -p\n"},
        {"fixinst",  {"/srv/p", "/srv/q"}, true, "usage: fixinst [-B backout-dir] patch-dir | fixinst -p\n"},
        {"fixdel",   {},               true,  "usage: fixdel patch-id\n"},
        {"fixdel",   {"-100001-01"},   true,  "usage: fixdel patch-id\n"},
        {"fixdel",   {"100001-01", "100002-01"}, true, "usage: fixdel patch-id\n"},
        {"fxwsvc",   {"-l", "-d"},     true,  "usage: fxwsvc -l|-d|-i [-p patch-id,...] [-D directory] [-C name=value] ...\n"},
        {"fxwsetup", {"-@"},           true,  "usage: fxwsetup [-@ name | -@ =] ... [-= name=value] ... [-! name] ...\n"},
        {"fixinst",  {"/srv/p"},       false, "fixinst: must be run by the superuser\n"},
        {"fxwsetup", {"-@", "="},      false, "fxwsetup: must be run by the superuser\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool);
        std::vector<std::string> argv = {c.tool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = runProgram(c.asRoot ? root : u, "/usr/sbin/" + c.tool, argv);
        // A wrong call and a wrong user share status 2, so the error text is what tells them
        // apart.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// Runs the real installation step into a staging root, then checks owners and modes, and that a
// second installation does not overwrite files the site has edited.
TEST_F(Tools, InstallationGivesModesAndKeepsTheSiteFiles) {
    const std::string build = fs::path(MENDCTL_BINARY).parent_path();
    // DESTDIR puts every path below /tmp/root. Standard output is dropped, while errors remain
    // visible.
    const std::string install = "DESTDIR=/tmp/root cmake --install " + build + " >/dev/null";
    // Under this umask newly created files would be closed to other users, so a mode that the
    // install rules do not state themselves would come out wrong below.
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
        ASSERT_EQ(lstat(("/tmp/root" + std::string(path)).c_str(), &st), 0) << path;
        // The full st_mode is compared: 0104755 is a regular file (0100000) with set-user-ID
        // (04000) and 0755, and a leading 040 marks a directory.
        EXPECT_EQ(st.st_mode, mode) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
    }
    EXPECT_EQ(readFile("/tmp/root/etc/patch/patch.conf"), readFile(SOURCE_DIR "/data/patch.conf"));
    // Stands for a site's own edits. They have to survive the second run, though the first run did
    // install both files.
    writeFile("/tmp/root/etc/patch/patch.conf", "site=1\n");
    writeFile("/tmp/root/etc/patch/authorizations", "orvane.admin.mendsuite.read: someone\n");
    ASSERT_EQ(system(install.c_str()), 0);
    EXPECT_EQ(readFile("/tmp/root/etc/patch/patch.conf"), "site=1\n");
    EXPECT_EQ(readFile("/tmp/root/etc/patch/authorizations"),
              "orvane.admin.mendsuite.read: someone\n");
}

// ---------------------------------------------------------------------------
// Through mendctl.
// ---------------------------------------------------------------------------

TEST_F(Tools, AddAndRemoveThroughMendctl) {
    TestUser u = adminUser();
    writeFile("/opt/app/conf", "v0\n");
    auto before = snapshot({"/opt"});
    TestPatch needsBase = simple("100002-01",
                                 {
                                     {"/opt/app/more", "more\n"}
    },
                                 "100001-01");
    // The property that should leave /reconfigure behind, which is checked after the installation.
    needsBase.props = "reconfigafter";
    makePatch("/var/spool/patch", simple("100001-01", {
                                                          {"/opt/app/conf", "v1\n"}
    }));
    // One patch is spooled as a directory and the other as a jar, so both forms go through the
    // same add.
    makeJar("/var/spool/patch", needsBase);

    // The patch named last is handled first, as the expected output shows. 100001-01 is therefore
    // in place when 100002-01, which requires it, comes up.
    RunResult r = run(u, {"add", "-L", "-i", "100002-01", "-i", "100001-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "add patch 100001-01\nadd patch 100002-01\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile("/opt/app/conf"), "v1\n");
    EXPECT_TRUE(exists("/reconfigure"));
    // No -B was given on the command line, so the backout directory comes from the configuration.
    EXPECT_TRUE(exists("/var/lib/mendsuite/backout/100001-01/opt/app/conf"));

    r = run(u, {"add", "-L", "-i", "100001-01"});
    // add passes on fixinst's status 3, while remove below gives 1 where fixdel itself ended with
    // 4.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "add patch 100001-01\n");
    EXPECT_EQ(r.err, "Patch 100001-01 has already been applied.\n");

    r = run(u, {"remove", "-L", "-i", "100001-01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "remove patch 100001-01\n");
    EXPECT_EQ(r.err,
              "fixdel: patch 100001-01 cannot be removed: patch 100002-01, which is installed, "
              "requires it.\n");

    // Again in reverse, now to the benefit of the removal: the dependent patch goes first and
    // frees the other.
    r = run(u, {"remove", "-L", "-i", "100001-01", "-i", "100002-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "remove patch 100002-01\nremove patch 100001-01\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot({"/opt"}), before);
}

// One of two patches fails. The other one is still installed, and the status is the higher of 0
// and 5.
TEST_F(Tools, AddReportsTheHighestExitCode) {
    TestUser u = adminUser();
    makePatch("/var/spool/patch", simple("100002-01",
                                         {
                                             {"/opt/app/a", "a\n"}
    },
                                         "100005-01"));
    makePatch("/var/spool/patch", simple("100003-01", {
                                                          {"/opt/app/b", "b\n"}
    }));
    RunResult r = run(u, {"add", "-L", "-i", "100002-01", "-i", "100003-01"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "add patch 100003-01\nadd patch 100002-01\n");
    EXPECT_EQ(r.err,
              "Patch 100002-01 failed: it requires patch 100005-01, which is not installed.\n");
    EXPECT_EQ(readFile("/opt/app/b"), "b\n");
    EXPECT_FALSE(exists("/opt/app/a"));
}

// The source of the analysis: what the system needs is exactly
//   100011-02  the newest revision (100011-01 is older)
//   100014-01  obsoletes 100013-01, which is therefore not needed
//   100015-01  zip-packaged, requires 100011-01
// while 100012-01 is installed and 100016-01 is obsoleted by an installed one.
class Analysis : public Tools {
  protected:
    // Builds the source directory with seven patches and installs one of them, so that the tests
    // have each reason for needing or not needing a patch.
    void SetUp() override {
        Tools::SetUp();
        // The inner SetUp returns normally after a skip, so this level has to ask again before it
        // builds patches and runs a tool.
        if (IsSkipped())
            return;
        const std::string src = "/var/spool/patch-source";
        makePatch(src, simple("100011-01", {
                                               {"/opt/app/a", "1\n"}
        }));
        makePatch(src, simple("100011-02", {
                                               {"/opt/app/a", "2\n"}
        }));
        makePatch(src, simple("100012-01",
                              {
                                  {"/opt/app/b", "b\n"}
        },
                              "", "100016-01"));
        makePatch(src, simple("100013-01", {
                                               {"/opt/app/c", "c\n"}
        }));
        makePatch(src, simple("100014-01",
                              {
                                  {"/opt/app/c", "c2\n"}
        },
                              "", "100013-01"));
        // The requirement names revision 01, but only 100011-02 is among the needed patches. It is
        // met all the same, because a later revision of the same patch counts.
        makeJar(src, simple("100015-01",
                            {
                                {"/opt/app/d", "d\n"}
        },
                            "100011-01"));
        makePatch(src, simple("100016-01", {
                                               {"/opt/app/e", "e\n"}
        }));
        // With this patch installed, 100016-01, which it obsoletes, is no longer needed either.
        ASSERT_EQ(tool("fixinst", {src + "/100012-01"}).status, 0);
    }
};

TEST_F(Analysis, ListsExactlyWhatIsNeeded) {
    RunResult r = tool("fxwsvc", {"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Seven descriptions are read, both revisions of 100011 included, and three patches remain.
    // Four fall away: one older revision, one installed, one obsoleted by an installed patch and
    // one by a needed patch.
    EXPECT_EQ(r.out, "Assessing the patches of /var/spool/patch-source...\n"
                     "Retrieved the descriptions of 7 patches.\n"
                     "100011-02 Patch 100011-02\n"
                     "100014-01 Patch 100014-01\n"
                     "100015-01 Patch 100015-01\n");
    EXPECT_EQ(r.err, "");

    TestUser u = adminUser();
    r = run(u, {"analyze", "-L"});
    EXPECT_EQ(r.status, 0) << r.err;
    // mendctl leaves out the two progress lines that fxwsvc prints first.
    EXPECT_EQ(r.out,
              "100011-02 Patch 100011-02\n100014-01 Patch 100014-01\n100015-01 Patch 100015-01\n");
    EXPECT_EQ(r.err, "");

    // Naming patches limits what is compared. 100012-01 is installed and drops out. 100013-01
    // appears now, because 100014-01, which obsoletes it, is not among the names.
    r = run(u, {"analyze", "-L", "-i", "100012-01", "-i", "100013-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "100013-01 Patch 100013-01\n");
}

TEST_F(Analysis, AnUnreadableSourceIsAFailedConnection) {
    TestUser u = adminUser();
    // -C sets the parameter for this run only, so the failure needs no change of the configuration
    // file.
    RunResult r = run(u, {"analyze", "-L", "-C", "fixwise.source.directory=/nonexistent"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "fxwsvc: /nonexistent: No such file or directory\nConnection to server failed.\n");
}

// Follows the same three patches through both commands: download copies them to a chosen
// directory, and update copies them to the spool directory and installs them.
TEST_F(Analysis, DownloadAndUpdate) {
    TestUser u = adminUser();
    makeDir("/srv/spool");
    RunResult r = run(u, {"download", "-L", "-d", "/srv/spool"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Patch 100011-02 downloaded to /srv/spool.\n"
                     "Patch 100014-01 downloaded to /srv/spool.\n"
                     "Patch 100015-01 downloaded to /srv/spool.\n");
    struct stat st;
    // A patch that is a jar in the source stays one in the copy; the directory patches are copied
    // as trees.
    ASSERT_EQ(stat("/srv/spool/100015-01.jar", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat("/srv/spool/100011-02/PKG100011/pkginfo", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat("/srv/spool/100011-02/PKG100011", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    r = run(u, {"update", "-L"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Patch 100011-02 downloaded to /var/spool/patch.\n"
                     "Patch 100014-01 downloaded to /var/spool/patch.\n"
                     "Patch 100015-01 downloaded to /var/spool/patch.\n"
                     "Patch 100011-02 installed.\n"
                     "Patch 100014-01 installed.\n"
                     "Patch 100015-01 installed.\n");
    EXPECT_EQ(readFile("/opt/app/d"), "d\n");
    // After the update nothing is needed any more, so the listing is empty.
    r = run(u, {"analyze", "-L"});
    EXPECT_EQ(r.out, "");
}

// An install in progress, or one a crash interrupted, is not installed: its
// patch is still needed, and a record that died before its info was written
// is passed over.
TEST_F(Analysis, RecordsStillBeingInstalledCountForNothing) {
    const std::string db = "/var/lib/mendsuite/installed/";
    // A record with info but without the marker: the installation died before it replaced any file
    // of the system.
    writeFile(db + ".100011-02.new/info", "ZOLT_PATCHID=100011-02\nSEQUENCE=2\n");
    writeFile(db + ".100011-02.new/files", "A /opt/app/a\n");
    // Died even earlier, before info was written. Without a patch ID in it, the record can only be
    // passed over.
    makeDir(db + ".100014-01.new");
    TestUser u = adminUser();
    RunResult r = run(u, {"analyze", "-L"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "100011-02 Patch 100011-02\n100014-01 Patch 100014-01\n100015-01 Patch 100015-01\n");
    EXPECT_EQ(r.err, "");
    makeDir("/srv/spool");
    r = run(u, {"download", "-L", "-d", "/srv/spool"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Patch 100011-02 downloaded to /srv/spool.\n"
                     "Patch 100014-01 downloaded to /srv/spool.\n"
                     "Patch 100015-01 downloaded to /srv/spool.\n");
    EXPECT_EQ(r.err, "");
    r = run(u, {"update", "-L"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Patch 100011-02 downloaded to /var/spool/patch.\n"
                     "Patch 100014-01 downloaded to /var/spool/patch.\n"
                     "Patch 100015-01 downloaded to /var/spool/patch.\n"
                     "Patch 100011-02 installed.\n"
                     "Patch 100014-01 installed.\n"
                     "Patch 100015-01 installed.\n");
    // The first install undoes what the interrupted one left.
    EXPECT_EQ(r.err, "fixinst: the interrupted installation of patch 100011-02 was undone\n");
    // The patch of the interrupted record was installed properly in the end, even though its
    // leftovers bore the same ID.
    EXPECT_EQ(readFile("/opt/app/a"), "2\n");
}

// Files of the payload keep their modes through copying and installing, while the patch's own
// directories and pkginfo are opened up so that everybody can read the spool.
TEST_F(Tools, CopiesAndInstallsKeepThePayloadsModes) {
    TestPatch dir = simple("100021-01", {
                                            {"/opt/app/secret", "s\n", 0600 },
                                            {"/opt/app/su",     "x\n", 04750},
    });
    makePatch("/var/spool/patch-source", dir);
    // Closed modes in the source, here 0700 and 0600, should become 0755 and 0644 in the copy. The
    // payload file secret with 0600 has to stay closed.
    ASSERT_EQ(chmod("/var/spool/patch-source/100021-01/PKG100021", 0700), 0);
    ASSERT_EQ(chmod("/var/spool/patch-source/100021-01/PKG100021/pkginfo", 0600), 0);
    // No directory entries: unzip makes those directories itself.
    makePatch("/tmp/jar", simple("100022-01", {
                                                  {"/opt/fresh/sub/file", "f\n"}
    }));
    // -D leaves directory entries out of the archive, so /opt/fresh and /opt/fresh/sub carry no
    // mode of their own and should get 0755.
    ASSERT_EQ(system("cd /tmp/jar && zip -qrD /var/spool/patch-source/100022-01.jar 100022-01"), 0);
    removeTree("/tmp/jar");

    RunResult r = tool("fxwsvc", {"-i", "-p", "100021-01,100022-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string copy = "/var/spool/patch/100021-01/PKG100021";
    // clang-format off
    const std::pair<std::string, mode_t> modes[] = {
        {"/var/spool/patch/100021-01",  040755},
        {copy,                          040755},
        {copy + "/pkginfo",             0100644},
        {copy + "/root/opt/app/secret", 0100600},
        {copy + "/root/opt/app/su",     0104750},
        {"/opt/app/secret",             0100600},
        {"/opt/app/su",                 0104750},
        {"/opt/fresh",                  040755},
        {"/opt/fresh/sub",              040755},
        {"/opt/fresh/sub/file",         0100644},
    };
    // clang-format on
    for (const auto &[path, mode] : modes) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        // Compares type and permissions together, which also shows that none of the paths is a
        // link.
        EXPECT_EQ(st.st_mode, mode) << path;
    }
}

// ---------------------------------------------------------------------------
// Parameters.
// ---------------------------------------------------------------------------

TEST_F(Tools, SetValuesReadBackThroughConfigGet) {
    TestUser u = adminUser();
    // `order` looks for the patches in the spool directory it gets from
    // configGet: finding the patch there proves the value read back exactly.
    for (const std::string dir :
         {"/srv/a b", "/srv/back\\slash", "/srv/c:d=e f", "/srv/#x\\\\ y"}) {
        SCOPED_TRACE(dir);
        // An empty list of files is enough here: the patch only has to be found, not installed.
        makePatch(dir, simple("100001-01", {}));
        RunResult r = run(u, {"set", "-L", "fixwise.download.directory=" + dir});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        r = run(u, {"order", "-L", "-i", "100001-01"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "100001-01\n");
    }
    // Leading blanks are kept as well. The value read back does not begin with a slash, so order
    // refuses it, and the message shows both blanks.
    RunResult r = run(u, {"set", "-L", "fixwise.download.directory=  /srv/lead"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(u, {"order", "-L", "-i", "100001-01"});
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err, "  /srv/lead:  not an absolute path\n");
}

// A value or name that the property reader would return differently has to be refused when it is
// set, and a refusal must leave the file untouched.
TEST_F(Tools, SetRefusesWhatCannotReadBackAndChangesNothing) {
    TestUser u = adminUser();
    // The original text, compared after every case. One of them combines a valid "ok=1" with the
    // removal of a name that is not set: neither edit may be written then.
    std::string conf = readFile("/etc/patch/patch.conf");
    struct Case {
        std::vector<std::string> args;
        // In the table below: 3 for a bad name or form, 4 for a value that cannot be stored, 5 for
        // a name that is not set. The length case is just one over the limit: "a.b=" has 4
        // characters, which with 996 make 1000, against 999 allowed.
        int status;
        std::string err;
    };
    // clang-format off
    const Case cases[] = {
        {{"-=", "a.b=trailing "}, 4,
         "fxwsetup: a.b: a value cannot end in white space, which the property reader drops\n"},
        {{"-=", "a.b=two\nlines"}, 4, "fxwsetup: a.b: a value cannot hold a newline\n"},
        {{"-=", "a.b=" + std::string(996, 'x')}, 4,
         "fxwsetup: a.b: the definition would be longer than the 999 characters the property reader reads\n"},
        {{"-=", "a b=c"}, 3, "fxwsetup: a b: malformed parameter name (letters, digits and \"._+-@/\" only)\n"},
        {{"-=", "a:b=c"}, 3, "fxwsetup: a:b: malformed parameter name (letters, digits and \"._+-@/\" only)\n"},
        {{"-=", "novalue"}, 3, "fxwsetup: novalue: not of the form name=value\n"},
        {{"-=", "x.default=1"}, 3,
         "fxwsetup: x.default: a name ending in \".default\" names a default, which no site file can set\n"},
        {{"-=", "ok=1", "-!", "not.there"}, 5, "fxwsetup: not.there is not set in /etc/patch/patch.conf\n"},
        {{"-@", "fixwise.download.directory.default"}, 3,
         "fxwsetup: fixwise.download.directory.default: a name ending in \".default\" names a default, which no site file can set\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        // The second argument holds the definition or name under test, which identifies the case
        // better than the option before it.
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> argv = {"fxwsetup"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = runProgram(root, "/usr/sbin/fxwsetup", argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readFile("/etc/patch/patch.conf"), conf);
    }
    RunResult r = run(u, {"set", "-L", "a.b=trailing "});
    // mendctl turns fxwsetup's status 4 into its own 1 but passes the message on as it is.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "fxwsetup: a.b: a value cannot end in white space, which the property reader drops\n");
}

// Edits a file with comments, both separators, a name defined twice, a line ending in CR LF and a
// last line without a newline. Everything that was not asked for has to stay as it was.
TEST_F(Tools, EditsKeepCommentsAndOrder) {
    writeFile("/etc/patch/patch.conf", "# site settings\n"
                                       "first = 1\n"
                                       "\n"
                                       "  # indented comment\n"
                                       "second: 2\n"
                                       "third=3\r\n"
                                       "second=2b\n"
                                       "last=end");
    // Three edits in one run: replace a value, delete a name and add a new one whose value
    // contains a backslash.
    RunResult r = tool("fxwsetup", {"-=", "second=new value", "-!", "first", "-=", "added=\\x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Of the two definitions of second the last one is changed and the earlier one stays. The last
    // line gains a newline so that the new entry starts on its own line, and the backslash in the
    // added value is doubled.
    EXPECT_EQ(readFile("/etc/patch/patch.conf"), "# site settings\n"
                                                 "\n"
                                                 "  # indented comment\n"
                                                 "second: 2\n"
                                                 "third=3\r\n"
                                                 "second=new value\n"
                                                 "last=end\n"
                                                 "added=\\\\x\n");
    struct stat st;
    ASSERT_EQ(stat("/etc/patch/patch.conf", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    r = tool("fxwsetup", {"-@", "second", "-@", "added", "-@", "third"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Values are shown in the form they have in the file, so the backslash appears doubled. The
    // carriage return after third's value is not part of the value.
    EXPECT_EQ(r.out, "# site value: second in /etc/patch/patch.conf\nsecond=new value\n"
                     "# site value: added in /etc/patch/patch.conf\nadded=\\\\x\n"
                     "# site value: third in /etc/patch/patch.conf\nthird=3\n");
}

// Covers precedence between the sources of a parameter: secret.conf over patch.conf, a value for
// this host, one for another host, and the shipped defaults.
TEST_F(Tools, SecretValuesAreMaskedAndWin) {
    writeFile("/etc/patch/secret.conf",
              "fixwise.proxy.password=hunter2\nfixwise.source.directory=/srv/secret\n", 0600);
    // A value for another host has no effect here, so the listing below shows the default for this
    // parameter.
    writeFile("/etc/patch/patch.conf", "fixwise.download.directory@otherhost=/x\n");
    // The array is filled with zeros and gethostname gets one byte less, so the name is terminated
    // even if it was cut short.
    char host[257] = "";
    gethostname(host, sizeof host - 1);
    // Setting a name that secret.conf also defines succeeds, but the new value has no effect,
    // which is what the warning says.
    RunResult r = tool("fxwsetup",
                       {"-=", "fixwise.source.directory=/srv/mine",
                        "-=", std::string("fixwise.backout.directory@") + host + "=/srv/backout"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "fxwsetup: warning: fixwise.source.directory is also set in /etc/patch/secret.conf, "
              "whose value still takes precedence\n");
    r = tool("fxwsetup", {"-@", "="});
    EXPECT_EQ(r.status, 0) << r.err;
    // Sorted by name, each with the source that won. Everything from secret.conf is masked, the
    // source directory too and not just the password.
    EXPECT_EQ(
        r.out,
        std::string("# host value: fixwise.backout.directory@") + host +
            " in /etc/patch/patch.conf\n"
            "fixwise.backout.directory=/srv/backout\n"
            "# default: fixwise.download.directory.default in /usr/lib/patch/Config.properties\n"
            "fixwise.download.directory=/var/spool/patch\n"
            "# site value: fixwise.proxy.password in /etc/patch/secret.conf\n"
            "fixwise.proxy.password=********\n"
            "# site value: fixwise.source.directory in /etc/patch/secret.conf\n"
            "fixwise.source.directory=********\n"
            "# default: mendctl.remote.command.timelimit.default in "
            "/usr/lib/patch/Config.properties\n"
            "mendctl.remote.command.timelimit=0\n"
            "# default: mendctl.remote.connect.timeout.default in "
            "/usr/lib/patch/Config.properties\n"
            "mendctl.remote.connect.timeout=10\n"
            "# default: mendctl.remote.output.default in /usr/lib/patch/Config.properties\n"
            "mendctl.remote.output=lines\n"
            "# default: mendctl.remote.window.default in /usr/lib/patch/Config.properties\n"
            "mendctl.remote.window=32\n");
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
}

// Starts 24 processes that each read, change and rewrite the same file. Without a lock around the
// whole sequence, one of them would overwrite the entry of another.
TEST_F(Tools, ConcurrentSetRunsLoseNoUpdate) {
    const int runs = 24;
    std::vector<pid_t> pids;
    for (int i = 0; i < runs; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string arg = "name" + std::to_string(i) + "=value " + std::to_string(i);
            // The cast gives the end of the argument list the type of a pointer, which a variadic
            // function needs.
            execl("/usr/sbin/fxwsetup", "fxwsetup", "-=", arg.c_str(),
                  static_cast<char *>(nullptr));
            // Reached only when the program could not be started. It ends the child at once, which
            // would otherwise go on running the test; the parent sees the 127.
            _exit(127);
        }
        pids.push_back(pid);
    }
    // Waiting begins only after all of them are started, so that the runs overlap.
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
    }
    std::string conf = readFile("/etc/patch/patch.conf");
    // The text that was there before has to be intact at the beginning, with the new entries after
    // it.
    EXPECT_EQ(conf.compare(0, std::string(readFile(SOURCE_DIR "/data/patch.conf")).size(),
                           readFile(SOURCE_DIR "/data/patch.conf")),
              0);
    // The order of the entries is left open. The newline on both sides makes the match exact:
    // name1 is not found within name10 or name11.
    for (int i = 0; i < runs; ++i)
        EXPECT_NE(conf.find("\nname" + std::to_string(i) + "=value " + std::to_string(i) + "\n"),
                  std::string::npos)
            << i;
    int entries = 0;
    // Counts names with a leading dot, the form of fxwsetup's temporary files
    // (.patch.conf.tmp-NUMBER-0).
    for (const auto &e : fs::directory_iterator("/etc/patch"))
        entries += e.path().filename().string()[0] == '.' ? 1 : 0;
    EXPECT_EQ(entries, 0); // no temporary file left behind
}

// Who the tools name as the one who asked, when the kernel keeps no audit
// login user for this process: the mendctl user, or "unknown" for a direct
// run. Where it keeps one, every run names that user.
std::string loginUser() {
    // The audit login user stays the same when a process changes its user ID, so it names the
    // person behind a run even under root.
    std::ifstream in("/proc/self/loginuid");
    // The value -1, converted to uid_t, is how the kernel says that no login user was set.
    // Starting with it treats a failed read the same way.
    unsigned long uid = static_cast<uid_t>(-1);
    if (!(in >> uid) || uid == static_cast<uid_t>(-1))
        return "";
    struct passwd *pw = getpwuid(static_cast<uid_t>(uid));
    // The form is name(uid), as in the history. An ID without an account is given as the bare
    // number.
    return pw != nullptr ? std::string(pw->pw_name) + "(" + std::to_string(uid) + ")"
                         : std::to_string(uid);
}

// Formats a time as the tools do, in UTC, so that the comparison does not depend on the local time
// zone.
std::string utcTime(time_t t) {
    char buf[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The history's lines with their times checked and cut off.
std::string withoutTimes(const std::string &history) {
    std::istringstream in(history);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        size_t blank = line.find(' ');
        std::string time = line.substr(0, blank);
        // A time of the form YYYY-MM-DDThh:mm:ssZ has 20 characters. Length and character set are
        // checked, not the value, which the test cannot predict.
        EXPECT_EQ(time.size(), 20u) << line;
        EXPECT_EQ(time.find_first_not_of("0123456789-:TZ"), std::string::npos) << line;
        // The rest after the first blank starts with "user=", so the lines can be compared as one
        // text.
        out += line.substr(blank + 1) + "\n";
    }
    return out;
}

TEST_F(Tools, HistoryOfInstallsAndRemovals) {
    TestUser u = adminUser();
    std::string login = loginUser();
    // mendctl passes its caller on to the tools, and this name is used only where the kernel keeps
    // no login user.
    std::string viaMendctl = login.empty() ? u.name + "(" + std::to_string(u.uid) + ")" : login;
    std::string direct = login.empty() ? "unknown" : login;
    // The history is compared as a whole, so it has to start empty.
    removeTree("/var/log/mendsuite");
    writeFile("/opt/app/conf", "v0\n");
    makePatch("/var/spool/patch", simple("100001-01", {
                                                          {"/opt/app/conf", "v1\n"}
    }));
    makePatch("/var/spool/patch", simple("100002-01",
                                         {
                                             {"/opt/app/more", "m\n"}
    },
                                         "100001-01"));
    makePatch("/var/spool/patch", simple("100003-01",
                                         {
                                             {"/opt/app/x", "x\n"}
    },
                                         "100009-01"));
    // Installed by fxwsvc, which mendctl started.
    makePatch("/var/spool/patch-source", simple("100004-01", {
                                                                 {"/opt/app/d", "d\n"}
    }));

    EXPECT_EQ(run(u, {"add", "-L", "-i", "100001-01", "-i", "100002-01"}).status, 0);
    EXPECT_EQ(run(u, {"add", "-L", "-i", "100003-01"}).status, 5);
    // Three programs take part: mendctl starts fxwsvc, which starts fixinst. The history should
    // still name the user who called mendctl.
    RunResult r = run(u, {"update", "-L", "-i", "100004-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A run that names no patch adds nothing.
    EXPECT_EQ(tool("fixinst", {}).status, 2);
    EXPECT_EQ(tool("fixdel", {"-x"}).status, 2);
    // Run directly by root without mendctl, so this line names the login user or "unknown".
    EXPECT_EQ(tool("fixdel", {"100002-01"}).status, 0);
    EXPECT_EQ(run(u, {"remove", "-L", "-i", "100001-01"}).status, 0);
    // The patch is already gone. mendctl returns 1, while the history keeps fixdel's own status 3.
    EXPECT_EQ(run(u, {"remove", "-L", "-i", "100001-01"}).status, 1);

    const std::string by = "user=" + viaMendctl + " patch=";
    // Seven lines in the order of the runs. Failed runs are recorded too, with their status; the
    // two runs with wrong arguments left no line.
    EXPECT_EQ(withoutTimes(readFile("/var/log/mendsuite/history")),
              by + "100001-01 operation=install outcome=ok\n" + by +
                  "100002-01 operation=install outcome=ok\n" + by +
                  "100003-01 operation=install outcome=failed status=5\n" + by +
                  "100004-01 operation=install outcome=ok\n" + "user=" + direct +
                  " patch=100002-01 operation=remove outcome=ok\n" + by +
                  "100001-01 operation=remove outcome=ok\n" + by +
                  "100001-01 operation=remove outcome=failed status=3\n");
    struct stat st;
    ASSERT_EQ(lstat("/var/log/mendsuite", &st), 0);
    // The directory was removed above, so this is the mode with which the tools create it
    // themselves.
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(lstat("/var/log/mendsuite/history", &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644);
    EXPECT_EQ(st.st_uid, 0u);
}

// Anyone could replace or link the file in such a directory. The tool leaves the history alone and
// warns, and the installation succeeds all the same.
TEST_F(Tools, AHistoryInADirectoryOtherUsersCanWriteIsNotWritten) {
    makeDir("/var/log/mendsuite", 0777);
    makePatch("/srv", simple("100001-01", {
                                              {"/opt/app/a", "a\n"}
    }));
    RunResult r = tool("fixinst", {"/srv/100001-01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, installed("100001-01", {"PKG100001"}));
    EXPECT_EQ(r.err, "fixinst: warning: /var/log/mendsuite/history: Operation not permitted\n");
    EXPECT_FALSE(exists("/var/log/mendsuite/history"));
}

// fixinst -p is the one call that works without root. It lists the finished records with time,
// installer and synopsis, and passes over all others.
TEST_F(Tools, AnyUserListsTheInstalledPatches) {
    TestUser u = adminUser();
    TestUser plain = addUser("plain", 3100, 3100);
    std::string login = loginUser();
    std::string viaMendctl = login.empty() ? u.name + "(" + std::to_string(u.uid) + ")" : login;
    std::string direct = login.empty() ? "unknown" : login;
    // Always runs as the plain user, so every listing below also shows that the records can be
    // read without privileges.
    auto list = [&] { return runProgram(plain, "/usr/sbin/fixinst", {"fixinst", "-p"}); };

    // No database yet: nothing installed.
    removeTree("/var/lib/mendsuite");
    RunResult r = list();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    makePatch("/var/spool/patch", simple("100002-01", {
                                                          {"/opt/app/b", "b\n"}
    }));
    makePatch("/srv", simple("100001-01", {
                                              {"/opt/app/a", "a\n"}
    }));
    // The higher ID is installed first, so the expected listing shows that the order is that of
    // installation and not of the IDs.
    EXPECT_EQ(run(u, {"add", "-L", "-i", "100002-01"}).status, 0);
    EXPECT_EQ(tool("fixinst", {"/srv/100001-01"}).status, 0);
    // A record still being installed, and one being removed, are not listed.
    const std::string db = "/var/lib/mendsuite/installed/";
    for (const char *name : {".100003-01.new", ".100004-01.del"}) {
        makeDir(db + name);
        // Characters 1 to 9 of ".100003-01.new" are the ID "100003-01". With a valid info file in
        // each, only the record's name can be the reason to leave it out.
        writeFile(db + name + "/info", "ZOLT_PATCHID=" + std::string(name).substr(1, 9) + "\n");
        writeFile(db + name + "/files", "");
    }
    // The time of an installation is the modification time of the record's installer file. Reading
    // it back avoids guessing the second in which the tool ran.
    auto when = [&](const std::string &id) {
        struct stat st;
        EXPECT_EQ(stat((db + id + "/installer").c_str(), &st), 0);
        return utcTime(st.st_mtime);
    };
    r = list();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "100002-01 " + when("100002-01") + " " + viaMendctl + " Patch 100002-01\n" +
                         "100001-01 " + when("100001-01") + " " + direct + " Patch 100001-01\n");
    EXPECT_EQ(r.err, "");

    // A record of an older version has no note of who installed it.
    unlink((db + "100001-01/installer").c_str());
    struct stat st;
    // Without the installer file, the time comes from the log and the name is given as "unknown".
    ASSERT_EQ(stat((db + "100001-01/log").c_str(), &st), 0);
    r = list();
    EXPECT_EQ(r.out, "100002-01 " + when("100002-01") + " " + viaMendctl + " Patch 100002-01\n" +
                         "100001-01 " + utcTime(st.st_mtime) + " unknown Patch 100001-01\n");

    // Other users may only list.
    r = runProgram(plain, "/usr/sbin/fixinst", {"fixinst", "/srv/100001-01"});
    // The same program and user as in the listings, now with a patch to install: the superuser
    // check depends on what is asked.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "fixinst: must be run by the superuser\n");
}

} // namespace

// The install tool, run directly and through `mendctl add`.

#include "tools.h"

#include <sys/file.h>

#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs the patch tools as separate processes against a real file tree and compares exit status,
// both output streams and the files left behind with exact expected values. A typical test writes
// the files to be patched, takes a snapshot, builds a patch directory, runs fixinst, often fixdel
// after it, and takes a second snapshot that has to equal the first. Patch numbers and paths recur
// within a test, so the order of installs, removals and tree resets matters. Two helpers read
// strace output to check the order of syncs and renames. The later tests fork a process of another
// user or stop a tool at a named point, and hand over through the files /tmp/hook.reached and
// /tmp/hook.go.
class Fixinst : public ToolTest {};

// Runs the same install and removal twice, with the originals saved first below a -B directory and
// then in the patch's own record. The second round works on the tree the first one restored, so a
// leftover of the first would show up there as well.
TEST_F(Fixinst, InstallAndRemoveRestoreTheTreeByteForByte) {
    struct Case {
        std::vector<std::string> backout;
        std::string saved; // where the original of /opt/app/conf is kept
    };
    // clang-format off
    const Case cases[] = {
        {{"-B", "/var/lib/mendsuite/backout"}, "/var/lib/mendsuite/backout/100001-01/opt/app/conf"},
        {{},                                   "/var/lib/mendsuite/installed/100001-01/save/opt/app/conf"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.saved);
        // Mode 0640 and owner 5:6 differ from what the patch installs, and the explicit times set
        // next have a nanosecond part, so the original's attributes are not ones a freshly written
        // file would have by chance.
        writeFile("/opt/app/conf", "old conf\n", 0640, 5, 6);
        // clang-format off
        struct timespec times[2] = {{1000, 0}, {2000, 500}};
        // clang-format on
        ASSERT_EQ(utimensat(AT_FDCWD, "/opt/app/conf", times, 0), 0);
        // symlink() fails with EEXIST when the name is taken. In the second round the link is
        // there again, because fixdel has just restored it.
        removeTree("/opt/app/link");
        ASSERT_EQ(symlink("conf", "/opt/app/link"), 0);
        writeFile("/opt/app/untouched", "stays\n");
        // Saved originals keep their set-user-ID, set-group-ID and sticky bits.
        writeFile("/opt/app/suid", "suid\n", 04755);
        // The three files with special bits are replaced below by plain 0755 files. After the
        // install the bits exist only on the saved originals, so a copy that dropped them could
        // not be put right by fixdel.
        writeFile("/opt/app/sgid", "sgid\n", 02750, 0, 6);
        writeFile("/opt/app/sticky", "sticky\n", 01755);
        // Taken before the patch is built and installed; the comparison after fixdel is against
        // this state, not against a list of the files the patch names.
        auto before = snapshot(watched);

        // clang-format off
        TestPatch p = simple("100001-01", {
            {"/opt/app/conf",         "new conf\n",         0600},
            {"/opt/app/link",         "no longer a link\n"},
            {"/opt/app/new/bin/tool", "#!/bin/sh\n",        04755},
        });
        // A second package in the same patch. It shows up as a second name in the expected output
        // and as a second line in the record's log.
        p.packages["PKGsecond"] = {
            {"/opt/app/added",  "added\n"},
            {"/opt/app/suid",   "new\n", 0755},
            {"/opt/app/sgid",   "new\n", 0755},
            {"/opt/app/sticky", "new\n", 0755},
        };
        // clang-format on
        makePatch("/srv", p);

        // The options have to come before the patch directory. With an empty list fixinst runs
        // without -B, and the original is then looked for under save/ in the record.
        std::vector<std::string> args = c.backout;
        args.push_back("/srv/100001-01");
        RunResult r = tool("fixinst", args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, installed("100001-01", {"PKG100001", "PKGsecond"}));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(readFile("/opt/app/conf"), "new conf\n");
        EXPECT_EQ(readFile("/opt/app/link"), "no longer a link\n");
        EXPECT_EQ(readFile(c.saved), "old conf\n");
        struct stat st;
        // lstat() looks at the installed path itself, so a link there could not pass for the file.
        // The payload's 04755 must arrive complete, with the set-user-ID bit, and with root as the
        // owner.
        ASSERT_EQ(lstat("/opt/app/new/bin/tool", &st), 0);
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
        // Covers more than the replaced files: the added file, the new directories /opt/app/new
        // and /opt/app/new/bin and the link that had become a regular file must be back to their
        // earlier state too.
        EXPECT_EQ(snapshot(watched), before);
        // The next round builds the same patch number again, so the directory of this round goes
        // first.
        removeTree("/srv");
    }
}

// Sets up one reason for refusal per case, runs fixinst, and requires the tree to equal the
// snapshot taken just before the run. Nearly all the patches also carry a valid new /opt/app/conf,
// so a run that replaced files before it found the problem would be caught.
TEST_F(Fixinst, AFailedInstallChangesNothing) {
    writeFile("/opt/app/conf", "old conf\n");
    // clang-format off
    makePatch("/srv", simple("100001-01", {{"/opt/app/base", "base\n"}}));
    // The last two arguments are the patches it requires and the ones it obsoletes: it requires
    // none and obsoletes 100008-01. With 100009-01 installed, the later case for 100008-01 has to
    // end with status 4.
    makePatch("/srv", simple("100009-01", {{"/opt/app/obsoleter", "x\n"}}, "", "100008-01"));
    // clang-format on
    ASSERT_EQ(tool("fixinst", {"/srv/100001-01"}).status, 0);
    ASSERT_EQ(tool("fixinst", {"/srv/100009-01"}).status, 0);
    makeDir("/opt/ro");
    ASSERT_EQ(mount("/opt/ro", "/opt/ro", nullptr, MS_BIND, nullptr), 0);
    // Linux takes no notice of MS_RDONLY in the call that creates a bind mount, so a second,
    // remounting call is needed to make /opt/ro read-only. A read-only mount stops root as well,
    // which permission bits would not.
    ASSERT_EQ(mount(nullptr, "/opt/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    // A payload file of the same name meets a directory here, which fixinst must refuse to
    // replace.
    makeDir("/opt/app/dir");

    struct Case {
        TestPatch patch;
        int status;
        std::string out;
        std::string err;
    };
    const std::string checking = "Checking installed patches...\n";
    // Tells the two kinds of failure apart. Refusals found while checking print the first line
    // alone; the read-only mount is noticed when a file is staged, so its output has the second
    // line too and ends with "nothing was changed".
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
        // 100001-01 is already in /srv from the setup above, and its case needs a different
        // payload under the same number.
        removeTree("/srv/" + c.patch.id);
        makePatch("/srv", c.patch);
        // Taken anew for each case and after the patch is built, so the comparison covers the
        // fixinst run and nothing else.
        auto before = snapshot(watched);
        RunResult r = tool("fixinst", {"-B", "/var/lib/mendsuite/backout", "/srv/" + c.patch.id});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(snapshot(watched), before);
    }
    // A backout directory the failed run created goes again.
    auto before = snapshot(watched);
    // Relies on the loop having left 100005-01 in /srv. The run fails with 9 because /opt/app/dir
    // is a directory; by then neither fresh nor fresh/backout may remain, although both were
    // missing before.
    RunResult r = tool("fixinst", {"-B", "/var/lib/mendsuite/fresh/backout", "/srv/100005-01"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(snapshot(watched), before);
    umount("/opt/ro");
}

// Puts a finished record into the state a crash just after the commit would leave, by adding the
// marker file by hand. The next fixinst must treat the patch as installed and must not roll it
// back, and fixdel must still be able to remove it.
TEST_F(Fixinst, AnInstallThatDiedAfterItsCommitPointStaysInstalled) {
    writeFile("/opt/app/conf", "v0\n");
    auto before = snapshot(watched);
    // clang-format off
    makePatch("/srv", simple("100001-01", {{"/opt/app/conf", "v1\n"}}));
    // clang-format on
    ASSERT_EQ(tool("fixinst", {"/srv/100001-01"}).status, 0);
    // The record was renamed into place but its marker not yet removed.
    writeFile("/var/lib/mendsuite/installed/100001-01/committing", "");
    // Status 3 is the answer for a patch that is already applied. Empty standard error means that
    // no undoing was reported, and conf still holds v1.
    RunResult r = tool("fixinst", {"/srv/100001-01"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile("/opt/app/conf"), "v1\n");
    r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto after = snapshot(watched);
    // Snapshots are keyed by path. Taking conf out of both leaves the rest of the tree to be
    // compared as a whole, while conf itself is checked by its contents alone.
    before.erase("/opt/app/conf");
    after.erase("/opt/app/conf");
    EXPECT_EQ(after, before);
    EXPECT_EQ(readFile("/opt/app/conf"), "v0\n");
}

// The three directories each break one condition and meet the others, so a check that was dropped
// would let one of them through. Refusal is status 7, before anything is written below the
// directory.
TEST_F(Fixinst, TheBackoutDirectoryMustBeTheSuperusersAlone) {
    // clang-format off
    makePatch("/srv", simple("100001-01", {{"/opt/app/file", "x\n"}}));
    // clang-format on
    makeDir("/srv/user", 0700, 5, 5);
    // Root owns this one and the next. In 0703 others have write and search permission (2 + 1), in
    // 0730 the group has them.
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
        EXPECT_FALSE(exists(dir + "/100001-01"));
    }
    // One that is missing is made, with its missing parents, for root alone.
    RunResult r = tool("fixinst", {"-B", "/srv/new/backout", "/srv/100001-01"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char *dir : {"/srv/new", "/srv/new/backout"}) {
        struct stat st;
        ASSERT_EQ(lstat(dir, &st), 0) << dir;
        // 040700 is a directory with mode 0700, type and permissions in one value. The parent
        // /srv/new is held to the same rule as the backout directory itself, since whoever can
        // write to the parent can rename what is in it.
        EXPECT_EQ(st.st_mode, 040700u) << dir;
        EXPECT_EQ(st.st_uid, 0u) << dir;
    }
}

// A link in place of a record's or a site file is refused, not read through:
// a link to a FIFO would stall the tool, a link to a file would feed it.
TEST_F(Fixinst, RecordAndSiteFilesThatAreLinksAreRefused) {
    // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here.
    ASSERT_EQ(mkfifo("/tmp/fifo", 0600), 0);
    // One file that would pass both as site settings and as a record's info. If a tool read it
    // through the link, it would take /tmp as its source directory or find a valid patch number
    // instead of failing.
    writeFile("/tmp/file", "fixwise.source.directory=/tmp\nZOLT_PATCHID=100001-01\n");
    // clang-format off
    makePatch("/srv", simple("100001-01", {{"/opt/app/file", "x\n"}}));
    // clang-format on
    ASSERT_EQ(tool("fixinst", {"/srv/100001-01"}).status, 0);
    const std::string record = "/var/lib/mendsuite/installed/100001-01";
    struct Case {
        std::string file, target, tool;
        std::vector<std::string> args;
        int status;
        std::string said; // standard output, then standard error
    };
    // The text for ELOOP, the error open() gives under O_NOFOLLOW when the last part of the path
    // is a link. It also tells a refused link from a missing file, which would give another text.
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
        ASSERT_EQ(rename(c.file.c_str(), (c.file + ".real").c_str()), 0);
        ASSERT_EQ(symlink(c.target.c_str(), c.file.c_str()), 0);
        // The argument list starts with the program's own name. timeout ends a run after 20
        // seconds with status 124, which no case expects, so a tool stuck on the FIFO fails the
        // test instead of hanging it.
        std::vector<std::string> argv = {"timeout", "20", "/usr/sbin/" + c.tool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = runProgram(root, "/usr/bin/timeout", argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out + r.err, c.said);
        // Renaming over the link replaces it in one step, so the next case finds the real file.
        // The contents are then compared with the copy read before, to show that the tool did not
        // rewrite the file.
        ASSERT_EQ(rename((c.file + ".real").c_str(), c.file.c_str()), 0);
        EXPECT_EQ(readFile(c.file), saved);
    }
    // secret.conf, which may be missing, is passed over when it is a link.
    ASSERT_EQ(symlink("/tmp/file", "/etc/patch/secret.conf"), 0);
    // /tmp/file sets fixwise.source.directory to /tmp. The expected answer is the default,
    // /var/spool/patch-source, so a value read through the link would show at once.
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
    std::vector<std::string> lines;
    // A trace that cannot be opened gives an empty list, the same as a trace without calls.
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
    // The optional number in front is the process ID that strace -f adds. The path comes from the
    // descriptor, since write calls name no file; ftruncate counts as a write because it changes
    // the contents too.
    static const std::regex writeRe(
        R"RE(^\s*(?:\d+\s+)?(?:write|pwrite64|writev|ftruncate)\(\d+<([^>]*)>)RE");
    // Insists on "= 0", so a sync that failed, or that strace made fail, leaves the file marked as
    // unsynced.
    static const std::regex syncRe(R"RE(^\s*(?:\d+\s+)?f(?:data)?sync\(\d+<([^>]*)>\) = 0)RE");
    // Covers rename, renameat and renameat2. Groups 1 and 3 are the directories of the source and
    // target descriptors and stay empty for plain rename or AT_FDCWD; groups 2 and 4 are the
    // names. A failed rename does not match.
    static const std::regex renameRe(
        R"RE(rename(?:at2?)?\((?:(?:\d+<([^>]*)>|AT_FDCWD(?:<[^>]*>)?), )?"([^"]*)", (?:(?:\d+<([^>]*)>|AT_FDCWD(?:<[^>]*>)?), )?"([^"]*)".*= 0)RE");
    // Resolves a name as the kernel does: an absolute one ignores the directory. join("/opt/app",
    // "conf") gives "/opt/app/conf", the form strace shows for descriptors, so that opens, writes,
    // syncs and renames all meet under one key.
    auto join = [](const std::string &dir, const std::string &name) {
        return name[0] == '/' || dir.empty() ? name : dir + "/" + name;
    };
    // A file enters as true when it is opened for writing or written to, turns false on a
    // successful sync and turns true again on a later write. A path that is absent was not written
    // by this run.
    std::map<std::string, bool> dirty; // written since its last sync
    std::vector<std::string> renamed;
    for (const auto &line : trace) {
        std::smatch m;
        if (std::regex_search(line, m, openRe)) {
            // The flags as strace prints them, such as O_WRONLY|O_CREAT|O_EXCL. Opening for
            // writing already counts as unsynced, so a file that is created, left empty and
            // renamed still needs its sync.
            std::string flags = m[3];
            if (flags.find("O_WRONLY") != std::string::npos ||
                flags.find("O_RDWR") != std::string::npos)
                dirty[join(m[1], m[2])] = true;
        } else if (std::regex_search(line, m, writeRe)) {
            dirty[m[1]] = true;
        } else if (std::regex_search(line, m, syncRe)) {
            // Looks up without inserting: a sync of something this run did not write, such as a
            // directory, must not create an entry, or a later rename of it would be listed as a
            // written file.
            if (auto it = dirty.find(m[1]); it != dirty.end())
                it->second = false;
        } else if (std::regex_search(line, m, renameRe)) {
            std::string from = join(m[1], m[2]), to = join(m[3], m[4]);
            auto it = dirty.find(from);
            if (it == dirty.end())
                continue; // a directory, or nothing this run wrote
            EXPECT_FALSE(it->second) << from << " renamed to " << to << " before it was synced";
            renamed.push_back(to);
            // The old name no longer stands for this file. If the run uses the same temporary name
            // again, tracking starts afresh.
            dirty.erase(it);
        }
    }
    return renamed;
}

// Every atomic write syncs the file before the rename, and a failed sync
// abandons the write: shown from the system calls of real runs.
TEST_F(Fixinst, AtomicWritesSyncBeforeTheyRename) {
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    writeFile("/opt/app/conf", "v0\n");
    // clang-format off
    makePatch("/srv", simple("100001-01", {
        {"/opt/app/conf",  "v1\n"},
        {"/opt/app/added", "a\n"},
    }));
    // clang-format on
    const std::vector<std::string> strace = {"strace", "-f",         "-qq", "-y",
                                             "-o",     "/tmp/trace", "-e",  "trace=%file,%desc"};
    // Puts the extra strace options between the common ones and the traced command, because strace
    // takes the first word that is not an option as the program. Each run overwrites /tmp/trace,
    // so it has to be read before the next one.
    auto traced = [&](std::vector<std::string> argv, std::vector<std::string> more = {}) {
        std::vector<std::string> all = strace;
        all.insert(all.end(), more.begin(), more.end());
        all.insert(all.end(), argv.begin(), argv.end());
        return runProgram(root, "/usr/bin/strace", all);
    };
    // The record is filled under this hidden name. Its own later rename is a directory's and so
    // does not appear among the renamed files below.
    const std::string record = "/var/lib/mendsuite/installed/.100001-01.new";

    RunResult r = traced({"/usr/sbin/fxwsetup", "-=", "a=b"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(expectSyncedBeforeRenamed(traceLines("/tmp/trace")),
              std::vector<std::string>{"/etc/patch/patch.conf"});
    r = traced({"/usr/sbin/fixinst", "-B", "/var/lib/mendsuite/backout", "/srv/100001-01"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The lists are compared in order, which fixes more than the syncs: the original of conf is in
    // the backout directory and the committing marker is in place before the first payload file is
    // renamed, and the log comes last. conf follows added, although the patch lists it first.
    EXPECT_EQ(expectSyncedBeforeRenamed(traceLines("/tmp/trace")),
              (std::vector<std::string>{record + "/info", record + "/files",
                                        record + "/installer",
                                        "/var/lib/mendsuite/backout/100001-01/opt/app/conf",
                                        record + "/committing", "/opt/app/added", "/opt/app/conf",
                                        record + "/log"}));
    r = traced({"/usr/sbin/fixdel", "100001-01"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The marker that says restored files may be staged, then the restore.
    EXPECT_EQ(expectSyncedBeforeRenamed(traceLines("/tmp/trace")),
              (std::vector<std::string>{"/var/lib/mendsuite/installed/100001-01/removing",
                                        "/opt/app/conf"}));

    // The first sync fails: nothing is renamed, and the old file stays.
    auto before = snapshot({"/etc/patch"});
    // strace makes the first fsync return EIO without carrying it out. The file still holds a=b
    // from the first run of this test, and that must survive the attempt to set a=c.
    r = traced({"/usr/sbin/fxwsetup", "-=", "a=c"}, {"-e", "inject=fsync:error=EIO:when=1"});
    EXPECT_EQ(r.status, 7);
    // The number in the temporary file's name changes from run to run, so the message is matched
    // by pattern rather than compared.
    EXPECT_TRUE(std::regex_match(
        r.err,
        std::regex("fxwsetup: /etc/patch/\\.patch\\.conf\\.tmp-[0-9]+-0: Input/output error; "
                   "/etc/patch/patch.conf is unchanged\n")))
        << r.err;
    EXPECT_EQ(expectSyncedBeforeRenamed(traceLines("/tmp/trace")), std::vector<std::string>{});
    EXPECT_EQ(snapshot({"/etc/patch"}), before);
    // A wider snapshot than the one before, since a failing fixinst could also leave traces in the
    // payload directories or in the database. The patch can be tried again here because fixdel
    // removed it above.
    before = snapshot(watched);
    r = traced({"/usr/sbin/fixinst", "/srv/100001-01"}, {"-e", "inject=fsync:error=EIO:when=1"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(expectSyncedBeforeRenamed(traceLines("/tmp/trace")), std::vector<std::string>{});
    EXPECT_EQ(snapshot(watched), before);
}

TEST_F(Fixinst, UsageAndTheSuperuser) {
    // clang-format off
    expectRefusals("fixinst", {
        {{},               true,  "usage: fixinst [-B backout-dir] patch-dir | fixinst -p\n"},
        {{"-x", "/srv/p"}, true,  "fixinst: invalid option -- 'x'\nusage: fixinst [-B backout-dir] patch-dir | fixinst -p\n"},
        {{"-p", "/srv/p"}, true,  "fixinst: invalid option -- 'p'\nusage: fixinst [-B backout-dir] patch-dir | fixinst -p\n"},
        {{"/srv/p", "/srv/q"}, true, "usage: fixinst [-B backout-dir] patch-dir | fixinst -p\n"},
        {{"/srv/p"},       false, "fixinst: must be run by the superuser\n"},
    });
    // clang-format on
}

// Gives the form in which fixinst -p prints times, in UTC whatever time zone the test runs in: 0
// becomes 1970-01-01T00:00:00Z. That is 20 characters, well within the buffer.
std::string utcTime(time_t t) {
    char buf[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Drives installs and removals through mendctl, through fxwsvc and directly, then compares the
// whole history file. It must hold one line per patch operation in the order they ran, failures
// included, each with the person who asked.
TEST_F(Fixinst, HistoryOfInstallsAndRemovals) {
    TestUser u = adminUser();
    std::string login = loginUser();
    // A login name, when there is one, is expected in both cases. Without it a run through mendctl
    // is put down to the calling user as name(uid), for example "admin(3000)", and a direct run to
    // "unknown".
    std::string viaMendctl = login.empty() ? u.name + "(" + std::to_string(u.uid) + ")" : login;
    std::string direct = login.empty() ? "unknown" : login;
    // With the directory gone the history starts empty, and the first tool that writes to it has
    // to make the directory as well; its mode and owner are checked at the end.
    removeTree("/var/log/mendsuite");
    writeFile("/opt/app/conf", "v0\n");
    // clang-format off
    makePatch("/var/spool/patch", simple("100001-01", {{"/opt/app/conf", "v1\n"}}));
    makePatch("/var/spool/patch", simple("100002-01", {{"/opt/app/more", "m\n"}}, "100001-01"));
    // Requires 100009-01, which is not installed at any point here, so that the history gets a
    // failed install with status 5.
    makePatch("/var/spool/patch", simple("100003-01", {{"/opt/app/x", "x\n"}}, "100009-01"));
    // Installed by fxwsvc, which mendctl started.
    makePatch("/var/spool/patch-source", simple("100004-01", {{"/opt/app/d", "d\n"}}));
    // clang-format on

    EXPECT_EQ(run(u, {"add", "-L", "-i", "100001-01", "-i", "100002-01"}).status, 0);
    EXPECT_EQ(run(u, {"add", "-L", "-i", "100003-01"}).status, 5);
    RunResult r = run(u, {"update", "-L", "-i", "100004-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A run that names no patch adds nothing.
    EXPECT_EQ(tool("fixinst", {}).status, 2);
    EXPECT_EQ(tool("fixdel", {"-x"}).status, 2);
    // The one removal started directly, hence the one line with the other user name. 100002-01
    // requires 100001-01 and is therefore removed first.
    EXPECT_EQ(tool("fixdel", {"100002-01"}).status, 0);
    EXPECT_EQ(run(u, {"remove", "-L", "-i", "100001-01"}).status, 0);
    // mendctl ends with 1, while the history keeps the status 3 of the removal tool. The two
    // numbers are meant to differ.
    EXPECT_EQ(run(u, {"remove", "-L", "-i", "100001-01"}).status, 1);

    const std::string by = "user=" + viaMendctl + " patch=";
    // Without the times the lines are the same from run to run and can be compared as one text.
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
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(lstat("/var/log/mendsuite/history", &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(Fixinst, AHistoryInADirectoryOtherUsersCanWriteIsNotWritten) {
    makeDir("/var/log/mendsuite", 0777);
    // clang-format off
    makePatch("/srv", simple("100001-01", {{"/opt/app/a", "a\n"}}));
    // clang-format on
    RunResult r = tool("fixinst", {"/srv/100001-01"});
    // The history is secondary to the install: the patch goes in, standard output is the usual one
    // and the status is 0, with nothing but a warning on standard error.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, installed("100001-01", {"PKG100001"}));
    EXPECT_EQ(r.err, "fixinst: warning: /var/log/mendsuite/history: Operation not permitted\n");
    EXPECT_FALSE(exists("/var/log/mendsuite/history"));
}

TEST_F(Fixinst, AHistoryThatIsALinkIsNotWrittenThrough) {
    // A link, even to a file of root's, is refused: written through, it
    // would let whoever placed it have root append to any file.
    makeDir("/var/log/mendsuite", 0755);
    writeFile("/etc/kept", "kept\n", 0644);
    ASSERT_EQ(symlink("/etc/kept", "/var/log/mendsuite/history"), 0);
    // clang-format off
    makePatch("/srv", simple("100001-01", {{"/opt/app/a", "a\n"}}));
    // clang-format on
    RunResult r = tool("fixinst", {"/srv/100001-01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, installed("100001-01", {"PKG100001"}));
    EXPECT_EQ(r.err,
              "fixinst: warning: /var/log/mendsuite/history: Too many levels of symbolic links\n");
    // Checks both ends of the link: the file it points to has gained no line, and the link itself
    // is still there, neither replaced nor removed.
    EXPECT_EQ(readFile("/etc/kept"), "kept\n");
    struct stat st;
    ASSERT_EQ(lstat("/var/log/mendsuite/history", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Lists as an ordinary user with uid 3100, which means that the database has to be readable
// without root. The expected lines are number, time, requester and description.
TEST_F(Fixinst, AnyUserListsTheInstalledPatches) {
    TestUser u = adminUser();
    TestUser plain = addUser("plain", 3100, 3100);
    std::string login = loginUser();
    std::string viaMendctl = login.empty() ? u.name + "(" + std::to_string(u.uid) + ")" : login;
    std::string direct = login.empty() ? "unknown" : login;
    auto list = [&] { return runProgram(plain, "/usr/sbin/fixinst", {"fixinst", "-p"}); };

    // No database yet: nothing installed.
    removeTree("/var/lib/mendsuite");
    // A missing database counts as no patches, with status 0 and no message, rather than as an
    // error.
    RunResult r = list();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // clang-format off
    makePatch("/var/spool/patch", simple("100002-01", {{"/opt/app/b", "b\n"}}));
    // Installed after 100002-01 although its number is lower. The listings below expect 100002-01
    // first, so they are not in ascending order of patch number.
    makePatch("/srv", simple("100001-01", {{"/opt/app/a", "a\n"}}));
    // clang-format on
    EXPECT_EQ(run(u, {"add", "-L", "-i", "100002-01"}).status, 0);
    EXPECT_EQ(tool("fixinst", {"/srv/100001-01"}).status, 0);
    // A record still being installed, and one being removed, are not listed.
    const std::string db = "/var/lib/mendsuite/installed/";
    for (const char *name : {".100003-01.new", ".100004-01.del"}) {
        makeDir(db + name);
        // Takes nine characters after the leading dot: ".100003-01.new" gives "100003-01". With
        // info and files present the directories look like complete records, so nothing but their
        // names can keep them off the list.
        writeFile(db + name + "/info", "ZOLT_PATCHID=" + std::string(name).substr(1, 9) + "\n");
        writeFile(db + name + "/files", "");
    }
    // The time in the listing is the modification time of the record's installer file. EXPECT is
    // used because the ASSERT macros need a function that returns nothing.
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
    // Once the installer file is gone, the listing falls back on the time of the record's log and
    // on "unknown" as the requester.
    ASSERT_EQ(stat((db + "100001-01/log").c_str(), &st), 0);
    r = list();
    EXPECT_EQ(r.out, "100002-01 " + when("100002-01") + " " + viaMendctl + " Patch 100002-01\n" +
                         "100001-01 " + utcTime(st.st_mtime) + " unknown Patch 100001-01\n");

    // Other users may only list.
    r = runProgram(plain, "/usr/sbin/fixinst", {"fixinst", "/srv/100001-01"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "fixinst: must be run by the superuser\n");
}

// ---------------------------------------------------------------------------
// Through mendctl.
// ---------------------------------------------------------------------------

TEST_F(Fixinst, AddReportsTheHighestExitCode) {
    TestUser u = adminUser();
    // clang-format off
    makePatch("/var/spool/patch", simple("100002-01", {{"/opt/app/a", "a\n"}}, "100005-01"));
    makePatch("/var/spool/patch", simple("100003-01", {{"/opt/app/b", "b\n"}}));
    // clang-format on
    RunResult r = run(u, {"add", "-L", "-i", "100002-01", "-i", "100003-01"});
    // 100002-01 ends with 5 and 100003-01 with 0, and the higher status is returned. 100003-01 is
    // tried first although it was named second, and the failure does not keep it from being
    // installed.
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "add patch 100003-01\nadd patch 100002-01\n");
    EXPECT_EQ(r.err,
              "Patch 100002-01 failed: it requires patch 100005-01, which is not installed.\n");
    EXPECT_EQ(readFile("/opt/app/b"), "b\n");
    EXPECT_FALSE(exists("/opt/app/a"));
}

// ---------------------------------------------------------------------------
// Under attack and on failing file systems: links planted and swapped by
// another user while the tool runs (the tests' copies of the tools stop at a
// named point for it), held locks, full and read-only file systems, crashed
// runs' leftovers.
// ---------------------------------------------------------------------------

class FixinstUnderAttack : public RacedToolTest {};

TEST_F(FixinstUnderAttack, LinksOnTheWayThatRootMustNotFollowAreRefused) {
    // Both links lead to the same place and differ in the owner. In the first case the owner is
    // the reason given even though the directory is open to others as well.
    struct Case {
        uid_t owner; // of the link /srv/gw/sub -> /root/target
        std::string why;
    };
    const Case cases[] = {
        {3200, "a symbolic link that root does not own"                 },
        {0,    "a symbolic link in a directory that others can write to"},
    };
    // clang-format off
    spoolPatch("100001-01", {{"/srv/gw/sub/file", "payload\n"}});
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        removeTree("/srv/gw/sub");
        ASSERT_EQ(symlink("/root/target", "/srv/gw/sub"), 0);
        // lchown() changes the link itself; chown() would follow it to /root/target.
        ASSERT_EQ(lchown("/srv/gw/sub", c.owner, c.owner), 0);
        auto before = snapshot(system_, false);
        RunResult r = install("100001-01");
        EXPECT_EQ(r.status, 11);
        EXPECT_EQ(r.out, checking + "\nPatch 100001-01 failed: /srv/gw/sub: " + c.why +
                             "; nothing was changed.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(snapshot(system_, false), before);
    }
}

// In a sticky directory every user can write to, as below /var/tmp.
TEST_F(FixinstUnderAttack, ALinkInAStickyDirectoryIsRefusedAsWell) {
    // With the kernel's protection on, the kernel would refuse to follow the
    // link itself, and the test would not show the tool's own refusal.
    if (readFile("/proc/sys/fs/protected_symlinks") != "0\n")
        GTEST_SKIP() << "fs.protected_symlinks is on: the kernel refuses the link itself";
    makeDir("/srv/sticky", 01777);
    ASSERT_EQ(symlink("/root/target", "/srv/sticky/sub"), 0);
    // The sticky bit keeps users from renaming or deleting what belongs to others, but not from
    // creating names of their own, so a link of this kind can be put there by anyone.
    ASSERT_EQ(lchown("/srv/sticky/sub", mallory.uid, mallory.gid), 0);
    // clang-format off
    spoolPatch("100001-01", {{"/srv/sticky/sub/file", "payload\n"}});
    // clang-format on
    auto before = snapshot(system_, false);
    RunResult r = install("100001-01");
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.out, checking + "\nPatch 100001-01 failed: /srv/sticky/sub: a symbolic link that "
                                "root does not own; nothing was changed.\n");
    EXPECT_EQ(snapshot(system_, false), before);
}

TEST_F(FixinstUnderAttack, ARootOwnedLinkInARootOnlyDirectoryIsFollowed) {
    // As /lib -> usr/lib on a merged-/usr system.
    ASSERT_EQ(symlink("app", "/opt/lib"), 0);
    // clang-format off
    spoolPatch("100001-01", {{"/opt/lib/x/file", "payload\n"}});
    // clang-format on
    RunResult r = install("100001-01");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile("/opt/app/x/file"), "payload\n");
    // The record keeps the path as the patch names it, through the link, not the resolved
    // /opt/app/x. D marks a directory the install made and A a file it added.
    EXPECT_EQ(readFile("/var/lib/mendsuite/installed/100001-01/files"),
              "D /opt/lib/x\nA /opt/lib/x/file\n");
    r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    // fixdel goes through the same link to remove the directory the install made, and leaves the
    // link alone because the install did not make it.
    EXPECT_FALSE(exists("/opt/app/x"));
    EXPECT_TRUE(fs::is_symlink("/opt/lib"));
}

// Changes the tree between the plan and the first write: fixinst stops at "planned", the other
// user's process makes its change, and fixinst goes on. It must notice that the directories are no
// longer those it planned with.
TEST_F(FixinstUnderAttack, ADirectorySwappedWhileFixinstRunsIsRefused) {
    struct Case {
        std::string name;
        std::string target; // payload file
        std::function<void()> attack;
        std::string why;
    };
    const Case cases[] = {
        {"a link for a directory the plan saw",      "/srv/gw/sub/file",
         [] {
             rename("/srv/gw/sub", "/srv/gw/sub.old");
             symlink("/root/target", "/srv/gw/sub");
         },                                             "/srv/gw/sub: a symbolic link that root does not own"},
        {"another directory for one the plan saw",   "/srv/gw/sub/file",
         [] {
             // The new directory has the same name and type as the old one, so a check of the
             // name, or one that looks for links, finds nothing wrong. It takes the identity of
             // the directory to tell them apart.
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
        // The earlier cases have renamed sub and left links or directories behind, so the three
        // names are cleared before sub is made again.
        for (const char *d : {"/srv/gw/sub", "/srv/gw/sub.old", "/srv/gw/new"})
            removeTree(d);
        makeDir("/srv/gw/sub", 0755);
        // clang-format off
        spoolPatch("100001-01", {{c.target, "payload\n", 04755}});
        // clang-format on
        auto before = snapshot(system_, false);
        // Has to be started before install(), which does not return until the tool has ended and
        // so leaves no chance to act in between.
        pid_t pid = attacker(mallory, c.attack);
        RunResult r = install("100001-01", {"MENDSUITE_TEST_HOOK=planned"});
        reap(pid);
        EXPECT_EQ(r.status, 11);
        EXPECT_EQ(r.out,
                  installing + "\nPatch 100001-01 failed: " + c.why + "; nothing was changed.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(snapshot(system_, false), before);
        // Nothing staged is left where the directory went either.
        for (const auto &e : fs::recursive_directory_iterator("/srv/gw"))
            EXPECT_EQ(e.path().string().find(".fixinst-"), std::string::npos) << e.path();
    }
}

TEST_F(FixinstUnderAttack, NoOtherUserCanHoldTheToolsLocks) {
    // clang-format off
    spoolPatch("100001-01", {{"/opt/app/a", "a\n"}});
    // clang-format on
    ASSERT_EQ(install("100001-01").status, 0);
    // The directories everyone reads, locked by mallory, hold up nothing.
    fflush(nullptr);
    // The child takes on the other user's identity, holds its locks and waits. It leaves through
    // _exit(), so that it does not run on into the test framework, and a different exit code for
    // each step shows which one failed.
    pid_t pid = fork();
    if (pid == 0) {
        // The order matters: after setresuid() the process is no longer root and could not change
        // its groups any more.
        if (setgroups(1, &mallory.gid) != 0 || setresgid(mallory.gid, mallory.gid, mallory.gid) ||
            setresuid(mallory.uid, mallory.uid, mallory.uid) != 0)
            _exit(120);
        int fds[] = {open("/etc/patch", O_RDONLY), open("/var/lib/mendsuite/installed", O_RDONLY),
                     open("/run/mendsuite/database.lock", O_RDONLY)};
        if (fds[0] < 0 || fds[1] < 0 || flock(fds[0], LOCK_EX) != 0 || flock(fds[1], LOCK_EX) != 0)
            _exit(121);
        // The initializers run from left to right, so errno is that of the third open, and the
        // successful flock() calls leave it alone. EACCES means that the lock directory itself
        // shuts the user out; a lock file that was merely missing would give ENOENT.
        if (fds[2] >= 0 || errno != EACCES)
            _exit(122);
        // Tells the parent that both locks are held. They last as long as the descriptors are
        // open, so the child stays until /tmp/hook.go appears.
        close(open("/tmp/hook.reached", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        waitFor("/tmp/hook.go");
        _exit(0);
    }
    waitFor("/tmp/hook.reached");
    // Both tools have to finish while the child still has its locks. If either took its lock on
    // one of those directories, it would wait for the child in vain.
    RunResult r = toolWith("fixdel", {"100001-01"}, {"MENDSUITE_TEST_LOCK_WAIT=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = toolWith("fxwsetup", {"-=", "a=b"}, {"MENDSUITE_TEST_LOCK_WAIT=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    close(open("/tmp/hook.go", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    reap(pid);
}

// The user who asked kills his own mendctl while the install runs: the tool
// goes on, and still names him.
TEST_F(FixinstUnderAttack, TheRequesterOfARunWhoseMendctlWasKilledIsKept) {
    TestUser u = adminUser();
    std::string login = loginUser();
    std::string who = login.empty() ? u.name + "(" + std::to_string(u.uid) + ")" : login;
    struct Case {
        std::string id;
        std::vector<std::string> args;
        std::string spool;
    };
    const Case cases[] = {
        {"100001-01", {"add", "-L", "-i", "100001-01"},    "/var/spool/patch"       },
 // Started by fxwsvc, whose mendctl is gone by then.
        {"100002-01", {"update", "-L", "-i", "100002-01"}, "/var/spool/patch-source"},
    };
    hookThroughMendctl("fixinst", "planned");
    removeTree("/var/log/mendsuite");
    std::string history;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // clang-format off
        makePatch(c.spool, simple(c.id, {{"/opt/app/" + c.id, "x\n"}}));
        // clang-format on
        pid_t pid = startMendctl(u, c.args);
        // Makes sure that fixinst is already running and has stopped at its plan; killed earlier,
        // mendctl might not have started it yet.
        waitFor("/tmp/hook.reached");
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        // After this mendctl is gone for certain. Only then is fixinst let go, so the name it
        // records cannot come from asking a mendctl that still runs.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(open("/tmp/hook.go", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        history += "user=" + who + " patch=" + c.id + " operation=install outcome=ok\n";
        // fixinst is not a child of the test, so waitpid() cannot be used on it. The new history
        // line serves as the sign that it is done: one line after the first case, two after the
        // second.
        waitForLines("/var/log/mendsuite/history", c.id == "100001-01" ? 1 : 2);
        EXPECT_EQ(withoutTimes(readFile("/var/log/mendsuite/history")), history);
        EXPECT_EQ(readFile("/var/lib/mendsuite/installed/" + c.id + "/installer"), who + "\n");
    }
}

// Plants six kinds of unsuitable object at the lock's path and runs one tool for each of the two
// locks. The tool must neither wait for it nor use it nor fail, but put a new file of its own in
// its place, without touching what a link led to.
TEST_F(FixinstUnderAttack, ALockFileThatIsNotRootsAloneIsMadeAfresh) {
    // What was left in /run/mendsuite while it was open to everyone for a
    // moment: mallory keeps her own file open and locked.
    struct Case {
        std::string name;
        std::function<void(const std::string &)> plant; // as root, after mallory's turn
        bool mallorys;
    };
    // A case without a plant leaves the work to the child. The directory case makes a subdirectory
    // too, so the lock's path is a directory that is not empty and cannot be removed by a plain
    // unlink() or rmdir().
    const std::vector<Case> cases = {
        {"mallory's file, locked",       nullptr,                                                         true },
        {"root's file writable by all",  [](const std::string &p) { writeFile(p, "", 0666); },
         false                                                                                                 },
        {"a link to root's file",        [](const std::string &p) { symlink("/etc/victim", p.c_str()); },
         false                                                                                                 },
        {"a second name of root's file",
         [](const std::string &p) { link("/etc/victim", p.c_str()); },                                    false},
        {"a directory",                  [](const std::string &p) { makeDir(p + "/sub", 0700); },         false},
        {"a pipe",                       [](const std::string &p) { mkfifo(p.c_str(), 0600); },           false},
    };
    for (const auto &c : cases)
        for (const std::string tool : {"fixdel", "fxwsetup"}) {
            SCOPED_TRACE(c.name + ", " + tool);
            const std::string lock = std::string("/run/mendsuite/") +
                                     (tool == "fixdel" ? "database" : "patch.conf") + ".lock";
            removeTree("/run/mendsuite");
            // Open to everyone, so that the child can create a file in it after giving up root.
            makeDir("/run/mendsuite", 0777);
            // Hook files from the round before would let the child and the test run on without
            // waiting for each other.
            unlink("/tmp/hook.go");
            unlink("/tmp/hook.reached");
            fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                if (setgroups(1, &mallory.gid) != 0 ||
                    setresgid(mallory.gid, mallory.gid, mallory.gid) != 0 ||
                    setresuid(mallory.uid, mallory.uid, mallory.uid) != 0)
                    _exit(120);
                int fd = -1;
                // Does something in the first case alone; otherwise the child just signals and
                // waits. fchmod() follows because the umask can take bits away from the mode given
                // to open().
                if (c.mallorys &&
                    ((fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) < 0 ||
                     fchmod(fd, 0666) != 0 || flock(fd, LOCK_EX) != 0))
                    _exit(121);
                close(open("/tmp/hook.reached", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
                waitFor("/tmp/hook.go");
                _exit(0);
            }
            waitFor("/tmp/hook.reached");
            if (c.plant)
                c.plant(lock);
            RunResult r = tool == "fixdel"
                              ? toolWith("fixdel", {"100001-01"}, {"MENDSUITE_TEST_LOCK_WAIT=1"})
                              : toolWith("fxwsetup", {"-=", "a=b"}, {"MENDSUITE_TEST_LOCK_WAIT=1"});
            close(open("/tmp/hook.go", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            reap(pid);
            // No patch is installed, so fixdel ends with 3. Reaching that answer, with nothing on
            // standard error, means that it got past the lock.
            EXPECT_EQ(r.status, tool == "fixdel" ? 3 : 0) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            struct stat st;
            ASSERT_EQ(lstat(lock.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode, S_IFREG | 0600);
            EXPECT_EQ(st.st_uid, 0u);
            // A count of one shows that the lock is a new file rather than the second name of
            // /etc/victim. The same count on the victim further down shows that the extra name has
            // gone.
            EXPECT_EQ(st.st_nlink, 1u);
            ASSERT_EQ(lstat("/run/mendsuite", &st), 0);
            EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
            EXPECT_EQ(readFile("/etc/victim"), "secret\n");
            ASSERT_EQ(lstat("/etc/victim", &st), 0);
            EXPECT_EQ(st.st_mode, S_IFREG | 0600);
            EXPECT_EQ(st.st_nlink, 1u);
        }
}

// The lock directory is root's alone: one another user owns refuses every
// tool that takes a lock, and changes nothing; one open to others is made
// root's alone again, so that nobody else can then make or open a lock.
TEST_F(FixinstUnderAttack, TheLockDirectoryIsRootsAlone) {
    // clang-format off
    spoolPatch("100001-01", {{"/opt/app/a", "a\n"}});
    // clang-format on
    struct Case {
        std::string tool;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::string unsafe = "/run/mendsuite: not owned by root";
    // clang-format off
    const Case cases[] = {
        {"fixinst",  {"/spool/100001-01"}, 8, checking + "\nPatch 100001-01 failed: " + unsafe + "\n", ""},
        {"fixdel",   {"100001-01"},        8, checking + "Fixdel is terminating.\n",
         "fixdel: patch 100001-01 cannot be removed: " + unsafe + "\n"},
        {"fxwsetup", {"-=", "a.b=c"},      7, "", "fxwsetup: " + unsafe + "; /etc/patch/patch.conf is unchanged\n"},
    };
    // clang-format on
    makeDir("/run/mendsuite", 0700, mallory.uid, mallory.gid);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool);
        auto before = snapshot({"/opt", "/var/lib/mendsuite", "/etc/patch"}, false);
        RunResult r = tool(c.tool, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(snapshot({"/opt", "/var/lib/mendsuite", "/etc/patch"}, false), before);
    }

    // Now the owner is right and the mode is not. This is put right instead of refused: the
    // install succeeds and leaves the directory at 0700.
    removeTree("/run/mendsuite");
    makeDir("/run/mendsuite", 0777);
    RunResult r = install("100001-01");
    EXPECT_EQ(r.status, 0) << r.out;
    struct stat st;
    ASSERT_EQ(lstat("/run/mendsuite", &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
    EXPECT_EQ(st.st_uid, 0u);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(1, &mallory.gid) != 0 || setresgid(mallory.gid, mallory.gid, mallory.gid) ||
            setresuid(mallory.uid, mallory.uid, mallory.uid) != 0)
            _exit(120);
        // Opening, deleting and creating are tried in turn, and each has to fail with EACCES.
        // Without search permission on the directory nothing in it can be reached, so even the
        // mode of the lock file plays no part.
        if (open("/run/mendsuite/database.lock", O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES)
            _exit(121);
        if (unlink("/run/mendsuite/database.lock") == 0 || errno != EACCES)
            _exit(122);
        if (open("/run/mendsuite/patch.conf.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600) >= 0 ||
            errno != EACCES)
            _exit(123);
        _exit(0);
    }
    reap(pid);
}

TEST_F(FixinstUnderAttack, FixinstMakesTheReconfigurationMarker) {
    struct Case {
        std::string props;
        bool before; // /reconfigure there before, holding "old"
        bool after;
    };
    // Both reconfig properties lead to the marker and any other does not. The last case has a
    // marker there beforehand, with contents, mode and owner that the install has to leave as they
    // are.
    const Case cases[] = {
        {"reconfigafter",     false, true },
        {"reconfigimmediate", false, true },
        {"other",             false, false},
        {"reconfigafter",     true,  true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.props + (c.before ? " with a marker" : ""));
        removeTree("/reconfigure");
        if (c.before)
            writeFile("/reconfigure", "old\n", 0644, 5, 6);
        // clang-format off
        spoolPatch("100001-01", {{"/opt/app/a", "a\n"}}, c.props);
        // clang-format on
        RunResult r = install("100001-01");
        EXPECT_EQ(r.status, 0) << r.out;
        struct stat st;
        // Fills st for the checks below; in the case without a marker they are skipped.
        ASSERT_EQ(lstat("/reconfigure", &st) == 0, c.after);
        if (c.before) {
            EXPECT_EQ(readFile("/reconfigure"), "old\n");
            EXPECT_EQ(st.st_mode, 0100644u);
        } else if (c.after) {
            // 0100000 is a regular file without a single permission bit. The marker says something
            // by being there; it is empty and has nothing to read.
            EXPECT_EQ(st.st_mode, 0100000u);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, 0u);
            EXPECT_EQ(st.st_size, 0);
        }
        EXPECT_FALSE(exists("/var/lib/mendsuite/installed/100001-01/reconfigure"));
        // Removing the patch lets the next round install the same number again.
        ASSERT_EQ(tool("fixdel", {"100001-01"}).status, 0);
        // A removal leaves the marker: the system still has to reconfigure.
        EXPECT_EQ(lstat("/reconfigure", &st) == 0, c.after);
    }
}

// Kills an install after the marker is made and before the commit, and lets fixdel undo it. The
// marker may go only if that install made it, so both starting states are tried.
TEST_F(FixinstUnderAttack, UndoingAnInstallRemovesTheMarkerItMade) {
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "there before" : "made by the install");
        removeTree("/reconfigure");
        if (before)
            writeFile("/reconfigure", "", 0);
        // clang-format off
        spoolPatch("100001-01", {{"/opt/app/a", "a\n"}}, "reconfigafter");
        // clang-format on
        auto start = snapshot({"/opt", "/var/lib/mendsuite"}, false);
        // Killed just before its commit point.
        pid_t pid = startStopped({"fixinst", "/spool/100001-01"}, "marked");
        EXPECT_TRUE(exists("/reconfigure"));
        kill(pid, SIGKILL);
        // Shells report death by a signal as 128 plus its number, here 137, and finish() is
        // expected to do the same.
        EXPECT_EQ(finish(pid), 128 + SIGKILL);
        RunResult r = tool("fixdel", {"100001-01"});
        // The undoing is reported on standard error. After it the patch is not installed, so there
        // is nothing left to remove and the status is 3.
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "fixdel: the interrupted installation of patch 100001-01 was undone\n");
        EXPECT_EQ(exists("/reconfigure"), before);
        EXPECT_EQ(snapshot({"/opt", "/var/lib/mendsuite"}, false), start);
    }
}

TEST_F(FixinstUnderAttack, TheCommitMarkerLeftByACrashIsRemoved) {
    // clang-format off
    spoolPatch("100001-01", {{"/opt/app/a", "a\n"}});
    // clang-format on
    ASSERT_EQ(install("100001-01").status, 0);
    writeFile("/var/lib/mendsuite/installed/100001-01/committing", "");
    // clang-format off
    spoolPatch("100002-01", {{"/opt/app/b", "b\n"}});
    // clang-format on
    RunResult r = install("100002-01");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The run for another patch tidies up the record. It completes the first install and does not
    // undo it: the file of 100001-01 stays.
    EXPECT_FALSE(exists("/var/lib/mendsuite/installed/100001-01/committing"));
    EXPECT_EQ(readFile("/opt/app/a"), "a\n");
}

TEST_F(FixinstUnderAttack, AFullFileSystemChangesNothing) {
    makeDir("/opt/small");
    ASSERT_EQ(mount("tmpfs", "/opt/small", "tmpfs", 0, "size=64k"), 0);
    writeFile("/opt/small/conf", "v0\n");
    // The payload is 256 KiB and the file system holds 64 KiB, so writing the staged copy has to
    // fail. The other payload file lies on a file system with room and must not stay behind
    // either.
    std::string big(256 * 1024, 'x');
    // clang-format off
    spoolPatch("100001-01", {{"/opt/app/a", "a\n"}, {"/opt/small/conf", big}});
    // clang-format on
    auto before = snapshot(system_, false);
    RunResult r = install("100001-01");
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, installing + "\nPatch 100001-01 failed: /opt/small/.conf.fixinst-100001-01: "
                                  "No space left on device; nothing was changed.\n");
    EXPECT_EQ(snapshot(system_, false), before);

    // Installed while there was room; removed once the file system is full.
    // clang-format off
    spoolPatch("100001-01", {{"/opt/small/conf", "v1\n"}});
    // clang-format on
    ASSERT_EQ(install("100001-01").status, 0);
    int fd = open("/opt/small/fill", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Large writes fill the space quickly and may be cut short. Once none goes through, single
    // bytes use up what is left, and the loop ends when not even one fits.
    while (write(fd, big.data(), big.size()) > 0 || write(fd, "x", 1) > 0) {
    }
    close(fd);
    before = snapshot(system_, false);
    r = tool("fixdel", {"100001-01"});
    // The original is first copied next to its target, and that copy needs room. The failure
    // therefore comes before the installed file is touched, and v1 stays.
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "fixdel: patch 100001-01 cannot be removed: "
                     "/opt/small/.conf.fixdel-100001-01: No space left on device; nothing was "
                     "changed.\n");
    EXPECT_EQ(snapshot(system_, false), before);
    unlink("/opt/small/fill");
    // The same removal works as soon as there is room again, which shows that the failed one left
    // the record and the saved original usable.
    r = tool("fixdel", {"100001-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile("/opt/small/conf"), "v0\n");
}

TEST_F(FixinstUnderAttack, WhatCannotBeReadIsNotTakenForAbsent) {
    // clang-format off
    spoolPatch("100001-01", {{"/opt/app/a", "a\n"}});
    // clang-format on
    // A pkginfo that cannot be opened (a loop of links) is no missing one.
    makeDir("/spool/100001-01/PKGloop");
    // The link names itself, so opening it gives ELOOP, where a missing file would give ENOENT.
    // The package must not be passed over as one without a pkginfo.
    ASSERT_EQ(symlink("pkginfo", "/spool/100001-01/PKGloop/pkginfo"), 0);
    RunResult r = install("100001-01");
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "fixinst: /spool/100001-01/PKGloop/pkginfo: Too many levels of symbolic "
                     "links\n");
    EXPECT_FALSE(exists("/opt/app/a"));

    // A link in a payload is said to be one.
    spoolPatch("100002-01", {});
    ASSERT_EQ(symlink("/etc/victim", "/spool/100002-01/PKG100002/root/link"), 0);
    r = install("100002-01");
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, checking + "\nPatch 100002-01 failed: /spool/100002-01/PKG100002/root/link: "
                                "a symbolic link\n");
}

// A directory that cannot be read is no empty directory: the first read of
// each tool's first listing fails.
TEST_F(FixinstUnderAttack, AFailedDirectoryReadStopsTheTool) {
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    // clang-format off
    spoolPatch("100001-01", {{"/opt/app/a", "a\n"}});
    // clang-format on
    makeDir("/var/spool/patch-source");
    // Each case gives the tool's whole command line and what it must say. 100001-01 is not
    // installed, so a fixdel that took the failed listing for an empty one would end with 3
    // instead of 8.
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
    auto before = snapshot(system_, false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        // The trace goes to /dev/null because strace writes to standard error by default, which
        // would spoil the comparison. Just the first getdents64 call fails; later ones work as
        // usual.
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
        EXPECT_EQ(snapshot(system_, false), before);
    }
    // The two reads before are those of the walk for Config.properties.
    RunResult r = runProgram(root, "/usr/bin/strace",
                             {"strace", "-o", "/dev/null", "-e", "trace=getdents64", "-e",
                              "inject=getdents64:error=EIO:when=3", "/usr/sbin/fxwsvc", "-l"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "fxwsvc: /var/spool/patch-source: Input/output error\n"
                     "StateMachine.start(): State machine failed.\n");
}

// The directories a run keeps open stay within the descriptors it may have.
TEST_F(FixinstUnderAttack, APatchOfManyDirectoriesWithinALowDescriptorLimit) {
    std::vector<PayloadFile> files;
    // 300 directories against a limit of 64 descriptors, so one descriptor kept open for each
    // would fail long before the end.
    for (int i = 0; i < 300; ++i)
        files.push_back({"/opt/many/d" + std::to_string(i) + "/file", "x\n"});
    spoolPatch("100001-01", files);
    for (const std::string cmd :
         {"exec /usr/sbin/fixinst /spool/100001-01", "exec /usr/sbin/fixdel 100001-01"}) {
        SCOPED_TRACE(cmd);
        // ulimit is built into the shell and is inherited by what it starts. exec replaces the
        // shell with the tool, so the status is the tool's own.
        RunResult r = runProgram(root, "/bin/sh", {"sh", "-c", "ulimit -n 64; " + cmd});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    // Holds after the second command alone: fixdel has to remove the 300 directories and the
    // parent that the install made for them, under the same limit.
    EXPECT_FALSE(exists("/opt/many"));
}

} // namespace

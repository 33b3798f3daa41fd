#include "privateroot.h"

#include <csignal>
#include <cstdlib>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Appears both in the configuration and in expected link targets, some of which spell the path
// out, so a change here must be made there too.
const std::string spool = "/var/spool/patch";

// The install tool's stand-in takes the ID from the last argument (the work
// path) and prints what it finds there before it plays that ID's case.
const char *const fixinstPick = R"SH(for a; do w=$a; done
id=${w##*/}
if [ -L "$w" ]; then echo "$id is a link to $(readlink "$w")"
elif [ -d "$w" ]; then echo "$id holds $(cd "$w" && stat -c '%n %a %U' */pkginfo)"
fi)SH";

class Add : public AdminTest {
  protected:
    void prepare() override {
        AdminTest::prepare();
        makeDir(spool);
        installScriptedStandin("/usr/sbin/fixinst", fixinstPick);
        // The backout directory is present but empty, which means no -B argument. Leaving the key
        // out is different: it stops the run, as UndefinedBackoutDirectoryStopsBeforeAnyPatch
        // shows.
        conf("fixwise.download.directory=" + spool + "\nfixwise.backout.directory=\n");
    }

    // Tests count on this replacing the whole file, so a call must repeat the download directory
    // if it is still wanted.
    static void conf(const std::string &text) { writeFile("/etc/patch/patch.conf", text); }

    // `more` is appended as it is, so each extra property brings its own newline.
    static std::string pkginfo(const std::string &id, const std::string &more) {
        return "PKG=SUNWtest\nZOLT_PATCHID=" + id + "\n" + more;
    }

    /// SPOOL/ID/PKG/pkginfo.
    static void patchDir(const std::string &id, const std::string &more = "") {
        writeFile(spool + "/" + id + "/SUNWtest/pkginfo", pkginfo(id, more));
    }

    /// SPOOL/NAME.jar holding NAME/PKG/pkginfo (mode 0600) for patch `id`.
    void patchJar(const std::string &name, const std::string &id, const std::string &more = "") {
        // Each name gets its own staging directory, which keeps one archive's files out of
        // another.
        std::string stage = "/tmp/stage/" + name;
        writeFile(stage + "/" + name + "/SUNWtest/pkginfo", pkginfo(id, more), 0600);
        zipDirectory(stage, name, spool + "/" + name + ".jar");
    }

    /// The work path the install tool got, with the temporary directory's
    /// process ID replaced by PID.
    static std::string shown(const std::string &arg) {
        // Turns /var/tmp/patchsort.4711.0/123456-01 into /var/tmp/patchsort.PID.0/123456-01. The
        // number after the process ID is kept and therefore checked; other arguments pass
        // unchanged.
        return std::regex_replace(arg, std::regex("^/var/tmp/patchsort\\.[0-9]+\\."),
                                  "/var/tmp/patchsort.PID.");
    }

    // One vector for each recorded call, in call order, with the process ID masked so that whole
    // argument lists can be compared.
    std::vector<std::vector<std::string>> fixinstVectors() {
        std::vector<std::vector<std::string>> v = argvsOf("fixinst");
        for (auto &argv : v)
            for (auto &a : argv)
                a = shown(a);
        return v;
    }
};

using Vectors = std::vector<std::vector<std::string>>;

TEST_F(Add, DirectoryAndZipPatchesInDependencyOrder) {
    // A (a directory) requires B (an archive), which requires C (a directory).
    patchDir("111111-01", "ZOLT_REQUIRES=222222-01\n");
    patchJar("222222-01", "222222-01", "ZOLT_REQUIRES=333333-01\n");
    patchDir("333333-01");
    // The IDs are typed in the reverse of the order their requirements demand, so keeping the
    // typed order would fail.
    RunResult r = run(user, {"add", "-L", "-i", "111111-01", "-i", "222222-01", "-i", "333333-01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Directory patches reach the tool as links into the spool. The archive is unpacked instead:
    // its pkginfo was stored with mode 0600, and chmod u+x makes that 700, owned by the invoking
    // user.
    EXPECT_EQ(r.out, "add patch 333333-01\n"
                     "333333-01 is a link to /var/spool/patch/333333-01\n"
                     "add patch 222222-01\n"
                     "222222-01 holds SUNWtest/pkginfo 700 admin0\n"
                     "add patch 111111-01\n"
                     "111111-01 is a link to /var/spool/patch/111111-01\n");
    // clang-format off
    EXPECT_EQ(fixinstVectors(), (Vectors{
        {"fixinst", "/var/tmp/patchsort.PID.0/333333-01"},
        {"fixinst", "/var/tmp/patchsort.PID.0/222222-01"},
        {"fixinst", "/var/tmp/patchsort.PID.0/111111-01"},
    }));
    // clang-format on
    EXPECT_EQ(tempDirsLeft(), std::vector<std::string>{});
    // None of the three patches has a property asking for a reconfiguration.
    EXPECT_FALSE(exists("/reconfigure"));
}

// The backout directory, asked for in every run, shows each layer of the
// configuration end to end.
TEST_F(Add, BackoutDirectoryFromTheConfigurationLayers) {
    // One byte more than gethostname may fill, and zeroed, so the name is terminated even if it is
    // cut.
    char host[257] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string key = "fixwise.backout.directory";
    const std::string site = key + "=/site\n", empty = key + "=\n";
    const std::string hostValue = key + "@" + host + "=/host\n";
    // Names a host that is not this one, so its value must be ignored.
    const std::string otherHost = key + "@not-" + host + "=/other\n";
    // The two forms rank differently against a plain key: the system's own key and even its
    // default win over the plain value, while a default without a system does not.
    const std::string system = key + "/Velmos=/sys\n",
                      systemDefault = key + "/Velmos.default=/sysdef\n";
    const std::string plainDefault = key + ".default=/def\n";
    const std::string defaults = "/usr/lib/patch/engine/lib/Config.properties";
    // Rows go from one layer to several. With the site value, /sysdef replaces it but /def does
    // not; a host key beats both system forms; secret.conf beats patch.conf. In the last row an
    // empty value in secret.conf hides the default /def, so no -B appears.
    struct Case {
        std::string patchConf, secretConf, defaults, expected; // "" expected: no -B
    };
    // clang-format off
    const Case cases[] = {
        {empty,                           "",                     "",            ""},
        {key + "=/var/backout\n",         "",                     "",            "/var/backout"},
        {site + hostValue + system,       "",                     systemDefault, "/host"},
        {site + otherHost,                "",                     "",            "/site"},
        {site + system,                   "",                     systemDefault, "/sys"},
        {site,                            "",                     systemDefault, "/sysdef"},
        {site,                            "",                     plainDefault,  "/site"},
        {"",                              "",                     plainDefault,  "/def"},
        {site,                            key + "=/secret\n",     "",            "/secret"},
        {"",                              empty,                  plainDefault,  ""},
    };
    // clang-format on
    patchDir("123456-01");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.patchConf + "|" + c.secretConf + "|" + c.defaults);
        conf("fixwise.download.directory=" + spool + "\n" + c.patchConf);
        // Files from the previous row would otherwise take part in this one; the defaults file
        // goes with the tree removed below.
        unlink("/etc/patch/secret.conf");
        if (!c.secretConf.empty())
            writeFile("/etc/patch/secret.conf", c.secretConf, 0600);
        removeTree("/usr/lib/patch");
        if (!c.defaults.empty())
            writeFile(defaults, c.defaults);
        // Clears the earlier calls, so that fixinstVectors returns this row's single call.
        unlink("/tmp/standin/fixinst.rec");
        RunResult r = run(user, {"add", "-L", "-i", "123456-01"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> expected = {"fixinst"};
        if (!c.expected.empty())
            expected.insert(expected.end(), {"-B", c.expected});
        expected.push_back("/var/tmp/patchsort.PID.0/123456-01");
        EXPECT_EQ(fixinstVectors(), Vectors{expected});
    }
}

TEST_F(Add, UndefinedBackoutDirectoryStopsBeforeAnyPatch) {
    // Without the key in any layer there is no value at all, not even an empty one.
    conf("fixwise.download.directory=" + spool + "\n");
    patchDir("123456-01");
    RunResult r = run(user, {"add", "-L", "-d", spool, "-i", "123456-01"});
    EXPECT_EQ(r.status, 1);
    // Not even the "add patch" line appears, so the parameter is looked up before the first patch
    // is begun.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "Internal error:  attempt to retrieve undefined parameter fixwise.backout.directory\n");
    EXPECT_TRUE(records("fixinst").empty());
}

TEST_F(Add, RelativeSpoolDirectoryStopsBeforeTheBackoutDirectory) {
    // Removes the backout key as well. Were that looked up first, the run would end with status 1
    // and the other message; 126 proves that the path is checked earlier.
    conf("");
    RunResult r = run(user, {"add", "-L", "-d", "var/spool", "-i", "123456-01"});
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "var/spool:  not an absolute path\n");
}

// Sends one line of each kind through the output filter: progress lines vanish, failures move to
// stderr, a line naming a log is replaced by that log's filtered content, and the rest stays on
// stdout.
TEST_F(Add, OutputTableAndLogRelay) {
    patchDir("123456-01");
    // The heading "Patch packages installed:" hides the blank and space-indented lines after it;
    // the tab-indented line is shown again. The path with a space is not taken for a log, so that
    // line passes as ordinary text.
    scriptCase("fixinst", "123456-01",
               "Checking installed patches...\n"
               "Verifying sufficient filesystem capacity (dry run method)...\n"
               "Installing patch packages...\n"
               "\n"
               "Patch 123456-01 has been successfully installed.\n"
               "Executing prepatch script...\n"
               "Executing postpatch script...\n"
               "Patch packages installed:\n"
               "  SUNWcsu\n"
               "\n"
               "  SUNWcsr\n"
               "\tafter the stretch\n"
               "Patch 123456-01 failed to do something\n"
               "Patch 123457-02 has already been applied.\n"
               "See fixinst(1M) for more information.\n"
               "See /tmp/logs/with space/log for details\n"
               "See /tmp/logs/a/log for details\n"
               "Fixinst is terminating.\n"
               "Done.\n");
    // Logs have their own rules: "Package not patched:" hides the two lines that follow it here,
    // while "Installing package SUNWcsu" is let through.
    writeFile("/tmp/logs/a/log", "This appears to be an attempt to install the same architecture\n"
                                 "  and version of a package\n"
                                 "\n"
                                 "Dryrun complete.\n"
                                 "No changes were made to the system.\n"
                                 "Installation of <SUNWcsu> was successful.\n"
                                 "Installing package SUNWcsu\n"
                                 "Package not patched:\n"
                                 "PKG=SUNWxyz\n"
                                 "Original package not installed.\n"
                                 "after the log's stretch\n");
    RunResult r = run(user, {"add", "-L", "-i", "123456-01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "add patch 123456-01\n"
                     "123456-01 is a link to /var/spool/patch/123456-01\n"
                     "Patch 123456-01 has been successfully installed.\n"
                     "\tafter the stretch\n"
                     "See /tmp/logs/with space/log for details\n"
                     "Done.\n");
    // The log's content comes last and on stderr, although the tool named the log on stdout.
    EXPECT_EQ(r.err, "Patch 123456-01 failed to do something\n"
                     "Patch 123457-02 has already been applied.\n"
                     "Installing package SUNWcsu\n"
                     "after the log's stretch\n");
}

TEST_F(Add, StandardErrorOfTheToolIsShownUnchanged) {
    patchDir("123456-01");
    // The fourth argument is the exit code and the fifth the stderr text. These lines would be
    // dropped or replaced on stdout, so seeing them intact shows that stderr bypasses the filter.
    scriptCase("fixinst", "123456-01", "", 0,
               "\nSee /tmp/logs/a/log for details\n  Checking installed\n");
    RunResult r = run(user, {"add", "-L", "-i", "123456-01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "add patch 123456-01\n123456-01 is a link to /var/spool/patch/123456-01\n");
    EXPECT_EQ(r.err, "\nSee /tmp/logs/a/log for details\n  Checking installed\n");
}

TEST_F(Add, TwoLogLinesInOneRun) {
    // The first log is relayed when the second line arrives, within the
    // tool's output, and leaves its suppression on for the indented line.
    patchDir("123456-01");
    // The second log is still pending when the output ends, which is why its text follows "Patch
    // 3-01 failed again".
    scriptCase("fixinst", "123456-01",
               "Patch 1-01 failed once\n"
               "See /tmp/logs/one/log for details\n"
               "Patch 2-01 has already been applied\n"
               "See /tmp/logs/two/log for details\n"
               "  indented after the first log\n"
               "Patch 3-01 failed again\n"
               "Next line\n");
    // The log ends with a heading that starts a hidden stretch, and this swallows the tool's own
    // indented line.
    writeFile("/tmp/logs/one/log", "first log\nPackage not patched:\n");
    writeFile("/tmp/logs/two/log", "second log\n");
    RunResult r = run(user, {"add", "-L", "-i", "123456-01"});
    EXPECT_EQ(r.status, 0);
    // The indented line is missing here, and "Next line" marks the end of the suppression.
    EXPECT_EQ(r.out, "add patch 123456-01\n"
                     "123456-01 is a link to /var/spool/patch/123456-01\n"
                     "Next line\n");
    EXPECT_EQ(r.err, "Patch 1-01 failed once\n"
                     "Patch 2-01 has already been applied\n"
                     "first log\n"
                     "Patch 3-01 failed again\n"
                     "second log\n");
}

TEST_F(Add, LogsThatCannotBeOpenedAreReportedAndTheRunGoesOn) {
    // Logs are opened with the invoking user's rights, also the one relayed
    // while the tool still runs as the superuser.
    patchDir("111111-01");
    patchDir("222222-01");
    scriptCase("fixinst", "222222-01", "See /tmp/logs/missing/log for details\n");
    // Two log lines make the first log open while the tool is running and the second after it, so
    // both moments are covered.
    scriptCase("fixinst", "111111-01",
               "See /tmp/logs/secret/log for details\nSee /tmp/logs/two/log for details\n");
    // Mode 0600 keeps the invoking user out, whereas a superuser's open would succeed and print
    // the content.
    writeFile("/tmp/logs/secret/log", "secret\n", 0600);
    writeFile("/tmp/logs/two/log", "second log\n");
    RunResult r = run(user, {"add", "-L", "-i", "111111-01", "-i", "222222-01"});
    EXPECT_EQ(r.status, 0);
    // Neither patch requires the other, and the expected order is the reverse of the one typed.
    EXPECT_EQ(r.out, "add patch 222222-01\n"
                     "222222-01 is a link to /var/spool/patch/222222-01\n"
                     "add patch 111111-01\n"
                     "111111-01 is a link to /var/spool/patch/111111-01\n");
    EXPECT_EQ(r.err, "/tmp/logs/missing/log: No such file or directory\n"
                     "/tmp/logs/secret/log: Permission denied\n"
                     "second log\n");
}

TEST_F(Add, LogThatIsAFifoDoesNotStallTheRun) {
    patchDir("111111-01");
    scriptCase("fixinst", "111111-01", "See /tmp/logs/fifo/log for details\n");
    makeDir("/tmp/logs/fifo");
    // Nothing opens the other end. A plain blocking open for reading would wait for a writer, and
    // the run would hang.
    ASSERT_EQ(mkfifo("/tmp/logs/fifo/log", 0644), 0);
    RunResult r = run(user, {"add", "-L", "-i", "111111-01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "add patch 111111-01\n"
                     "111111-01 is a link to /var/spool/patch/111111-01\n");
    // The unusable log is passed over without a message.
    EXPECT_EQ(r.err, "");
}

// Taking the last code would fail on {5, 2}, and taking the first would fail on {2, 5}; only the
// maximum satisfies both.
TEST_F(Add, HighestExitCodeOfTheInstallRuns) {
    struct Case {
        int first, second, expected;
    } cases[] = {
        {2, 5, 5},
        {5, 2, 5},
        {0, 0, 0},
        {0, 3, 3}
    };
    patchDir("111111-01");
    // The requirement fixes the order, so `first` really belongs to the first install.
    patchDir("222222-01", "ZOLT_REQUIRES=111111-01\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second));
        scriptCase("fixinst", "111111-01", "", c.first);
        scriptCase("fixinst", "222222-01", "", c.second);
        // Both calls are expected in each row, so a non-zero code from the required patch does not
        // stop the one that needs it.
        unlink("/tmp/standin/fixinst.rec");
        RunResult r = run(user, {"add", "-L", "-i", "222222-01", "-i", "111111-01"});
        EXPECT_EQ(r.status, c.expected);
        EXPECT_EQ(r.err, "");
        // clang-format off
        EXPECT_EQ(fixinstVectors(), (Vectors{
            {"fixinst", "/var/tmp/patchsort.PID.0/111111-01"},
            {"fixinst", "/var/tmp/patchsort.PID.0/222222-01"},
        }));
        // clang-format on
    }
}

// The third row asks for the marker but the install returns 1, so none is made. The fourth shows
// that "reconfig" alone is not one of the accepted words, and the second that an accepted word may
// stand among others.
TEST_F(Add, ReconfigureMarkerOnlyAfterASuccessfulInstallThatAsksForIt) {
    struct Case {
        std::string props;
        int code;
        bool marker;
    } cases[] = {
        {"ZOLT_PATCH_PROPERTIES=reconfigafter\n",            0, true },
        {"ZOLT_PATCH_PROPERTIES=nodeps reconfigimmediate\n", 0, true },
        {"ZOLT_PATCH_PROPERTIES=reconfigimmediate\n",        1, false},
        {"ZOLT_PATCH_PROPERTIES=reconfig singleuser\n",      0, false},
        {"",                                                 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.props + std::to_string(c.code));
        // A marker left by the previous row would make a row expecting none fail.
        unlink("/reconfigure");
        patchDir("123456-01", c.props);
        scriptCase("fixinst", "123456-01", "", c.code);
        RunResult r = run(user, {"add", "-L", "-i", "123456-01"});
        EXPECT_EQ(r.status, c.code);
        struct stat st;
        // lstat fills st only when it succeeds, so a mismatch must end the test before the fields
        // are read. It also does not follow links, so the marker itself has to be a regular file.
        ASSERT_EQ(lstat("/reconfigure", &st) == 0, c.marker);
        if (c.marker) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly
            // 0000.
            EXPECT_EQ(st.st_mode & 07777, 0u);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, 0u);
        }
    }
    // An existing marker is emptied.
    writeFile("/reconfigure", "old\n", 0);
    patchDir("123456-01", "ZOLT_PATCH_PROPERTIES=reconfigafter\n");
    scriptCase("fixinst", "123456-01", "", 0);
    EXPECT_EQ(run(user, {"add", "-L", "-i", "123456-01"}).status, 0);
    EXPECT_EQ(readFile("/reconfigure"), "");
}

TEST_F(Add, InstallEndedBySignalCountsAsFailed) {
    patchDir("111111-01", "ZOLT_PATCH_PROPERTIES=reconfigafter\n");
    patchDir("222222-01", "ZOLT_REQUIRES=111111-01\n");
    scriptCase("fixinst", "111111-01", "", 0, "", "kill -KILL $$\n");
    scriptCase("fixinst", "222222-01", "", 5);
    RunResult r = run(user, {"add", "-L", "-i", "222222-01", "-i", "111111-01"});
    // The signal counts as 137, above the second install's 5. Reading only the exit byte of the
    // wait status would give 0 for the first patch, and the result would be 5.
    EXPECT_EQ(r.status, 128 + 9);
    EXPECT_EQ(r.err, "");
    // The dependent patch is still tried after the first one was killed.
    EXPECT_EQ(r.out, "add patch 111111-01\n"
                     "111111-01 is a link to /var/spool/patch/111111-01\n"
                     "add patch 222222-01\n"
                     "222222-01 is a link to /var/spool/patch/222222-01\n");
    EXPECT_FALSE(exists("/reconfigure"));
}

// The install tool runs wholly as the superuser with a clean environment and
// the caller's mask; unzip, chmod and rm run wholly as the invoking user,
// the first two under the mask 022.
TEST_F(Add, IdentitiesEnvironmentsAndMasks) {
    // Wrapping the real programs records their calls while they still do their work, which the
    // later steps of the run need.
    for (const char *tool : {"unzip", "chmod", "rm"})
        wrapWithStandin(std::string("/usr/bin/") + tool);
    patchJar("123456-01", "123456-01");
    // The command inherits this mask from the test process, so it is restored as soon as the run
    // is over.
    mode_t old = umask(077);
    RunOptions o;
    // Values a caller might set. The comparison with superuserEnv() below covers the whole
    // environment, so one of them getting through would fail it.
    o.env = {"LD_PRELOAD=/tmp/evil.so", "IFS=/", "TZ=/etc/evil"};
    RunResult r = run(user, {"add", "-L", "-i", "123456-01"}, o);
    umask(old);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "add patch 123456-01\n123456-01 holds SUNWtest/pkginfo 700 admin0\n");

    auto fixinst = records("fixinst");
    ASSERT_EQ(fixinst.size(), 1u);
    EXPECT_EQ((std::vector<uid_t>{fixinst[0].ruid, fixinst[0].euid, fixinst[0].suid}),
              (std::vector<uid_t>{0, 0, 0}));
    // Only the tool took root: mendctl, which filters its output, is the
    // user but for the saved ID.
    EXPECT_EQ(fixinst[0].parentUids, (std::vector<uid_t>{user.uid, user.uid, 0, user.uid}));
    EXPECT_EQ(fixinst[0].env, superuserEnv());
    // The caller's 077 arrives unchanged here, unlike at unzip and chmod.
    EXPECT_EQ(fixinst[0].umask, 077);
    // Only the three standard descriptors are open, so no pipe end or log is inherited by the
    // tool.
    EXPECT_EQ(fixinst[0].fds, (std::vector<int>{0, 1, 2}));

    // The ordering's own unzip (the pkginfo files only) comes first.
    auto tmp = [](const StandinRecord &rec) {
        std::vector<std::string> v;
        for (const auto &a : rec.argv)
            v.push_back(shown(a));
        return v;
    };
    auto unzips = records("unzip"), chmods = records("chmod"), rms = records("rm");
    // The counts are asserted because the entries are indexed afterwards.
    ASSERT_EQ(unzips.size(), 2u);
    ASSERT_EQ(chmods.size(), 1u);
    ASSERT_EQ(rms.size(), 2u);
    // Index 1 is the unpacking for the install, into the numbered directory that the tool's work
    // path lies in.
    EXPECT_EQ(tmp(unzips[1]),
              (std::vector<std::string>{"unzip", "-q", "-o", spool + "/123456-01.jar", "-d",
                                        "/var/tmp/patchsort.PID.0"}));
    EXPECT_EQ(tmp(chmods[0]), (std::vector<std::string>{"chmod", "-R", "u+x",
                                                        "/var/tmp/patchsort.PID.0/123456-01"}));
    EXPECT_EQ(tmp(rms[1]), (std::vector<std::string>{"rm", "-rf", "/var/tmp/patchsort.PID.0"}));
    EXPECT_EQ(unzips[1].umask, 022);
    EXPECT_EQ(chmods[0].umask, 022);
    // The saved ID is compared too: if it were still 0, the program could take root back.
    for (const auto &rec : {unzips[0], unzips[1], chmods[0], rms[0], rms[1]}) {
        SCOPED_TRACE(rec.argv[0]);
        EXPECT_EQ((std::vector<uid_t>{rec.ruid, rec.euid, rec.suid}),
                  (std::vector<uid_t>{user.uid, user.uid, user.uid}));
    }
    EXPECT_EQ(tempDirsLeft(), std::vector<std::string>{});
}

TEST_F(Add, ArchiveWithoutTheIdsDirectory) {
    // The archive is found and read under the typed name, but its metadata
    // names another ID, so no directory of that name is unpacked.
    patchJar("123456-01", "123456-02");
    RunResult r = run(user, {"add", "-L", "-i", "123456-01"});
    EXPECT_EQ(r.status, 127);
    // The line names the ID from the metadata, not the typed one, and is printed before the
    // unpacked directory is needed.
    EXPECT_EQ(r.out, "add patch 123456-02\n");
    // chmod's own complaint comes first, then the command's line, which names the archive by its
    // typed name.
    EXPECT_EQ(
        std::regex_replace(r.err, std::regex("patchsort\\.[0-9]+\\."), "patchsort.PID."),
        "chmod: cannot access '/var/tmp/patchsort.PID.0/123456-02': No such file or directory\n" +
            spool + "/123456-01.jar: chmod failed\n");
    EXPECT_TRUE(records("fixinst").empty());
    EXPECT_EQ(tempDirsLeft(), std::vector<std::string>{}) << "the stop removes what was unpacked";
}

TEST_F(Add, AFailedUnzipLeavesNoTemporaryDirectory) {
    // The content is not a zip archive, and that does not matter: the replacement for unzip below
    // does not read it.
    writeFile(spool + "/123456-01.jar", "an archive\n");
    // The reading pass gets its pkginfo; the unpacking for the install fails.
    installStandin("/usr/bin/unzip", R"SH(for a; do last=$a; done
case "$*" in *pkginfo*)
    mkdir -p "$last/123456-01/SUNWtest"
    printf 'PKG=SUNWtest\nZOLT_PATCHID=123456-01\n' >"$last/123456-01/SUNWtest/pkginfo"
    exit 0;;
esac
exit 9
)SH");
    RunResult r = run(user, {"add", "-L", "-i", "123456-01"});
    // The tool's 9 is not passed on: a failed unpacking gives 127, as the failed chmod does in the
    // test above.
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err, spool + "/123456-01.jar: unzip failed\n");
    EXPECT_EQ(tempDirsLeft(), std::vector<std::string>{});
}

// A signal that ends the run waits for the install tool, then removes the
// temporary directory, and the run ends by that signal.
TEST_F(Add, EndingSignalsRemoveTheTemporaryDirectory) {
    // mendctl keeps a signal its caller ignores (as a background shell or
    // nohup would have ctest start this test): it gets the default here.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        signal(sig, SIG_DFL);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        // A file left by the previous signal would hide an early removal in this round.
        unlink("/tmp/standin/still-there");
        patchDir("123456-01");
        scriptCase("fixinst", "123456-01", "", 0, "",
                   "kill -" + std::to_string(sig) +
                       " $PPID\nsleep 0.3\n"
                       "[ -e \"$w\" ] && touch /tmp/standin/still-there\n");
        RunResult r = run(user, {"add", "-L", "-i", "123456-01"});
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_TRUE(exists("/tmp/standin/still-there")) << "removed only after the tool ended";
        EXPECT_EQ(tempDirsLeft(), std::vector<std::string>{});
    }
    // One the caller ignores stays ignored.
    scriptCase("fixinst", "123456-01", "", 0, "", "kill -HUP $PPID\n");
    // Only for this one run; the default is put back right afterwards so that the setting does not
    // outlast it.
    signal(SIGHUP, SIG_IGN);
    RunResult r = run(user, {"add", "-L", "-i", "123456-01"});
    signal(SIGHUP, SIG_DFL);
    // The signal has no effect, so the install finishes and the run ends normally.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tempDirsLeft(), std::vector<std::string>{});
}

// The reading pass refuses the ID before the first patch is installed.
TEST_F(Add, IdWithSlashInstallsNothing) {
    patchDir("111111-01");
    patchDir("222222-01");
    // Overwrites the file patchDir just made, since patchDir uses one ID for both the directory
    // and the metadata.
    writeFile(spool + "/222222-01/SUNWtest/pkginfo", "ZOLT_PATCHID=../222222-01\n");
    // The other patch is valid and still not installed, so all IDs are read and checked before the
    // first install.
    RunResult r = run(user, {"add", "-L", "-i", "222222-01", "-i", "111111-01"});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, spool + "/222222-01: bad patch ID ../222222-01\n");
    EXPECT_TRUE(records("fixinst").empty());
    EXPECT_EQ(tempDirsLeft(), std::vector<std::string>{});
}

// Every pipe end and every install log is closed once it is drained: a
// thousand installs fit in a limit of 20 descriptors.
TEST_F(Add, AThousandPatchesWithinALowDescriptorLimit) {
    installStandin("/usr/sbin/fixinst", "echo 'See /tmp/install/log for details'");
    // This line is one the log filter drops, as OutputTableAndLogRelay shows, so stderr stays
    // empty after a thousand logs.
    writeFile("/tmp/install/log", "Installation of <SUNWtest> was successful.\n");
    std::string list;
    for (int i = 0; i < 1000; ++i) {
        // The IDs run from 100000-01 to 100999-01, all with the same number of digits.
        std::string id = std::to_string(100000 + i) + "-01";
        patchDir(id);
        list += id + "\n";
    }
    writeFile("/tmp/ids", list);
    // A shell sets the limit and then execs the command, which therefore runs under it. The list
    // goes in through a file instead of a thousand -i options.
    RunResult r =
        runProgram(user, "/bin/sh",
                   {"sh", "-c", "ulimit -n 20 && exec /usr/bin/mendctl add -L -x idlist=/tmp/ids"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The expected output is built from the recorded calls, so it fixes no install order but
    // requires one line for each install, in the order they ran.
    std::string added;
    for (const auto &rec : records("fixinst"))
        added += "add patch " + rec.argv.back().substr(rec.argv.back().rfind('/') + 1) + "\n";
    EXPECT_EQ(r.out, added);
    // Without this count, output and records that were both short would still agree.
    EXPECT_EQ(records("fixinst").size(), 1000u);
    EXPECT_EQ(tempDirsLeft(), std::vector<std::string>{});
}

} // namespace

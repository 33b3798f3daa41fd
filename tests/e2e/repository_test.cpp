// fxwsvc against a signed repository read as a directory: what it accepts,
// and every refusal, each leaving the spool, the host's memory of the
// repository and the installed patches as they were. Indexes are signed by
// fixrepo, or re-signed with minisign itself after a change.

#include "tools.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace {

// Runs fxwsvc on a host whose patch.conf names a repository by its directory, and checks status,
// output and the files left behind. prepare() makes two key pairs, trusts only a, publishes
// version 1 of a repository called site with two patches, and adds it to patch.conf. A test then
// changes something, such as the index, an archive, the trusted keys or a mount, and runs the
// tool. A new index comes from publish(), which raises the version, or from signWithMinisign(),
// which signs whatever text it gets, often body() altered by replaced(). Comparing snapshot()
// before and after shows that a refusal changed nothing.
class Repository : public ToolTest {
  protected:
    const std::string repo = "/srv/repo";
    const std::string spool = "/var/spool/patch";
    const std::string state = "/var/lib/mendsuite/repository";

    void prepare() override {
        ToolTest::prepare();
        makeDir("/srv");
        // The secret keys are kept here, so the directory is closed to other users.
        makeDir("/tmp/keys", 0700);
        // Key b is as valid as a but is not installed as trusted, so an index signed with it
        // stands for one from a stranger.
        for (const char *k : {"a", "b"})
            ASSERT_EQ(fixrepo({"keygen", "-p", std::string("/tmp/keys/") + k + ".pub", "-s",
                               std::string("/tmp/keys/") + k + ".key"})
                          .status,
                      0);
        makeDir("/etc/patch/trusted.d");
        writeFile("/etc/patch/trusted.d/site.pub", readFile("/tmp/keys/a.pub"));
        // clang-format off
        makePatch("/tmp/src", simple("100011-01", {{"/opt/app/a", "1\n"}}));
        makePatch("/tmp/src", simple("100012-01", {{"/opt/app/b", "b\n"}}, "100011-01"));
        // clang-format on
        ASSERT_EQ(fixrepo({"add", repo, "/tmp/src/100011-01", "/tmp/src/100012-01"}).status, 0);
        publish();
        // Appended to the patch.conf already in place, so its other settings stay in force.
        writeFile("/etc/patch/patch.conf",
                  readFile("/etc/patch/patch.conf") + "fixwise.source.repository=" + repo + "\n");
    }

    RunResult fixrepo(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"fixrepo"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(root, FIXREPO_BINARY, argv);
    }

    // The repository gets its name when it is first published; later calls leave -n out and only
    // raise the version, from the 1 of prepare() to 2 and so on. A failed ASSERT ends this helper,
    // not the test that called it.
    void publish(const std::string &key = "a") {
        std::vector<std::string> args = {"publish", repo, "-k", "/tmp/keys/" + key + ".key"};
        if (!exists(repo + "/fixindex"))
            args.insert(args.end(), {"-n", "site"});
        RunResult r = fixrepo(args);
        ASSERT_EQ(r.status, 0) << r;
    }

    // The part of the index that the signatures cover: everything before the begin marker, which
    // is itself left out. If there is no marker, find() gives npos and the whole file is returned.
    std::string body() {
        std::string file = readFile(repo + "/fixindex");
        return file.substr(0, file.find("-----BEGIN MENDSUITE SIGNATURES-----\n"));
    }

    // The index of `text`, signed by minisign with `key` and the comment.
    void signWithMinisign(const std::string &text, const std::string &key,
                          const std::string &comment) {
        writeFile("/tmp/body", text);
        // minisign writes its signature beside the input, as /tmp/body.minisig. The text after -t
        // is the trusted comment, which the signature covers too; the tests expect it to read
        // "fixindex", the repository's name and the version.
        RunResult r = runProgram(root, "/usr/bin/minisign",
                                 {"minisign", "-S", "-s", "/tmp/keys/" + key + ".key", "-m",
                                  "/tmp/body", "-t", comment});
        ASSERT_EQ(r.status, 0) << r;
        // The marker follows the text directly, just where body() cut it off, so an unchanged
        // body() gives a file of the same layout as a published one.
        writeFile(repo + "/fixindex", text + "-----BEGIN MENDSUITE SIGNATURES-----\n" +
                                          readFile("/tmp/body.minisig") +
                                          "-----END MENDSUITE SIGNATURES-----\n");
    }

    // Changes the first occurrence only. If `from` is missing, the test is marked as failed but
    // goes on with the text unchanged, so a case cannot pass by altering nothing.
    static std::string replaced(std::string text, const std::string &from, const std::string &to) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
        return text;
    }

    // Every path below the places a refusal must leave alone, with its
    // contents (the spool's partial directory apart).
    static std::string snapshot() {
        std::string out;
        for (const char *top : {"/var/spool/patch", "/var/lib/mendsuite", "/opt/app"}) {
            if (!exists(top))
                continue;
            for (const auto &e : std::filesystem::recursive_directory_iterator(top)) {
                std::string p = e.path().string();
                if (p.find("/.partial") != std::string::npos)
                    continue;
                // A directory adds just its path and a regular file its contents too, so a new,
                // removed or rewritten file shows up as a difference.
                out += p + (e.is_regular_file() ? ": " + readFile(p) : "") + "\n";
            }
        }
        return out;
    }

    RunResult fxwsvc(const std::vector<std::string> &args) { return tool("fxwsvc", args); }
};

TEST_F(Repository, AnalysisReadsTheIndexAndDownloadChecksEachArchive) {
    RunResult r = fxwsvc({"-l"});
    // Compares status, stdout and stderr in one go, so an extra line in either stream fails the
    // test.
    EXPECT_EQ(r, (RunResult{0,
                            "Assessing the patches of " + repo +
                                "...\nRetrieved the descriptions of 2 patches.\n"
                                "100011-01 Patch 100011-01\n100012-01 Patch 100012-01\n",
                            ""}));
    // What the host remembers is filed by repository name: the version accepted last, the index
    // byte for byte, and, one level up, the name itself. The refusal test below relies on these
    // for its rollback, same version and other name cases.
    EXPECT_EQ(readFile(state + "/site/version"), "1\n");
    EXPECT_EQ(readFile(state + "/name"), "site\n");
    EXPECT_EQ(readFile(state + "/site/fixindex"), readFile(repo + "/fixindex"));
    r = fxwsvc({"-i"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    for (const char *id : {"100011-01", "100012-01"}) {
        EXPECT_EQ(readFile(spool + "/" + id + ".jar"), readFile(repo + "/patches/" + id + ".jar"));
        EXPECT_NE(r.out.find(std::string("Patch ") + id + " installed."), std::string::npos) << r;
    }
    EXPECT_EQ(readFile("/opt/app/b"), "b\n");
    struct stat st;
    ASSERT_EQ(stat((spool + "/.partial").c_str(), &st), 0);
    // The mask drops the file type and keeps the permissions with the set-id and sticky bits, so
    // none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The directory belongs to the user that transfers run as, which must not be root.
    EXPECT_NE(st.st_uid, 0u);
    // The same index again is fine; so is the next version.
    EXPECT_EQ(fxwsvc({"-l"}).status, 0);
    publish();
    EXPECT_EQ(fxwsvc({"-l"}).status, 0);
    EXPECT_EQ(readFile(state + "/site/version"), "2\n");
}

// No temporary directory for an archive it unpacks or a repository it
// fetches is a refusal of fixrepo's own, with a status its manual page lists.
TEST_F(Repository, FixrepoWithoutATemporaryDirectoryRefuses) {
    // A read-only file system stops root as well, which permissions alone would not. The usual
    // mode 1777 leaves read-only as the single obstacle.
    ASSERT_EQ(mount("tmpfs", "/var/tmp", "tmpfs", MS_RDONLY, "mode=1777"), 0);
    RunResult r = fixrepo({"add", "/srv/other", repo + "/patches/100011-01.jar"});
    EXPECT_EQ(r, (RunResult{1, "", "fixrepo: /var/tmp: can't create temporary directory\n"}));
    EXPECT_FALSE(exists("/srv/other/patches/100011-01.jar"));
}

// And for fxwsvc: no temporary directory to read a downloaded archive's
// pkginfo in is a failed download.
TEST_F(Repository, NoTemporaryDirectoryForADownloadedArchiveIsAFailedDownload) {
    ASSERT_EQ(mount("tmpfs", "/var/tmp", "tmpfs", MS_RDONLY, "mode=1777"), 0);
    RunResult r = fxwsvc({"-d"});
    // The run stops at the first archive: 100012-01 is not even announced, and the status is 6,
    // not the 9 of a failed transfer or the 10 of a refusal.
    EXPECT_EQ(r, (RunResult{6,
                            "Assessing the patches of " + repo +
                                "...\nRetrieved the descriptions of 2 patches.\n"
                                "Downloading 100011-01...\n",
                            "fxwsvc: /var/tmp: can't create temporary directory\n"}));
    // Nothing of the two archives is left: not in the spool, not to resume.
    std::string left;
    // Recursive, so that a file inside .partial would be seen as well; the empty directory itself
    // is the one entry allowed.
    for (const auto &e : std::filesystem::recursive_directory_iterator(spool))
        left += e.path().string() + "\n";
    EXPECT_EQ(left, spool + "/.partial\n");
}

TEST_F(Repository, AnIndexSignedByMinisignIsAccepted) {
    // The comment must match the index it goes with: prepare() published version 1 of site.
    signWithMinisign(body(), "a", "fixindex site 1");
    RunResult r = fxwsvc({"-l"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
}

TEST_F(Repository, RefusedIndexesChangeNothing) {
    // Version 2 accepted first: the host remembers it.
    publish();
    // Kept with its signatures, for the case that alters a signed file without signing it again.
    std::string v2 = readFile(repo + "/fixindex");
    ASSERT_EQ(fxwsvc({"-l"}).status, 0);
    std::string good = body();
    // "Date: " is 6 characters long and "Expires: " 9, and a timestamp such as
    // 2020-01-01T00:00:00Z has 20.
    std::string now = good.substr(good.find("Date: ") + 6, 20);
    std::string expires = good.substr(good.find("Expires: ") + 9, 20);
    // Most cases start from version 3, which is newer than the version 2 the host remembers, so
    // that the version is not what gets them refused.
    std::string v3 = replaced(good, "Version: 2", "Version: 3");
    // clang-format off
    struct Case {
        std::string name, text, key, comment;
        std::vector<std::string> extra;
        std::string reason;
    };
    // An empty text selects the altered file instead of a new signature. A comment naming another
    // version or repository makes the signature count for nothing, although key a made it. The
    // expired case moves Date back as well, so that it stays before Expires. The last two rows
    // show the order of the checks: an unknown format signed by b is reported as unsigned, so the
    // signature is judged before the contents.
    const Case cases[] = {
        {"tampered", "", "", "", {},                                            "not signed by a trusted key"},
        {"unknown key", v3, "b", "fixindex site 3", {},                         "not signed by a trusted key"},
        {"threshold", v3, "a", "fixindex site 3", {"-C", "fixwise.source.threshold=2"}, "signed by 1 trusted keys, fewer than 2"},
        {"moved from a version", v3, "a", "fixindex site 2", {},                "not signed by a trusted key"},
        {"moved from a repository", v3, "a", "fixindex other 3", {},            "not signed by a trusted key"},
        {"rollback", replaced(good, "Version: 2", "Version: 1"), "a", "fixindex site 1", {}, "older than version 2 already accepted"},
        {"same version", replaced(good, "Synopsis: Patch 100011-01", "Synopsis: Other"), "a", "fixindex site 2", {}, "version 2 was accepted with other bytes"},
        {"expired", replaced(replaced(v3, "Expires: " + expires, "Expires: 2020-01-01T00:00:00Z"), "Date: " + now, "Date: 2019-12-01T00:00:00Z"), "a", "fixindex site 3", {}, "expired on 2020-01-01T00:00:00Z; the host's clock says "},
        {"future", replaced(v3, "Date: " + now, "Date: 2099-01-01T00:00:00Z"), "a", "fixindex site 3", {}, "dated 2099-01-01T00:00:00Z, later than the host's clock"},
        {"other name", replaced(v3, "Repository: site", "Repository: other"), "a", "fixindex other 3", {}, "the index of repository other; this host accepted site"},
        {"named", v3, "a", "fixindex site 3", {"-C", "fixwise.source.repository.name=main"}, "the index of repository site, not main"},
        {"malformed", replaced(v3, "Format: 1", "Format: 2"), "a", "fixindex site 3", {}, "format 2 is not known"},
        {"malformed, unsigned", replaced(v3, "Format: 1", "Format: 2"), "b", "fixindex site 3", {}, "not signed by a trusted key"},
    };
    // clang-format on
    std::string before = snapshot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Alters one patch's synopsis inside the signed file and leaves the old signatures in
        // place.
        if (c.text.empty())
            writeFile(repo + "/fixindex", replaced(v2, "Patch 100012-01", "Patch 100012-02"));
        else
            signWithMinisign(c.text, c.key, c.comment);
        // Listing, downloading and installing must all refuse in the same way, and the comparison
        // is made after each mode, so a change made by one cannot hide behind the next.
        for (const char *mode : {"-l", "-d", "-i"}) {
            std::vector<std::string> args = {mode};
            // Extra arguments such as -C set a configuration value for this run only, which keeps
            // patch.conf the same for all cases.
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            RunResult r = fxwsvc(args);
            EXPECT_EQ(r.status, 10) << r;
            // One line, naming the index and the reason (the expiry's ends with the clock).
            EXPECT_TRUE(r.err.starts_with("fxwsvc: file://" + repo + "/fixindex: " + c.reason))
                << r;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
            EXPECT_EQ(snapshot(), before);
        }
    }
}

TEST_F(Repository, ARefusedArchiveStaysOutOfTheSpool) {
    ASSERT_EQ(fxwsvc({"-l"}).status, 0);
    // The bytes of one archive differ from the index; then its pkginfo does.
    std::string jar = repo + "/patches/100011-01.jar";
    std::string original = readFile(jar);
    // Only the last byte is replaced, so the size still agrees with the index and the contents do
    // not.
    writeFile(jar, original.substr(0, original.size() - 1) + "x");
    RunResult r = fxwsvc({"-i"});
    EXPECT_EQ(r.status, 10) << r;
    EXPECT_EQ(r.err,
              "fxwsvc: file://" + jar + ": the bytes of 100011-01.jar differ from the index\n");
    EXPECT_FALSE(exists(spool + "/100011-01.jar"));
    EXPECT_TRUE(exists(spool + "/100012-01.jar")); // -i installs nothing, though
    EXPECT_FALSE(exists("/opt/app/b"));
    writeFile(jar, original);
    publish();
    // The archive's bytes now match the index again, but the index no longer says what 100012-01
    // requires, while the pkginfo inside still does. The host has accepted only version 1 so far,
    // so this version 2 is new to it and passes as an index.
    signWithMinisign(replaced(body(), "Requires: 100011-01", "Requires: "), "a", "fixindex site 2");
    r = fxwsvc({"-d", "-p", "100012-01"});
    EXPECT_EQ(r.status, 10) << r;
    EXPECT_EQ(r.err, "fxwsvc: file://" + repo +
                         "/patches/100012-01.jar: the pkginfo of 100012-01.jar differs from the "
                         "index\n");
    // The index itself was accepted and is remembered.
    EXPECT_EQ(readFile(state + "/site/version"), "2\n");
    EXPECT_FALSE(exists(spool + "/." + std::string("100012-01.jar.part")));
}

// Archives arrive several at once; what is printed is in the order of the
// patches, a refusal in its place, and the rest goes on past it.
TEST_F(Repository, ArchivesArrivingTogetherAreReportedInOrder) {
    std::vector<std::string> ids, args = {"add", repo};
    // Seven more patches, 100013-01 to 100019-01, which with the two from prepare() make the nine
    // that the expected output counts.
    for (int i = 13; i <= 19; ++i) {
        std::string id = "1000" + std::to_string(i) + "-01";
        makePatch("/tmp/src", simple(id, {
                                             {"/opt/app/" + id, id + "\n"}
        }));
        args.push_back("/tmp/src/" + id);
    }
    ASSERT_EQ(fixrepo(args).status, 0);
    publish();
    // One archive from prepare() and one added here are spoiled, so the refusals fall on the
    // second and the sixth of nine, with good archives before, between and after them.
    for (const char *id : {"100012-01", "100016-01"}) {
        std::string jar = repo + "/patches/" + id + ".jar", bytes = readFile(jar);
        writeFile(jar, bytes.substr(0, bytes.size() - 1) + "x");
    }
    RunResult r = fxwsvc({"-d"});
    std::string out =
        "Assessing the patches of " + repo + "...\nRetrieved the descriptions of 9 patches.\n";
    for (int i = 11; i <= 19; ++i) {
        std::string id = "1000" + std::to_string(i) + "-01";
        out += "Downloading " + id + "...\n";
        // A refused archive keeps its "Downloading" line and lacks the one that says it was
        // downloaded.
        if (i != 12 && i != 16)
            out += "Patch " + id + " downloaded to " + spool + ".\n";
    }
    std::string err;
    for (const char *id : {"100012-01", "100016-01"})
        err += "fxwsvc: file://" + repo + "/patches/" + id + ".jar: the bytes of " + id +
               ".jar differ from the index\n";
    // Seven archives arrive, yet the status is 10: a single refusal decides it.
    EXPECT_EQ(r, (RunResult{10, out, err}));
    for (int i = 11; i <= 19; ++i) {
        std::string id = "1000" + std::to_string(i) + "-01";
        EXPECT_EQ(exists(spool + "/" + id + ".jar"), i != 12 && i != 16) << id;
    }
    std::string left;
    // No partly written archive may remain at the top level of the spool, neither from the refused
    // ones nor from those that succeeded.
    for (const auto &e : std::filesystem::directory_iterator(spool))
        if (e.path().filename().string().find(".part-") != std::string::npos)
            left += e.path().string() + "\n";
    EXPECT_EQ(left, "");
}

// The package's system user, when there is one, is whom transfers run as.
TEST_F(Repository, TransfersRunAsTheSystemUserWhenThereIsOne) {
    // Both entries use 990, an id the test can recognise afterwards as the owner and group of the
    // directory that transfers write to.
    writeFile("/etc/passwd",
              readFile("/etc/passwd") + "_mendsuite:x:990:990::/nonexistent:/usr/sbin/nologin\n");
    writeFile("/etc/group", readFile("/etc/group") + "_mendsuite:x:990:\n");
    RunResult r = fxwsvc({"-d"});
    ASSERT_EQ(r.status, 0) << r;
    struct stat st;
    ASSERT_EQ(stat((spool + "/.partial").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 990u);
    EXPECT_EQ(st.st_gid, 990u);
    EXPECT_EQ(readFile(spool + "/100012-01.jar"), readFile(repo + "/patches/100012-01.jar"));
}

// Without its transfer helper a host fetches nothing, and says what is missing.
TEST_F(Repository, WithoutTheTransferHelperATransferFails) {
    // The repository is a local directory here, yet reading it goes through the helper all the
    // same.
    ASSERT_EQ(unlink("/usr/lib/mendsuite/fxwfetch"), 0);
    RunResult r = fxwsvc({"-d"});
    EXPECT_EQ(r.status, 9) << r;
    EXPECT_TRUE(
        r.err.starts_with("fxwsvc: /usr/lib/mendsuite/fxwfetch: No such file or directory\n"))
        << r;
    // Even the index could not be fetched, so the host has nothing to remember.
    EXPECT_FALSE(exists("/var/lib/mendsuite/repository/site"));
}

// On a terminal archives arrive one at a time, each with its line of
// progress between its own two lines.
TEST_F(Repository, OnATerminalEachArchiveShowsItsProgress) {
    // script runs the command on a pseudo-terminal. Its -e option passes on the command's exit
    // status, which the next check needs, and the transcript is thrown away.
    RunResult r =
        runProgram(root, "/usr/bin/script", {"script", "-qec", "/usr/sbin/fxwsvc -d", "/dev/null"});
    ASSERT_EQ(r.status, 0) << r;
    size_t at = 0;
    for (const char *id : {"100011-01", "100012-01"}) {
        std::string name = id;
        // The order of these entries matters: append() changes `name` itself, so the first entry
        // still has the bare id, the second has ".jar " added, and the last must use `id` again.
        // Line ends are \r\n because the terminal translates them, and \033[K erases the rest of
        // the line.
        std::vector<std::string> parts = {"Downloading " + name + "...\r\n",
                                          "\r" + name.append(".jar "),
                                          " bytes ",
                                          " KiB/s ",
                                          " s left\033[K",
                                          "\r\033[K",
                                          std::string("Patch ") + id + " downloaded to "};
        for (const std::string &part : parts) {
            // Each search starts where the last match ended, so the pieces must come in this
            // order, and all those of the first archive before those of the second. The figures in
            // between vary and are not compared.
            size_t next = r.out.find(part, at);
            ASSERT_NE(next, std::string::npos) << part << " after " << at << " in " << r;
            at = next + part.size();
        }
    }
}

TEST_F(Repository, UnsafeTrustedKeysRefuseTheRepository) {
    std::string before = snapshot();
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {"chmod 0777 /etc/patch/trusted.d",                   "/etc/patch/trusted.d"},
        {"chmod 0666 /etc/patch/trusted.d/site.pub",          "/etc/patch/trusted.d/site.pub"},
        {"chown 1:1 /etc/patch/trusted.d/site.pub",           "/etc/patch/trusted.d/site.pub"},
        {"ln -s /tmp/keys/b.pub /etc/patch/trusted.d/b.pub",  "/etc/patch/trusted.d/b.pub"},
    };
    // clang-format on
    for (const auto &[sh, what] : cases) {
        SCOPED_TRACE(sh);
        // Rebuilt for each case, so that just one thing is wrong at a time.
        removeTree("/etc/patch/trusted.d");
        makeDir("/etc/patch/trusted.d");
        writeFile("/etc/patch/trusted.d/site.pub", readFile("/tmp/keys/a.pub"));
        ASSERT_EQ(system(sh.c_str()), 0);
        RunResult r = fxwsvc({"-l"});
        // One bad entry is enough to refuse the whole repository: in the symbolic link case the
        // good site.pub is still there beside it. The message names the path at fault, and the
        // index is not read any further.
        EXPECT_EQ(r, (RunResult{10, "Assessing the patches of " + repo + "...\n",
                                "fxwsvc: " + what +
                                    ": must be root's and writable by root alone, without "
                                    "symbolic links; the repository is refused\n"}));
        EXPECT_EQ(snapshot(), before);
    }
    // A host without the directory is refused as well, with the same status 10 but a message of
    // its own.
    removeTree("/etc/patch/trusted.d");
    RunResult r = fxwsvc({"-l"});
    EXPECT_EQ(r.status, 10) << r;
    EXPECT_NE(r.err.find("no trusted keys"), std::string::npos) << r;
}

TEST_F(Repository, MendctlReportsARefusalOrAFailedTransferAsAnEngineFailure) {
    TestUser u = adminUser();
    std::string file = readFile(repo + "/fixindex");
    // The signed text is altered and the signatures are kept, so they no longer fit.
    writeFile(repo + "/fixindex", replaced(file, "Patch 100012-01", "Patch 100012-09"));
    RunResult r = run(u, {"analyze", "-L"});
    // The engine's own message reaches the user unchanged, but the status becomes 1 in place of
    // fxwsvc's 10.
    EXPECT_EQ(
        r,
        (RunResult{1, "", "fxwsvc: file://" + repo + "/fixindex: not signed by a trusted key\n"}));
    r = run(u, {"download", "-L"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("not signed by a trusted key"), std::string::npos) << r;
    // A repository that cannot be reached is a failed connection.
    removeTree(repo);
    r = run(u, {"analyze", "-L"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(r.err.ends_with("\nConnection to server failed.\n")) << r;
}

TEST_F(Repository, WithoutTheParameterTheSourceDirectoryIsUsed) {
    // Writing the stock file again drops the repository line that prepare() added; the published
    // repository stays on disk but nothing refers to it.
    writeFile("/etc/patch/patch.conf", readFile(SOURCE_DIR "/data/patch.conf"));
    makePatch("/var/spool/patch-source", simple("100031-01", {
                                                                 {"/opt/app/c", "c\n"}
    }));
    RunResult r = fxwsvc({"-l"});
    EXPECT_EQ(r, (RunResult{0,
                            "Assessing the patches of /var/spool/patch-source...\n"
                            "Retrieved the descriptions of 1 patches.\n100031-01 Patch 100031-01\n",
                            ""}));
    // Neither the memory of a repository nor a directory for partial transfers may appear when no
    // repository is configured.
    EXPECT_FALSE(exists(state));
    EXPECT_FALSE(exists(spool + "/.partial"));
}

} // namespace

// The publisher's tool: keys, reproducible archives, publication and the
// checks of verify, on repositories in a fresh directory; minisign checks
// what it signs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child.h"
#include "repoindex.h"
#include "spool.h"

namespace {

// Runs the real fixrepo program in a child process and compares its exit status and both output
// streams. SetUp makes two source patches and the key pair a; the tests then add, publish and
// verify in repoDir. writeIndex goes round the tool and signs an index of the test's own, so that
// verify can be given contents that publish would not write.
class FixRepo : public ::testing::Test {
  protected:
    // Must stay declared before repoDir, whose initialiser calls it.
    Spool s;
    std::string repoDir = s.path("repo");

    void SetUp() override {
        // The test process signs and hashes through repo:: itself, apart from the program it runs.
        ASSERT_TRUE(repo::cryptoInit());
        s.dir("src/120001-01", {
                                   {"PKGa", pkginfo("120001-01") + "ZOLT_PATCH_SYNOPSIS=First\n"}
        });
        // This patch requires 120001-01 and obsoletes 110000-01; the published index is checked
        // for both.
        s.dir("src/120002-01", {
                                   {"PKGb", pkginfo("120002-01", "120001-01", "110000-01")}
        });
        s.put("src/120002-01/PKGb/root/bin/tool", "#!/bin/sh\n");
        // Sets the execute bit that the archive test later looks for as -rwxr-xr-x.
        chmod(s.path("src/120002-01/PKGb/root/bin/tool").c_str(), 0755);
        ASSERT_EQ(fixrepo({"keygen", "-p", s.path("a.pub"), "-s", s.path("a.key")}).status, 0);
    }

    // execv returns only when it fails, so status 127 means that the program could not be started.
    RunResult fixrepo(std::vector<std::string> args) {
        args.insert(args.begin(), FIXREPO_BINARY);
        return inChild([&]() -> int {
            std::vector<char *> argv = execVector(args);
            execv(argv[0], argv.data());
            return 127;
        });
    }

    // Returns the result of publish; a failed add is reported here but does not stop the run. The
    // default names the repository, and later calls to publish can leave the name out.
    RunResult addAndPublish(const std::vector<std::string> &extra = {"-n", "site"}) {
        RunResult r = fixrepo({"add", repoDir, s.path("src/120001-01"), s.path("src/120002-01")});
        EXPECT_EQ(r.status, 0) << r;
        std::vector<std::string> args = {"publish", repoDir, "-k", s.path("a.key")};
        args.insert(args.end(), extra.begin(), extra.end());
        return fixrepo(args);
    }

    // Writes a fixindex of `body` signed by `key` with the comment given.
    void writeIndex(const std::string &body, const std::string &key, const std::string &comment) {
        // Replaces the whole fixindex: the body, the begin marker on a line of its own, the
        // signature, the end marker. A failed ASSERT leaves this method but not the test that
        // called it.
        repo::SecretKey k;
        ASSERT_EQ(repo::parseSecretKey(readWholeFile(s.path(key)), &k), "");
        s.put("repo/fixindex", body + repo::beginMarker + "\n" +
                                   repo::formatSignature(repo::sign(k, body, comment), "x") +
                                   repo::endMarker + "\n");
    }

    // The signed part, up to the begin marker. Without a marker find gives npos and the whole file
    // comes back.
    std::string body() {
        std::string file = readWholeFile(repoDir + "/fixindex");
        return file.substr(0, file.find(repo::beginMarker));
    }
};

TEST_F(FixRepo, KeygenMakesAPrivateSecretKeyAndNeverOverwrites) {
    struct stat st;
    ASSERT_EQ(stat(s.path("a.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(s.path("a.pub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::string before = readWholeFile(s.path("a.key"));
    // The public key's name is free and the secret key's is taken. The call must fail as a whole:
    // the old secret key keeps its bytes and no b.pub is left without a partner.
    RunResult r = fixrepo({"keygen", "-p", s.path("b.pub"), "-s", s.path("a.key")});
    EXPECT_EQ(r, (RunResult{1, "", "fixrepo: " + s.path("a.key") + ": exists; not overwritten\n"}));
    EXPECT_EQ(readWholeFile(s.path("a.key")), before);
    EXPECT_NE(access(s.path("b.pub").c_str(), F_OK), 0);
}

TEST_F(FixRepo, PublishedIndexIsSignedAsMinisignChecksAndVerifies) {
    RunResult r = addAndPublish();
    ASSERT_EQ(r.status, 0) << r;
    // Only the start is compared, because the expiry date that follows depends on the clock.
    EXPECT_TRUE(r.out.starts_with("Published site version 1: 2 patches, expires ")) << r;
    repo::IndexBody b;
    // parseBody returns the error text, so an empty string means success.
    ASSERT_EQ(repo::parseBody(body(), &b), "");
    ASSERT_EQ(b.patches.size(), 2u);
    EXPECT_EQ(b.patches[0].synopsis, "First");
    EXPECT_EQ(b.patches[1].requires_, "120001-01");
    EXPECT_EQ(b.patches[1].obsoletes, "110000-01");
    // Without -e an index lasts 7 days, 604800 seconds.
    EXPECT_EQ(b.expires - b.date, 7 * 86400);
    r = fixrepo({"verify", repoDir, "-p", s.path("a.pub")});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(r.out.starts_with("Repository site, version 1, expires ")) << r;
    EXPECT_TRUE(r.out.ends_with(", 2 patches.\n")) << r;
    // The body with the block's signature is what minisign itself accepts.
    if (access("/usr/bin/minisign", X_OK) == 0) {
        std::string file = readWholeFile(repoDir + "/fixindex");
        size_t at = file.find(repo::beginMarker);
        // The extra 1 skips the newline after the marker, so the signature file begins with the
        // signature's first line.
        size_t sig = at + strlen(repo::beginMarker) + 1;
        s.put("body", file.substr(0, at));
        s.put("body.minisig", file.substr(sig, file.find(repo::endMarker) - sig));
        // minisign looks for the signature in the message's name plus ".minisig", hence the two
        // file names.
        EXPECT_EQ(system(("/usr/bin/minisign -V -q -p " + s.path("a.pub") + " -m " + s.path("body"))
                             .c_str()),
                  0);
    }
    // Again: the next version, the same name, a longer expiry.
    r = fixrepo({"publish", repoDir, "-k", s.path("a.key"), "-e", "30"});
    ASSERT_EQ(r.status, 0) << r;
    ASSERT_EQ(repo::parseBody(body(), &b), "");
    EXPECT_EQ(b.version, 2u);
    EXPECT_EQ(b.expires - b.date, 30 * 86400);
    // The name is fixed by the first publication; giving another one later is an error.
    EXPECT_EQ(fixrepo({"publish", repoDir, "-k", s.path("a.key"), "-n", "other"}),
              (RunResult{1, "", "fixrepo: the repository is named site, not other\n"}));
}

TEST_F(FixRepo, ArchivesAreReproducibleAndNeverChange) {
    ASSERT_EQ(addAndPublish().status, 0);
    std::string jar = readWholeFile(repoDir + "/patches/120002-01.jar");
    // The same patch with other times packs to the same bytes.
    utimensat(AT_FDCWD, s.path("src/120002-01/PKGb/pkginfo").c_str(), nullptr, 0);
    // A second repository is needed: repoDir already has this patch and would not show newly
    // packed bytes. The null times above set the file's times to now.
    RunResult r = fixrepo({"add", s.path("repo2"), s.path("src/120002-01")});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(readWholeFile(s.path("repo2/patches/120002-01.jar")), jar);
    // Adding the same bytes again is not an error: status 0 and a note on standard output.
    EXPECT_EQ(fixrepo({"add", repoDir, s.path("src/120002-01")}),
              (RunResult{0, "Patch 120002-01 is already in " + repoDir + ".\n", ""}));
    // The execute bit is kept.
    RunResult list = inChild([&]() -> int {
        // -Z with -l gives a long listing in which each entry begins with its permissions.
        execl("/usr/bin/unzip", "unzip", "-Z", "-l", (repoDir + "/patches/120002-01.jar").c_str(),
              nullptr);
        return 127;
    });
    EXPECT_NE(list.out.find("-rwxr-xr-x"), std::string::npos) << list;
    s.put("src/120002-01/PKGb/root/bin/tool", "#!/bin/sh\nexit 1\n");
    // The same ID with changed contents is refused, and the archive already there must keep its
    // bytes.
    EXPECT_EQ(fixrepo({"add", repoDir, s.path("src/120002-01")}),
              (RunResult{1, "", "fixrepo: 120002-01 is already published with other bytes\n"}));
    EXPECT_EQ(readWholeFile(repoDir + "/patches/120002-01.jar"), jar);
    // A directory whose name is not the ID it holds.
    s.dir("src/120003-01", {
                               {"PKGc", pkginfo("120004-01")}
    });
    r = fixrepo({"add", repoDir, s.path("src/120003-01")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("holds patch 120004-01"), std::string::npos) << r;
    // A refused patch must leave no archive behind.
    EXPECT_NE(access((repoDir + "/patches/120003-01.jar").c_str(), F_OK), 0);
    // A synopsis the index cannot carry is refused at once.
    s.dir("src/120005-01", {
                               {"PKGd", pkginfo("120005-01") + "ZOLT_PATCH_SYNOPSIS=a\033[2Jb\n"}
    });
    // The synopsis holds an escape byte, octal 033, which counts as a control character.
    EXPECT_EQ(fixrepo({"add", repoDir, s.path("src/120005-01")}),
              (RunResult{1, "",
                         "fixrepo: " + s.path("src/120005-01") +
                             ": control characters in its synopsis or properties\n"}));
    EXPECT_NE(access((repoDir + "/patches/120005-01.jar").c_str(), F_OK), 0);
}

TEST_F(FixRepo, VerifyRefusesWithTheReason) {
    ASSERT_EQ(addAndPublish().status, 0);
    ASSERT_EQ(fixrepo({"keygen", "-p", s.path("b.pub"), "-s", s.path("b.key")}).status, 0);
    std::string good = body();
    repo::IndexBody b;
    ASSERT_EQ(repo::parseBody(good, &b), "");
    // Returns a copy of the good body with the first match of from replaced. If from is not found,
    // replace throws, so a change in the index format cannot turn a case into an unchanged body.
    auto with = [&](const std::string &from, const std::string &to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    b.expires = time(nullptr) - 60;
    std::string expired = repo::formatBody(b);
    // The expiry goes back to a day ahead, so that the date, an hour ahead of the clock, is what
    // is wrong with this body.
    b.expires = time(nullptr) + 86400;
    b.date = time(nullptr) + 3600;
    std::string future = repo::formatBody(b);
    // The signed comment carries the repository's name and version. The first two cases change one
    // of these and are refused although the key is right.
    const std::string comment = "fixindex site 1";
    // clang-format off
    struct Case { std::string body, key, comment; std::vector<std::string> extra; std::string reason; };
    // "Size: 1" puts a digit in front of the real size, so 500 would become 1500 and the archive
    // is too short for it. The last two cases share a body of unknown format: with the wrong key
    // the signature is the reason given, so it is checked before the format.
    const Case cases[] = {
        {good,    "a.key", "fixindex site 2",  {},           "not signed by a trusted key"},
        {good,    "a.key", "fixindex other 1", {},           "not signed by a trusted key"},
        {good,    "b.key", comment,            {},           "not signed by a trusted key"},
        {good,    "a.key", comment,            {"-t", "2"},  "signed by 1 trusted keys, fewer than 2"},
        {expired, "a.key", comment,            {},           "expired on "},
        {future,  "a.key", comment,            {},           "later than the clock"},
        {with("Size: ", "Size: 1"), "a.key", comment, {},    "is shorter than the index says"},
        {with(b.patches[0].sha256, repo::sha256Hex("other bytes")), "a.key", comment, {}, "the bytes of 120001-01.jar differ from the index"},
        {with("Requires: 120001-01", "Requires: "), "a.key", comment, {}, "the pkginfo of 120002-01.jar differs"},
        {with("Format: 1", "Format: 2"), "a.key", comment, {}, "format 2 is not known"},
        {with("Format: 1", "Format: 2"), "b.key", comment, {}, "not signed by a trusted key"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // Every body is signed anew after its change; otherwise the signature check would hide the
        // later checks.
        writeIndex(c.body, c.key, c.comment);
        std::vector<std::string> args = {"verify", repoDir, "-p", s.path("a.pub")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = fixrepo(args);
        EXPECT_EQ(r.status, 1) << r;
        // A part of the message is enough, as some messages go on with a date.
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r;
        EXPECT_EQ(r.out, "");
    }
    // A body changed after signing.
    writeIndex(good, "a.key", comment);
    std::string file = readWholeFile(repoDir + "/fixindex");
    // Both texts are 15 characters long, so a single byte of the body changes while the signature
    // stays that of the good one.
    file.replace(file.find("Synopsis: First"), 15, "Synopsis: Fir5t");
    s.put("repo/fixindex", file);
    RunResult r = fixrepo({"verify", repoDir, "-p", s.path("a.pub")});
    EXPECT_EQ(r, (RunResult{1, "", "fixrepo: fixindex: not signed by a trusted key\n"}));
}

} // namespace

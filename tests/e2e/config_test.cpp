// Configuration loading and lookup, through the probe (tests/support/probe.cpp)
// run set-user-ID root in the private root, as a user who keeps the
// privileges (write authorization) and as one who holds only the read one.

#include "probe.h"

namespace {

// The text with every "HOST" replaced by the machine's host name.
std::string withHost(std::string text) {
    // gethostname may cut a long name without ending it. The array starts as all zeros and its
    // last byte is kept out of the call, so the result is a terminated string either way.
    char host[257] = "";
    gethostname(host, sizeof host - 1);
    // The search is case sensitive, so the lower-case values "host" and "other host" in the test
    // files stay as they are. "p4@other-HOST" becomes a name that belongs to some other machine.
    for (size_t at; (at = text.find("HOST")) != std::string::npos;)
        text.replace(at, 4, host);
    return text;
}

// Compared with the whole of standard error, so the two spaces, the final newline and the absence
// of other messages all count.
std::string undefined(const std::string &key) {
    return "Internal error:  attempt to retrieve undefined parameter " + key + "\n";
}

class Config : public ProbeTest {
  protected:
    // Clears the defaults tree so that a test sees just the defaults files it writes itself.
    void prepare() override {
        ProbeTest::prepare();
        removeTree("/usr/lib/patch");
        privileged = adminUser(true, true);
        readOnly = adminUser(true, false);
    }

    TestUser privileged, readOnly;
};

// The order shown is host value, system value, system default, plain site value, plain default. p3
// is the surprising one: its system default from the defaults file beats the plain "p3=site" of
// the site file. p4 has a host value for another machine only, so the site value is used.
TEST_F(Config, EachLayerWinsOverTheOnesAfterIt) {
    writeFile("/etc/patch/patch.conf", withHost("p1@HOST=host\n"
                                                "p1/Velmos=system\n"
                                                "p1=site\n"
                                                "p2/Velmos=system\n"
                                                "p2=site\n"
                                                "p3=site\n"
                                                "p4=site\n"
                                                "p4@other-HOST=other host\n"
                                                "p6=\n"
                                                "u1.default=site default\n"));
    writeFile("/usr/lib/patch/Config.properties", withHost("p1/Velmos.default=system default\n"
                                                           "p1.default=default\n"
                                                           "p2/Velmos.default=system default\n"
                                                           "p2.default=default\n"
                                                           "p3/Velmos.default=system default\n"
                                                           "p3.default=default\n"
                                                           "p4.default=default\n"
                                                           "p5.default=default\n"
                                                           "u2=plain default\n"
                                                           "u3@HOST=host default\n"
                                                           "u4/Velmos=system default\n"));
    for (const TestUser &user : {privileged, readOnly}) {
        RunResult r = probe(user, {"config", "p1", "p2", "p3", "p4", "p5", "p6"});
        EXPECT_EQ(r.status, 0) << r.err;
        // An empty value counts as defined: p6 prints as "p6=" and is not reported as undefined.
        EXPECT_EQ(r.out, "p1=host\np2=system\np3=system default\np4=site\np5=default\np6=\n");
        EXPECT_EQ(r.err, "");
    }
    // Names never consulted: a ".default" name in a site file; the plain key,
    // a host value and a system value in a defaults file.
    for (const char *key : {"u1", "u2", "u3", "u4", "undefined"}) {
        // The key under test stands between two good ones. p1 is printed and p2 is not, so lookups
        // go in argument order and stop at the first failure.
        RunResult r = probe(privileged, {"config", "p1", key, "p2"});
        EXPECT_EQ(r.status, 1) << key;
        EXPECT_EQ(r.out, "p1=host\n");
        EXPECT_EQ(r.err, undefined(key));
    }
}

TEST_F(Config, SecretConfOverPatchConfAndPassedOverForReadOnlyUsers) {
    writeFile("/etc/patch/patch.conf", "s=patch\nt=patch\n");
    writeFile("/etc/patch/secret.conf", "s=secret\n", 0600);
    RunResult r = probe(privileged, {"config", "s", "t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "s=secret\nt=patch\n");
    EXPECT_EQ(r.err, "");
    // The read-only user gets the value from patch.conf, and neither a message nor a status tells
    // them that secret.conf was passed over.
    r = probe(readOnly, {"config", "s", "t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "s=patch\nt=patch\n");
    EXPECT_EQ(r.err, "");

    // Without secret.conf nobody gets a message.
    unlink("/etc/patch/secret.conf");
    r = probe(privileged, {"config", "s"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "s=patch\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Config, DefaultsFilesFoundByExactNameAtAnyDepth) {
    writeFile("/etc/patch/patch.conf", "");
    writeFile("/usr/lib/patch/a/b/Config.properties", "deep.default=found\nshadow.default=deep\n");
    writeFile("/usr/lib/patch/config.properties", "lower.default=found\n");
    writeFile("/usr/lib/patch/c/Config.Properties", "mixed.default=found\n");
    // Here the exact name belongs to a directory. It must not be read as a defaults file, and the
    // file inside has the wrong name to count.
    writeFile("/usr/lib/patch/d/Config.properties/inside", "dir.default=found\n");
    RunResult r = probe(privileged, {"config", "deep"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "deep=found\n");
    for (const char *key : {"lower", "mixed", "dir"}) {
        r = probe(readOnly, {"config", key});
        EXPECT_EQ(r.status, 1) << key;
        EXPECT_EQ(r.err, undefined(key));
    }
}

// The set-up has removed /usr/lib/patch, and nothing puts it back here. Unlike patch.conf, the
// defaults tree may be absent.
TEST_F(Config, MissingDefaultsTreeIsSilent) {
    writeFile("/etc/patch/patch.conf", "site=value\n");
    RunResult r = probe(readOnly, {"config", "site"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "site=value\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Config, FilesThatCannotBeRead) {
    // Both are read with the invoking user's rights, whoever that is.
    for (const char *path : {"/etc/patch/patch.conf", "/usr/lib/patch/x/Config.properties"}) {
        // Needed in each round: the first one ends by unlinking this file, and the second needs a
        // readable one so that the defaults file is what fails. In the first round the next write
        // replaces it.
        writeFile("/etc/patch/patch.conf", "");
        writeFile(path, "k=v\n", 0600);
        for (const TestUser &user : {privileged, readOnly}) {
            // No key is asked for, so the failure comes from loading the files and not from a
            // lookup.
            RunResult r = probe(user, {"config"});
            EXPECT_EQ(r.status, 1) << path;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string(path) + ": Permission denied\n");
        }
        unlink(path);
    }
    unlink("/etc/patch/patch.conf");
    RunResult r = probe(privileged, {"config", "k"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "/etc/patch/patch.conf: No such file or directory\n");
}

TEST_F(Config, MalformedLineInAnyFile) {
    for (const char *path :
         {"/usr/lib/patch/Config.properties", "/etc/patch/patch.conf", "/etc/patch/secret.conf"}) {
        writeFile("/etc/patch/patch.conf", "");
        writeFile(path, "good=1\nbad line\n", 0600);
        // The site and defaults files are read with the invoking user's rights, so at 0600 they
        // would fail with "Permission denied" before any line was parsed. secret.conf keeps 0600.
        if (std::string(path) != "/etc/patch/secret.conf")
            chmod(path, 0644);
        RunResult r = probe(privileged, {"config", "good"});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(path) + ": error on line 2\n");
        // A malformed file left behind would make the next round report the wrong path.
        unlink(path);
    }
    // The read-only user never reads secret.conf.
    writeFile("/etc/patch/patch.conf", "good=1\n");
    writeFile("/etc/patch/secret.conf", "bad line\n", 0600);
    RunResult r = probe(readOnly, {"config", "good"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "good=1\n");
    EXPECT_EQ(r.err, "");
}

} // namespace

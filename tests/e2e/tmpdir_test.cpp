// Temporary directories as the set-user-ID program makes and removes them.

#include "probe.h"

#include <sys/mount.h>

namespace {

class TmpdirE2E : public ProbeTest {};

TEST_F(TmpdirE2E, RemovalToolRunsAsTheInvokingUserWithItsEnvironment) {
    TestUser u = adminUser();
    installStandin("/usr/bin/rm");
    RunOptions options;
    // IFS, ENV and BASH_ENV change how a shell splits words or which file it reads first. They are
    // expected to arrive unchanged, in a tool that holds nothing but the caller's IDs.
    options.env = {"IFS= x", "ENV=/tmp/env", "BASH_ENV=/tmp/bash_env", "FOO=bar"};
    RunResult r = probe(u, {"rmrf", "/var/tmp/patchsort.1.0"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    auto recs = records("rm");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].argv, (std::vector<std::string>{"rm", "-rf", "/var/tmp/patchsort.1.0"}));
    EXPECT_EQ(recs[0].ruid, u.uid);
    EXPECT_EQ(recs[0].euid, u.uid);
    EXPECT_EQ(recs[0].suid, u.uid);
    // The vectors are compared whole, so the order counts: the fixed variables, then the
    // sanitizers' ones, then those from options.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LOGNAME=" + u.name};
    for (const auto &e : sanitizerEnv())
        env.push_back(e);
    env.insert(env.end(), options.env.begin(), options.env.end());
    EXPECT_EQ(recs[0].env, env);
    // Any further number here would be a descriptor leaked by the set-user-ID program.
    EXPECT_EQ(recs[0].fds, (std::vector<int>{0, 1, 2}));
}

TEST_F(TmpdirE2E, RemovalToolFailing) {
    TestUser u = adminUser();
    installStandin("/usr/bin/rm", "exit 4\n");
    RunResult r = probe(u, {"rmrf", "/var/tmp/x"});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "/var/tmp/x: rm -rf failed\n");
    // With the program gone the start itself fails, so its reason comes first and the general
    // message second. The status stays 127, as for the tool that exited with 4.
    unlink("/usr/bin/rm");
    r = probe(u, {"rmrf", "/var/tmp/x"});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "/usr/bin/rm: No such file or directory\n/var/tmp/x: rm -rf failed\n");
}

TEST_F(TmpdirE2E, NoBaseDirectory) {
    TestUser u = adminUser();
    ASSERT_EQ(mount("tmpfs", "/var", "tmpfs", 0, "mode=0755"), 0); // no /var/tmp below
    RunResult r = probe(u, {"mktmpdir"});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "/var/tmp: can't create temporary directory\n");
}

TEST_F(TmpdirE2E, DirectoryBelongsToTheInvokingUser) {
    TestUser u = adminUser();
    RunResult r = probe(u, {"mktmpdir"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Cuts off the newline after the printed name, so that the rest can go to stat as a path.
    std::string name = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(name.rfind("/var/tmp/patchsort.", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 2), ".0");
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u.uid);
}

} // namespace

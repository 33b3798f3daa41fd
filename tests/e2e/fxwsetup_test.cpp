// The setup tool, run directly and through `mendctl get`, `set` and `unset`.

#include "tools.h"

#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs fxwsetup as a separate process and checks its exit status, both output streams and the
// resulting text of /etc/patch/patch.conf. Some runs start the tool directly through tool(),
// others go through mendctl as an administrative user, where a refused set ends in status 1
// whatever the tool's own status is. The configuration file is the state that links the runs
// within a test: one run edits it, and a later run or a direct read shows what was stored. The
// concurrency test bypasses the helpers and forks its own processes.
class Fxwsetup : public ToolTest {};

// The directory names hold characters that a property file could misread: a blank, backslashes, a
// colon, a second equals sign and a hash mark. In "/srv/c:d=e f" only the first "=" of the whole
// argument separates name from value, so the rest must survive as part of the path.
TEST_F(Fxwsetup, SetValuesReadBackThroughConfigGet) {
    TestUser u = adminUser();
    // `order` looks for the patches in the spool directory it gets from
    // configGet: finding the patch there proves the value read back exactly.
    for (const std::string dir :
         {"/srv/a b", "/srv/back\\slash", "/srv/c:d=e f", "/srv/#x\\\\ y"}) {
        SCOPED_TRACE(dir);
        makePatch(dir, simple("100001-01", {}));
        // The assignment is a single argument and no shell splits it, so what is tested is the
        // tool's own quoting.
        RunResult r = run(u, {"set", "-L", "fixwise.download.directory=" + dir});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        r = run(u, {"order", "-L", "-i", "100001-01"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "100001-01\n");
    }
    // A value that the directory's readers refuse is refused by set itself,
    // with their message, and the one before stays.
    RunResult r = run(u, {"set", "-L", "fixwise.download.directory=  /srv/lead"});
    EXPECT_EQ(r.status, 1);
    // The path is quoted with its two leading blanks, which are the reason it does not count as
    // absolute.
    EXPECT_EQ(r.err, "  /srv/lead:  not an absolute path\n");
    // The last accepted value, from the final round of the loop, is still in force, so the patch
    // made there is still found.
    r = run(u, {"order", "-L", "-i", "100001-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "100001-01\n");
}

// The expected statuses fall into three groups: 3 for a malformed name or argument, 4 for a value
// that cannot be stored, 5 for removing a name that is not set. The row with "ok=1" shows that a
// run is all or nothing: its first edit is valid, yet nothing is written because the second one
// fails.
TEST_F(Fxwsetup, SetRefusesWhatCannotReadBackAndChangesNothing) {
    TestUser u = adminUser();
    // Taken once before the first case, so a change made by one case also fails the cases after
    // it.
    std::string conf = readFile("/etc/patch/patch.conf");
    // One refused command line. The loop labels a failure with args[1], so a row needs at least
    // two arguments. The length row sits just past the limit: "a.b=" is 4 characters and the value
    // 996, which makes 1000 against the 999 allowed.
    struct Case {
        std::vector<std::string> args;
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
        SCOPED_TRACE(c.args[1]);
        RunResult r = tool("fxwsetup", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readFile("/etc/patch/patch.conf"), conf);
    }
    // The same value through mendctl: the tool's message arrives unchanged, but the status is 1
    // instead of 4.
    RunResult r = run(u, {"set", "-L", "a.b=trailing "});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "fxwsetup: a.b: a value cannot end in white space, which the property reader drops\n");
}

// One run replaces, removes and appends, and lines it was not asked to touch must keep their
// bytes.
TEST_F(Fxwsetup, EditsKeepCommentsAndOrder) {
    // The text includes a blank line, an indented comment, a colon as separator, a carriage
    // return, a name defined twice and a last line without a newline.
    writeFile("/etc/patch/patch.conf", "# site settings\n"
                                       "first = 1\n"
                                       "\n"
                                       "  # indented comment\n"
                                       "second: 2\n"
                                       "third=3\r\n"
                                       "second=2b\n"
                                       "last=end");
    RunResult r = tool("fxwsetup", {"-=", "second=new value", "-!", "first", "-=", "added=\\x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Only the later of the two definitions of "second" is rewritten; "second: 2" stays as it was.
    // The last line gains its missing newline, without which "added" would be glued to "last=end".
    // The one backslash given for "added" is stored as two.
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
    // An edit must leave the file readable by everyone, with no special bits set.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    r = tool("fxwsetup", {"-@", "second", "-@", "added", "-@", "third"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each answer is a comment naming the source, then the assignment. "second" shows its last
    // definition, "third" loses the carriage return, and "added" is printed in its escaped form,
    // as in the file.
    EXPECT_EQ(r.out, "# site value: second in /etc/patch/patch.conf\nsecond=new value\n"
                     "# site value: added in /etc/patch/patch.conf\nadded=\\\\x\n"
                     "# site value: third in /etc/patch/patch.conf\nthird=3\n");
}

TEST_F(Fxwsetup, SecretValuesAreMaskedAndWin) {
    writeFile("/etc/patch/secret.conf",
              "fixwise.proxy.password=hunter2\nfixwise.source.directory=/srv/secret\n", 0600);
    // A definition for another host must not apply here, so the listing below still shows the
    // default download directory.
    writeFile("/etc/patch/patch.conf", "fixwise.download.directory@otherhost=/x\n");
    char host[257] = "";
    // A truncated name need not be terminated, so the last byte of the zeroed buffer is kept out
    // of the call's reach.
    gethostname(host, sizeof host - 1);
    RunResult r = tool("fxwsetup",
                       {"-=", "fixwise.source.directory=/srv/mine",
                        "-=", std::string("fixwise.backout.directory@") + host + "=/srv/backout"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The edit is made and the status is 0; the warning only says that it has no effect while the
    // secret file defines the same name.
    EXPECT_EQ(r.err,
              "fxwsetup: warning: fixwise.source.directory is also set in /etc/patch/secret.conf, "
              "whose value still takes precedence\n");
    r = tool("fxwsetup", {"-@", "="});
    EXPECT_EQ(r.status, 0) << r.err;
    // The listing is sorted by name and gives one effective value for each. The host's own
    // definition appears under the plain name, the secret file beats the /srv/mine just set, and
    // both of its values are masked, even the one that is merely a directory.
    EXPECT_EQ(
        r.out,
        std::string("# host value: fixwise.backout.directory@") + host +
            " in /etc/patch/patch.conf\n"
            "fixwise.backout.directory=/srv/backout\n"
            "# default: fixwise.download.directory.default in /usr/lib/patch/Config.properties\n"
            "fixwise.download.directory=/var/spool/patch\n"
            "# site value: fixwise.proxy.password in /etc/patch/secret.conf\n"
            "fixwise.proxy.password=********\n"
            "# default: fixwise.source.cafile.default in /usr/lib/patch/Config.properties\n"
            "fixwise.source.cafile=\n"
            "# site value: fixwise.source.directory in /etc/patch/secret.conf\n"
            "fixwise.source.directory=********\n"
            "# default: fixwise.source.lowspeed.limit.default in /usr/lib/patch/Config.properties\n"
            "fixwise.source.lowspeed.limit=1000\n"
            "# default: fixwise.source.lowspeed.time.default in /usr/lib/patch/Config.properties\n"
            "fixwise.source.lowspeed.time=30\n"
            "# default: fixwise.source.proxy.default in /usr/lib/patch/Config.properties\n"
            "fixwise.source.proxy=\n"
            "# default: fixwise.source.repository.default in /usr/lib/patch/Config.properties\n"
            "fixwise.source.repository=\n"
            "# default: fixwise.source.repository.name.default in "
            "/usr/lib/patch/Config.properties\n"
            "fixwise.source.repository.name=\n"
            "# default: fixwise.source.threshold.default in /usr/lib/patch/Config.properties\n"
            "fixwise.source.threshold=1\n"
            "# default: mendctl.remote.command.timelimit.default in "
            "/usr/lib/patch/Config.properties\n"
            "mendctl.remote.command.timelimit=0\n"
            "# default: mendctl.remote.connect.timeout.default in "
            "/usr/lib/patch/Config.properties\n"
            "mendctl.remote.connect.timeout=10\n"
            "# default: mendctl.remote.firstwave.default in /usr/lib/patch/Config.properties\n"
            "mendctl.remote.firstwave=0\n"
            "# default: mendctl.remote.firstwave.failures.default in "
            "/usr/lib/patch/Config.properties\n"
            "mendctl.remote.firstwave.failures=0\n"
            "# default: mendctl.remote.output.default in /usr/lib/patch/Config.properties\n"
            "mendctl.remote.output=lines\n"
            "# default: mendctl.remote.output.limit.default in /usr/lib/patch/Config.properties\n"
            "mendctl.remote.output.limit=67108864\n"
            "# default: mendctl.remote.persist.default in /usr/lib/patch/Config.properties\n"
            "mendctl.remote.persist=60\n"
            "# default: mendctl.remote.report.default in /usr/lib/patch/Config.properties\n"
            "mendctl.remote.report=\n"
            "# default: mendctl.remote.retry.default in /usr/lib/patch/Config.properties\n"
            "mendctl.remote.retry=\n"
            "# default: mendctl.remote.window.default in /usr/lib/patch/Config.properties\n"
            "mendctl.remote.window=32\n");
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
}

// Every process rewrites the same file, so an unguarded read, change and write would drop the
// entries of runs that overlapped.
TEST_F(Fxwsetup, ConcurrentSetRunsLoseNoUpdate) {
    const int runs = 24;
    std::vector<pid_t> pids;
    for (int i = 0; i < runs; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string arg = "name" + std::to_string(i) + "=value " + std::to_string(i);
            execl("/usr/sbin/fxwsetup", "fxwsetup", "-=", arg.c_str(),
                  static_cast<char *>(nullptr));
            // Reached only if execl failed. _exit keeps the child from running the test program's
            // exit handlers, and 127 makes the parent's status check fail.
            _exit(127);
        }
        pids.push_back(pid);
    }
    // Waiting starts only after all the processes have been forked; waiting inside the first loop
    // would run them one by one.
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
    }
    std::string conf = readFile("/etc/patch/patch.conf");
    // The installed file's text must still be the beginning; the new entries follow it in whatever
    // order the runs finished.
    EXPECT_EQ(conf.compare(0, std::string(readFile(SOURCE_DIR "/data/patch.conf")).size(),
                           readFile(SOURCE_DIR "/data/patch.conf")),
              0);
    // The newlines on both sides demand a whole line, so a damaged or joined entry does not count.
    for (int i = 0; i < runs; ++i)
        EXPECT_NE(conf.find("\nname" + std::to_string(i) + "=value " + std::to_string(i) + "\n"),
                  std::string::npos)
            << i;
    int entries = 0;
    // The iterator skips "." and "..", so any name beginning with a dot is a real leftover.
    for (const auto &e : fs::directory_iterator("/etc/patch"))
        entries += e.path().filename().string()[0] == '.' ? 1 : 0;
    EXPECT_EQ(entries, 0); // no temporary file left behind
}

// The flag in each row tells whether the superuser runs the command. Even a query, which changes
// nothing, is refused to anyone else.
TEST_F(Fxwsetup, UsageAndTheSuperuser) {
    // clang-format off
    expectRefusals("fxwsetup", {
        {{"-@"},      true,  "usage: fxwsetup [-@ name | -@ =] ... [-= name=value] ... [-! name] ...\n"},
        {{"-@", "="}, false, "fxwsetup: must be run by the superuser\n"},
    });
    // clang-format on
}

} // namespace

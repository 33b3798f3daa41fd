// The client's report and retry list: the texts, and the file written whole
// by a rename, never through a link.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "report.h"

namespace {

TEST(ClientReport, JsonStrings) {
    // std::string members, because one case holds a NUL byte where a C string would end.
    struct Case {
        std::string text, json;
    };
    // clang-format off
    const Case cases[] = {
        {"plain",                  "\"plain\""},
        {"q\"b\\",                 "\"q\\\"b\\\\\""},
        {"tab\tnl\nesc\x1b del\x7f", "\"tab\\u0009nl\\u000aesc\\u001b del\\u007f\""},
        {"K\xc3\xb6ln \xe2\x82\xac", "\"K\xc3\xb6ln \xe2\x82\xac\""},
        {"bad \xff end",           "\"bad \xef\xbf\xbd end\""},
        {"cut \xe2\x82",           "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
        {"long \xc0\xaf",          "\"long \xef\xbf\xbd\xef\xbf\xbd\""},
        {"surrogate \xed\xa0\x80", "\"surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
    };
    // clang-format on
    for (const Case &c : cases)
        EXPECT_EQ(cim::jsonString(c.text), c.json) << c.text;
    EXPECT_EQ(cim::utcMillis(0), "1970-01-01T00:00:00.000Z");
    // 1798848000 seconds are 20820 whole days, so the time is midnight and the last 123 are the
    // milliseconds.
    EXPECT_EQ(cim::utcMillis(1798848000123), "2027-01-02T00:00:00.123Z");
}

// "exited" covers two counts: status 0 is a success, any other status a failure.
TEST(ClientReport, TextsInTheRequestsOrder) {
    std::vector<cim::TargetRecord> records(5);
    // A start of 0 is a real time and prints as the epoch; only -1, as in the last record, prints
    // as null. The end of 1500 ms becomes 00:00:01.500.
    records[0] = {"a", "exited", 0, "", 0, 1500};
    records[1] = {"b", "exited", 2, "", 1000, 2000};
    // A status of -1 prints as null, and the quotes within the reason have to come out escaped.
    records[2] = {"c", "unreachable", -1, "connect to host c port 22: \"refused\"", 1000, 1001};
    records[3] = {"d", "interrupted", -1, "", 1000, 3000};
    records[4] = {"e", "notstarted", -1, "", -1, -1};
    EXPECT_EQ(cim::reportText(records),
              "{\"name\": \"a\", \"outcome\": \"exited\", \"status\": 0, \"reason\": null, "
              "\"start\": \"1970-01-01T00:00:00.000Z\", \"end\": \"1970-01-01T00:00:01.500Z\"}\n"
              "{\"name\": \"b\", \"outcome\": \"exited\", \"status\": 2, \"reason\": null, "
              "\"start\": \"1970-01-01T00:00:01.000Z\", \"end\": \"1970-01-01T00:00:02.000Z\"}\n"
              "{\"name\": \"c\", \"outcome\": \"unreachable\", \"status\": null, \"reason\": "
              "\"connect to host c port 22: \\\"refused\\\"\", "
              "\"start\": \"1970-01-01T00:00:01.000Z\", \"end\": \"1970-01-01T00:00:01.001Z\"}\n"
              "{\"name\": \"d\", \"outcome\": \"interrupted\", \"status\": null, \"reason\": null, "
              "\"start\": \"1970-01-01T00:00:01.000Z\", \"end\": \"1970-01-01T00:00:03.000Z\"}\n"
              "{\"name\": \"e\", \"outcome\": \"notstarted\", \"status\": null, \"reason\": null, "
              "\"start\": null, \"end\": null}\n"
              "{\"counts\": {\"succeeded\": 1, \"failed\": 1, \"unreachable\": 1, \"timedout\": 0, "
              "\"interrupted\": 1, \"notstarted\": 1}}\n");
    // All but the succeeded target, one name per line, in the order of the records.
    EXPECT_EQ(cim::retryText(records), "b\nc\nd\ne\n");
    // Leaves only a, which succeeded: the list is then empty text, without even a newline.
    records.resize(1);
    EXPECT_EQ(cim::retryText(records), "");
}

// A link at the path is replaced, not followed; the file is 0600 whatever
// the umask; no temporary file is left, also when the rename fails.
TEST(ClientReport, ReplacedWholeNeverThroughALink) {
    char tmpl[] = "/tmp/report-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, path = dir + "/report", victim = dir + "/victim";
    int fd = open(victim.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep\n", 5), 5);
    close(fd);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    // With no mask at all, the 0600 checked below can only come from replaceFile itself.
    mode_t old = umask(0);
    EXPECT_TRUE(cim::canReplace(path));
    EXPECT_TRUE(cim::replaceFile(path, "new\n"));
    // The umask belongs to the whole process, so it is put back before other tests run.
    umask(old);
    struct stat st;
    // lstat looks at the path itself; stat would follow a link left there and report the victim.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    // The victim still has the 5 bytes of "keep\n"; "new\n" written through the link would have
    // left 4.
    EXPECT_EQ(st.st_size, 5);

    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_FALSE(cim::canReplace(sub));
    // A rename cannot put a file over a directory, so this takes the path on which the temporary
    // file must be cleaned up.
    EXPECT_FALSE(cim::replaceFile(sub, "x"));
    // Refused as well: a path whose directory does not exist, and one that ends in a slash and so
    // names no file.
    EXPECT_FALSE(cim::canReplace(dir + "/none/report"));
    EXPECT_FALSE(cim::canReplace(dir + "/"));
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    EXPECT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(unlink(victim.c_str()), 0);
    // rmdir only removes an empty directory, so it doubles as the check for leftovers.
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "a temporary file was left";
}

} // namespace

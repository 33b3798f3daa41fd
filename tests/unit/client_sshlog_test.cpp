// The management client's reading of how ssh ended: every outcome it
// reports, from log lines ssh writes with -E (each ends "\r\n"), without
// sshd. Then the line framing and the grouped store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "framing.h"
#include "grouped.h"
#include "sshlog.h"

namespace {

using cim::Outcome;

// Checks how the end of an ssh run becomes a verdict, how output is cut into lines, and how the
// lines of several targets are kept and grouped. The verdict cases pass raw log texts through
// sshLogText into an SshEnd, which classifySsh judges together with the wait status and the
// session flag. The framing cases go through framed, which collects what one LineFramer hands out
// over several reads. The store cases share a fixture that gives each test an empty directory of
// its own.
const char changedBanner[] =
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
    "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n"
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
    "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\r\n"
    "Someone could be eavesdropping on you right now (man-in-the-middle attack)!\r\n"
    "Offending ED25519 key in /home/alice/.ssh/known_hosts:1\r\n"
    "Host key for alpha has changed and you have requested strict checking.\r\n"
    "Host key verification failed.\r\n";
// Says nothing about a failure, so a log that holds only this line must count as empty.
const char added[] = "Warning: Permanently added 'alpha' (ED25519) to the list of known hosts.\r\n";

// Builds the status as waitpid would report it, with the code in the second byte: exited(255) is
// 0xff00, not 255.
int exited(int code) {
    return W_EXITCODE(code, 0);
}

// One ending of ssh and the verdict expected for it. The reason is a bare host name for the key
// and login outcomes, ssh's own text for Unreachable and Lost, and empty for Exited. The status is
// nonzero only where the remote command's own status is passed on.
struct Case {
    const char *what;
    int waitStatus;
    bool established;
    std::string note, jumpLog, log;
    Outcome outcome;
    int status;
    std::string reason;
    bool noteIsSsh;
};

// A status other than 255 is taken as the remote command's, whatever the log says and even without
// a session. With 255 the logs decide, the jump host's before the target's, and the session flag
// separates Lost from Unreachable. Where no log line is left, the reason describes the wait status
// itself.
TEST(ClientSshLog, EveryOutcomeFromRecordedLines) {
    // clang-format off
    const Case cases[] = {
        {"a remote status",                  exited(0),   true,  "", "", added, Outcome::Exited, 0, "", false},
        {"a remote failure, whatever is logged", exited(3), true, "", "", "Permission denied\r\n", Outcome::Exited, 3, "", false},
        {"a status without a session",       exited(1),   false, "", "", "", Outcome::Exited, 1, "", false},
        {"key changed, with the banner",     exited(255), false, "", "", changedBanner, Outcome::HostKeyChanged, 0, "alpha", false},
        {"key changed, LogLevel ERROR",      exited(255), false, "", "",
         "Host key for alpha has changed and you have requested strict checking.\r\n"
         "Host key verification failed.\r\n", Outcome::HostKeyChanged, 0, "alpha", false},
        {"key not known",                    exited(255), false, "", "",
         "No ED25519 host key is known for alpha and you have requested strict checking.\r\n"
         "Host key verification failed.\r\n", Outcome::HostKeyUnknown, 0, "alpha", false},
        {"password or key refused",          exited(255), false, "", "",
         "bob@alpha: Permission denied (publickey,password).\r\n", Outcome::AuthFailed, 0, "alpha", false},
        {"too many tries",                   exited(255), false, "", "",
         "Received disconnect from 10.77.0.2 port 22:2: Too many authentication failures\r\n"
         "Disconnected from 10.77.0.2 port 22\r\n", Outcome::AuthFailed, 0, "alpha", false},
        {"refused",                          exited(255), false, "", "",
         "ssh: connect to host alpha port 22: Connection refused\r\n",
         Outcome::Unreachable, 0, "connect to host alpha port 22: Connection refused", false},
        {"no address",                       exited(255), false, "", "",
         "ssh: Could not resolve hostname alpha: Name or service not known\r\n",
         Outcome::Unreachable, 0, "Could not resolve hostname alpha: Name or service not known", false},
        {"the last line counts, blank lines not", exited(255), false, "", "",
         "kex_exchange_identification: read: Connection reset by peer\r\n"
         "Connection reset by 10.77.0.2 port 22\r\n\r\n",
         Outcome::Unreachable, 0, "Connection reset by 10.77.0.2 port 22", false},
        {"lost after the session",           exited(255), true,  "", "",
         "Timeout, server alpha not responding.\r\n",
         Outcome::Lost, 0, "Timeout, server alpha not responding.", false},
        {"closed by the remote side",        exited(255), true,  "Connection to alpha closed by remote host.\r", "", "",
         Outcome::Lost, 0, "Connection to alpha closed by remote host.", true},
        {"a note before the session is no reason", exited(255), false, "Connection to alpha closed by remote host.\r", "",
         "ssh: connect to host alpha port 22: Connection refused\r\n",
         Outcome::Unreachable, 0, "connect to host alpha port 22: Connection refused", false},
        {"the jump host speaks first",       exited(255), false, "", "ssh: connect to host gw port 22: No route to host\r\n",
         "kex_exchange_identification: Connection closed by remote host\r\n",
         Outcome::Unreachable, 0, "gw: connect to host gw port 22: No route to host", false},
        {"the jump host's key",              exited(255), false, "", "Host key verification failed.\r\n", "",
         Outcome::HostKeyUnknown, 0, "gw", false},
        {"the jump host lost",               exited(255), true,  "", "Connection reset by 10.77.0.9 port 22\r\n", "",
         Outcome::Lost, 0, "gw: Connection reset by 10.77.0.9 port 22", false},
        {"nothing logged",                   exited(255), false, "", "", "",
         Outcome::Unreachable, 0, "ssh ended with status 255", false},
        {"only the first-use note",          exited(255), true,  "", "", added,
         Outcome::Lost, 0, "ssh ended with status 255", false},
        {"ended by a signal",                W_EXITCODE(0, 9), false, "", "", "",
         Outcome::Unreachable, 0, "ssh ended by signal 9", false},
    };
    // clang-format on
    for (const Case &c : cases) {
        cim::SshEnd end;
        end.waitStatus = c.waitStatus;
        end.established = c.established;
        // The note goes in as it is, with its "\r"; only the two logs are filtered first.
        end.note = c.note;
        end.jumpLog = cim::sshLogText(c.jumpLog);
        end.log = cim::sshLogText(c.log);
        // Set for every row, though most have an empty jump log: a jump host is blamed only when
        // its own log has something to say.
        end.jumpHost = "gw";
        end.host = "alpha";
        cim::Verdict v = cim::classifySsh(end);
        EXPECT_EQ(v.outcome, c.outcome) << c.what;
        EXPECT_EQ(v.status, c.status) << c.what;
        EXPECT_EQ(v.reason, c.reason) << c.what;
        EXPECT_EQ(v.noteIsSsh, c.noteIsSsh) << c.what;
    }
}

// The note is taken out both before and after the line that matters, and that line keeps its
// "\r\n".
TEST(ClientSshLog, FirstUseNotesLeaveTheLog) {
    EXPECT_EQ(cim::sshLogText(std::string(added) +
                              "ssh: connect to host alpha port 22: "
                              "Connection refused\r\n" +
                              added),
              "ssh: connect to host alpha port 22: Connection refused\r\n");
    // Text without a note comes back unchanged, even when its last line has no newline.
    EXPECT_EQ(cim::sshLogText("a\r\nb"), "a\r\nb");
}

// The whole line has to match: the start, a host that is not empty, the ending and the final "\r".
TEST(ClientSshLog, ClosedNote) {
    const std::pair<std::string, bool> cases[] = {
        {"Connection to alpha closed by remote host.\r",    true },
        {"Connection to 10.0.0.1 closed by remote host.\r", true },
        {"Connection to alpha closed by remote host.",      false}, // ssh's own ends with "\r"
        {"Connection to  closed by remote host.\r",         false},
        {"Connection to alpha closed.\r",                   false},
        {"xConnection to alpha closed by remote host.\r",   false},
    };
    for (const auto &[line, note] : cases)
        EXPECT_EQ(cim::sshClosedNote(line.data(), line.size()), note) << line;
}

// Feeds all reads to one framer, so a line begun in one read can end in the next. With `end` false
// the unfinished rest is never handed out, which lets a test tell feed's lines from the one finish
// adds.
std::vector<std::string> framed(const std::vector<std::string> &reads, bool end) {
    cim::LineFramer framer;
    std::vector<std::string> lines;
    // Copies the bytes at once, so the result does not depend on how long the framer keeps its
    // buffer.
    auto take = [&](const char *data, size_t len) { lines.emplace_back(data, len); };
    for (const std::string &r : reads)
        framer.feed(r.data(), r.size(), take);
    if (end)
        framer.finish(take);
    return lines;
}

TEST(ClientFraming, LinesAcrossReadsAndPieces) {
    using Lines = std::vector<std::string>;
    // The "b" waits for the second read and comes out as "bc"; the two newlines in a row give an
    // empty line, and "d" is still held back.
    EXPECT_EQ(framed({"a\nb", "c\n\nd"}, false), (Lines{"a", "bc", ""}));
    EXPECT_EQ(framed({"a\nb", "c\n\nd"}, true), (Lines{"a", "bc", "", "d"}));
    // An empty read gives no line, and finish adds none when nothing is pending after a newline.
    EXPECT_EQ(framed({"", "\n"}, true), (Lines{""}));
    const std::string piece(cim::LINE_PIECE, 'x');
    // Exactly a piece: one line, though its newline comes in the next read.
    EXPECT_EQ(framed({piece, "\n"}, true), (Lines{piece}));
    // Longer: cut in pieces, each a line of its own.
    EXPECT_EQ(framed({piece + "yz\nw"}, true), (Lines{piece, "yz", "w"}));
    // The first read is one byte short of a piece, so the cut falls inside the second one: "a"
    // fills the piece, and "b" starts the next line and is joined by "c".
    EXPECT_EQ(framed({piece.substr(1), "ab", "c\n"}, true), (Lines{piece.substr(1) + "a", "bc"}));
}

class ClientGrouped : public testing::Test {
  protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char tmpl[] = "/tmp/grouped_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // Runs after a failed assertion too, so the store's files do not pile up in /tmp.
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
    // Writes each kept line as "STREAM:TEXT", so that one string comparison covers the order, the
    // stream and the bytes: "ok" on stream 0 and then "warn" on stream 1 give "0:ok\n1:warn\n".
    static std::string lines(const cim::GroupedStore &store, size_t target) {
        std::string text;
        store.lines(target, [&](int stream, const char *data, size_t len) {
            text += std::to_string(stream) + ":" + std::string(data, len) + "\n";
        });
        return text;
    }
};

// Targets 1 and 3 have an extra line on stream 1, while 0, 2 and 4 hold the same single line.
// Target 4 is split from 0 and 2 by its result text alone.
TEST_F(ClientGrouped, SameResultsGroupInOrderOfTheirFirstMember) {
    cim::GroupedStore store(5, dir, 1000);
    for (size_t t : {0, 1, 2, 3, 4}) {
        store.keep(t, 0, "ok", 2);
        if (t == 1 || t == 3)
            store.keep(t, 1, "warn", 4);
    }
    EXPECT_EQ(lines(store, 1), "0:ok\n1:warn\n");
    // The same lines with another result stay apart.
    auto groups = store.groups({"exit 0", "exit 0", "exit 0", "exit 0", "exit 1"});
    EXPECT_EQ(groups, (std::vector<std::vector<size_t>>{
                          {0,  2},
                          {1,  3},
                          {4}
    }));
    EXPECT_FALSE(store.empty(0));
}

// A line costs its length plus one: 5 + 1 and 3 + 1 use up the 10 exactly.
TEST_F(ClientGrouped, BoundedPerTarget) {
    cim::GroupedStore store(2, dir, 10);
    store.keep(0, 0, "12345", 5); // 6 of 10
    store.keep(0, 0, "123", 3);   // 10 of 10
    store.keep(0, 1, "1", 1);     // beyond: cut, and all after it
    // Cut as well, though it is empty. The count of what was cut is in bytes, not lines: (1 + 1) +
    // (0 + 1) = 3.
    store.keep(0, 0, "", 0);
    EXPECT_EQ(lines(store, 0), "0:12345\n0:123\n");
    EXPECT_EQ(store.cut(0), 3u);
    // The bound and the cut count belong to one target; the full first one leaves the second
    // untouched.
    EXPECT_TRUE(store.empty(1));
    EXPECT_EQ(store.cut(1), 0u);
}

TEST_F(ClientGrouped, BeyondMemoryInFilesComparedWhole) {
    const size_t targets = 3;
    // The bound of 64 MiB per target has room for 1118 lines of 60000 bytes and one more each. The
    // line count compared further down holds only while nothing is cut.
    cim::GroupedStore store(targets, dir, 64 * 1024 * 1024);
    const std::string line(60000, 'a');
    // Enough for the store to move what it holds to the files, then more
    // in memory; the last target differs in its last byte only.
    size_t count = cim::GROUPED_MEMORY / line.size() / targets + 10;
    // The targets take turns, so they all grow at the same pace, and the stream alternates between
    // 0 and 1 from line to line.
    for (size_t n = 0; n < count; ++n)
        for (size_t t = 0; t < targets; ++t) {
            // The changed copy has the same length, so neither sizes nor line counts can tell
            // target 2 from the others.
            std::string l = line;
            if (t == 2 && n == count - 1)
                l.back() = 'b';
            store.keep(t, static_cast<int>(n % 2), l.data(), l.size());
        }
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, targets);
    // Equal results for all three, so only the kept bytes can separate them.
    auto groups = store.groups({"", "", ""});
    EXPECT_EQ(groups, (std::vector<std::vector<size_t>>{
                          {0, 1},
                          {2}
    }));
    size_t read = 0;
    bool alike = true;
    // Expects the lines in the order they were kept, across the part in files and the part in
    // memory. The alternating stream would show a swapped or missing line.
    store.lines(0, [&](int stream, const char *data, size_t len) {
        alike = alike && stream == static_cast<int>(read % 2) && std::string(data, len) == line;
        ++read;
    });
    EXPECT_EQ(read, count);
    EXPECT_TRUE(alike);
    // The files go while the store still exists, and the directory itself has to stay.
    store.removeFiles();
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

} // namespace

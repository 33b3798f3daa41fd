// The management client end to end: mendctl on the client's host hands a
// remote request to the client, which runs it over the real ssh and sshd on
// test hosts, each in namespaces of its own (tests/support/fleet.h).

#include "fleet.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const std::string counts0 = "0 failed, 0 unreachable, 0 timed out\n";

// The lines of `text` that begin with `prefix`, without it.
std::string only(const std::string &text, const std::string &prefix) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            out += line.substr(prefix.size()) + "\n";
    return out;
}

size_t lineCount(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Connects to the askpass socket of a client running below `tmp`, as this
// process's identity, asks it for a password like ssh does and keeps the
// answer in `got`; false while there is no socket to connect to.
bool askForPassword(const std::string &tmp, std::string &got) {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(tmp, ec)) {
        if (e.path().filename().string().rfind("mendctl-cim.", 0) != 0)
            continue;
        std::string path = e.path().string() + "/askpass";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path)
            continue;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            continue;
        }
        const std::string prompt = "bob@alpha's password: ";
        // A refusing socket may close before the prompt is written: no SIGPIPE.
        if (send(fd, prompt.data(), prompt.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(prompt.size()))
            shutdown(fd, SHUT_WR);
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        close(fd);
        return true;
    }
    return false;
}

// Connects to the askpass socket in the client's private directory `dir` as
// the identity `uid`, and says nothing; the socket, or -1. The path is
// resolved from the directory itself, which `uid` may enter, not from the
// test's directories above it.
int connectSilently(const std::string &dir, uid_t uid) {
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = -1;
    if (dirFd >= 0 && here >= 0 && fchdir(dirFd) == 0) {
        if (setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) == 0) {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            strcpy(addr.sun_path, "askpass");
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
                close(fd);
                fd = -1;
            }
            if (setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0)
                abort(); // the test cannot go on as another identity
        }
        if (fchdir(here) != 0)
            abort();
    }
    if (dirFd >= 0)
        close(dirFd);
    if (here >= 0)
        close(here);
    return fd;
}

// The client's private directory below `tmp`; empty while there is none.
std::string privateDirectory(const std::string &tmp) {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(tmp, ec))
        if (e.path().filename().string().rfind("mendctl-cim.", 0) == 0)
            return e.path().string();
    return "";
}

class Client : public FleetTest {
  protected:
    // The remote mendctl of `host` becomes the stand-in, which records how it
    // was started and runs `script`.
    void standin(const FleetHost &host, const std::string &script) {
        hostFile(host, "/usr/bin/mendctl", readWholeFile(STANDIN_BINARY), 0755);
        hostFile(host, "/tmp/standin/mendctl.sh", script, 0644);
    }
    std::vector<StandinRecord> records(const FleetHost &host) {
        return parseStandinRecords(readWholeFile(inHost(host, "/tmp/standin/mendctl.rec")));
    }
    void clientConf(const std::string &text) { hostFile(*client, "/etc/patch/patch.conf", text); }
    RunResult local(const FleetHost &host, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"mendctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runOn(host, alice, argv);
    }
    // What is left of the test's processes apart from the hosts' own.
    std::vector<std::string> leftovers(const std::string &pattern) {
        std::vector<std::string> found;
        for (const auto &[pid, cmd] : processes())
            if (cmd.find(pattern) != std::string::npos)
                found.push_back(cmd);
        return found;
    }
    bool noneWithin(const std::string &pattern, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!leftovers(pattern).empty()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // mendctl with `args` as alice, its standard output and error a
    // pseudo-terminal (raw: the bytes as written); what the terminal got.
    RunResult onTerminal(const std::vector<std::string> &args) {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master, 0);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return {};
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY); // inherited by the child
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "exec mendctl \"$@\" >&" + std::to_string(slave) + " 2>&" +
                                             std::to_string(slave),
                                         "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        Started s = startOn(*client, alice, argv);
        close(slave);
        std::string seen;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[4096];
                ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0)
                    break; // EIO: every writer has closed the terminal
                seen.append(buf, static_cast<size_t>(n));
            }
        }
        close(master);
        RunResult r = finish(s);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        r.out = seen;
        return r;
    }
    // The sshd processes of `host` that serve alice's sessions.
    std::vector<pid_t> sessionsOn(const FleetHost &host) {
        std::vector<pid_t> found;
        auto ns = [](pid_t pid) {
            char buf[128];
            ssize_t n =
                readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), buf, sizeof buf);
            return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
        };
        std::string hostNs = ns(host.pid);
        for (const auto &[pid, cmd] : processes())
            if (cmd.rfind("sshd: alice", 0) == 0 && ns(pid) == hostNs)
                found.push_back(pid);
        return found;
    }
    bool linesWithin(const Started &s, size_t lines, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (lineCount(readWholeFile("/proc/self/fd/" + std::to_string(s.out))) < lines)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(10ms);
        return true;
    }
    void TearDown() override {
        if (!IsSkipped())
            RecordProperty("setup_ms_per_host",
                           std::to_string(setupMillis / std::max<size_t>(1, hosts.size() + 1)));
        FleetTest::TearDown();
    }
};

// Key authentication to three hosts: each line prefixed, written whole; a
// name given twice runs once; a failing remote command gives its status in
// the summary and 64 + 1 as the client's.
TEST_F(Client, ThreeHostsPrefixedLinesAndAggregatedStatus) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    FleetHost &charlie = addHost("charlie");
    standin(bravo, "echo 'bravo out'; echo 'bravo err' >&2; exit 3\n");
    startHosts();
    printf("set-up of %zu hosts: %.0f ms\n", hosts.size() + 1, setupMillis);
    RunResult expected = local(alpha, {"get", "-L"});
    ASSERT_EQ(expected.status, 0);

    RunResult r = mendctl({"get", "-n", "alpha", "-n", "bravo", "-n", "charlie", "-n", "alpha"});
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(only(r.out, "alpha: "), expected.out);
    EXPECT_EQ(only(r.out, "charlie: "), expected.out);
    EXPECT_EQ(only(r.out, "bravo: "), "bravo out\n");
    EXPECT_EQ(lineCount(r.out), 2 * lineCount(expected.out) + 1);
    EXPECT_EQ(r.err, "bravo: bravo err\n"
                     "bravo: exit status 3\n"
                     "2 succeeded, 1 failed, 0 unreachable, 0 timed out\n");
    auto recs = records(bravo);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].argv, (std::vector<std::string>{"/usr/bin/mendctl", "get", "-L"}));
    EXPECT_EQ((std::vector<uid_t>{recs[0].ruid, recs[0].euid, recs[0].suid}),
              (std::vector<uid_t>{2100, 2100, 2100}));
    (void)charlie;

    // All succeed: status 0 and the counts alone.
    r = mendctl({"get", "-n", "alpha", "-n", "charlie"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "2 succeeded, " + counts0);
}

// Grouped output: each target's lines when it ends, identical results
// (lines and status) once under the names of their targets.
TEST_F(Client, GroupedOutput) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    FleetHost &charlie = addHost("charlie");
    FleetHost &delta = addHost("delta");
    standin(alpha, "echo same; echo 'on error' >&2\n");
    standin(bravo, "sleep 1; echo same; echo 'on error' >&2\n");
    standin(charlie, "echo other; exit 2\n");
    standin(delta, "echo same; echo 'on error' >&2; exit 2\n");
    clientConf("mendctl.remote.output=grouped\n");
    startHosts();
    RunResult r = mendctl({"get", "-n", "alpha", "-n", "bravo", "-n", "charlie", "-n", "delta"});
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.out, "---------------\nalpha,bravo (2)\n---------------\n  same\n"
                     "---------------\ncharlie (1)\n---------------\n  other\n"
                     "---------------\ndelta (1)\n---------------\n  same\n");
    EXPECT_EQ(r.err, "  on error\n  on error\n"
                     "charlie: exit status 2\n"
                     "delta: exit status 2\n"
                     "2 succeeded, 2 failed, 0 unreachable, 0 timed out\n");
}

// Per-run settings in the caller's environment come before the parameters,
// through mendctl (set-user-ID) to the client, each checked as the parameter.
TEST_F(Client, PerRunSettingsFromTheEnvironment) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &stuck = addHost("stuck");
    standin(alpha, "echo same\n");
    standin(stuck, "echo same; exec sleep 31\n");
    clientConf("mendctl.remote.output=lines\nmendctl.remote.command.timelimit=0\n");
    startHosts();
    RunOptions o;
    o.env = {"MENDCTL_REMOTE_OUTPUT=grouped", "MENDCTL_REMOTE_TIMELIMIT=1",
             "MENDCTL_REMOTE_WINDOW=1", "MENDCTL_REMOTE_CONNECT_TIMEOUT=5"};
    RunResult r = mendctl({"get", "-n", "alpha", "-n", "stuck"}, o);
    EXPECT_EQ(r.status, 68);
    EXPECT_EQ(r.out, "---------------\nalpha (1)\n---------------\n  same\n"
                     "---------------\nstuck (1)\n---------------\n  same\n");
    EXPECT_EQ(r.err, "stuck: timed out after 1 s\n"
                     "1 succeeded, 0 failed, 0 unreachable, 1 timed out\n");
    // clang-format off
    const std::pair<std::string, std::string> refused[] = {
        {"MENDCTL_REMOTE_WINDOW=abc",
         "abc: not a valid value for MENDCTL_REMOTE_WINDOW (a whole number from 1 to 1024)\n"},
        {"MENDCTL_REMOTE_CONNECT_TIMEOUT=0",
         "0: not a valid value for MENDCTL_REMOTE_CONNECT_TIMEOUT (a whole number from 1 to 3600)\n"},
        {"MENDCTL_REMOTE_TIMELIMIT=",
         ": not a valid value for MENDCTL_REMOTE_TIMELIMIT (a whole number from 0 to 604800)\n"},
        {"MENDCTL_REMOTE_OUTPUT=groupd",
         "groupd: not a valid value for MENDCTL_REMOTE_OUTPUT (lines or grouped)\n"},
    };
    // clang-format on
    for (const auto &[variable, err] : refused) {
        RunOptions bad;
        bad.env = {variable};
        r = mendctl({"get", "-n", "alpha", "-n", "stuck"}, bad);
        EXPECT_EQ(r.status, 1) << variable;
        EXPECT_EQ(r.out, "") << variable;
        EXPECT_EQ(r.err, err) << variable;
    }
}

// Staged rollout: the first wave runs first; the rest only when it went
// well enough, else they are not started and the status is a failed command's.
TEST_F(Client, StagedRollout) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    FleetHost &charlie = addHost("charlie");
    FleetHost &delta = addHost("delta");
    FleetHost &stuck = addHost("stuck");
    addHost("down").down = true;
    standin(alpha, "echo ok\n");
    standin(bravo, "echo broken; exit 3\n");
    standin(charlie, "echo ok\n");
    standin(delta, "echo ok\n");
    standin(stuck, "exec sleep 30\n");
    clientConf("mendctl.remote.firstwave=2\n");
    startHosts();
    RunResult r = mendctl(
        {"add", "-n", "alpha", "-n", "charlie", "-n", "bravo", "-n", "delta", "-i", "100001-01"});
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(only(r.out, "alpha: ") + only(r.out, "charlie: ") + only(r.out, "bravo: ") +
                  only(r.out, "delta: "),
              "ok\nok\nbroken\nok\n");
    EXPECT_EQ(r.err, "bravo: exit status 3\n3 succeeded, 1 failed, 0 unreachable, 0 timed out\n");

    r = mendctl(
        {"add", "-n", "bravo", "-n", "alpha", "-n", "charlie", "-n", "delta", "-i", "100001-01"});
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(lineCount(r.out), 2u);
    EXPECT_EQ(only(r.out, "alpha: ") + only(r.out, "bravo: "), "ok\nbroken\n");
    EXPECT_EQ(r.err, "bravo: exit status 3\n"
                     "charlie: not started\n"
                     "delta: not started\n"
                     "1 succeeded, 1 failed, 0 unreachable, 0 timed out, 2 not started\n");
    EXPECT_EQ(records(charlie).size(), 1u);
    EXPECT_EQ(records(delta).size(), 1u);

    // One failure allowed: the rest go on.
    clientConf("mendctl.remote.firstwave=2\nmendctl.remote.firstwave.failures=1\n");
    r = mendctl(
        {"add", "-n", "bravo", "-n", "alpha", "-n", "charlie", "-n", "delta", "-i", "100001-01"});
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.err, "bravo: exit status 3\n3 succeeded, 1 failed, 0 unreachable, 0 timed out\n");
    EXPECT_EQ(records(delta).size(), 2u);
    EXPECT_EQ(records(charlie).size(), 2u);

    // A first wave's target that was not reached, or ran out of time, failed
    // as much as one that exited non-zero: the rest are not started.
    struct Case {
        std::string target;
        std::string conf;
        int status;
        std::string why; // a pattern
    };
    // clang-format off
    const Case cases[] = {
        {"down",  "mendctl.remote.connect.timeout=2\n", 67,
         "down: unreachable: connect to host down port 22: (Connection timed out|No route to host)\n"},
        {"stuck", "mendctl.remote.command.timelimit=1\n", 69, "stuck: timed out after 1 s\n"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        clientConf("mendctl.remote.firstwave=2\n" + c.conf);
        r = mendctl({"add", "-n", c.target, "-n", "alpha", "-n", "charlie", "-n", "delta", "-i",
                     "100001-01"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(only(r.out, "alpha: "), "ok\n");
        EXPECT_EQ(only(r.out, "charlie: ") + only(r.out, "delta: "), "");
        std::string counts = c.target == "down"
                                 ? "1 succeeded, 0 failed, 1 unreachable, 0 timed out"
                                 : "1 succeeded, 0 failed, 0 unreachable, 1 timed out";
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.why +
                                                       "charlie: not started\n"
                                                       "delta: not started\n" +
                                                       counts + ", 2 not started\n")))
            << r.err;
        EXPECT_EQ(records(charlie).size(), 2u);
        EXPECT_EQ(records(delta).size(), 2u);
    }
}

// 100 MB from one target, a line each from the others: the client's memory
// stays flat, the long line goes on in 64 KiB pieces, each after the name,
// and the others' lines are not held back.
TEST_F(Client, LargeOutputStreamsInPieces) {
    FleetHost &big = addHost("big");
    FleetHost &alpha = addHost("alpha");
    standin(big, "head -c 104857600 /dev/zero | tr '\\0' x; echo; echo end\n");
    standin(alpha, "echo small\n");
    startHosts();
    RunResult r = mendctl({"get", "-n", "big", "-n", "alpha"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(only(r.out, "alpha: "), "small\n");
    std::string piece = "big: " + std::string(65536, 'x') + "\n";
    size_t pieces = 0;
    for (size_t at = 0; (at = r.out.find(piece, at)) != std::string::npos; at += piece.size())
        ++pieces;
    EXPECT_EQ(pieces, 1600u);
    EXPECT_EQ(r.out.size(), 1600 * piece.size() + std::string("big: end\nalpha: small\n").size());
    EXPECT_EQ(r.err, "2 succeeded, " + counts0);
    printf("client's peak resident size: %ld KiB\n", lastMaxRssKb);
#ifndef MENDCTL_SANITIZE
    // (AddressSanitizer keeps freed memory in quarantine: no measure there.)
    EXPECT_LT(lastMaxRssKb, 64 * 1024);
#endif
}

// Many targets: every one appears once in the summary, and the client's
// descriptors stay bounded by the window, not by the number of targets.
TEST_F(Client, DescriptorsBoundedByTheWindow) {
    clientConf("mendctl.remote.window=8\n");
    startHosts();
    std::vector<std::string> argv = {"mendctl", "get"};
    std::string summary;
    for (int i = 0; i < 300; ++i) {
        std::string name = "nohost" + std::to_string(i);
        argv.insert(argv.end(), {"-n", name});
        summary += name + ": unreachable: Could not resolve hostname " + name +
                   ": Name or service not known\n";
    }
    Started s = startOn(*client, alice, argv);
    size_t most = mostDescriptorsOpen(s, 60s);
    RunResult r = finish(s);
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, summary + "0 succeeded, 0 failed, 300 unreachable, 0 timed out\n");
    printf("at most %zu descriptors open\n", most);
    // 0, 1, 2, the signalfd, three per running ssh, and the three child ends
    // of the one being started.
    EXPECT_LE(most, 4u + 3 * 8 + 3);
    EXPECT_GT(most, 3u);
}

// Grouped output of 2 x 40 MiB: beyond its memory bound it goes to files
// that only the user can read, removed at the end; identical results are
// still printed once.
TEST_F(Client, GroupedOutputBeyondItsMemoryBound) {
    FleetHost &one = addHost("one");
    FleetHost &two = addHost("two");
    FleetHost &three = addHost("three");
    const std::string yes = "yes 0123456789abcdef | head -c 41943040";
    standin(one, yes + "\n");
    standin(two, yes + "\n");
    standin(three, yes + "; echo; echo different\n");
    clientConf("mendctl.remote.output=grouped\n");
    startHosts();
    RunResult r = mendctl({"get", "-n", "one", "-n", "two", "-n", "three"});
    EXPECT_EQ(r.status, 0);
    std::string content;
    size_t raw = 0;
    while (raw + 17 <= 41943040) {
        content += "  0123456789abcdef\n";
        raw += 17;
    }
    content += "  " + std::string("0123456789abcdef").substr(0, 41943040 - raw) + "\n";
    const std::string want = "---------------\none,two (2)\n---------------\n" + content +
                             "---------------\nthree (1)\n---------------\n" + content +
                             "  different\n";
    size_t differ = 0;
    while (differ < want.size() && differ < r.out.size() && want[differ] == r.out[differ])
        ++differ;
    EXPECT_EQ(differ, want.size()) << r.out.size() << " bytes, from offset " << differ << ": "
                                   << r.out.substr(differ > 60 ? differ - 60 : 0, 160);
    EXPECT_EQ(r.out.size(), want.size());
    EXPECT_EQ(r.err, "3 succeeded, " + counts0);
    printf("client's peak resident size: %ld KiB\n", lastMaxRssKb);
#ifndef MENDCTL_SANITIZE
    EXPECT_LT(lastMaxRssKb, 64 * 1024);
#endif
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(inHost(*client, "/tmp"), ec))
        EXPECT_NE(e.path().filename().string().rfind("mendctl-cim.", 0), 0u) << e.path();
}

// One target: exactly what the remote mendctl printed, on the same streams,
// with its status; -H alone names the target, also at another port and by
// an IPv6 address.
TEST_F(Client, OneTargetUnprefixed) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &delta = addHost("delta", true, 2222);
    startHosts();
    struct Case {
        std::vector<std::string> args;
        const FleetHost *host;
        std::vector<std::string> localArgs;
    };
    const Case cases[] = {
        {{"get", "-n", "alpha"},                               &alpha, {"get", "-L"}                     },
        {{"get", "-n", "alpha", "fixwise.download.directory"},
         &alpha,
         {"get", "-L", "fixwise.download.directory"}                                                     },
        {{"get", "-n", "alpha", "no.such.parameter"},          &alpha, {"get", "-L", "no.such.parameter"}},
        {{"order", "-n", "alpha", "-i", "123456-01"},          &alpha, {"order", "-L", "-i", "123456-01"}},
        {{"get", "-H", "delta:2222"},                          &delta, {"get", "-L"}                     },
        {{"get", "-H", "[" + delta.addr6 + "]:2222"},          &delta, {"get", "-L"}                     },
    };
    for (const Case &c : cases) {
        RunResult expected = local(*c.host, c.localArgs);
        RunResult r = mendctl(c.args);
        EXPECT_EQ(r.status, expected.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, expected.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, expected.err) << testing::PrintToString(c.args);
    }
}

// Host keys: strict by default; --trust accepts and records a key seen for
// the first time; a changed key fails even with --trust.
TEST_F(Client, HostKeysStrictTrustOnFirstUseChangedKeyRefused) {
    FleetHost &alpha = addHost("alpha");
    addHost("bravo");
    hostFile(*client, "/home/alice/.ssh/known_hosts", "", 0644, alice.uid, alice.gid);
    startHosts();
    const std::string unknown = "host key not trusted: the key of alpha is not known; check it, "
                                "then run again with --trust\n";
    RunResult r = mendctl({"get", "-n", "alpha"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "alpha: " + unknown);

    r = mendctl({"get", "-n", "alpha", "-n", "bravo"});
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "alpha: " + unknown +
                         "bravo: host key not trusted: the key of bravo is not known; check it, "
                         "then run again with --trust\n"
                         "0 succeeded, 0 failed, 2 unreachable, 0 timed out\n");

    r = mendctl({"get", "--trust", "-n", "alpha"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(readWholeFile(inHost(*client, "/home/alice/.ssh/known_hosts")).find(alpha.hostKey),
              std::string::npos);
    r = mendctl({"get", "-n", "alpha"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    stopHost(alpha);
    newHostKey(alpha);
    startHosts();
    r = mendctl({"get", "--trust", "-n", "alpha"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "alpha: host key not trusted: the key of alpha has changed; check the new "
                     "key, then remove the old one from known_hosts\n");
}

// -H with -n targets is the jump host: the targets see connections from it.
// -D completes the names without a dot.
TEST_F(Client, JumpHostAndDomain) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    FleetHost &charlie = addHost("charlie");
    FleetHost &delta = addHost("delta", true, 2222);
    standin(bravo, "echo here\n");
    standin(charlie, "echo here\n");
    startHosts();

    RunResult r = mendctl({"get", "-H", "alpha", "-n", "bravo", "-n", "charlie"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(only(r.out, "bravo: ") + only(r.out, "charlie: "), "here\nhere\n");
    EXPECT_EQ(r.err, "2 succeeded, " + counts0);
    for (const FleetHost *h : {&bravo, &charlie}) {
        auto recs = records(*h);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].getEnv("SSH_CONNECTION").substr(0, alpha.addr.size() + 1),
                  alpha.addr + " ");
    }

    r = mendctl({"get", "--hostname", "delta:2222", "-n", "bravo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "here\n");
    auto recs = records(bravo);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].getEnv("SSH_CONNECTION").substr(0, delta.addr.size() + 1), delta.addr + " ");

    r = mendctl(
        {"get", "-D", "fleet.test", "-n", "bravo", "-n", "charlie.fleet.test", "-n", charlie.addr});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(only(r.out, "bravo.fleet.test: "), "here\n");
    EXPECT_EQ(only(r.out, "charlie.fleet.test: "), "here\n");
    EXPECT_EQ(only(r.out, charlie.addr + ": "), "here\n");
    EXPECT_EQ(r.err, "3 succeeded, " + counts0);
}

// -r runs the remote mendctl as the role through sudo: -n without -l (the
// policy lets alice without a password), -S with -l (bob's policy asks for
// the role's password), which fails at once when wrong.
TEST_F(Client, RolesThroughSudo) {
    FleetHost &alpha = addHost("alpha");
    standin(alpha, "echo as role\n");
    startHosts();
    RunResult r = mendctl({"get", "-r", "patcher", "-n", "alpha"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "as role\n");
    EXPECT_EQ(r.err, "");
    auto recs = records(alpha);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ((std::vector<uid_t>{recs[0].ruid, recs[0].euid, recs[0].suid}),
              (std::vector<uid_t>{2102, 2102, 2102}));
    EXPECT_EQ(recs[0].argv, (std::vector<std::string>{"/usr/bin/mendctl", "get", "-L"}));

    r = mendctl({"get", "-u", "bob", "-r", "patcher", "-l", rolePassword, "-n", "alpha"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "as role\n");
    EXPECT_EQ(r.err, "");
    recs = records(alpha);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ((std::vector<uid_t>{recs[1].ruid, recs[1].euid, recs[1].suid}),
              (std::vector<uid_t>{2102, 2102, 2102}));

    // Without -l bob's policy needs a password: sudo -n refuses at once.
    r = mendctl({"get", "-u", "bob", "-r", "patcher", "-n", "alpha"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sudo: a password is required\n");
    auto begin = std::chrono::steady_clock::now();
    r = mendctl({"get", "-u", "bob", "-r", "patcher", "-l", "wrong", "-n", "alpha"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("incorrect password"), std::string::npos) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_EQ(records(alpha).size(), 2u);

    // No rule lets alice run it as root: said so, not in sudo's words, and
    // nothing ran; with several targets in the summary, a failed command.
    r = mendctl({"get", "-r", "root", "-n", "alpha"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "alpha: role root refused by sudo on the target\n");
    r = mendctl({"get", "-r", "root", "-n", "alpha", "-n", "alpha.fleet.test"});
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "alpha: role root refused by sudo on the target\n"
                     "alpha.fleet.test: role root refused by sudo on the target\n"
                     "0 succeeded, 2 failed, 0 unreachable, 0 timed out\n");
    EXPECT_EQ(records(alpha).size(), 2u);
}

// A host that is down fails with its reason while the others complete; a
// slow host's lines hold back nobody's.
TEST_F(Client, DownHostAndSlowHost) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &slow = addHost("slow");
    FleetHost &down = addHost("down");
    down.down = true;
    standin(alpha, "echo a1; echo a2\n");
    standin(slow, "echo s1; sleep 2; echo s2\n");
    clientConf("mendctl.remote.connect.timeout=2\n");
    startHosts();
    // The client's host asks for the down host's link-layer address for 30 s,
    // longer than any timeout here: only ssh's connect timeout ends the wait.
    RunResult probes = runOn(
        *client, root, {"/bin/sh", "-c", "echo 30 >/proc/sys/net/ipv4/neigh/eth0/mcast_solicit"});
    ASSERT_EQ(probes.status, 0) << probes.err;
    auto begin = std::chrono::steady_clock::now();
    RunResult r = mendctl({"get", "-n", "slow", "-n", "down", "-n", "alpha"});
    // Within the configured 2 s (and the slow host's), not ssh's default 10 s.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    EXPECT_LT(took, 8s) << took.count() << " ms";
    EXPECT_EQ(r.status, 66);
    // alpha's lines came before the slow host's last.
    EXPECT_EQ(only(r.out, "alpha: "), "a1\na2\n");
    EXPECT_EQ(only(r.out, "slow: "), "s1\ns2\n");
    EXPECT_LT(r.out.find("alpha: a2\n"), r.out.find("slow: s2\n"));
    EXPECT_TRUE(
        std::regex_match(r.err, std::regex("down: unreachable: connect to host down port 22: "
                                           "(Connection timed out|No route to host)\n"
                                           "2 succeeded, 0 failed, 1 unreachable, 0 timed out\n")))
        << r.err;
}

// The per-target time limit counts from the session; the remote command
// ends with its connection.
TEST_F(Client, TimeLimit) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &stuck = addHost("stuck");
    FleetHost &slowlogin = addHost("slowlogin");
    standin(alpha, "echo done\n");
    standin(stuck, "echo begun; exec sleep 31\n");
    standin(slowlogin, "echo done\n");
    // sshd runs it before the session's command.
    hostFile(slowlogin, "/home/alice/.ssh/rc", "sleep 2\n", 0644, alice.uid, alice.gid);
    clientConf("mendctl.remote.command.timelimit=1\n");
    startHosts();
    RunResult r = mendctl({"get", "-n", "stuck", "-n", "alpha"});
    EXPECT_EQ(r.status, 68);
    EXPECT_EQ(only(r.out, "stuck: "), "begun\n");
    EXPECT_EQ(only(r.out, "alpha: "), "done\n");
    EXPECT_EQ(r.err, "stuck: timed out after 1 s\n"
                     "1 succeeded, 0 failed, 0 unreachable, 1 timed out\n");
    EXPECT_TRUE(noneWithin("sleep 31", 3000ms)) << testing::PrintToString(leftovers("sleep 31"));

    r = mendctl({"get", "-n", "stuck"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "begun\n");
    EXPECT_EQ(r.err, "stuck: timed out after 1 s\n");

    // A login that takes longer than the limit does not count against it.
    r = mendctl({"get", "-n", "slowlogin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.err, "");
}

// Words full of shell metacharacters arrive as the one argument each was,
// and nothing else runs, on the targets or on the client.
TEST_F(Client, MetacharactersArriveUnchanged) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    standin(alpha, "");
    standin(bravo, "");
    startHosts();
    const std::vector<std::string> operands = {
        "p1=a b  c",
        "p2=it's \"quoted\"",
        "p3=; touch /tmp/pwned; echo",
        "p4=$(touch /tmp/pwned)`touch /tmp/pwned`${HOME}",
        "p5=back\\slash\\",
        "p6=new\nline",
        "p7=|&<>*?[a]~#!%",
        "p8=",
    };
    std::vector<std::string> args = {"set", "-n", "alpha", "-n", "bravo"};
    args.insert(args.end(), operands.begin(), operands.end());
    RunResult r = mendctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {"/usr/bin/mendctl", "set", "-L"};
    want.insert(want.end(), operands.begin(), operands.end());
    for (const FleetHost *h : {&alpha, &bravo}) {
        auto recs = records(*h);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].argv, want);
        EXPECT_FALSE(access(inHost(*h, "/tmp/pwned").c_str(), F_OK) == 0);
    }
    EXPECT_FALSE(access(inHost(*client, "/tmp/pwned").c_str(), F_OK) == 0);
}

// add and remove with the real tools on two hosts: each host's tree is
// changed, then restored.
TEST_F(Client, AddAndRemoveWithTheRealTools) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    suiteFile("/opt/app/conf", "old\n");
    suiteFile("/var/spool/patch/100001-01/PKG100001/pkginfo",
              "PKG=PKG100001\nZOLT_PATCHID=100001-01\nZOLT_REQUIRES=\nZOLT_OBSOLETES=\n"
              "ZOLT_PATCH_PROPERTIES=\nZOLT_PATCH_SYNOPSIS=Patch 100001-01\n");
    suiteFile("/var/spool/patch/100001-01/PKG100001/root/opt/app/conf", "new\n");
    startHosts();
    hostFile(*client, "/home/alice/systems", "# the fleet\nalpha\n\n  bravo  trailing words\n",
             0644, alice.uid, alice.gid);
    RunResult r = mendctl({"add", "-x", "mlist=/home/alice/systems", "-i", "100001-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string added = "add patch 100001-01\n";
    EXPECT_EQ(only(r.out, "alpha: "), added) << r.out;
    EXPECT_EQ(only(r.out, "bravo: "), added);
    EXPECT_EQ(r.err, "2 succeeded, " + counts0);
    for (const FleetHost *h : {&alpha, &bravo})
        EXPECT_EQ(readWholeFile(inHost(*h, "/opt/app/conf")), "new\n");

    r = mendctl({"remove", "-n", "alpha", "-n", "bravo", "-i", "100001-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(only(r.out, "alpha: "), "remove patch 100001-01\n");
    EXPECT_EQ(only(r.out, "bravo: "), "remove patch 100001-01\n");
    EXPECT_EQ(r.err, "2 succeeded, " + counts0);
    for (const FleetHost *h : {&alpha, &bravo})
        EXPECT_EQ(readWholeFile(inHost(*h, "/opt/app/conf")), "old\n");
}

// SIGINT in the middle ends every ssh and, through its connection, every
// remote command; the summary names the interrupted targets.
TEST_F(Client, InterruptEndsEverything) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    standin(alpha, "echo started; exec sleep 32\n");
    standin(bravo, "echo started; exec sleep 32\n");
    startHosts();
    Started s = startOn(*client, alice, {"mendctl", "get", "-n", "alpha", "-n", "bravo"});
    // A target's line comes just before its shell becomes the sleep: wait
    // for both.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((lineCount(readWholeFile("/proc/self/fd/" + std::to_string(s.out))) < 2 ||
            leftovers("sleep 32").size() < 2) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(leftovers("sleep 32").size(), 2u);
    kill(s.pid, SIGINT);
    RunResult r = finish(s, 20s);
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(only(r.out, "alpha: ") + only(r.out, "bravo: "), "started\nstarted\n");
    EXPECT_EQ(r.err, "alpha: interrupted\nbravo: interrupted\n"
                     "0 succeeded, 0 failed, 0 unreachable, 0 timed out, 2 interrupted\n");
    EXPECT_EQ(leftovers("/usr/bin/ssh"), std::vector<std::string>{});
    EXPECT_TRUE(noneWithin("sleep 32", 3000ms)) << testing::PrintToString(leftovers("sleep 32"));
}

// SIGINT while targets still wait for room in the window: they are not
// started, and nothing runs on their hosts.
TEST_F(Client, InterruptStartsNoMoreTargets) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    FleetHost &charlie = addHost("charlie");
    for (const FleetHost *h : {&alpha, &bravo, &charlie})
        standin(*h, "echo started; exec sleep 33\n");
    clientConf("mendctl.remote.window=1\n");
    startHosts();
    Started s =
        startOn(*client, alice, {"mendctl", "get", "-n", "alpha", "-n", "bravo", "-n", "charlie"});
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (leftovers("sleep 33").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(leftovers("sleep 33").size(), 1u);
    kill(s.pid, SIGINT);
    RunResult r = finish(s, 20s);
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.out, "alpha: started\n");
    EXPECT_EQ(r.err, "alpha: interrupted\nbravo: not started\ncharlie: not started\n"
                     "0 succeeded, 0 failed, 0 unreachable, 0 timed out, 1 interrupted, "
                     "2 not started\n");
    EXPECT_EQ(records(alpha).size(), 1u);
    EXPECT_EQ(records(bravo).size(), 0u);
    EXPECT_EQ(records(charlie).size(), 0u);
    EXPECT_TRUE(noneWithin("sleep 33", 3000ms)) << testing::PrintToString(leftovers("sleep 33"));
}

// Password authentication: the password reaches ssh through the askpass
// helper only. While the request runs, no process of the client's host or
// of a target shows either password in its command line or environment,
// apart from the command lines of mendctl and the client.
TEST_F(Client, PasswordsNeverInArgumentsOrEnvironment) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    standin(alpha, "echo ok; sleep 1\n");
    standin(bravo, "echo ok; sleep 1\n");
    // Keys cannot help: only the password opens the hosts.
    hostFile(*client, "/home/alice/.ssh/id_ed25519", "", 0600, alice.uid, alice.gid);
    startHosts();
    Started s = startOn(*client, alice,
                        {"mendctl", "get", "-u", "bob", "-p", bobPassword, "-r", "patcher", "-l",
                         rolePassword, "-n", "alpha", "-n", "bravo"});
    int samples = 0;
    std::set<std::string> seen;
    std::string strangerGot; // what a connection of another identity got
    bool strangerConnected = false;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == s.pid)
            break;
        if (!strangerConnected)
            strangerConnected = askForPassword(inHost(*client, "/tmp"), strangerGot);
        for (const auto &[pid, cmd] : processes()) {
            std::string base = "/proc/" + std::to_string(pid);
            std::string environ = readWholeFile(base + "/environ");
            for (const char *secret : {bobPassword, rolePassword}) {
                EXPECT_EQ(environ.find(secret), std::string::npos) << cmd;
                bool allowed = cmd.compare(0, 8, "mendctl ") == 0 ||
                               cmd.compare(0, 36, "/usr/sadm/lib/mendsuite/mendctl.cim ") == 0;
                if (!allowed) {
                    EXPECT_EQ(cmd.find(secret), std::string::npos) << cmd;
                }
            }
            seen.insert(cmd.substr(0, cmd.find(' ')));
        }
        ++samples;
    }
    RunResult r = finish(s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "alpha: ok\nbravo: ok\n" == r.out ? r.out : "bravo: ok\nalpha: ok\n");
    EXPECT_EQ(r.err, "2 succeeded, " + counts0);
    // The sampling saw the processes that matter.
    EXPECT_TRUE(seen.count("/usr/bin/ssh")) << testing::PrintToString(seen);
    EXPECT_TRUE(seen.count("/usr/bin/sudo") || seen.count("sleep")) << testing::PrintToString(seen);
    printf("%d samples of every process\n", samples);
    // The askpass socket answers its own user only: root asked, and got nothing.
    EXPECT_TRUE(strangerConnected);
    EXPECT_EQ(strangerGot, "");

    // A wrong password: authentication failed, nothing ran; the message
    // says what to check.
    r = mendctl({"get", "-u", "bob", "-p", "wrong", "-n", "alpha"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "alpha: authentication failed as the user bob: neither a key nor the "
                     "password given with -p was accepted; check the password and the user (-u)\n");
    // No key and no password.
    r = mendctl({"get", "-n", "alpha"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "alpha: authentication failed as your login name or the User of your ssh "
                     "configuration: the target accepted no key that ssh offered (from your agent "
                     "or ~/.ssh); check the key and the user (-u), or give a password with -p\n");
    EXPECT_EQ(records(alpha).size(), 1u);
}

// Peers of the user's own on the askpass socket that connect and say
// nothing (twenty at all times, each replaced when the client ends it)
// delay nobody: the targets' helpers still get the password at once, and
// the client ends each silent connection on its own.
TEST_F(Client, SilentPeersOnTheAskpassSocketDelayNobody) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    standin(alpha, "echo ok; sleep 3\n");
    standin(bravo, "echo ok; sleep 3\n");
    // Keys cannot help: only the password opens the hosts.
    hostFile(*client, "/home/alice/.ssh/id_ed25519", "", 0600, alice.uid, alice.gid);
    startHosts();
    Started s =
        startOn(*client, alice,
                {"mendctl", "get", "-u", "bob", "-p", bobPassword, "-n", "alpha", "-n", "bravo"});
    std::vector<int> silent;
    int connections = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == s.pid)
            break;
        for (size_t i = 0; i < silent.size();) {
            pollfd p{silent[i], POLLIN, 0};
            if (poll(&p, 1, 0) == 1) { // ended by the client
                close(silent[i]);
                silent.erase(silent.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        std::string dir = privateDirectory(inHost(*client, "/tmp"));
        while (!dir.empty() && silent.size() < 20 && connections < 2000) {
            int fd = connectSilently(dir, alice.uid);
            if (fd < 0)
                break;
            silent.push_back(fd);
            ++connections;
        }
        std::this_thread::sleep_for(1ms);
    }
    RunResult r = finish(s);
    for (int fd : silent)
        close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "alpha: ok\nbravo: ok\n" == r.out ? r.out : "bravo: ok\nalpha: ok\n");
    EXPECT_EQ(r.err, "2 succeeded, " + counts0);
    // Twenty came first, and more replaced those the client ended.
    EXPECT_GT(connections, 20);
}

// The client started by hand with a malformed vector or a refused name:
// a usage error, status 126, and no ssh starts; its usage only for the form.
TEST_F(Client, MalformedVectorsRefused) {
    startHosts();
    const std::string usage = "usage: mendctl.cim subcommand [--trust] [connection-option value] "
                              "... -- [-n system-name] ... [argument] ...\n";
    const std::string cim = "/usr/sadm/lib/mendsuite/mendctl.cim";
    struct Case {
        std::vector<std::string> args;
        std::string message;
        bool usage; // the vector's form is wrong; a refused name or value shows none
    };
    // clang-format off
    const Case cases[] = {
        {{},                                         "the argument vector has no subcommand word", true},
        {{"frobnicate", "--", "-n", "a"},            "frobnicate: not a subcommand word", true},
        {{"get", "-n", "a"},                         "-n: unknown option", true},
        {{"get", "-u", "alice"},                     "the argument vector has no \"--\"", true},
        {{"get", "-u"},                              "option -u requires a value", true},
        {{"get", "--hostname", "--", "-n", "a"},     "option --hostname requires a value", true},
        {{"get", "--", "-n"},                        "option -n requires a value", true},
        {{"get", "--"},                              "no target system: neither -n nor -H was given", true},
        {{"get", "-u", "a", "--username", "b", "--", "-n", "a"}, "option --username given more than once", true},
        {{"get", "--", "-n", "-oProxyCommand=touch /tmp/pwned"}, "-oProxyCommand=touch /tmp/pwned: not a valid system name", false},
        {{"get", "--", "-n", "a;b"},                 "a;b: not a valid system name", false},
        {{"get", "-H", "-oProxyCommand=x", "--"},    "-oProxyCommand=x: not a valid host-name:port", false},
        {{"get", "-H", "a:0", "--"},                 "a:0: not a valid host-name:port", false},
        {{"get", "-H", "a:65536", "--"},             "a:65536: not a valid host-name:port", false},
        {{"get", "-H", "a:b:c", "--"},               "a:b:c: not a valid host-name:port", false},
        {{"get", "-H", "[::1", "--"},                "[::1: not a valid host-name:port", false},
        {{"get", "-H", "[no]:22", "--"},             "[no]:22: not a valid host-name:port", false},
        {{"get", "-D", "-x", "--", "-n", "a"},       "-x: not a valid domain name", false},
        {{"get", "-u", "-oX", "--", "-n", "a"},      "-oX: not a valid user name", false},
        {{"get", "-r", "a b", "--", "-n", "a"},      "a b: not a valid role name", false},
        {{"get", "-l", "pw", "--", "-n", "a"},       "option -l requires -r", true},
        {{"get", "-p", "a\nb", "--", "-n", "a"},     "option -p: a password holds no newline and at most 1024 bytes", false},
        {{"get", "--", "-n", "a\033M\rb"},           "a\\x1bM\\rb: not a valid system name", false},
        {{"get", "-u", "x\033]0;t\007", "--", "-n", "a"}, "x\\x1b]0;t\\x07: not a valid user name", false},
        {{"get", "--trust", "\033[1A", "--"},        "\\x1b[1A: unknown option", true},
        {{"get", "--", "-n", "a[2-1]\033[2J"},       "a[2-1]\\x1b[2J: a range of the system name has its bounds reversed", false},
    };
    // clang-format on
    for (const Case &c : cases) {
        std::vector<std::string> argv = {cim};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = runOn(*client, alice, argv);
        EXPECT_EQ(r.status, 126) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "mendctl.cim: " + c.message + "\n" + (c.usage ? usage : ""))
            << testing::PrintToString(c.args);
    }
    EXPECT_FALSE(access(inHost(*client, "/tmp/pwned").c_str(), F_OK) == 0);
    // Typed to mendctl, a refused name is the whole message.
    RunResult r = mendctl({"get", "-n", "-bad"});
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mendctl.cim: -bad: not a valid system name\n");
}

// A compromised target's control characters: on a terminal shown escaped,
// so that it writes text after its own name and nothing else (no carriage
// return over another target's line, no cursor movement, no window title or
// clipboard); tab and valid UTF-8 kept. Into a pipe the bytes pass unchanged.
TEST_F(Client, TargetsControlCharactersEscapedOnATerminal) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &evil = addHost("evil");
    standin(alpha, "echo fine\n");
    standin(evil, "printf 'ok\\r\\033[1A\\033[2Kalpha: forged\\n'\n"
                  "printf '\\033]0;title\\007\\033]52;c;aGk=\\007\\ttab \\303\\274 \\302\\233x "
                  "\\377\\177\\n'\n"
                  "printf 'err\\rline\\n' >&2\n");
    startHosts();
    const std::string raw = "ok\r\033[1A\033[2Kalpha: forged\n"
                            "\033]0;title\a\033]52;c;aGk=\a\ttab \xc3\xbc \xc2\x9bx \xff\x7f\n";
    const std::string shown = "ok\\r\\e[1A\\e[2Kalpha: forged\n"
                              "\\e]0;title\\x07\\e]52;c;aGk=\\x07\ttab \xc3\xbc \\xc2\\x9bx "
                              "\\xff\\x7f\n";
    const std::vector<std::string> args = {"get", "-n", "alpha", "-n", "evil"};

    RunResult r = mendctl(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(only(r.out, "evil: "), raw);
    EXPECT_EQ(only(r.out, "alpha: "), "fine\n");
    EXPECT_EQ(r.err, "evil: err\rline\n2 succeeded, " + counts0);

    r = onTerminal(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(only(r.out, "evil: "), shown + "err\\rline\n");
    EXPECT_EQ(only(r.out, "alpha: "), "fine\n");
    EXPECT_EQ(lineCount(r.out), 5u) << r.out;
    EXPECT_NE(r.out.find("2 succeeded, " + counts0), std::string::npos) << r.out;

    // Grouped, the same on a terminal, unchanged into a pipe.
    clientConf("mendctl.remote.output=grouped\n");
    auto indented = [](const std::string &text) {
        std::string out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out += "  " + line + "\n";
        return out;
    };
    r = onTerminal(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("---------------\nevil (1)\n---------------\n" + indented(shown)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  err\\rline\n"), std::string::npos) << r.out;
    r = mendctl(args);
    EXPECT_EQ(r.out, "---------------\nalpha (1)\n---------------\n  fine\n"
                     "---------------\nevil (1)\n---------------\n" +
                         indented(raw));
    EXPECT_EQ(r.err, "  err\rline\n2 succeeded, " + counts0);
}

// Grouped output: a target that prints a header of its own, as if its lines
// were the others' too, shows it indented, inside its own section.
TEST_F(Client, GroupedHeaderCannotBeForged) {
    FleetHost &good1 = addHost("good1");
    FleetHost &good2 = addHost("good2");
    FleetHost &evil = addHost("evil");
    standin(good1, "echo fine\n");
    standin(good2, "echo fine\n");
    standin(evil, "echo fine; echo ---------------; echo 'good1,good2,evil (3)'; "
                  "echo ---------------; echo 'all is well'\n");
    clientConf("mendctl.remote.output=grouped\n");
    startHosts();
    RunResult r = mendctl({"get", "-n", "good1", "-n", "good2", "-n", "evil"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "---------------\ngood1,good2 (2)\n---------------\n"
                     "  fine\n"
                     "---------------\nevil (1)\n---------------\n"
                     "  fine\n"
                     "  ---------------\n"
                     "  good1,good2,evil (3)\n"
                     "  ---------------\n"
                     "  all is well\n");
    EXPECT_EQ(r.err, "3 succeeded, " + counts0);
}

// A target flooding grouped output: at most mendctl.remote.output.limit
// bytes of its lines are kept, the rest is counted and dropped, with a note
// in its section and in the summary; its status still counts.
TEST_F(Client, GroupedOutputBoundedPerTarget) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &flood = addHost("flood");
    FleetHost &bravo = addHost("bravo");
    const size_t lines = 2 * 1024 * 1024; // of 17 bytes: 34 MiB
    standin(alpha, "echo fine\n");
    standin(bravo, "echo fine\n");
    standin(flood, "yes 0123456789abcdef | head -n " + std::to_string(lines) + "; exit 3\n");
    clientConf("mendctl.remote.output=grouped\nmendctl.remote.output.limit=65536\n");
    startHosts();
    RunResult r = mendctl({"get", "-n", "alpha", "-n", "flood", "-n", "bravo"});
    EXPECT_EQ(r.status, 65);
    const size_t kept = 65536 / 17;
    std::string section;
    for (size_t i = 0; i < kept; ++i)
        section += "  0123456789abcdef\n";
    const std::string more = std::to_string((lines - kept) * 17);
    const std::string want = "---------------\nalpha,bravo (2)\n---------------\n  fine\n"
                             "---------------\nflood (1)\n---------------\n" +
                             section + "output cut at 65536 bytes (mendctl.remote.output.limit), " +
                             more + " bytes more not shown\n";
    // (Sizes first: a diff of megabytes would be no help.)
    EXPECT_EQ(r.out.size(), want.size());
    if (r.out.size() == want.size()) {
        EXPECT_EQ(r.out, want);
    }
    EXPECT_EQ(r.err, "flood: exit status 3\n"
                     "flood: output cut at 65536 bytes, " +
                         more +
                         " bytes more not shown\n"
                         "2 succeeded, 1 failed, 0 unreachable, 0 timed out\n");
    printf("client's peak resident size: %ld KiB\n", lastMaxRssKb);
#ifndef MENDCTL_SANITIZE
    EXPECT_LT(lastMaxRssKb, 32 * 1024);
#endif

    // The limit is checked like the other parameters.
    for (const char *bad : {"0", "-1", "1073741825", "64M", ""}) {
        clientConf(std::string("mendctl.remote.output.limit=") + bad + "\n");
        r = mendctl({"get", "-n", "alpha", "-n", "bravo"});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(bad) +
                             ": not a valid value for mendctl.remote.output.limit (a whole number "
                             "from 1 to 1073741824)\n")
            << bad;
    }
}

// A connection lost in the middle of a run is its own outcome, counted with
// the unreachable ones, never a remote status: a target that stops
// answering (ssh's keep-alives end it), a session killed on the target.
TEST_F(Client, SessionStoppedMidRunIsConnectionLost) {
    FleetHost &gone = addHost("gone");
    FleetHost &killed = addHost("killed");
    FleetHost &alpha = addHost("alpha");
    standin(gone, "echo begun; exec sleep 33\n");
    standin(killed, "echo begun; exec sleep 33\n");
    standin(alpha, "echo done\n");
    // Without a master: ssh's note of the remote close is the run's own (a
    // master's goes to /dev/null).
    clientConf("mendctl.remote.connect.timeout=1\nmendctl.remote.persist=0\n");
    startHosts();
    Started s =
        startOn(*client, alice,
                {"mendctl", "add", "-n", "gone", "-n", "killed", "-n", "alpha", "-i", "100001-01"});
    ASSERT_TRUE(linesWithin(s, 3, 20s));
    std::vector<pid_t> sessions = sessionsOn(killed);
    EXPECT_FALSE(sessions.empty());
    for (pid_t pid : sessions)
        kill(pid, SIGKILL);
    stopHost(gone);
    RunResult r = finish(s, 60s);
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(only(r.out, "gone: ") + only(r.out, "killed: ") + only(r.out, "alpha: "),
              "begun\nbegun\ndone\n");
    EXPECT_EQ(r.err, "gone: connection lost: Timeout, server gone not responding.\n"
                     "killed: connection lost: Connection to killed closed by remote host.\n"
                     "1 succeeded, 0 failed, 2 unreachable, 0 timed out\n");

    // One target: the same line alone, status 255.
    s = startOn(*client, alice, {"mendctl", "remove", "-n", "killed", "-i", "100001-01"});
    ASSERT_TRUE(linesWithin(s, 1, 20s));
    sessions = sessionsOn(killed);
    EXPECT_FALSE(sessions.empty());
    for (pid_t pid : sessions)
        kill(pid, SIGKILL);
    r = finish(s, 60s);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "begun\n");
    EXPECT_EQ(r.err, "killed: connection lost: Connection to killed closed by remote host.\n");
}

// A refused name is printed with its control characters escaped, also one
// from a machine list that another user wrote.
TEST_F(Client, RefusedNamesPrintedEscaped) {
    startHosts();
    hostFile(*client, "/tmp/systems", "web1\nweb\033M\033M\rweb2\n", 0644, bob.uid, bob.gid);
    RunResult r = mendctl({"analyze", "-x", "mlist=/tmp/systems"});
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "mendctl.cim: web\\x1bM\\x1bM\\rweb2: not a valid system name\n");
}

// ssh logs at INFO, where it also writes a target's banner on standard
// error: it comes before the session marker and is not a line of the
// target's.
TEST_F(Client, BannerIsNotATargetsLine) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    standin(alpha, "echo out; echo err >&2\n");
    standin(bravo, "echo out\n");
    startHosts();
    std::string config = readWholeFile(inHost(alpha, "/etc/ssh/sshd_config.fleet"));
    ASSERT_NE(config, "");
    stopHost(alpha);
    hostFile(alpha, "/etc/ssh/sshd_config.fleet", "Banner /etc/issue.fleet\n" + config);
    hostFile(alpha, "/etc/issue.fleet", "Authorized use only.\nAll activity is logged.\n");
    startHosts();
    RunResult r = mendctl({"get", "-n", "alpha", "-n", "bravo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(only(r.out, "alpha: ") + only(r.out, "bravo: "), "out\nout\n");
    EXPECT_EQ(lineCount(r.out), 2u) << r.out;
    EXPECT_EQ(r.err, "alpha: err\n2 succeeded, " + counts0);
    r = mendctl({"get", "-n", "alpha"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

} // namespace

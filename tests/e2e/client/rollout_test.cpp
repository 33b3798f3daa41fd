// The management client over a rollout of several steps: host ranges in
// -n values and machine lists, the report and the retry list a script reads
// after each step, the progress line on a terminal, and sessions reused
// from one step to the next (tests/support/fleet.h).

#include "fleet.h"

#include <algorithm>
#include <regex>
#include <sstream>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string sortedLines(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto &l : lines)
        out += l;
    return out;
}

class Rollout : public FleetTest {
  protected:
    void standin(const FleetHost &host, const std::string &script) {
        hostFile(host, "/usr/bin/mendctl", readWholeFile(STANDIN_BINARY), 0755);
        hostFile(host, "/tmp/standin/mendctl.sh", script, 0644);
    }
    size_t runsOn(const FleetHost &host) {
        return parseStandinRecords(readWholeFile(inHost(host, "/tmp/standin/mendctl.rec"))).size();
    }
    void clientConf(const std::string &text) { hostFile(*client, "/etc/patch/patch.conf", text); }
    // The client's ssh processes left on its host: runs and masters.
    std::vector<std::string> sshLeft() {
        std::vector<std::string> found;
        for (const auto &[pid, cmd] : processes())
            if (cmd.compare(0, 13, "/usr/bin/ssh ") == 0 || cmd.compare(0, 5, "ssh: ") == 0)
                found.push_back(cmd);
        return found;
    }
    bool noSshWithin(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!sshLeft().empty()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::vector<size_t> logins() {
        std::vector<size_t> n;
        for (const FleetHost *h : hosts)
            n.push_back(loginsAccepted(*h));
        return n;
    }
    void aliceFile(const std::string &name, const std::string &text) {
        hostFile(*client, "/home/alice/" + name, text, 0644, alice.uid, alice.gid);
    }
};

// Ranges expand in -n values and in machine lists, each name once, in
// order; a malformed one is a usage error naming it, and nothing runs.
TEST_F(Rollout, HostRanges) {
    std::vector<FleetHost *> web;
    for (const char *n : {"web01", "web02", "web03", "web10"})
        web.push_back(&addHost(n));
    FleetHost &db3 = addHost("db3");
    for (FleetHost *h : web)
        standin(*h, "echo ok\n");
    standin(db3, "echo ok\n");
    clientConf("mendctl.remote.window=1\n");
    startHosts();
    aliceFile("systems", "# the fleet\nweb[01-02]\n  db[3] trailing words\n");
    RunResult r = mendctl({"analyze", "-n", "web[02-03,10]", "-x", "mlist=/home/alice/systems"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "web02: ok\nweb03: ok\nweb10: ok\nweb01: ok\ndb3: ok\n");
    EXPECT_EQ(r.err, "5 succeeded, 0 failed, 0 unreachable, 0 timed out\n");

    struct Case {
        std::string name, message;
    };
    const Case cases[] = {
        {"web[01-03",          "the brackets of the system name do not pair up"       },
        {"web[03-01]",         "a range of the system name has its bounds reversed"   },
        {"web[1-99999]x[1-2]", "the system name stands for more than 100000 systems"  },
        {"web[a-b]",           "a bracket of the system name holds no list of numbers"},
    };
    for (const Case &c : cases) {
        r = mendctl({"get", "-n", "web01", "-n", c.name});
        EXPECT_EQ(r.status, 126) << c.name;
        EXPECT_EQ(r.out, "");
        // A refused name, never the client's usage.
        EXPECT_EQ(r.err, "mendctl.cim: " + c.name + ": " + c.message + "\n");
    }
    // The first request only: the refused ones ran nowhere.
    for (FleetHost *h : web)
        EXPECT_EQ(runsOn(*h), 1u) << h->name;
    EXPECT_EQ(runsOn(db3), 1u);
}

// After a run with a down host, a slow one, a failing command and a time
// limit: the report gives every target in the request's order, then the
// counts; the retry list names the ones that did not succeed, and fed back
// as a machine list runs the request on exactly those.
TEST_F(Rollout, ReportAndRetryList) {
    FleetHost &ok = addHost("ok");
    FleetHost &fail = addHost("fail");
    FleetHost &slow = addHost("slow");
    FleetHost &stuck = addHost("stuck");
    FleetHost &down = addHost("down");
    down.down = true;
    standin(ok, "echo ok\n");
    standin(fail, "echo broken; exit 3\n");
    standin(slow, "sleep 1; echo late\n");
    standin(stuck, "echo begun; exec sleep 31\n");
    clientConf("mendctl.remote.report=/home/alice/report.json\n"
               "mendctl.remote.retry=~/retry\n"
               "mendctl.remote.command.timelimit=2\n"
               "mendctl.remote.connect.timeout=2\n");
    startHosts();
    hostFile(*client, "/home/alice/retry", "stale\n", 0644, alice.uid, alice.gid);
    RunResult r =
        mendctl({"analyze", "-n", "ok", "-n", "fail", "-n", "slow", "-n", "stuck", "-n", "down"});
    EXPECT_EQ(r.status, 64 + 1 + 2 + 4) << r.err;

    // Times are UTC with milliseconds, the end not before the start.
    const std::regex stamp(
        "\"(start|end)\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z)\"");
    std::string report = readWholeFile(inHost(*client, "/home/alice/report.json"));
    std::istringstream lines(report);
    std::string shown;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> times;
        for (std::sregex_iterator m(line.begin(), line.end(), stamp), end; m != end; ++m)
            times.push_back((*m)[2]);
        if (times.size() == 2) {
            EXPECT_LE(times[0], times[1]) << line;
        }
        shown += std::regex_replace(line, stamp, "\"$1\": T") + "\n";
    }
    shown = std::regex_replace(
        shown, std::regex("port 22: (Connection timed out|No route to host)"), "port 22: E");
    EXPECT_EQ(shown,
              "{\"name\": \"ok\", \"outcome\": \"exited\", \"status\": 0, \"reason\": null, "
              "\"start\": T, \"end\": T}\n"
              "{\"name\": \"fail\", \"outcome\": \"exited\", \"status\": 3, \"reason\": null, "
              "\"start\": T, \"end\": T}\n"
              "{\"name\": \"slow\", \"outcome\": \"exited\", \"status\": 0, \"reason\": null, "
              "\"start\": T, \"end\": T}\n"
              "{\"name\": \"stuck\", \"outcome\": \"timedout\", \"status\": null, \"reason\": "
              "null, \"start\": T, \"end\": T}\n"
              "{\"name\": \"down\", \"outcome\": \"unreachable\", \"status\": null, \"reason\": "
              "\"connect to host down port 22: E\", \"start\": T, \"end\": T}\n"
              "{\"counts\": {\"succeeded\": 2, \"failed\": 1, \"unreachable\": 1, \"timedout\": 1, "
              "\"interrupted\": 0, \"notstarted\": 0}}\n");
    EXPECT_EQ(readWholeFile(inHost(*client, "/home/alice/retry")), "fail\nstuck\ndown\n");
    for (const char *file : {"report.json", "retry"}) {
        struct stat st;
        ASSERT_EQ(lstat(inHost(*client, std::string("/home/alice/") + file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
        EXPECT_EQ(st.st_uid, alice.uid) << file;
    }

    // Mended, all but the down host: the retry list reaches exactly the
    // three, and then names the one left.
    standin(fail, "echo mended\n");
    standin(stuck, "echo mended\n");
    r = mendctl({"analyze", "-x", "mlist=/home/alice/retry"});
    EXPECT_EQ(r.status, 66) << r.err;
    EXPECT_EQ(sortedLines(r.out), "fail: mended\nstuck: mended\n");
    EXPECT_EQ(readWholeFile(inHost(*client, "/home/alice/retry")), "down\n");
    EXPECT_EQ(runsOn(ok), 1u);
    EXPECT_EQ(runsOn(slow), 1u);
    EXPECT_EQ(runsOn(fail), 2u);
    EXPECT_EQ(runsOn(stuck), 2u);

    // One target that succeeds: its report line, and an empty retry list.
    r = mendctl({"get", "-n", "ok"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::regex_replace(readWholeFile(inHost(*client, "/home/alice/report.json")), stamp,
                                 "\"$1\": T"),
              "{\"name\": \"ok\", \"outcome\": \"exited\", \"status\": 0, \"reason\": null, "
              "\"start\": T, \"end\": T}\n"
              "{\"counts\": {\"succeeded\": 1, \"failed\": 0, \"unreachable\": 0, \"timedout\": 0, "
              "\"interrupted\": 0, \"notstarted\": 0}}\n");
    EXPECT_EQ(readWholeFile(inHost(*client, "/home/alice/retry")), "");

    // A report that cannot be written: a local failure before anything runs.
    clientConf("mendctl.remote.report=/home/alice/no/such/dir/report.json\n");
    r = mendctl({"get", "-n", "ok"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mendctl.remote.report: /home/alice/no/such/dir/report.json cannot be "
                     "written: No such file or directory\n");
    EXPECT_EQ(runsOn(ok), 2u);
}

// Grouped output with standard error on a terminal: a status line redrawn
// at most ten times a second, cut to the terminal's width, erased before
// the grouped lines and the summary; nothing of it into a file.
TEST_F(Rollout, ProgressLineOnATerminal) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    FleetHost &charlie = addHost("charlie");
    standin(alpha, "echo same; echo 'on error' >&2\n");
    standin(bravo, "sleep 1; echo same; echo 'on error' >&2\n");
    standin(charlie, "echo other; exit 2\n");
    clientConf("mendctl.remote.output=grouped\n");
    startHosts();
    const std::string err = "  on error\n"
                            "charlie: exit status 2\n"
                            "2 succeeded, 1 failed, 0 unreachable, 0 timed out\n";
    const std::string out = "---------------\nalpha,bravo (2)\n---------------\n  same\n"
                            "---------------\ncharlie (1)\n---------------\n  other\n";
    for (unsigned short columns : {0, 30}) {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        std::string slavePath = ptsname(master);
        int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        ASSERT_EQ(fchown(slave, alice.uid, alice.gid), 0);
        termios raw{};
        ASSERT_EQ(tcgetattr(slave, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
        winsize ws{};
        ws.ws_col = columns;
        ws.ws_row = 24;
        ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);

        auto begin = std::chrono::steady_clock::now();
        Started st = startOn(
            *client, alice,
            {"/bin/sh", "-c", "exec mendctl get -n alpha -n bravo -n charlie 2>" + slavePath});
        RunResult r = finish(st);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        close(slave);
        std::string tty;
        fcntl(master, F_SETFL, O_NONBLOCK);
        char buf[4096];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
            tty.append(buf, static_cast<size_t>(n));
        close(master);

        EXPECT_EQ(r.status, 65);
        EXPECT_EQ(r.out, out);
        ASSERT_GE(tty.size(), err.size() + 4) << tty;
        EXPECT_EQ(tty.substr(tty.size() - err.size() - 4), "\r\033[K" + err) << tty;
        std::string draws = tty.substr(0, tty.size() - err.size() - 4);
        const std::regex line(columns == 0 ? "\r(\\d) of 3 done, (\\d) failed, 0 unreachable, "
                                             "0 timed out, (\\d) running\033\\[K"
                                           : "\r([^\r\033]{1,29})\033\\[K");
        size_t count = 0;
        std::string rest = std::regex_replace(draws, line, "");
        for (std::sregex_iterator m(draws.begin(), draws.end(), line), end; m != end; ++m)
            ++count;
        EXPECT_EQ(rest, "") << testing::PrintToString(draws);
        EXPECT_GE(count, 2u) << testing::PrintToString(draws);
        EXPECT_LE(count, static_cast<size_t>(seconds * 10) + 1) << testing::PrintToString(draws);
        if (columns == 0) {
            EXPECT_EQ(
                draws.rfind("\r0 of 3 done, 0 failed, 0 unreachable, 0 timed out, 3 running\033[K",
                            0),
                0u)
                << testing::PrintToString(draws);
            EXPECT_NE(draws.find("\r2 of 3 done, 1 failed, 0 unreachable, 0 timed out, 1 running"),
                      std::string::npos)
                << testing::PrintToString(draws);
        }
    }

    // Into a file: the grouped output and the summary alone.
    RunResult r = mendctl({"get", "-n", "alpha", "-n", "bravo", "-n", "charlie"});
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
}

// A second request within the idle time reuses every target's master: no
// new login on any target, the same output and statuses. After the idle
// time no ssh of the user is left, and the next request logs in again.
TEST_F(Rollout, SessionsReusedWithinTheIdleTime) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    standin(alpha, "echo ok\n");
    standin(bravo, "echo broken; exit 3\n");
    clientConf("mendctl.remote.persist=2\n");
    startHosts();
    RunResult first = mendctl({"get", "-n", "alpha", "-n", "bravo"});
    EXPECT_EQ(first.status, 65);
    EXPECT_EQ(sortedLines(first.out), "alpha: ok\nbravo: broken\n");
    EXPECT_EQ(first.err,
              "bravo: exit status 3\n1 succeeded, 1 failed, 0 unreachable, 0 timed out\n");
    EXPECT_EQ(logins(), (std::vector<size_t>{1, 1}));
    EXPECT_EQ(sshLeft().size(), 2u) << testing::PrintToString(sshLeft());
    for (int i = 0; i < 2; ++i) {
        RunResult again = mendctl({"get", "-n", "alpha", "-n", "bravo"});
        EXPECT_EQ(again.status, first.status);
        EXPECT_EQ(sortedLines(again.out), sortedLines(first.out));
        EXPECT_EQ(again.err, first.err);
        RunResult one = mendctl({"get", "-n", "alpha"});
        EXPECT_EQ(one.status, 0);
        EXPECT_EQ(one.out, "ok\n");
        EXPECT_EQ(one.err, "");
    }
    EXPECT_EQ(logins(), (std::vector<size_t>{1, 1}));
    EXPECT_EQ(runsOn(alpha), 5u);

    EXPECT_TRUE(noSshWithin(6000ms)) << testing::PrintToString(sshLeft());
    RunResult later = mendctl({"get", "-n", "alpha"});
    EXPECT_EQ(later.status, 0);
    EXPECT_EQ(logins(), (std::vector<size_t>{2, 1}));
}

// With 0 no master is kept: every request logs in, and nothing is left.
TEST_F(Rollout, PersistZeroKeepsNoMaster) {
    FleetHost &alpha = addHost("alpha");
    standin(alpha, "echo ok\n");
    clientConf("mendctl.remote.persist=0\n");
    startHosts();
    for (size_t i = 1; i <= 2; ++i) {
        RunResult r = mendctl({"get", "-n", "alpha"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "ok\n");
        EXPECT_EQ(sshLeft(), std::vector<std::string>{});
        EXPECT_EQ(loginsAccepted(alpha), i);
    }
    clientConf("mendctl.remote.persist=3601\n");
    RunResult r = mendctl({"get", "-n", "alpha"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "3601: not a valid value for mendctl.remote.persist (a whole number from 0 "
                     "to 3600)\n");
    EXPECT_EQ(runsOn(alpha), 2u);
}

// A target restarted behind a live master is reached afresh, as if no
// master had been there; one restarted with a new host key is refused.
TEST_F(Rollout, RestartedTargetBehindALiveMaster) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    standin(alpha, "echo ok\n");
    standin(bravo, "echo ok\n");
    startHosts();
    RunResult r = mendctl({"get", "-n", "alpha", "-n", "bravo"});
    EXPECT_EQ(r.status, 0) << r.err;
    stopHost(alpha);
    startHosts();
    r = mendctl({"get", "-n", "alpha", "-n", "bravo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sortedLines(r.out), "alpha: ok\nbravo: ok\n");
    EXPECT_EQ(r.err, "2 succeeded, 0 failed, 0 unreachable, 0 timed out\n");
    EXPECT_EQ(logins(), (std::vector<size_t>{2, 1}));
    r = mendctl({"get", "-n", "alpha"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(logins(), (std::vector<size_t>{2, 1}));

    stopHost(alpha);
    newHostKey(alpha);
    startHosts();
    for (const std::vector<std::string> &args : {
             std::vector<std::string>{"get",      "-n", "alpha"},
             std::vector<std::string>{ "get", "--trust", "-n", "alpha"}
    }) {
        r = mendctl(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "alpha: host key not trusted: the key of alpha has changed; check the "
                         "new key, then remove the old one from known_hosts\n");
    }
    EXPECT_EQ(runsOn(alpha), 3u);
}

// Passwords, a jump host and --trust work with reuse as without it: the
// second request logs in nowhere; a wrong password still fails.
TEST_F(Rollout, PasswordsJumpHostAndTrustWithReuse) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    FleetHost &charlie = addHost("charlie");
    standin(alpha, "echo ok\n");
    standin(bravo, "echo ok\n");
    standin(charlie, "echo ok\n");
    startHosts();
    // Keys cannot help: only the password opens the hosts for bob.
    const std::string keyPath = "/home/alice/.ssh/id_ed25519";
    const std::string key = readWholeFile(inHost(*client, keyPath));
    hostFile(*client, keyPath, "", 0600, alice.uid, alice.gid);
    const std::vector<std::string> withPassword = {
        "get", "-u", "bob", "-p", bobPassword, "-r", "patcher", "-l", rolePassword, "-n", "alpha"};
    for (int i = 0; i < 2; ++i) {
        RunResult r = mendctl(withPassword);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ok\n");
    }
    EXPECT_EQ(loginsAccepted(alpha), 1u);
    RunResult r = mendctl({"get", "-u", "bob", "-p", "wrong", "-n", "alpha"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "alpha: authentication failed as the user bob: neither a key nor the "
                     "password given with -p was accepted; check the password and the user (-u)\n");
    r = mendctl(
        {"get", "-u", "bob", "-r", "patcher", "-l", "wrong", "-n", "alpha", "-p", bobPassword});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("incorrect password"), std::string::npos) << r.err;
    EXPECT_EQ(loginsAccepted(alpha), 1u);
    EXPECT_EQ(runsOn(alpha), 2u);
    hostFile(*client, keyPath, key, 0600, alice.uid, alice.gid);

    // Through alpha as a jump host to bravo, twice: one login each.
    for (int i = 0; i < 2; ++i) {
        r = mendctl({"get", "-H", "alpha", "-n", "bravo"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ok\n");
    }
    EXPECT_EQ(logins(), (std::vector<size_t>{2, 1, 0}));
    // Not through it: a master of its own.
    r = mendctl({"get", "-n", "bravo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(logins(), (std::vector<size_t>{2, 2, 0}));

    // charlie's key unknown: refused, then trusted once, then reused.
    hostFile(*client, "/home/alice/.ssh/known_hosts",
             "alpha " + alpha.hostKey + "\nbravo " + bravo.hostKey + "\n", 0644, alice.uid,
             alice.gid);
    r = mendctl({"get", "-n", "charlie"});
    EXPECT_EQ(r.status, 255);
    r = mendctl({"get", "--trust", "-n", "charlie"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = mendctl({"get", "-n", "charlie"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(loginsAccepted(charlie), 1u);
}

// An interrupted request ends the masters it started or used, as well as
// its own runs: nothing of it is left.
TEST_F(Rollout, InterruptEndsTheMasters) {
    FleetHost &alpha = addHost("alpha");
    FleetHost &bravo = addHost("bravo");
    standin(alpha, "echo started; exec sleep 33\n");
    standin(bravo, "echo started; exec sleep 33\n");
    startHosts();
    Started s = startOn(*client, alice, {"mendctl", "get", "-n", "alpha", "-n", "bravo"});
    auto deadline = std::chrono::steady_clock::now() + 20s;
    auto lines = [&] {
        std::string out = readWholeFile("/proc/self/fd/" + std::to_string(s.out));
        return std::count(out.begin(), out.end(), '\n');
    };
    while (lines() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Each ssh leads a session of its own.
    size_t leaders = 0;
    for (const auto &[pid, cmd] : processes())
        if (cmd.compare(0, 13, "/usr/bin/ssh ") == 0) {
            std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::string state, ppid, pgrp, session;
            fields >> state >> ppid >> pgrp >> session;
            EXPECT_EQ(session, std::to_string(pid)) << cmd;
            EXPECT_EQ(pgrp, std::to_string(pid)) << cmd;
            ++leaders;
        }
    EXPECT_EQ(leaders, 2u);
    kill(s.pid, SIGINT);
    RunResult r = finish(s, 20s);
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.err, "alpha: interrupted\nbravo: interrupted\n"
                     "0 succeeded, 0 failed, 0 unreachable, 0 timed out, 2 interrupted\n");
    EXPECT_TRUE(noSshWithin(1000ms)) << testing::PrintToString(sshLeft());
    bool sleeping = true;
    for (auto end = std::chrono::steady_clock::now() + 3s;
         sleeping && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
        sleeping = false;
        for (const auto &[pid, cmd] : processes())
            sleeping = sleeping || cmd.find("sleep 33") != std::string::npos;
    }
    EXPECT_FALSE(sleeping);
}

} // namespace

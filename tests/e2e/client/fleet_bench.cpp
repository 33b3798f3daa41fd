// The client at fleet scale, side by side with the established fan-out tools
// (run on demand by bench/client_fleet_bench, never in CI: the test is
// disabled). N test hosts (CLIENT_BENCH_HOSTS, default 200), one of them
// down and one whose mendctl sleeps 5 s first; the suite's own mendctl on
// every other host. Timed in the same run, as the same user with keys:
// mendctl get and analyze -x mlist= through the client, and parallel-ssh,
// pdsh and clush running /usr/bin/mendctl get -L on the same hosts; then a
// rollout of three commands in a row (analyze, download, get) on the healthy
// hosts, the client reusing its sessions against the peers; the client's CPU
// beside its ssh children's and its peak memory per target; the hosts'
// set-up time and memory.

#include "fleet.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Figures {
    double wall = 0, ownCpu = 0, allCpu = 0;
    long peakKb = 0;
    RunResult r;
    size_t processesAfter = 0; // in the test's PID namespace, hosts included
};

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

long memAvailableKb() {
    std::istringstream in(slurp("/proc/meminfo"));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 13, "MemAvailable:") == 0)
            return std::stol(line.substr(13));
    return 0;
}

class ClientBench : public FleetTest {
  protected:
    // Every master of the client's ends, so that the next run starts cold.
    void endMasters() {
        for (const auto &[pid, cmd] : processes())
            if (cmd.compare(0, 5, "ssh: ") == 0)
                kill(pid, SIGTERM);
        for (auto end = Clock::now() + 10s; Clock::now() < end;) {
            bool any = false;
            for (const auto &[pid, cmd] : processes())
                any = any || cmd.compare(0, 5, "ssh: ") == 0;
            if (!any)
                break;
            std::this_thread::sleep_for(20ms);
        }
    }
    // Runs `argv` on the client's host; its own CPU time comes from its
    // /proc entry while it is a zombie, the children's from the wait.
    Figures measure(const std::vector<std::string> &argv, const RunOptions &o = {}) {
        Figures f;
        auto begin = Clock::now();
        Started s = startOn(*client, alice, argv, o);
        std::string base = "/proc/" + std::to_string(s.pid);
        while (true) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == s.pid)
                break;
            // Until its exec the child is a copy of this test, whose memory
            // is not the measured program's.
            std::error_code ec;
            if (std::filesystem::read_symlink(base + "/exe", ec) ==
                std::filesystem::read_symlink("/proc/self/exe", ec)) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            std::istringstream status(slurp(base + "/status"));
            for (std::string line; std::getline(status, line);)
                if (line.compare(0, 6, "VmHWM:") == 0)
                    f.peakKb = std::max(f.peakKb, std::stol(line.substr(6)));
            std::this_thread::sleep_for(5ms);
            if (Clock::now() - begin > 600s)
                break;
        }
        f.wall = std::chrono::duration<double>(Clock::now() - begin).count();
        std::string stat = slurp(base + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> v;
        for (std::string w; fields >> w;)
            v.push_back(w);
        double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        if (v.size() > 14)
            f.ownCpu = (std::stod(v[11]) + std::stod(v[12])) / tick;
        f.r = finish(s, 600s);
        f.allCpu = lastCpuSeconds;
        f.processesAfter = processes().size();
        return f;
    }
};

TEST_F(ClientBench, DISABLED_Fleet) {
    int n = 200;
    if (const char *v = getenv("CLIENT_BENCH_HOSTS"))
        n = std::max(3, atoi(v));
    std::vector<std::string> names;
    for (int i = 1; i <= n; ++i) {
        char name[16];
        snprintf(name, sizeof name, n >= 1000 ? "h%04d" : "h%03d", i);
        names.push_back(name);
    }
    const std::string down = names[0], slow = names[1];
    for (const auto &name : names) {
        FleetHost &h = addHost(name);
        h.down = name == down;
    }
    // The slow host's mendctl waits 5 s before it runs the real one.
    hostFile(*hosts[1], "/usr/lib/fleet/mendctl-real", slurp(MENDCTL_BINARY), 04755);
    hostFile(*hosts[1], "/usr/bin/mendctl",
             "#!/bin/sh\nsleep 5\nexec /usr/lib/fleet/mendctl-real \"$@\"\n", 0755);
    long availableBefore = memAvailableKb();
    auto begin = Clock::now();
    startHosts();
    double setup = std::chrono::duration<double>(Clock::now() - begin).count();
    printf("%d hosts up in %.1f s (%.0f ms per host, %.0f ms per host with the keys and layers)\n",
           n, setup, 1000 * setup / n, setupMillis / n);
    std::this_thread::sleep_for(1s);
    long hostsKb = availableBefore - memAvailableKb();
    printf("the hosts take %ld MiB (%ld KiB per host) of the machine's memory\n", hostsKb / 1024,
           hostsKb / n);

    std::string list, healthyList, commaList;
    for (const auto &name : names) {
        list += name + "\n";
        if (name != down && name != slow) {
            healthyList += name + "\n";
            commaList += (commaList.empty() ? "" : ",") + name;
        }
    }
    hostFile(*client, "/home/alice/all", list, 0644, alice.uid, alice.gid);
    hostFile(*client, "/home/alice/healthy", healthyList, 0644, alice.uid, alice.gid);

    auto clientGet = [&](const std::string &file) {
        std::vector<std::string> argv = {"mendctl", "get"};
        std::istringstream in(slurp(inHost(*client, "/home/alice/" + file)));
        for (std::string h; std::getline(in, h);)
            argv.insert(argv.end(), {"-n", h});
        return argv;
    };
    // No host lost or counted twice: each at most once in the summary, and
    // the counts add up to the hosts of the list.
    auto everyHostOnce = [&](const RunResult &r, const std::string &file) {
        std::set<std::string> seenSummary;
        std::istringstream err(r.err);
        std::string line, last;
        for (; std::getline(err, line); last = line) {
            std::string host = line.substr(0, line.find(": "));
            if (host.size() >= 4 && host[0] == 'h' &&
                host.find_first_not_of("0123456789", 1) == std::string::npos) {
                EXPECT_TRUE(seenSummary.insert(host).second) << host << " twice";
            }
        }
        int total = 0;
        std::istringstream counts(last);
        for (std::string word; counts >> word;)
            if (!word.empty() && isdigit(static_cast<unsigned char>(word[0])))
                total += atoi(word.c_str());
        std::istringstream in(slurp(inHost(*client, "/home/alice/" + file)));
        int hostsInList = 0;
        for (std::string h; std::getline(in, h);)
            ++hostsInList;
        EXPECT_EQ(total, hostsInList) << last;
    };

    struct Row {
        std::string what;
        Figures f;
    };
    std::vector<Row> rows;
    const std::string remote = "/usr/bin/mendctl get -L";
    // A first, untimed run warms every host (sshd's first start, the page
    // cache of each root), so that no tool pays for it alone.
    measure(clientGet("all"));
    // The table's client runs start cold (no master left): every tool pays
    // every handshake. Reuse is measured below.
    hostFile(*client, "/etc/patch/patch.conf", "mendctl.remote.persist=0\n");
    endMasters();
    for (const std::string &file : {std::string("healthy"), std::string("all")}) {
        rows.push_back({"mendctl get -n ... (" + file + ")", measure(clientGet(file))});
        everyHostOnce(rows.back().f.r, file);
        rows.push_back({"mendctl analyze -x mlist= (" + file + ")",
                        measure({"mendctl", "analyze", "-x", "mlist=/home/alice/" + file})});
        everyHostOnce(rows.back().f.r, file);
        rows.push_back({"parallel-ssh -p 32 (" + file + ")",
                        measure({"/usr/bin/parallel-ssh", "-p", "32", "-t", "0", "-i", "-h",
                                 "/home/alice/" + file, "-O", "BatchMode=yes", remote})});
        rows.push_back(
            {"pdsh -f 32 (" + file + ")", measure({"/usr/bin/pdsh", "-R", "ssh", "-f", "32", "-w",
                                                   "^/home/alice/" + file, remote})});
        if (getenv("CLIENT_BENCH_WRAPPED") != nullptr)
            rows.push_back({"pdsh -f 32, client's command (" + file + ")",
                            measure({"/usr/bin/pdsh", "-R", "ssh", "-f", "32", "-w",
                                     "^/home/alice/" + file, getenv("CLIENT_BENCH_WRAPPED")})});
        rows.push_back({"clush -f 64 (" + file + ")",
                        measure({"/usr/bin/clush", "-f", "64", "--hostfile", "/home/alice/" + file,
                                 "-o", "-oBatchMode=yes", remote})});
    }
    printf("\n%-38s %8s %8s %8s %9s %8s %6s\n", "run", "wall s", "CPU s", "own CPU", "peak KiB",
           "vs best", "procs");
    for (const std::string half : {"(healthy)", "(all)"}) {
        double best = 1e9;
        for (const Row &row : rows)
            if (row.what.find(half) != std::string::npos &&
                row.what.compare(0, 8, "mendctl ") != 0 &&
                row.what.find("client's") == std::string::npos)
                best = std::min(best, row.f.wall);
        for (const Row &row : rows)
            if (row.what.find(half) != std::string::npos)
                printf("%-38s %8.2f %8.2f %8.2f %9ld %8.2f %6zu%s\n", row.what.c_str(), row.f.wall,
                       row.f.allCpu, row.f.ownCpu, row.f.peakKb, row.f.wall / best,
                       row.f.processesAfter,
                       row.f.r.status == 0 || row.what.find("(all)") != std::string::npos
                           ? ""
                           : " (failed)");
    }

    // The client's own CPU beside its ssh children's, cold, on the healthy
    // hosts; its peak memory per target beyond that of a run on ten.
    {
        Figures f;
        for (const Row &row : rows)
            if (row.what == "mendctl get -n ... (healthy)")
                f = row.f;
        double children = f.allCpu - f.ownCpu;
        // The base: a run on a fifth of the hosts, long enough that the
        // samples are the client's and not the front end's before its exec.
        size_t some = std::max<size_t>(10, names.size() / 5);
        std::vector<std::string> fewer = {"mendctl", "get"};
        for (size_t i = 2; i < 2 + some && i < names.size(); ++i)
            fewer.insert(fewer.end(), {"-n", names[i]});
        Figures small = measure(fewer);
        printf("\nclient CPU %.2f s, its ssh children's %.2f s: %.2f %%; peak %ld KiB at %d "
               "targets, %ld KiB at %zu: %.2f KiB per target beyond\n",
               f.ownCpu, children, children > 0 ? 100 * f.ownCpu / children : 0.0, f.peakKb, n - 2,
               small.peakKb, some,
               static_cast<double>(f.peakKb - small.peakKb) / static_cast<double>(n - 2 - some));
    }

    // A rollout of three commands in a row on the healthy hosts: the client
    // with its sessions reused (the default), without, and the peers.
    {
        const char *const steps[] = {"analyze", "download", "get"};
        struct Triple {
            std::string what;
            double wall = 0, allCpu = 0;
            bool ok = true;
        };
        std::vector<Triple> triples;
        for (const std::string &conf :
             {std::string(""), std::string("mendctl.remote.persist=0\n")}) {
            hostFile(*client, "/etc/patch/patch.conf", conf);
            endMasters();
            Triple t{conf.empty() ? "mendctl, sessions reused" : "mendctl, persist 0"};
            for (const char *step : steps) {
                // get takes no machine list: the same hosts by -n.
                std::vector<std::string> argv = clientGet("healthy");
                argv[1] = step;
                Figures f = measure(argv);
                t.wall += f.wall;
                t.allCpu += f.allCpu;
                t.ok = t.ok && f.r.status == 0;
                if (f.r.status != 0)
                    printf("%s %s: status %d, %zu processes after; %s ... %s", t.what.c_str(), step,
                           f.r.status, f.processesAfter,
                           f.r.err.substr(0, f.r.err.find('\n')).c_str(),
                           f.r.err.substr(f.r.err.rfind('\n', f.r.err.size() - 2) + 1).c_str());
            }
            triples.push_back(t);
        }
        endMasters();
        auto peer = [&](const std::string &what,
                        const std::function<std::vector<std::string>(const std::string &)> &argv) {
            Triple t{what};
            for (const char *step : steps) {
                Figures f = measure(argv(std::string("/usr/bin/mendctl ") + step + " -L"));
                t.wall += f.wall;
                t.allCpu += f.allCpu;
            }
            triples.push_back(t);
        };
        peer("parallel-ssh -p 32", [](const std::string &cmd) {
            return std::vector<std::string>{"/usr/bin/parallel-ssh",
                                            "-p",
                                            "32",
                                            "-t",
                                            "0",
                                            "-i",
                                            "-h",
                                            "/home/alice/healthy",
                                            "-O",
                                            "BatchMode=yes",
                                            cmd};
        });
        peer("pdsh -f 32", [](const std::string &cmd) {
            return std::vector<std::string>{"/usr/bin/pdsh",        "-R", "ssh", "-f", "32", "-w",
                                            "^/home/alice/healthy", cmd};
        });
        peer("clush -f 64", [](const std::string &cmd) {
            return std::vector<std::string>{
                "/usr/bin/clush",  "-f", "64", "--hostfile", "/home/alice/healthy", "-o",
                "-oBatchMode=yes", cmd};
        });
        double best = 1e9;
        for (const Triple &t : triples)
            if (t.what.compare(0, 8, "mendctl,") != 0)
                best = std::min(best, t.wall);
        printf("\nanalyze, download, get in a row on %d hosts\n%-38s %8s %8s %8s\n", n - 2, "run",
               "wall s", "CPU s", "vs best");
        for (const Triple &t : triples) {
            printf("%-38s %8.2f %8.2f %8.2f%s\n", t.what.c_str(), t.wall, t.allCpu, t.wall / best,
                   t.ok ? "" : " (a step failed)");
        }
        endMasters();
    }

    // With a time limit of 3 s no healthy host fails while all handshakes run.
    hostFile(*client, "/etc/patch/patch.conf",
             "mendctl.remote.command.timelimit=3\nmendctl.remote.persist=0\n");
    Figures limited = measure(clientGet("all"));
    everyHostOnce(limited.r, "all");
    std::string tail =
        limited.r.err.substr(limited.r.err.rfind('\n', limited.r.err.size() - 2) + 1);
    printf("\ntime limit 3 s, all hosts: %.2f s, %s", limited.wall, tail.c_str());
    EXPECT_EQ(tail, std::to_string(n - 2) + " succeeded, 0 failed, 1 unreachable, 1 timed out\n");

    // SIGINT in the middle: every ssh ends within a second; every host once.
    hostFile(*client, "/etc/patch/patch.conf", "mendctl.remote.persist=0\n");
    Started s = startOn(*client, alice, clientGet("all"));
    std::this_thread::sleep_for(2s);
    kill(s.pid, SIGINT);
    auto sent = Clock::now();
    while (true) {
        bool any = false;
        for (const auto &[pid, cmd] : processes())
            any = any || cmd.compare(0, 13, "/usr/bin/ssh ") == 0;
        if (!any || Clock::now() - sent > 10s)
            break;
        std::this_thread::sleep_for(10ms);
    }
    double gone = std::chrono::duration<double>(Clock::now() - sent).count();
    RunResult r = finish(s);
    EXPECT_EQ(r.status, 130);
    everyHostOnce(r, "all");
    tail = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    printf("SIGINT after 2 s: every ssh gone after %.2f s; %s", gone, tail.c_str());
    EXPECT_LT(gone, 1.0);

    // A machine list of 10,000 names (none resolves: the hosts' name service
    // is files only, so nothing leaves the test): accepted, every name once in
    // the summary, the descriptors bounded by the window, not by the list.
    const int many = 10000;
    std::string manyList;
    for (int i = 0; i < many; ++i)
        manyList += "nohost" + std::to_string(i) + "\n";
    hostFile(*client, "/home/alice/many", manyList, 0644, alice.uid, alice.gid);
    auto manyBegin = Clock::now();
    Started m = startOn(*client, alice, {"mendctl", "analyze", "-x", "mlist=/home/alice/many"});
    size_t most = mostDescriptorsOpen(m, 600s);
    RunResult mr = finish(m, 600s);
    double manyWall = std::chrono::duration<double>(Clock::now() - manyBegin).count();
    EXPECT_EQ(mr.status, 66);
    std::set<std::string> named;
    std::istringstream manyErr(mr.err);
    for (std::string line; std::getline(manyErr, line);) {
        if (line.compare(0, 6, "nohost") == 0) {
            EXPECT_TRUE(named.insert(line.substr(0, line.find(": "))).second) << line;
        }
    }
    EXPECT_EQ(named.size(), static_cast<size_t>(many));
    tail = mr.err.substr(mr.err.rfind('\n', mr.err.size() - 2) + 1);
    EXPECT_EQ(tail, "0 succeeded, 0 failed, 10000 unreachable, 0 timed out\n");
    printf("%d names: %.2f s, at most %zu descriptors open; %s", many, manyWall, most,
           tail.c_str());
    // 0, 1, 2, the signalfd, three per running ssh, three while one starts.
    EXPECT_LE(most, 4u + 3 * 32 + 3);
}

} // namespace

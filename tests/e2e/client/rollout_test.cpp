// The management client over a rollout of several steps: host ranges in
// -n values and machine lists, the report and the retry list a script reads
// after each step, the progress line on a terminal, and sessions reused
// from one step to the next (tests/support/fleet.h).

#include "fleet.h"

#include <algorithm>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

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

    const std::string usage = "\nusage: mendctl.cim subcommand [--trust] [connection-option "
                              "value] ... -- [-n system-name] ... [argument] ...\n";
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
        EXPECT_EQ(r.err, "mendctl.cim: " + c.name + ": " + c.message + usage);
    }
    // The first request only: the refused ones ran nowhere.
    for (FleetHost *h : web)
        EXPECT_EQ(runsOn(*h), 1u) << h->name;
    EXPECT_EQ(runsOn(db3), 1u);
}

} // namespace

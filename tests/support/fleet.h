// A fleet of test hosts for the management client, as a fleet would run it:
// each host a network namespace (and UTS namespace: its own node name) with
// a private root of its own, an overlay of "/" over a shared layer with the
// suite installed (mendctl set-user-ID, the tools, the client, the property
// files, users, sudo rules, sshd's configuration), plus a layer of the
// host's own (its sshd host key, whatever the test writes). Every host but
// the client runs the real sshd on its own address.
//
// Isolation: the test process first enters a mount namespace of its own and
// a PID namespace whose init (a child that lives as long as the test and
// dies with it) holds the network namespace with the bridge; every host
// links to that bridge by a veth pair. The addresses, 198.18.0.0/16 and
// 2001:db8::/64, exist only there: nothing is added to the machine's own
// namespaces, and no route leads out. When the test ends, however it ends,
// init dies, and with it every process of the PID namespace (sshd, ssh,
// remote commands); the namespaces and mounts go with their last user.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/types.h>
#include <deque>
#include <vector>

#include "privateroot.h"

struct FleetHost {
    std::string name;
    int number = 0;    // its place: addresses, hardware address and link name
    std::string addr;  // IPv4
    std::string addr6; // IPv6
    int port = 22;
    bool sshd = true;
    bool down = false; // listed, but never started
    pid_t pid = -1;    // the process holding the namespaces (sshd, or a sleeper)
    std::string upper;
    std::string veth;    // its link on the bridge
    std::string hostKey; // public key line
};

/// A process started in a host, still running.
struct Started {
    pid_t pid = -1;
    int out = -1, err = -1, in = -1;
};

class FleetTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    /// Declares a host; `sshd` false for the client's host. Files for its own
    /// layer may be written with hostFile before startHosts.
    FleetHost &addHost(const std::string &name, bool sshd = true, int port = 22);
    void hostFile(const FleetHost &host, const std::string &path, const std::string &content,
                  mode_t mode = 0644, uid_t uid = 0, gid_t gid = 0);
    /// Brings every declared host up and waits until each sshd listens.
    void startHosts();
    /// Ends a host (its namespaces go with it); startHosts starts it again.
    void stopHost(FleetHost &host);
    /// A new host key for a host, before it is started again.
    void newHostKey(FleetHost &host);

    /// A path inside a running host's root, as seen from the test.
    std::string inHost(const FleetHost &host, const std::string &path) const;

    /// Runs `argv` (argument zero is the path) inside `host` as `user`.
    RunResult runOn(const FleetHost &host, const TestUser &user,
                    const std::vector<std::string> &argv, const RunOptions &options = {});
    Started startOn(const FleetHost &host, const TestUser &user,
                    const std::vector<std::string> &argv, const RunOptions &options = {});
    RunResult finish(Started &s, std::chrono::seconds limit = std::chrono::seconds(120));
    /// The most descriptors `s` held open at once, sampled until it ends
    /// (it is left to `finish`) or `limit` has passed.
    size_t mostDescriptorsOpen(const Started &s, std::chrono::seconds limit);
    /// mendctl with `args` on the client's host, as alice.
    RunResult mendctl(const std::vector<std::string> &args, const RunOptions &options = {});

    /// The logins `host`'s sshd accepted so far (its log survives a restart).
    size_t loginsAccepted(const FleetHost &host) const;

    /// Processes of the test's PID namespace, by outer PID, with their
    /// command lines (NULs as spaces).
    std::vector<std::pair<pid_t, std::string>> processes() const;

    /// The suite's shared layer, written before startHosts.
    void suiteFile(const std::string &path, const std::string &content, mode_t mode = 0644,
                   uid_t uid = 0, gid_t gid = 0);

    FleetHost *client = nullptr;
    std::vector<FleetHost *> hosts; // in declaration order, without the client
    TestUser root{"root", 0, 0};
    TestUser alice{"alice", 2100, 2100};
    TestUser bob{"bob", 2101, 2101};
    TestUser patcher{"patcher", 2102, 2102};
    static constexpr const char *alicePassword = "Fleet pw 'a' $(x) \\ ;";
    static constexpr const char *bobPassword = "bob-login-pw";
    static constexpr const char *rolePassword = "Role pw \"r\" `y`";
    /// The peak resident size of the last process `finish` waited for.
    long lastMaxRssKb = 0;
    /// Its user and system time, with the children it waited for.
    double lastCpuSeconds = 0;
    /// Milliseconds from the first fork to the last sshd listening.
    double setupMillis = 0;

  private:
    std::string scratch_, suite_;
    pid_t init_ = -1;
    int fabricNs_ = -1;
    int cleaner_ = -1; // where "/" is not a mount point: the scratch cleaner's pipe
    std::deque<FleetHost> all_;
    bool entered_ = false;
    void runInFabric(const std::vector<std::string> &ipBatch);
    void writeSuite();
};

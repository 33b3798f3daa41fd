/// The fan-out: one ssh per target through a sliding window, all driven by
/// one poll loop in one process (no thread per host). Descriptors stay
/// bounded by the window: three pipes' ends per running ssh, plus the
/// signal descriptor and the askpass socket.
///
/// Process layout: the client forks each ssh as the leader of a session and
/// process group of its own (its ProxyCommand and askpass helpers join it),
/// so that
/// a time limit or an interruption ends the whole group. Standard input is a
/// pipe the client keeps open until ssh ends (the remote command's watcher
/// ends the remote mendctl when it closes); standard output and error are
/// pipes the loop reads. Every pipe end is close-on-exec; the signals the
/// loop handles are blocked and read from a signalfd, and unblocked in each
/// child before it execs.
///
/// Output: with one target, the remote bytes unchanged on the same streams.
/// With several, each line prefixed with "NAME: ", written whole, as it
/// arrives; a line longer than LINE_PIECE bytes is passed on in pieces, each
/// with the prefix (framing.h). Grouped output keeps each target's lines
/// until it ends (at most `outputLimit` bytes of them, grouped.h) and prints
/// identical results once, each line indented below its header. Why ssh
/// failed is read from its log (sshlog.h). With several targets, a stream that
/// is a terminal gets each line's control characters escaped (terminal.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "report.h"
#include "request.h"

namespace cim {

struct FleetSettings {
    int window = 32;
    int connectTimeout = 10; // seconds
    int timeLimit = 0;       // seconds from the established session; 0: none
    bool grouped = false;
    size_t outputLimit = 64 * 1024 * 1024; // grouped output kept per target, in bytes
    // Staged rollout: the first `firstWave` targets run first (0: no waves);
    // the rest follow only when at most `waveFailures` of them did not succeed.
    int firstWave = 0;
    int waveFailures = 0;
    std::string workDir;                          // private directory (0700): logs, askpass socket
    std::string askpassSocket;                    // empty without -p
    std::vector<TargetRecord> *records = nullptr; // filled at the end when given
    std::string controlDir; // reused sessions' sockets (control.h); empty: none
    int persist = 0;        // seconds a master stays idle
};

/// Runs the request on every target; returns the exit status.
int runFleet(const Request &req, const FleetSettings &settings);

} // namespace cim

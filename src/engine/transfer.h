/// One transfer of a repository's file into the partial directory, as the
/// transfer child runs it: libcurl, sizes bounded, redirects only to https.
///
/// fxwsvc's child runs it in the helper `fxwfetch`, a fresh image executed
/// after the drop to the transfer user, so that nothing of root's memory
/// (the configuration, secret.conf) is within a network child's reach. The
/// publisher's check, which drops nothing, runs it in its own child.
#pragma once

#include <cstdint>
#include <string>

namespace repo {

// What a transfer child tells its parent, as its exit code.
enum Outcome : int {
    Arrived = 0,
    Retry = 1,      // a failure that may pass: try this mirror again
    NextFailed = 2, // a failure this mirror will repeat (HTTP 4xx, TLS)
    NextRefused = 3 // a refusal: too large, a redirect not followed
};

struct TransferRequest {
    std::string url, proxy, cafile;
    std::string name;        // the entry of the partial directory
    std::string partialPath; // that directory, for messages
    int partialFd = -1;
    uint64_t limit = 0;
    bool keep = false; // resume what the entry holds
    long lowSpeedLimit = 0, lowSpeedTime = 0;
    bool progress = false;
};

/// Runs the transfer, writes the reason of a failure to `reportFd` and ends
/// the process with its Outcome.
[[noreturn]] void runTransfer(const TransferRequest &r, int reportFd);

} // namespace repo

/// The host's side of a signed repository (fxwsvc, as root): the trusted
/// keys, the transfers, the checks of an index against the host's memory of
/// the repository, and the archives' way into the spool.
///
/// Every transfer runs in a child process that has dropped root for the
/// transfer user (`_mendsuite`, else `nobody`), with an empty environment,
/// writing only into the spool's partial directory, which root made for it.
/// Root reads what the child left through a descriptor opened without
/// following links and checks those bytes before anything else uses them.
///
/// Failures are `RepoFailure`s: a transfer that did not succeed (network,
/// TLS, too slow, every mirror down) or a refusal (a check failed).
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "repoindex.h"

namespace repo {

struct SourceConfig {
    std::vector<std::string> urls; // mirrors, tried in order
    std::string name;              // empty: the one first accepted
    unsigned long threshold = 1;
    long lowSpeedLimit = 1000; // bytes per second
    long lowSpeedTime = 30;    // seconds
    std::string cafile, proxy;
};

struct RepoFailure {
    bool refused; // a check failed; otherwise a transfer did
    std::string text;
};

/// Reads the parameters' values into `cfg`; "" or what is wrong with them.
std::string parseSourceConfig(const std::string &urls, const std::string &threshold,
                              const std::string &limit, const std::string &time, SourceConfig *cfg);

/// The public keys in `dir` (*.pub): the directory and each file root's and
/// writable by root alone, no symbolic link among them. Throws RepoFailure.
std::vector<PublicKey> loadTrustedKeys(const std::string &dir);

/// The transfer user's IDs: `_mendsuite`, else `nobody`.
bool transferUser(uid_t *uid, gid_t *gid);

/// The partial directory of the spool open at `spoolFd`: made (or taken
/// over) by root, owned by the transfer user, mode 0700.
int openPartialDir(int spoolFd, const std::string &spool, uid_t uid, gid_t gid);

struct Fetcher {
    SourceConfig cfg;
    int partialFd = -1;
    std::string partialPath;
    uid_t uid = 0;
    gid_t gid = 0;
    bool progress = false; // one line of progress on a terminal
    bool drop = true;      // become the transfer user (the publisher's check stays itself)
    /// Where fetchArchive's lines about mirrors given up go (each a whole
    /// line); standard error when not set.
    std::function<void(const std::string &line)> note;
    /// Fetches `rel` (relative to the mirror) from mirror `m` into the entry
    /// `name` of the partial directory, at most `limit` bytes, resuming what
    /// is there when `resume`. Tries a failed transfer three times with
    /// growing waits. "" when it arrived, else the reason; `refused` tells a
    /// refusal (HTTP 4xx, too large, a redirect not followed) from a failure.
    /// While a child receives, `receiving` (when given) is called again and
    /// again, each call bounded; it returns whether anything new arrived. A
    /// child during which nothing arrives for longer than its own time-outs
    /// allow is ended.
    std::string fetch(size_t m, const std::string &rel, const std::string &name, uint64_t limit,
                      bool resume, bool *refused,
                      const std::function<bool()> &receiving = {}) const;
};

/// The accepted index: its body (text and read).
struct AcceptedIndex {
    std::string text;
    IndexBody body;
    size_t mirror = 0; // where it came from
};

/// Fetches the index from the mirrors in turn and accepts the first that
/// passes every check against the trusted keys and the host's state below
/// `stateDir`, which it then records. Every mirror's failure is written to
/// standard error. Throws RepoFailure when none passes (refused when any
/// mirror's index was refused).
AcceptedIndex acceptIndex(const Fetcher &f, const std::vector<PublicKey> &keys,
                          const std::string &stateDir, time_t now);

/// Fetches the archive of `p` (from the index's mirror first, then the
/// others), copies it while checking its bytes into a new root's file of the
/// spool (open at `spoolFd`), readable by all, and checks its pkginfo there.
/// Root reads, hashes and copies the partial file as it grows, while the
/// transfer goes on; what it hashed is exactly what its copy holds.
/// Returns that file's name, for the caller to rename into place. Throws
/// RepoFailure.
std::string fetchArchive(const Fetcher &f, const AcceptedIndex &index, const IndexPatch &p,
                         int spoolFd, const std::string &spool);

} // namespace repo

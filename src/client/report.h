/// What a script reads after a remote request: the report (one JSON object
/// per target, in the request's order, then the counts) and the retry list
/// (the targets that did not succeed, one a line, a machine list for the
/// next run). Both files are written whole or not at all: a temporary file
/// of the user's own (mode 0600) beside the named path, renamed over it.
/// The client runs with the user's identity only, so the files are the
/// user's; a name that is a link is replaced, never followed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cim {

/// One target's result as the report gives it.
struct TargetRecord {
    std::string name;
    const char *outcome = "notstarted"; // exited, unreachable, hostkey, auth, lost,
                                        // timedout, interrupted, notstarted
    int status = -1;                    // the remote status when exited, else -1
    std::string reason;                 // ssh's reason; empty: none
    int64_t startMs = -1, endMs = -1;   // milliseconds since the epoch; -1: not started
};

/// The counts line's figures.
struct Counts {
    int succeeded = 0, failed = 0, unreachable = 0, timedOut = 0, interrupted = 0, notStarted = 0;
};
Counts countRecords(const std::vector<TargetRecord> &records);

/// The report's text: one line per record, then {"counts": {...}}.
std::string reportText(const std::vector<TargetRecord> &records);
/// The retry list's text: the names of the records that did not succeed.
std::string retryText(const std::vector<TargetRecord> &records);
/// "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utcMillis(int64_t ms);
/// `text` as a JSON string, quotes included; bytes that are not UTF-8
/// become U+FFFD.
std::string jsonString(const std::string &text);

/// Checks, before anything runs, that a file can be put at `path`: a
/// temporary file is made beside it and removed. False with errno set.
bool canReplace(const std::string &path);
/// Puts `text` at `path` as above. False with errno set; nothing changed.
bool replaceFile(const std::string &path, const std::string &text);

} // namespace cim

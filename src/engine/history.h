/// The record of changes: who installed or removed which patch, when, and how
/// it ended. fixinst and fixdel add one line per run that named a patch, in
/// /var/log/mendsuite/history and in the system log (facility authpriv):
///
///   2026-12-23T19:50:01Z user=admin(2000) patch=120001-01 operation=install outcome=ok
///   2026-12-23T19:51:12Z user=unknown patch=120002-01 operation=remove outcome=failed status=4
///
/// The time is UTC. The user is the one who asked: the audit login user of the
/// process where the kernel keeps one (it survives the set-user-ID switch and
/// su), else the real user of the mendctl that started the tool (through
/// fxwsvc when that ran it), else "unknown". Nothing here changes what a tool
/// prints or how it exits: a history that cannot be written gives one warning.
/// Each installed record also keeps who installed it (`historyRecordInstaller`)
/// for `fixinst -p`.
#pragma once

#include <string>
#include <ctime>
#include <sys/types.h>

namespace historyPaths {
inline constexpr const char *dir = "/var/log/mendsuite";
inline constexpr const char *file = "/var/log/mendsuite/history";
} // namespace historyPaths

struct Requester {
    std::string shown; // "NAME(UID)", "UID" when the ID has no name, or "unknown"
    uid_t uid;         // when known
    bool known;
};

/// The user who asked for this run, looked up on the first call and kept:
/// the tools call historyTakeRequester when they start, before they change
/// anything, so that a run whose mendctl is gone by its end (killed by the
/// user who asked) still names him.
const Requester &historyRequester();
/// Looks the requester up now and passes it on to the tools this one starts
/// (fxwsvc's fixinst runs).
void historyTakeRequester();

/// `time` as the history writes it: "YYYY-MM-DDTHH:MM:SSZ".
std::string historyTime(time_t time);

/// Adds the run's one line: `operation` is "install" or "remove", `status`
/// the tool's exit status (0: "outcome=ok").
void historyAdd(const char *operation, const std::string &id, int status);
/// The same for a run that `user` asked for: the one who began what a later
/// run completes.
void historyAddFor(const std::string &user, const char *operation, const std::string &id,
                   int status);

/// Writes who asked into the record being built at `recordDir` (its
/// modification time says when); read back by historyInstaller.
void historyRecordInstaller(const std::string &recordDir);
/// Who installed the record at `recordDir` and when; "unknown" and the
/// time of its log where an older record has no such note.
void historyInstaller(const std::string &recordDir, std::string *who, std::string *when);

/// `fixinst -p`: one line per installed patch, in the order of installation:
/// "ID TIME USER SYNOPSIS". Takes no lock and needs no privileges (the
/// database is readable by all); records still being installed or removed
/// are not listed. Throws ToolFailure (code 0) when the database cannot be
/// read.
int historyListInstalled();

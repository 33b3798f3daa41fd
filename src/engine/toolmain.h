/// What the four tools share at start: a safe process state (standard
/// descriptors, a umask that creates nothing open by accident, the message
/// catalogue) and the check that they run as the superuser.
///
/// The lines that mendctl's filter tables match (progress, "Patch ID failed",
/// "See PATH/log for details", the install log) are a protocol between the
/// programs, not messages: they are printed untranslated in every locale, so
/// that a translation cannot change what the filters let through. Only the
/// texts the filters pass on unmatched, and the reasons after a matched
/// prefix, are translated.
#pragma once

/// Call first in main. `name` is used in messages. Without `superuserOnly`
/// (fixinst's listing, which any user may run) other users are not refused.
void toolStart(const char *name, bool superuserOnly = true);
/// The name given to toolStart, for messages.
const char *toolName();

#include <string>

/// The one failure of the tools: the exit code and the text of the failure
/// line. The file-system primitives and the database throw it with code 0,
/// not yet decided, and the errno of the failed call; the tool that catches
/// it there decides the code. What reaches a tool's main is turned into the
/// failure line and the status in that one place.
struct ToolFailure {
    int code = 0;
    std::string text;
    int err = 0; // errno of the failed call, 0 when there was none
    const char *what() const { return text.c_str(); }
};

/// Ends the tool with the failure's code and its failure line: the tool's
/// name, then the text, each of whose lines is written with its control
/// characters escaped (the parts that name hostile things are escaped where
/// they are composed; this is the last guard).
[[noreturn]] void exitWithFailure(const ToolFailure &failure);
/// From now on a fatal stop of the base library (no temporary directory, a
/// program that cannot be started, the ordering's reading of a patch, memory)
/// ends the tool as a failure of its own: the failure line with the library's
/// message, then `then` on a line of its own when it is not null, and the
/// status `code`, which the tool's manual page lists. A tool names the code
/// of each step of its run that reaches the library.
void toolFailsWith(int code, const char *then = nullptr);
/// The whole main of a tool whose every failure ends in that line: toolStart,
/// then `run`; a failure that reaches it ends as exitWithFailure ends it.
int toolMain(const char *name, int (*run)(int argc, char **argv), int argc, char **argv);

/// Throws the failure `code` with `text`.
[[noreturn]] void fail(int code, const std::string &text);
/// The failure of a call on `what`: "WHAT: reason", not yet decided.
ToolFailure sysFailure(const std::string &what, int err);
/// Throws sysFailure for `what` with the current errno.
[[noreturn]] void throwErrno(const std::string &what);

/// printf into a string, for messages composed before they are shown.
std::string strprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

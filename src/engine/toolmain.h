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

/// The start of toolMain. `name` is used in messages. Without `superuserOnly`
/// (a tool that answers some requests for any user) other users are not
/// refused here; the tool calls toolRequireSuperuser where they are.
void toolStart(const char *name, bool superuserOnly = true);
/// Ends with status 2 and "NAME: must be run by the superuser" for another user.
void toolRequireSuperuser();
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

/// The common failure line: the tool's name, then the text, each of whose
/// lines is written with its control characters escaped (the parts that name
/// hostile things are escaped where they are composed; this is the last
/// guard).
void toolWriteFailureLine(const ToolFailure &failure);

/// How a tool ends, in one place: toolMain turns every failure of its run
/// into the tool's failure line and a status its manual page lists. What no
/// step decided (a ToolFailure of code 0, memory running out, any other
/// exception, a fatal stop of the base library: no temporary directory, a
/// program that cannot be started, the ordering's reading of a patch) gets
/// the code of the step the run is in, `undecided` until the run names
/// another with toolFailsWith, and the step's `then` line after its text.
struct ToolEnding {
    const char *name;
    int undecided;
    const char *then = nullptr;
    /// Writes the failure line of a failure whose code is decided and
    /// returns the status to end with; null: toolWriteFailureLine and the
    /// failure's code.
    int (*report)(const ToolFailure &failure) = nullptr;
    /// As toolStart's.
    bool superuserOnly = true;
};
/// The whole main of a tool: toolStart, then `run`, whose status it returns;
/// whatever fails ends as the ending says, and nothing reaches
/// std::terminate.
int toolMain(const ToolEnding &ending, int (*run)(int argc, char **argv), int argc, char **argv);
/// Inside a catch block: what was caught, as toolMain would end it (a
/// failure of no code but a ToolFailure's own).
ToolFailure caughtFailure();
/// The step the run enters: from now on what no step decided ends with
/// `code` (a status of the tool's manual page), and `then`, when not null,
/// on a line of its own after the failure's text.
void toolFailsWith(int code, const char *then = nullptr);
/// Ends the tool with `failure` as toolMain ends a failure of its run.
[[noreturn]] void toolEnd(ToolFailure failure);

/// Throws the failure `code` with `text`.
[[noreturn]] void fail(int code, const std::string &text);
/// The failure of a call on `what`: "WHAT: reason", not yet decided.
ToolFailure sysFailure(const std::string &what, int err);
/// Throws sysFailure for `what` with the current errno.
[[noreturn]] void throwErrno(const std::string &what);

/// printf into a string, for messages composed before they are shown.
std::string strprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

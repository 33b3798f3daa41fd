/// Process utilities: allocation that never fails, the fatal exit, the
/// absolute-path check, filtered command execution and temporary directories.
///
/// What is here succeeds or ends the process with one of the statuses below
/// (the readers elsewhere in the library return an `Error` instead). Messages are looked up in
/// the catalogue by the caller (or here) before they are formatted.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <libintl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "argv.h"
#include "lines.h"
#include "pattern.h"
#include "result.h"

#define _(msgid) gettext(msgid)
/// Marks a text for the catalogue that is looked up later, with _(), where it
/// is shown (texts in tables).
#define N_(msgid) msgid

/// Exit statuses of the whole program.
enum : int {
    EXIT_OK = 0,
    EXIT_FAILED = 1,      // system call, authorization, configuration, tool
    EXIT_NO_ENGINE = 124, // a tool of the analysis engine is not installed
    EXIT_BAD_PATCH = 125, // malformed or inconsistent patch data
    EXIT_USAGE = 126,     // usage or input error
    EXIT_INTERNAL = 127,  // memory, bad filter, no temporary directory, aux tool
};

void *safeMalloc(size_t size);
char *safeStrdup(const char *text);
/// At most the first n characters of the text. Only the tests call it.
char *safeStrndup(const char *text, int n);

/// Ends the process with `status`, after writing the formatted message (the
/// control characters of its %s arguments escaped) to standard error when
/// `format` is not null, ended by one newline: the text's own or an added one.
/// Every error of the program ends this way.
[[noreturn]] void fatal(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
/// perror(text), with the text's control characters escaped, then exit with
/// `status`.
[[noreturn]] void fatal_perror(int status, const char *text);
/// The front end's ending of an error the library returned: its message and
/// a newline, then its status, as `fatal` would end it.
[[noreturn]] void fatalError(const Error &error);

/// How a program whose exit statuses are its own (each of the suite's tools
/// documents its own) ends a fatal stop of this library: called with the
/// library's status (one of those above but 0) and the message, without its
/// last newline, in place of the usual ending, and must not return. A stop
/// inside it ends as usual. Statuses that are not the library's (a tool's own
/// codes, which its usage text and its failure line pass to fatal) are not
/// handed to it.
using FatalHandler = void (*)(int status, const std::string &message);
void setFatalHandler(FatalHandler handler);

/// `text` with every control character (below space, and DEL) written as a
/// visible escape: \n, \r, \t, else \xHH. Diagnostics show names and values
/// from hostile places through it, so that they cannot move the cursor,
/// recolour the terminal or forge a line of their own.
std::string escapeControls(const char *text);

/// printf, with the control characters of every %s argument escaped; those
/// of the format itself (a message's own line breaks) stay as they are.
std::string vformatEscaped(const char *format, va_list ap);
std::string formatEscaped(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// Makes allocation failures of C++ containers end the process like
/// safeMalloc does (status 127 with the system's ENOMEM message). A reserve
/// taken here is freed when memory runs out, so that a program's own ending
/// (setFatalHandler) can still write its line.
void installOutOfMemoryHandler();

/// Writes all of `data` to `fd`, going on after EINTR; false on any other
/// failure, with errno set.
bool writeAll(int fd, const char *data, size_t len);

// ---------------------------------------------------------------------------
// Filtered command execution.
//
// Who forks: the calling process. `runl` forks one child, the tool, and
// waits; the tool keeps the caller's descriptors 0, 1 and 2.
// `arglist_runFilter` forks the tool with its standard output on a pipe when
// an output table is given and its standard error on a second pipe when an
// error table is given. The output table runs in the calling process (so
// actions that record something take effect there); the error table runs in a
// second child, whose changes die with it. Every open stdio stream is flushed
// once before each fork, and the caller closes its copies of the writing ends
// so that end of input arrives when the tool is done.
//
// The child: the program is prepared in the caller before the fork
// (`arglist_prepare`: argument vector, identity, environment, groups, trace
// line); the child only moves the pipes onto 1 and 2 and starts it
// (`execPrepared`), taking the superuser's identity there when asked to: the
// caller and the error filter parse the tool's output as the invoking user.
// A program that cannot be started ends in the child: `perror` with the path
// on the child's standard error (through the error table when there is one)
// and exit code 1, which the caller sees as the tool's result, 1 from `runl`
// and a wait status of 256 from the others. Callers' messages and statuses
// rest on that: a tool that is missing is a tool that failed.
//
// Results: `runl` gives the exit code, or 128 + signal number for a tool
// ended by a signal (so a killed tool never counts as success);
// `arglist_runFilter` and `runlFilter` give the raw wait status.
// ---------------------------------------------------------------------------

using FilterAction = int (*)(const char *line, const char *capture);

struct Filter {
    const char *pattern; // null in the terminating entry
    FilterAction action; // in the terminating entry: the default action
    Pattern *compiled;   // compiled on first use, kept for the process
};

int filterIgnore(const char *line, const char *capture);
int filterPrint(const char *line, const char *capture);
int filterError(const char *line, const char *capture);
int filterStartIgnore(const char *line, const char *capture);
int filterEndIgnore(const char *line, const char *capture);

/// Compiles a pattern of the program's own tables; a malformed one ends the
/// process with status 127 and "Bad filter".
Pattern *regcmpOrDie(const char *pattern);

/// Passes one line through the table, a longer one in the pieces filterfd
/// would make. Only the tests call it: the runners go through filterfd.
void doFilter(Filter *table, const char *line);
void filterfd(int fd, Filter *table);

int runl(const char *path, ...);
/// `as`: whose identity the tool gets (argv.h); the caller and the error
/// filter keep the caller's.
int arglist_runFilter(Filter *out, Filter *err, const char *path, const ArgList &list,
                      RunAs as = RunAs::Caller);
int runlFilter(Filter *out, Filter *err, const char *path, ...);

/// The exit code of a wait status: the code of a normal exit, or 128 plus
/// the number of the signal that ended the process.
int waitExitCode(int status);

// ---------------------------------------------------------------------------
// Temporary directories under /var/tmp.
// ---------------------------------------------------------------------------

/// A directory the run made is removed when SIGINT, SIGTERM or SIGHUP ends
/// it (after a running child has ended: the runners below say when one
/// starts and ends), and the run then ends by that signal. When every
/// described name is taken, some by another user, the name is made
/// unpredictable instead (mkdtemp). Returns the new directory, or the error
/// "/var/tmp: can't create temporary directory" (status 127, `err` the reason
/// of the last attempt). The front end's form that stops on that error is
/// mktmpdir (mendctl.h).
Result<std::string> tmpdirCreate();
void rmrf(const char *directory);
/// Removes the directory before a fatal stop, which reports its own cause:
/// a failed removal adds nothing to it.
void rmrfBeforeFatal(const char *directory);
/// Brackets every child the runners start.
void signalsChildStarts();
void signalsChildEnded();
/// The mask for the life of the object while a patch is made ready for the
/// superuser's install tool: 022, whatever the caller's, so that the tool can
/// read what is made (directories an archive holds no entry for get unzip's
/// default mode, and the install tool gives those to new system directories).
class InstallUmask {
  public:
    InstallUmask();
    ~InstallUmask();
    InstallUmask(const InstallUmask &) = delete;
    InstallUmask &operator=(const InstallUmask &) = delete;

  private:
    mode_t saved_;
};
/// Scratch space for such a patch: a new temporary directory and, when `zip`
/// is not null, the archive unpacked into it ("unzip -q -o ZIP -d DIR"),
/// both under InstallUmask. Returns unzip's exit code, 0 without an archive,
/// or tmpdirCreate's error; `*dir` receives the directory, which the caller
/// removes with rmrf.
Result<int> mkInstallTmpdir(const char *zip, char **dir);

// ---------------------------------------------------------------------------
// Directories that decide what root installs (trust.cpp).
// ---------------------------------------------------------------------------

/// Why a path is not trusted: a directory or entry owned by someone else, or
/// writable by others; or the system's error for it.
struct TrustRefusal {
    enum Kind { byOwner, byMode, byError } kind = byError;
    std::string path; // as far as the walk got, links resolved
    uid_t uid = 0;
    mode_t mode = 0;
    int err = 0;
};

/// Walks the absolute `path` from "/" by descriptor, as sshd's StrictModes
/// checks its files: every directory on the way ("/" included, and those a
/// link leads through) must be root's or `user`'s and writable by others only
/// with the sticky bit. A link is followed only when root or `user` owns it
/// (the last component only with `followLast`). Returns a descriptor of what
/// the path names (opened read-only, close-on-exec, unchecked: the caller
/// holds it to its own rule) and, in `resolved`, where it is, or -1 with
/// `why` set.
int trustWalk(const std::string &path, uid_t user, bool followLast, TrustRefusal *why,
              std::string *resolved = nullptr);
/// What a directory on the way must be, for one the caller opened itself.
bool trustAbove(const std::string &path, const struct stat &st, uid_t user, TrustRefusal *why);
/// Root's or `user`'s, and writable by its owner alone (group and others
/// may not write, sticky or not). False with `why` set otherwise.
bool trustOwnerAlone(const std::string &path, const struct stat &st, uid_t user, TrustRefusal *why);
/// Every entry below the directory `dirfd` (shown as `shown`) held to
/// trustOwnerAlone; a link only to its owner. One descriptor per level.
bool trustTree(int dirfd, const std::string &shown, uid_t user, TrustRefusal *why);
/// The refusal's message, naming the path and the owner or mode at fault:
/// "PATH: owned by NAME(UID): RULE" or "PATH: mode 0775: RULE"; without a
/// rule (a directory on the way), what such a directory must be.
std::string trustRefusalText(const TrustRefusal &why, const char *rule);
/// "NAME(UID)", or the ID alone when it has no name.
std::string trustOwnerName(uid_t uid);

// ---------------------------------------------------------------------------
// Path names.
// ---------------------------------------------------------------------------

/// The formatted path; one that would not fit the platform's path limit
/// (PATH_MAX with its terminator) ends the process with `status` and a
/// message, rather than being cut: 126 when it is built from the command line
/// or configuration, 125 when from patch metadata.
std::string composePath(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

/// Argument lists: growable lists of argument strings for the programs
/// mendctl starts and for the option lists the command line fills.
///
/// A list is a sequence of chunks, one per append, each owning copies of its
/// strings. Appending takes constant time. A chunk may mark one of its strings
/// as secret (a password value): such a string is shown as the mask in every
/// text meant for people (joins and the -V trace) and passed unchanged to a
/// program. Flattened for an exec; joined with single spaces, empty strings
/// skipped, for messages.
#pragma once

#include <csignal>
#include <cstdarg>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "auth.h"

/// What a secret value is shown as.
inline constexpr const char *SECRET_MASK = "********";

struct ArgListChunk {
    std::vector<std::string> argv;
    int secret = -1; // index of the string shown masked, or -1
};

struct ArgList {
    std::vector<ArgListChunk> chunks;
    bool empty() const { return chunks.empty(); }
};

void arglist_concat_argv(ArgList *list, const char *const *argv);
void arglist_concat_arg(ArgList *list, const char *arg);
void arglist_concat_opt_arg(ArgList *list, char opt, const char *value);
void arglist_vconcat(ArgList *list, ...);
void arglist_concat_va(ArgList *list, va_list ap);
void arglist_concat_arglist(ArgList *list, const ArgList &other);
/// Marks the second string of the last chunk (an option's value) as secret.
void arglist_mark_secret(ArgList *list);

ArgList arglist_dup(const ArgList &list);
int arglist_count(const ArgList &list);
/// A new null-terminated vector of new copies of all strings, unmasked. Only
/// the tests call it: a program is started from a PreparedExec.
char **arglist_argv(const ArgList &list);
std::string arglist_tostring(const ArgList &list);
/// The length of arglist_tostring's text. Only the tests call it.
int arglist_strlen(const ArgList &list);
void arglist_free(ArgList *list);

/// The -V count, set by the main module: above 0, every program started is
/// traced on standard error.
extern int verbose;

/// Whose identity a started program gets: the caller's current one, or the
/// superuser's (the privileged identity the program started with). Only the
/// child takes the superuser's, just before execve: the caller keeps the
/// invoking user's identity while it filters what the program writes. The
/// last program a run starts as the superuser (`SuperuserLast`) lets a
/// filtered run's caller give the privileges up for good as soon as the
/// program is forked, before it reads a line of its output.
enum class RunAs { Caller, Superuser, SuperuserLast };

/// A program made ready to start. Everything a child needs is built here, in
/// the process that forks: the argument vector, the identity, the environment,
/// the groups of a privileged program and the -V trace line. Between fork and
/// exec the child then only writes the trace, switches identity, groups and
/// limits, moves descriptors and calls execve: nothing is allocated or looked
/// up there.
struct PreparedExec {
    PreparedExec() = default;
    PreparedExec(const PreparedExec &) = delete;
    PreparedExec &operator=(const PreparedExec &) = delete;
    PreparedExec(PreparedExec &&) = default;
    PreparedExec &operator=(PreparedExec &&) = default;

    std::string path;
    std::vector<std::string> strings; // what argv points into
    std::vector<char *> argv;         // null-terminated
    std::vector<std::string> env;     // a privileged program's clean environment
    std::vector<char *> envp;         // null-terminated, into env; empty: the caller's
    std::string trace;                // the -V line, empty without -V
    uid_t uid = 0;                    // made the real, effective and saved ID
    bool privileged = false;          // gets the superuser's groups and env
    SuperGroups groups;
    // A privileged program's resource limits, and its signal mask (empty).
    struct Limit {
        int resource;
        struct rlimit value;
        struct rlimit fallback; // when the system refuses `value`
    };
    std::vector<Limit> limits;
    sigset_t mask;
};

/// Prepares `path` with the list as its argument vector (the list's first
/// string is argument zero), in the identity the program will be started with
/// (`as`: the caller's effective one, or the superuser's, which fails as
/// switching the privileges on would once they are gone for good):
/// a program started with privileges the invoking user lacks gets the
/// superuser's groups and a clean environment, every signal at its default
/// action and none blocked, no limit on file size, CPU time, address space,
/// data size, locked memory and processes, and open files up to the hard
/// limit: the caller must not be able to make a root program fail half-way.
/// The core-file limit is the caller's.
PreparedExec arglist_prepare(const char *path, const ArgList &list, RunAs as = RunAs::Caller);
/// Starts a prepared program in the current process: writes the trace line
/// (to the standard error in force, so in a filtered run it passes through the
/// error table), makes the prepared identity permanent, gives back the
/// caller's core-file limit, sets a privileged program's groups, limits and
/// signals and calls execve.
/// Returns -1 only when the exec failed, errno telling why.
int execPrepared(const PreparedExec &prepared);
/// Both in one, for the hand-over that replaces the process itself.
int arglist_exec(const char *path, const ArgList &list);

/// Plain null-terminated vectors. Only the tests call these: the program's
/// lists are ArgLists.
int argv_count(const char *const *argv);
void argv_copy(char **dest, const char *const *src);
char **argv_dup(const char *const *argv);
char **vargv(va_list ap);
void argv_free(char **argv);
int argv_strlen(const char *const *argv);
void argv_tostringbuf(char *buf, const char *const *argv);

/// The environment a privileged program receives, built from `environ`-style
/// entries: a fixed PATH, the superuser's HOME, LOGNAME, USER and SHELL, and
/// only the harmless variables of the caller (terminal, language and time
/// zone without "/" or "%", the sanitizers' options).
std::vector<std::string> cleanEnvironment(const char *const *callerEnv);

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

#include <cstdarg>
#include <string>
#include <vector>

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
/// A new null-terminated vector of new copies of all strings, unmasked.
char **arglist_argv(const ArgList &list);
std::string arglist_tostring(const ArgList &list);
int arglist_strlen(const ArgList &list);
void arglist_free(ArgList *list);

/// The -V count, set by the main module: above 0, every program started is
/// traced on standard error.
extern int verbose;

/// Runs `path` with the list as its argument vector (the list's first string
/// is argument zero). Traces the command line when `verbose` is set, makes the
/// current identity permanent and, for a privileged program, gives it the
/// superuser's groups and a clean environment. Returns -1 only when the exec
/// failed, errno telling why.
int arglist_exec(const char *path, const ArgList &list);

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

// Argument lists and plain argument vectors.

#include "argv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "auth.h"
#include "process.h"
#include "util.h"

// Builds command lines as lists of string chunks, renders them for people with secrets masked, and
// runs them. Strings appended together form one chunk, which lets a secret be marked by its place
// in the last chunk. Running is split in two: arglist_prepare gathers strings, environment, limits
// and trace, and execPrepared, which a forked child can call, applies them and calls execve. The
// rest handles plain null-terminated vectors on the heap and builds the reduced environment for
// privileged programs.
extern char **environ;

int verbose;

void arglist_concat_argv(ArgList *list, const char *const *argv) {
    ArgListChunk chunk;
    for (; *argv != nullptr; ++argv)
        chunk.argv.emplace_back(*argv);
    list->chunks.push_back(std::move(chunk));
}

void arglist_concat_arg(ArgList *list, const char *arg) {
    const char *argv[] = {arg, nullptr};
    arglist_concat_argv(list, argv);
}

// Option and value share one chunk, the value at index 1, where arglist_mark_secret expects a
// secret.
void arglist_concat_opt_arg(ArgList *list, char opt, const char *value) {
    char option[3] = {'-', opt, '\0'};
    const char *argv[] = {option, value, nullptr};
    arglist_concat_argv(list, argv);
}

// Reads up to a null pointer, so the arguments must end with one; va_end is left to the caller.
void arglist_concat_va(ArgList *list, va_list ap) {
    ArgListChunk chunk;
    while (const char *arg = va_arg(ap, const char *))
        chunk.argv.emplace_back(arg);
    list->chunks.push_back(std::move(chunk));
}

void arglist_vconcat(ArgList *list, ...) {
    va_list ap;
    va_start(ap, list);
    arglist_concat_va(list, ap);
    va_end(ap);
}

// Works on a copy so that a list can be appended to itself without the loop running over a vector
// that grows.
void arglist_concat_arglist(ArgList *list, const ArgList &other) {
    ArgList copy = arglist_dup(other);
    for (auto &chunk : copy.chunks)
        list->chunks.push_back(std::move(chunk));
}

// Call this right after adding the option and its value: it marks index 1 of the last chunk, and
// does nothing if that chunk has fewer than two strings.
void arglist_mark_secret(ArgList *list) {
    if (!list->chunks.empty() && list->chunks.back().argv.size() >= 2)
        list->chunks.back().secret = 1;
}

ArgList arglist_dup(const ArgList &list) {
    return list;
}

int arglist_count(const ArgList &list) {
    size_t n = 0;
    for (const auto &chunk : list.chunks)
        n += chunk.argv.size();
    return static_cast<int>(n);
}

// The array and its strings are on the heap, for argv_free to release; secrets are not masked.
char **arglist_argv(const ArgList &list) {
    int n = arglist_count(list);
    char **argv = static_cast<char **>(safeMalloc((static_cast<size_t>(n) + 1) * sizeof(char *)));
    int i = 0;
    for (const auto &chunk : list.chunks)
        for (const auto &s : chunk.argv)
            argv[i++] = safeStrdup(s.c_str());
    argv[i] = nullptr;
    return argv;
}

// The text a person sees for one string of a chunk.
static const std::string &shown(const ArgListChunk &chunk, size_t i) {
    // Static because the function returns a reference to it.
    static const std::string mask = SECRET_MASK;
    if (static_cast<int>(i) == chunk.secret && !chunk.argv[i].empty())
        return mask;
    return chunk.argv[i];
}

std::string arglist_tostring(const ArgList &list) {
    std::string text;
    for (const auto &chunk : list.chunks)
        for (size_t i = 0; i < chunk.argv.size(); ++i) {
            // Empty strings leave no double space: "-a", "", "b" gives "-a b".
            const std::string &s = shown(chunk, i);
            if (s.empty())
                continue;
            if (!text.empty())
                text += ' ';
            text += s;
        }
    return text;
}

int arglist_strlen(const ArgList &list) {
    return static_cast<int>(arglist_tostring(list).size());
}

void arglist_free(ArgList *list) {
    list->chunks.clear();
}

PreparedExec arglist_prepare(const char *path, const ArgList &list, RunAs as) {
    PreparedExec p;
    p.path = path;
    for (const auto &chunk : list.chunks)
        for (const auto &s : chunk.argv)
            p.strings.push_back(s);
    for (auto &s : p.strings)
        p.argv.push_back(s.data());
    p.argv.push_back(nullptr);
    if (verbose != 0) {
        p.trace = path;
        p.trace += ':';
        for (const auto &chunk : list.chunks)
            for (size_t i = 0; i < chunk.argv.size(); ++i) {
                p.trace += ' ';
                p.trace += shown(chunk, i);
            }
        p.trace += '\n';
    }
    p.uid = as != RunAs::Caller ? authSuperuserIdentity() : geteuid();
    p.privileged = authStartsPrivileged(p.uid);
    if (p.privileged) {
        p.groups = authSuperGroups(p.uid);
        p.env = cleanEnvironment(environ);
        for (auto &e : p.env)
            p.envp.push_back(e.data());
        p.envp.push_back(nullptr);
        // Unlimited, or where the system allows no more, the hard limit.
        for (int resource : {RLIMIT_FSIZE, RLIMIT_CPU, RLIMIT_AS, RLIMIT_DATA, RLIMIT_MEMLOCK,
                             RLIMIT_NPROC, RLIMIT_NOFILE}) {
            PreparedExec::Limit limit = {
                resource, {RLIM_INFINITY,      RLIM_INFINITY},
                 {                  }
            };
            if (getrlimit(static_cast<__rlimit_resource_t>(resource), &limit.fallback) != 0)
                continue;
            limit.fallback.rlim_cur = limit.fallback.rlim_max;
            if (resource == RLIMIT_NOFILE)
                limit.value = limit.fallback; // an unlimited count is refused
            p.limits.push_back(limit);
        }
        sigemptyset(&p.mask);
    }
    return p;
}

int execPrepared(const PreparedExec &p) {
    for (size_t done = 0; done < p.trace.size();) {
        ssize_t n = write(STDERR_FILENO, p.trace.data() + done, p.trace.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a trace that cannot be written does not stop the program
        done += static_cast<size_t>(n);
    }
    authBecomePermanently(p.uid);
    restoreCoreLimit();
    if (p.privileged) {
        authAssumeSuperGroups(p.groups);
        // Raising a hard limit needs the superuser, whose identity this is
        // now. A limit the system refuses is left as it is.
        for (const auto &limit : p.limits) {
            auto resource = static_cast<__rlimit_resource_t>(limit.resource);
            if (setrlimit(resource, &limit.value) != 0)
                setrlimit(resource, &limit.fallback);
        }
        // Ignored signals and the mask survive execve; handlers do not.
        struct sigaction byDefault = {};
        byDefault.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                sigaction(sig, &byDefault, nullptr);
        sigprocmask(SIG_SETMASK, &p.mask, nullptr);
    }
    execve(p.path.c_str(), p.argv.data(), p.envp.empty() ? environ : p.envp.data());
    return -1;
}

int arglist_exec(const char *path, const ArgList &list) {
    PreparedExec prepared = arglist_prepare(path, list);
    // Whatever standard error holds goes out before the trace, as it would
    // before a fork.
    if (!prepared.trace.empty())
        fflush(stderr);
    return execPrepared(prepared);
}

int argv_count(const char *const *argv) {
    int n = 0;
    while (argv[n] != nullptr)
        ++n;
    return n;
}

void argv_copy(char **dest, const char *const *src) {
    for (; *src != nullptr; ++src, ++dest)
        *dest = safeStrdup(*src);
    *dest = nullptr;
}

char **argv_dup(const char *const *argv) {
    int n = argv_count(argv);
    char **copy = static_cast<char **>(safeMalloc((static_cast<size_t>(n) + 1) * sizeof(char *)));
    argv_copy(copy, argv);
    return copy;
}

char **vargv(va_list ap) {
    // Counting uses a copy, because walking ap itself would use up the arguments the second loop
    // needs.
    va_list count;
    va_copy(count, ap);
    int n = 0;
    while (va_arg(count, const char *) != nullptr)
        ++n;
    va_end(count);
    char **argv = static_cast<char **>(safeMalloc((static_cast<size_t>(n) + 1) * sizeof(char *)));
    for (int i = 0; i < n; ++i)
        argv[i] = safeStrdup(va_arg(ap, const char *));
    argv[n] = nullptr;
    return argv;
}

void argv_free(char **argv) {
    for (char **p = argv; *p != nullptr; ++p)
        free(*p);
    free(argv);
}

// Length of the text argv_tostringbuf writes, without its NUL: "ab", "", "c" sums 3 + 2, less 1,
// giving 4 for "ab c". The buffer needs one byte more.
int argv_strlen(const char *const *argv) {
    int sum = 0;
    for (; *argv != nullptr; ++argv) {
        int len = static_cast<int>(strlen(*argv));
        if (len > 0)
            sum += len + 1;
    }
    return sum > 0 ? sum - 1 : 0;
}

void argv_tostringbuf(char *buf, const char *const *argv) {
    char *pos = buf;
    for (; *argv != nullptr; ++argv) {
        size_t len = strlen(*argv);
        if (len == 0)
            continue;
        memcpy(pos, *argv, len);
        pos += len;
        *pos++ = ' ';
    }
    // The last space becomes the NUL; with no text written there is none to replace, and pos[-1]
    // would lie before the buffer.
    if (pos != buf)
        pos[-1] = '\0';
    else
        *buf = '\0';
}

// ---------------------------------------------------------------------------
// The environment of a privileged program.
// ---------------------------------------------------------------------------

namespace {
// Always passes an entry whatever its value; IfPlain drops it if the value contains a slash or a
// percent sign.
enum class Keep { Always, IfPlain };

struct EnvRule {
    const char *name; // a name ending in "*" matches every name with that prefix
    Keep keep;
};

// What a privileged program may inherit; everything else is dropped.
// clang-format off
const EnvRule envRules[] = {
    {"TERM",          Keep::IfPlain},
    {"LANG",          Keep::IfPlain},
    {"LANGUAGE",      Keep::IfPlain},
    {"LC_*",          Keep::IfPlain},
    {"TZ",            Keep::IfPlain},
#ifdef MENDCTL_SANITIZE
    // Only where the tests run under the sanitizers: an instrumented root
    // program would honour a log_path of the user's choosing.
    {"ASAN_OPTIONS",  Keep::Always },
    {"UBSAN_OPTIONS", Keep::Always },
#endif
};
// clang-format on

bool nameMatches(const char *rule, const std::string &name) {
    // "LC_*" compares the first three characters, so LC_ALL matches; a rule without a star must
    // match in full, so LANG does not cover LANGUAGE.
    size_t n = strlen(rule);
    if (n > 0 && rule[n - 1] == '*')
        return name.compare(0, n - 1, rule, n - 1) == 0;
    return name == rule;
}
} // namespace

// The fixed entries come first, and no rule names them, so the caller's PATH or HOME cannot get
// in.
std::vector<std::string> cleanEnvironment(const char *const *callerEnv) {
    std::vector<std::string> env = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=/root",
        "LOGNAME=root",
        "USER=root",
        "SHELL=/bin/sh",
    };
    for (const char *const *p = callerEnv; p != nullptr && *p != nullptr; ++p) {
        const char *eq = strchr(*p, '=');
        if (eq == nullptr)
            continue;
        std::string name(*p, eq);
        const char *value = eq + 1;
        for (const auto &rule : envRules) {
            if (!nameMatches(rule.name, name))
                continue;
            // LANG=en_US.UTF-8 passes, TZ=Europe/Paris does not. The break ends the search, so a
            // later rule cannot let the entry in.
            if (rule.keep == Keep::IfPlain && strpbrk(value, "/%") != nullptr)
                break;
            env.emplace_back(*p);
            break;
        }
    }
    return env;
}

// Filtered command execution. The process layout is written once in util.h;
// in short:
//
//   runl               caller ──fork──> tool (caller's 0, 1, 2)
//   arglist_runFilter  caller ──fork──> tool, 1 and/or 2 on pipes
//                      caller ──fork──> error filter (only with an error table)
//                      the caller filters the tool's standard output itself
//
// Every pipe is created close-on-exec, so the tool holds only what it got as
// 1 and 2, and no other process keeps a writing end open: end of input
// arrives as soon as the tool and its descendants are done.

#include "util.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "auth.h"

// Process-wide; each process of a run has its own copy.
static int ignoring;

int filterIgnore(const char *, const char *) {
    return 1;
}

int filterPrint(const char *line, const char *) {
    if (ignoring == 0) {
        fputs(line, stdout);
        putchar('\n');
    }
    return 1;
}

int filterError(const char *line, const char *) {
    if (ignoring == 0) {
        fputs(line, stderr);
        putc('\n', stderr);
    }
    return 1;
}

// The switches never consume: the line goes on through the table.
int filterStartIgnore(const char *, const char *) {
    ignoring = 1;
    return 0;
}

int filterEndIgnore(const char *, const char *) {
    ignoring = 0;
    return 0;
}

Pattern *regcmpOrDie(const char *pattern) {
    Pattern *compiled = regcmp(pattern);
    if (compiled == nullptr)
        fatal(EXIT_INTERNAL, _("Bad filter \"%s\""), pattern);
    return compiled;
}

static void filterLine(Filter *table, const char *line) {
    char capture[LINE_BUFFER];
    Filter *entry = table;
    for (; entry->pattern != nullptr; ++entry) {
        // Compiled when a line first reaches the entry, and kept.
        if (entry->compiled == nullptr)
            entry->compiled = regcmpOrDie(entry->pattern);
        if (regex(entry->compiled, line, capture) != nullptr && entry->action(line, capture) != 0)
            return;
    }
    entry->action(line, nullptr);
}

void doFilter(Filter *table, const char *line) {
    // The capture buffer holds 999 characters; a longer line (from a caller
    // other than filterfd) is filtered in the pieces filterfd would make.
    size_t length = strnlen(line, LINE_BUFFER);
    if (length < LINE_BUFFER) {
        filterLine(table, line);
        return;
    }
    char piece[LINE_BUFFER];
    while (*line != '\0') {
        size_t n = strnlen(line, LINE_BUFFER - 1);
        memcpy(piece, line, n);
        piece[n] = '\0';
        filterLine(table, piece);
        line += n;
    }
}

namespace {
// Standard error is unbuffered, which costs one write per filtered line, and
// standard output into a pipe is written in pieces of 4096 bytes. While a
// stream is filtered, standard output, when it is no terminal, gets a larger
// buffer, and standard error, when neither is a terminal, is fully buffered
// too; filterfd flushes both streams before every read that may wait, so
// nothing a tool has said is held back while the tool is quiet, and on a
// terminal the lines keep their interleaving. Afterwards both streams are
// buffered as before.
class FilterBuffering {
  public:
    FilterBuffering() {
        if (depth++ != 0)
            return;
        bool outTerminal = isatty(1) != 0;
        if (!outTerminal) {
            fflush(stdout);
            setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
            outBuffered = true;
        }
        if (!outTerminal && !isatty(2)) {
            fflush(stderr);
            setvbuf(stderr, errBuffer, _IOFBF, sizeof errBuffer);
            errBuffered = true;
        }
    }
    ~FilterBuffering() {
        if (--depth != 0)
            return;
        if (outBuffered) {
            // Unbuffered first: a full buffering without a buffer given would
            // keep this one; this way the stream allocates its usual one.
            fflush(stdout);
            setvbuf(stdout, nullptr, _IONBF, 0);
            setvbuf(stdout, nullptr, _IOFBF, 0);
            outBuffered = false;
        }
        if (errBuffered) {
            fflush(stderr);
            setvbuf(stderr, nullptr, _IONBF, 0);
            errBuffered = false;
        }
    }
    FilterBuffering(const FilterBuffering &) = delete;
    FilterBuffering &operator=(const FilterBuffering &) = delete;

  private:
    static inline int depth;
    static inline bool outBuffered, errBuffered;
    static inline char outBuffer[65536];
    static inline char errBuffer[BUFSIZ];
};

// Which entries of a table may match a line, by the line's first byte (bit i
// for entry i), so that a line meets the matcher only for the entries it can
// match: most table patterns are anchored, and most lines fail all but one or
// two of them on their first byte. An entry not yet compiled counts as a
// possible match until a line reaches it and compiles it, as it would without
// the index. Patterns whose match the first byte decides ("^[^ ]", "^$") are
// not run at all, and those that are a start anchor and text are compared
// here. Built for one filterfd call, so tables that change between calls
// are seen afresh.
class TableIndex {
  public:
    static constexpr size_t MAX_ENTRIES = 64;

    explicit TableIndex(Filter *table) : table_(table) {
        while (table[entries_].pattern != nullptr)
            ++entries_;
        if (entries_ > MAX_ENTRIES)
            return;
        for (size_t i = 0; i < entries_; ++i)
            unknown_ |= uint64_t{1} << i;
        for (size_t i = 0; i < entries_; ++i)
            if (table[i].compiled != nullptr)
                learn(i);
    }

    bool usable() const { return entries_ <= MAX_ENTRIES; }

    // filterLine for a line of `length` characters (its first NUL), with the
    // standard printing actions written without measuring the line again.
    void filter(const char *line, size_t length) {
        char capture[LINE_BUFFER];
        unsigned char first = static_cast<unsigned char>(line[0]);
        uint64_t candidates = may_[first] | unknown_;
        while (candidates != 0) {
            size_t i = static_cast<size_t>(std::countr_zero(candidates));
            candidates &= candidates - 1;
            Filter *entry = table_ + i;
            if ((unknown_ >> i) & 1) {
                if (entry->compiled == nullptr)
                    entry->compiled = regcmpOrDie(entry->pattern);
                learn(i);
                if (((may_[first] >> i) & 1) == 0)
                    continue;
            }
            bool matches;
            if ((sure_[first] >> i) & 1)
                matches = true;
            else if (const char *literal = literal_[i])
                matches =
                    length >= literalLength_[i] && memcmp(line, literal, literalLength_[i]) == 0;
            else
                matches = regex(entry->compiled, line, capture) != nullptr;
            if (matches && act(entry->action, line, length, capture) != 0)
                return;
        }
        act(table_[entries_].action, line, length, nullptr);
    }

  private:
    void learn(size_t i) {
        PatternShape shape = patternShape(table_[i].compiled);
        for (unsigned b = 0; b < 256; ++b)
            if ((shape.firstBytes[b >> 6] >> (b & 63)) & 1) {
                may_[b] |= uint64_t{1} << i;
                if (shape.firstByteDecides)
                    sure_[b] |= uint64_t{1} << i;
            }
        literal_[i] = shape.literal;
        literalLength_[i] = shape.literalLength;
        unknown_ &= ~(uint64_t{1} << i);
    }

    static int act(FilterAction action, const char *line, size_t length, const char *capture) {
        FILE *to = action == filterPrint ? stdout : action == filterError ? stderr : nullptr;
        if (to == nullptr)
            return action(line, capture);
        if (ignoring == 0) {
            fwrite_unlocked(line, 1, length, to);
            putc_unlocked('\n', to);
        }
        return 1;
    }

    Filter *table_;
    size_t entries_ = 0;
    uint64_t unknown_ = 0;
    uint64_t may_[256] = {};
    uint64_t sure_[256] = {};               // and where the first byte alone decides a match
    const char *literal_[MAX_ENTRIES] = {}; // "^" and a text: a compare decides
    size_t literalLength_[MAX_ENTRIES] = {};
};
} // namespace

void filterfd(int fd, Filter *table) {
    ignoring = 0;
    FilterBuffering buffering;
    TableIndex index(table);
    // Lines are cut as fgets with a 1000-byte buffer cuts them: at most 999
    // characters, through the newline; a line ends at its first NUL. The block
    // is read with read(2), so that output can be flushed exactly when more
    // input must be waited for.
    constexpr size_t BLOCK = 65536;
    char block[BLOCK + 1];
    size_t start = 0, end = 0;
    bool atEnd = false;
    // Where the next NUL of the input is (end when none): a line cut at a
    // newline before it is as long as the cut says, without measuring it.
    size_t nul = 0;
    auto filter = [&](char *piece, size_t cut) {
        if (!index.usable()) {
            filterLine(table, piece);
            return;
        }
        size_t at = static_cast<size_t>(piece - block);
        if (nul < at) {
            void *next = memchr(piece, '\0', end - at);
            nul = next != nullptr ? static_cast<size_t>(static_cast<char *>(next) - block) : end;
        }
        index.filter(piece, at + cut <= nul ? cut : strlen(piece));
    };
    for (;;) {
        size_t avail = end - start;
        size_t window = avail < LINE_BUFFER - 1 ? avail : LINE_BUFFER - 1;
        char *piece = block + start;
        if (char *nl = static_cast<char *>(memchr(piece, '\n', window))) {
            size_t cut = static_cast<size_t>(nl - piece);
            *nl = '\0';
            start += cut + 1;
            filter(piece, cut);
        } else if (avail >= LINE_BUFFER - 1 || (atEnd && avail > 0)) {
            size_t n = avail >= LINE_BUFFER - 1 ? LINE_BUFFER - 1 : avail;
            char saved = piece[n];
            piece[n] = '\0';
            filter(piece, n);
            piece[n] = saved;
            start += n;
        } else if (atEnd) {
            break;
        } else {
            memmove(block, piece, avail);
            start = 0;
            end = avail;
            fflush(stdout);
            fflush(stderr);
            ssize_t n;
            while ((n = read(fd, block + end, BLOCK - end)) < 0 && errno == EINTR)
                ;
            if (n <= 0)
                atEnd = true; // end of input, or a read error: nothing more to read
            else
                end += static_cast<size_t>(n);
            void *next = memchr(block, '\0', end);
            nul = next != nullptr ? static_cast<size_t>(static_cast<char *>(next) - block) : end;
        }
    }
    close(fd);
}

static pid_t forkFlushed() {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        fatal_perror(EXIT_FAILED, "fork");
    return pid;
}

static int waitFor(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fatal_perror(EXIT_FAILED, "waitpid"); // never report a tool we lost as a success
    return status;
}

// In a child: the exec failed (errno tells why).
[[noreturn]] static void execFailed(const char *path) {
    perror(path);
    _exit(EXIT_FAILED);
}

int runl(const char *path, ...) {
    ArgList list;
    va_list ap;
    va_start(ap, path);
    arglist_concat_va(&list, ap);
    va_end(ap);
    PreparedExec prepared = arglist_prepare(path, list);
    signalsChildStarts();
    pid_t pid = forkFlushed();
    if (pid == 0) {
        execPrepared(prepared);
        execFailed(path);
    }
    int status = waitFor(pid);
    signalsChildEnded();
    return waitExitCode(status);
}

// Makes `fd` the descriptor `target` of a child about to exec, without the
// close-on-exec flag the pipe was created with.
static void moveTo(int fd, int target) {
    if (fd == target) {
        fcntl(fd, F_SETFD, 0);
        return;
    }
    if (dup2(fd, target) < 0)
        execFailed("dup2");
}

int arglist_runFilter(Filter *out, Filter *err, const char *path, const ArgList &list, RunAs as) {
    PreparedExec prepared = arglist_prepare(path, list, as);
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (out != nullptr && pipe2(outPipe, O_CLOEXEC) != 0)
        fatal_perror(EXIT_FAILED, "pipe");
    if (err != nullptr && pipe2(errPipe, O_CLOEXEC) != 0)
        fatal_perror(EXIT_FAILED, "pipe");

    signalsChildStarts();
    pid_t tool = forkFlushed();
    if (tool == 0) {
        if (out != nullptr) {
            moveTo(outPipe[1], 1);
            close(outPipe[0]);
            if (outPipe[1] != 1)
                close(outPipe[1]);
        }
        if (err != nullptr) {
            moveTo(errPipe[1], 2);
            close(errPipe[0]);
            if (errPipe[1] != 2)
                close(errPipe[1]);
        }
        execPrepared(prepared);
        execFailed(path);
    }

    // The child holds the saved privileged ID it takes root from; nothing
    // here needs it any longer.
    if (as == RunAs::SuperuserLast)
        authLastSuperuserForked();
    if (out != nullptr)
        close(outPipe[1]);
    if (err != nullptr)
        close(errPipe[1]);

    pid_t errorFilter = -1;
    if (err != nullptr) {
        errorFilter = forkFlushed();
        if (errorFilter == 0) {
            if (out != nullptr)
                close(outPipe[0]);
            filterfd(errPipe[0], err);
            fflush(nullptr);
            _exit(EXIT_OK);
        }
        close(errPipe[0]);
    }

    if (out != nullptr)
        filterfd(outPipe[0], out);

    int status = waitFor(tool);
    if (errorFilter > 0)
        waitFor(errorFilter);
    signalsChildEnded();
    return status;
}

int runlFilter(Filter *out, Filter *err, const char *path, ...) {
    ArgList list;
    va_list ap;
    va_start(ap, path);
    arglist_concat_va(&list, ap);
    va_end(ap);
    int status = arglist_runFilter(out, err, path, list);
    arglist_free(&list);
    return status;
}

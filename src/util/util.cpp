// Memory, the fatal exit and the presence checks.

#include "util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/wait.h>
#include <unistd.h>

// Goes through exit(), so stdio buffers are flushed and atexit handlers run before the process
// ends.
[[noreturn]] static void exitWith(int status) {
    exit(status);
}

// Never hands a null pointer to its caller. malloc does not go through the handler that
// installOutOfMemoryHandler sets, so failure is dealt with here. A null from malloc(0), which the
// C standard permits, would also end the process.
void *safeMalloc(size_t size) {
    void *p = malloc(size);
    if (p == nullptr) {
        // fatal_perror takes its reason from errno.
        errno = ENOMEM;
        fatal_perror(EXIT_INTERNAL, nullptr);
    }
    return p;
}

// The caller owns the copy and releases it with free(). The text must be non-null and terminated.
char *safeStrdup(const char *text) {
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(safeMalloc(n));
    memcpy(copy, text, n);
    return copy;
}

// Copies at most n bytes, so the text needs no terminator within its first n. With "abcdef" and 3
// the result is "abc"; zero or a negative n gives an empty string that still has to be freed.
char *safeStrndup(const char *text, int n) {
    size_t count = 0;
    // A negative n cast to size_t would become a huge limit, so the cast is made only for positive
    // values.
    if (n > 0)
        count = strnlen(text, static_cast<size_t>(n));
    char *copy = static_cast<char *>(safeMalloc(count + 1));
    memcpy(copy, text, count);
    copy[count] = '\0';
    return copy;
}

// Makes control bytes visible so that a text stays on one line. Backslashes already in the text
// are not doubled, so the result cannot be turned back reliably.
std::string escapeControls(const char *text) {
    std::string shown;
    for (const char *p = text; *p != '\0'; ++p) {
        // As a signed char, a byte from 0x80 up would be negative and count as a control.
        // Unsigned, it passes unchanged, which keeps UTF-8 text readable.
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7f) {
            shown += *p;
            continue;
        }
        static const char hex[] = "0123456789abcdef";
        switch (c) {
        case '\n':
            shown += "\\n";
            break;
        case '\r':
            shown += "\\r";
            break;
        case '\t':
            shown += "\\t";
            break;
        default:
            shown += "\\x";
            // The high half comes first: 0x1b gives hex[1] and hex[11], shown as \x1b.
            shown += hex[c >> 4];
            shown += hex[c & 15];
        }
    }
    return shown;
}

// Walks the format itself instead of calling vsnprintf, because only the %s arguments are to be
// escaped: a newline in the format stays a newline, while one inside an argument appears as \n.
// Each argument must be fetched with the type its directive names, or all later ones are misread.
std::string vformatEscaped(const char *format, va_list ap) {
    std::string out;
    for (const char *p = format; *p != '\0';) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        // One conversion: flags, width, precision, length, conversion.
        const char *start = p++;
        p += strspn(p, "-+ #0");
        bool starWidth = *p == '*';
        p += starWidth ? 1 : strspn(p, "0123456789");
        bool starPrecision = false;
        if (*p == '.') {
            ++p;
            starPrecision = *p == '*';
            p += starPrecision ? 1 : strspn(p, "0123456789");
        }
        // An h is only skipped: short arguments arrive promoted to int, and the directive keeps
        // the h for snprintf.
        int longs = 0;
        bool size = false;
        for (; *p == 'l' || *p == 'z' || *p == 'h'; ++p) {
            longs += *p == 'l';
            size = size || *p == 'z';
        }
        char conv = *p;
        // A format that ends inside a directive drops that unfinished piece.
        if (conv == '\0')
            break;
        ++p;
        std::string directive(start, static_cast<size_t>(p - start));
        // Starred values precede the argument itself, width before precision, so these two reads
        // must keep their order and come before the switch.
        int width = starWidth ? va_arg(ap, int) : 0;
        int precision = starPrecision ? va_arg(ap, int) : 0;
        char buf[64];
        // Generic, so that the value reaches snprintf with exactly the type va_arg read. The
        // branches differ only in how many starred integers go in front.
        auto one = [&](auto value) {
            if (starWidth && starPrecision)
                snprintf(buf, sizeof buf, directive.c_str(), width, precision, value);
            else if (starWidth || starPrecision)
                snprintf(buf, sizeof buf, directive.c_str(), starWidth ? width : precision, value);
            else
                snprintf(buf, sizeof buf, directive.c_str(), value);
            out += buf;
        };
        switch (conv) {
        case '%':
            out += '%';
            break;
        // A string has no length bound, so asprintf allocates the result instead of using buf.
        case 's': {
            const char *arg = va_arg(ap, const char *);
            // Width and precision apply to the text as given.
            char *text = nullptr;
            int n = starWidth && starPrecision
                        ? asprintf(&text, directive.c_str(), width, precision, arg)
                    : starWidth || starPrecision
                        ? asprintf(&text, directive.c_str(), starWidth ? width : precision, arg)
                        : asprintf(&text, directive.c_str(), arg);
            // After a failure the pointer has no defined value, so it is neither read nor freed.
            if (n >= 0) {
                // Escaping comes after the cut: "%.2s" of a newline and "bc" keeps the newline and
                // b, shown as \nb, so no escape sequence is split.
                out += escapeControls(text);
                free(text);
            }
            break;
        }
        case 'c':
            one(va_arg(ap, int));
            break;
        case 'd':
        case 'i':
            // The argument's width follows the length letters: z first, then two or more l, then
            // one.
            if (size)
                one(va_arg(ap, ssize_t));
            else if (longs >= 2)
                one(va_arg(ap, long long));
            else if (longs == 1)
                one(va_arg(ap, long));
            else
                one(va_arg(ap, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (size)
                one(va_arg(ap, size_t));
            else if (longs >= 2)
                one(va_arg(ap, unsigned long long));
            else if (longs == 1)
                one(va_arg(ap, unsigned long));
            else
                one(va_arg(ap, unsigned));
            break;
        case 'p':
            one(va_arg(ap, void *));
            break;
        default:
            out += directive; // not used by any message
        }
    }
    return out;
}

std::string formatEscaped(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformatEscaped(format, ap);
    va_end(ap);
    return text;
}

// Null until set, and null again once a stop has taken it.
static FatalHandler fatalHandler;
// Memory kept for the end: freed when memory runs out, so that a program's own
// ending (its failure line, a record of the run) can still be written.
static void *reserve;
// Set when a handler is taken and not cleared afterwards; it tells outOfMemory that a retry is
// worthwhile.
static bool ending;

void setFatalHandler(FatalHandler handler) {
    fatalHandler = handler;
}

// The handler for a stop with `status`, taken for this one stop: a stop
// inside it ends as usual (out of memory too, which must not come back here).
static FatalHandler takeHandler(int status) {
    // The range test relies on the codes from EXIT_NO_ENGINE to EXIT_INTERNAL being contiguous. A
    // stop with another status leaves the handler registered but uncalled.
    bool libraryStatus =
        status == EXIT_FAILED || (status >= EXIT_NO_ENGINE && status <= EXIT_INTERNAL);
    FatalHandler handler = libraryStatus ? fatalHandler : nullptr;
    if (handler != nullptr) {
        fatalHandler = nullptr;
        ending = true;
    }
    return handler;
}

// A handler that returns does not prevent the end: the text still goes to stderr and the process
// exits with `status`. A null format prints nothing, which is how fatal_perror and fatalError
// finish after writing their own line.
void fatal(int status, const char *format, ...) {
    // Taken before formatting, which allocates: running out of memory there then finds `ending`
    // set and can use the reserve.
    FatalHandler handler = takeHandler(status);
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        std::string text = vformatEscaped(format, ap);
        va_end(ap);
        if (handler != nullptr)
            handler(status,
                    !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text);
        fputs(text.c_str(), stderr);
        // Some catalogue texts carry their own newline.
        if (text.empty() || text.back() != '\n')
            fputc('\n', stderr);
    } else if (handler != nullptr) {
        handler(status, "");
    }
    exitWith(status);
}

void fatal_perror(int status, const char *text) {
    // Read first, since later calls may change errno.
    const char *reason = strerror(errno);
    bool named = text != nullptr && *text != '\0';
    if (FatalHandler handler = takeHandler(status))
        handler(status, named ? escapeControls(text) + ": " + reason : std::string(reason));
    // Unnamed (running out of memory), nothing is allocated on this way.
    if (named)
        fprintf(stderr, "%s: %s\n", escapeControls(text).c_str(), reason);
    else
        fprintf(stderr, "%s\n", reason);
    // The handler was already taken above, so this call only exits and does not report twice.
    fatal(status, nullptr);
}

// The message is written as it stands, without escaping, and gets a newline added.
void fatalError(const Error &error) {
    if (FatalHandler handler = takeHandler(error.status))
        handler(error.status, error.message);
    fprintf(stderr, "%s\n", error.message.c_str());
    fatal(error.status, nullptr);
}

// operator new calls this and retries whenever it returns, so it may return only after freeing
// something. Outside an ending it frees the reserve and starts the fatal exit; during one it frees
// the reserve and returns once. With the reserve gone, it goes straight to the unnamed message.
static void outOfMemory() {
    if (reserve != nullptr) {
        free(reserve);
        reserve = nullptr;
        // The allocation is tried again: the ending goes on.
        if (ending)
            return;
    }
    errno = ENOMEM;
    fatal_perror(EXIT_INTERNAL, nullptr);
}

// Further calls keep the existing reserve of 262144 bytes. If that allocation fails, the handler
// is installed all the same and works without it.
void installOutOfMemoryHandler() {
    if (reserve == nullptr)
        reserve = malloc(256 * 1024);
    std::set_new_handler(outOfMemory);
}

// Turns a wait() status into a shell-style code: 0x0500 gives 5, and death by signal 9 gives 137.
int waitExitCode(int status) {
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return (status >> 8) & 0xff;
}

// Repeats until everything is written, as write may accept only part. A length of zero succeeds
// without a call; after false, some of the data may already be out.
bool writeAll(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        // An interrupted call wrote nothing, so the same bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

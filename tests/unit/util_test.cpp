// Memory helpers, the fatal exits, and the tests' own whole-file reader.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include "child.h"
#include "mendctl.h"
#include "process.h"
#include "util.h"

namespace {

// Checks the string and memory helpers, the closing of descriptors and the ways a fatal stop ends
// the program. Calls that exit or change the whole process run through inChild, and the test then
// compares the status and the output in its RunResult. A fatal handler is likewise set only inside
// the child, so it cannot reach other tests. The last test covers readWholeFile on a file whose
// process is gone.
TEST(SafeStrndup, TakesAtMostNCharacters) {
    // A count of zero or below, down to INT_MIN, gives an empty string and not null; one beyond
    // the text stops at its terminator. Each copy is the caller's to free.
    struct Case {
        const char *text;
        int n;
        const char *expected;
    };
    // clang-format off
    const Case cases[] = {
        {"123456-01", 6,       "123456"},
        {"123456-01", 9,       "123456-01"},
        {"123456-01", 20,      "123456-01"},
        {"123456-01", 0,       ""},
        {"123456-01", -1,      ""},
        {"123456-01", INT_MIN, ""},
        {"",          5,       ""},
    };
    // clang-format on
    for (const auto &c : cases) {
        char *copy = safeStrndup(c.text, c.n);
        EXPECT_STREQ(copy, c.expected) << c.text << " " << c.n;
        free(copy);
    }
}

TEST(SafeStrndup, ReadsNoFurtherThanN) {
    // Not terminated within the bound: only n bytes may be looked at.
    char text[3] = {'a', 'b', 'c'};
    // The copy has to add its own terminator: three characters are read, four bytes are needed.
    char *copy = safeStrndup(text, 3);
    EXPECT_STREQ(copy, "abc");
    free(copy);
}

TEST(SafeStrdup, Copies) {
    char text[] = "value";
    char *copy = safeStrdup(text);
    // Changing the source afterwards shows that the copy has memory of its own; a shared buffer
    // would now read "Xalue".
    text[0] = 'X';
    EXPECT_STREQ(copy, "value");
    free(copy);
}

#if !defined(__SANITIZE_ADDRESS__)
// No address space holds SIZE_MAX / 2 bytes, so malloc fails at once without using up real memory.
// AddressSanitizer by default aborts on such a size instead of returning null, hence the condition
// around this test.
TEST(SafeMalloc, ExhaustedMemoryEndsTheRun) {
    RunResult r = inChild([] { safeMalloc(SIZE_MAX / 2); });
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err, std::string(strerror(ENOMEM)) + "\n");
}
#endif

// A forked transfer keeps only what it is given: every other descriptor
// above 2 is closed, the kept ones and the standard three stay.
TEST(CloseDescriptorsExcept, KeepsOnlyTheNamedOnes) {
    RunResult r = inChild([] {
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // dup2 puts the descriptors at known numbers with gaps between them. Status 2 tells a
        // failed setup, such as a descriptor limit too low for 1000, from a wrong result, which is
        // 1.
        for (int fd : {10, 20, 30, 40, 1000})
            if (dup2(null, fd) != fd)
                return 2;
        // Unsorted, with 40 twice and 1 named although it stays anyway: the list need not be in
        // order or free of duplicates.
        const int keep[] = {40, 1, 20, 40};
        closeDescriptorsExcept(keep);
        // Hides the system call from here on; F_GETFD fails on a closed descriptor and changes
        // nothing on an open one.
        auto open = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
        bool kept = open(0) && open(1) && open(2) && open(20) && open(40);
        bool closed = !open(null) && !open(10) && !open(30) && !open(1000);
        return kept && closed ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CheckAbsolute, OnlyTheFirstCharacterCounts) {
    // Called in the test process itself, so a wrong refusal here would end the whole test program.
    for (const char *ok : {"/", "/usr/lib/patch", "/a/../b", "//x"})
        checkAbsolute(ok);
    for (const char *bad : {"", "relative/dir", "./x", " /x"}) {
        RunResult r = inChild([&] { checkAbsolute(bad); });
        EXPECT_EQ(r.status, 126) << bad;
        EXPECT_EQ(r.err, std::string(bad) + ":  not an absolute path\n");
    }
}

TEST(Fatal, MessageAndStatus) {
    // A null format prints nothing at all, not even the newline that other messages get.
    RunResult r = inChild([] { fatal(3, nullptr); });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    r = inChild([] { fatal(126, "%s and %d", "text", 7); });
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err, "text and 7\n");
    r = inChild([] {
        // Without a newline the text is still in the stdio buffer when fatal is called, so it
        // appears in r.out only if the stop flushes it.
        printf("buffered");
        // An empty message is not the same as none: the newline is still written.
        fatal(0, "%s", "");
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "buffered") << "the streams are flushed";
    EXPECT_EQ(r.err, "\n");
    r = inChild([] {
        errno = ENOENT;
        fatal_perror(126, "/some/file");
    });
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err, "/some/file: No such file or directory\n");
    r = inChild([] {
        errno = ENOMEM;
        // Without a name the error text stands alone, with no colon before it.
        fatal_perror(127, nullptr);
    });
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err, std::string(strerror(ENOMEM)) + "\n");
}

// A program with statuses of its own ends the library's stops its way.
void ownEnding(int status, const std::string &message) {
    // Stops again from inside the handler. This must end the process with the inner message and
    // status 126 and not call the handler once more, which would recurse.
    if (message == "again")
        fatal(status, "inner");
    fprintf(stderr, "own %d [%s]\n", status, message.c_str());
    exit(9);
}

TEST(Fatal, AHandlerEndsOnlyTheLibrarysStops) {
    // Status 9 marks a stop that went through the handler, as 1, 125 and 127 do here; 0 and 2
    // bypass it and keep their own output. The handler gets the message already escaped and
    // without its final newline: "%s: can't\n" with a tab in the argument arrives as "/x\ty:
    // can't", the tab shown as two characters.
    struct Case {
        const char *what;
        void (*stop)();
        int status;
        const char *err;
    };
    // clang-format off
    const Case cases[] = {
        {"formatted",      [] { fatal(127, "%s: can't\n", "/x\ty"); },            9,   "own 127 [/x\\ty: can't]\n"},
        {"no message",     [] { fatal(125, nullptr); },                          9,   "own 125 []\n"},
        {"perror",         [] { errno = ENOENT; fatal_perror(1, "/f"); },        9,   "own 1 [/f: No such file or directory]\n"},
        {"perror unnamed", [] { errno = ENOMEM; fatal_perror(127, nullptr); },   9,   "own 127 [Cannot allocate memory]\n"},
        {"own status",     [] { fatal(2, "usage: x"); },                         2,   "usage: x\n"},
        {"success",        [] { fatal(0, nullptr); },                            0,   ""},
        {"inside it",      [] { fatal(126, "again"); },                          126, "inner\n"},
    };
    // clang-format on
    for (const Case &c : cases) {
        RunResult r = inChild([&] {
            setFatalHandler(ownEnding);
            c.stop();
        });
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

// Newline, carriage return and tab get their short forms, other control characters two hex digits,
// as 0x7f becomes \x7f. A backslash is left as it is, so the result cannot be turned back without
// doubt. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
TEST(EscapeControls, EveryControlCharacterIsShownVisibly) {
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {"plain /path-1.0",         "plain /path-1.0"},
        {"a\nforged line",          "a\\nforged line"},
        {"\r\t",                    "\\r\\t"},
        {"\x1b[31mred\x07",          "\\x1b[31mred\\x07"},
        {"\x01\x1f\x7f",             "\\x01\\x1f\\x7f"},
        {"back\\slash",             "back\\slash"},
        {"\xc3\xa4 stays",           "\xc3\xa4 stays"},
    };
    // clang-format on
    for (const auto &[text, shown] : cases)
        EXPECT_EQ(escapeControls(text.c_str()), shown);
}

TEST(Fatal, EscapesTheArgumentsButNotTheFormat) {
    RunResult r = inChild([] {
        // The newline in the format stays a line break while the one in "a\nb" is escaped. Width
        // and precision still apply: "ab" is padded to five, "c" to three, and "xyz" is cut to
        // "xy". The casts matter, since %zu and %ld must meet arguments of exactly those sizes.
        fatal(2, "%s: %d %s,\nnext %c|%5s|%-3s|%.2s|%zu|%ld|%%", "a\nb", -4, "\x1b[0m", 'x', "ab",
              "c", "xyz", size_t{9}, 10L);
    });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "a\\nb: -4 \\x1b[0m,\nnext x|   ab|c  |xy|9|10|%\n");
    r = inChild([] {
        errno = ENOENT;
        fatal_perror(126, "/some\nfile");
    });
    EXPECT_EQ(r.err, "/some\\nfile: No such file or directory\n");
}

// The tests' whole-file reader (runresult.h), as the fleet tests' sampling of
// processes uses it: the command line of a process that went away after the
// file was opened ends there (ESRCH); any other failed read still throws.
TEST(TestSupport, AFileOfAProcessThatWentAwayEndsThere) {
    // Empties the stdio buffers before the fork, so the child carries no copy of pending output.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ends the child by itself should the test return early, before the kill below.
        alarm(60);
        pause();
        _exit(0);
    }
    // Has to be opened while the process lives, as the path is gone afterwards.
    int fd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    kill(pid, SIGKILL);
    // Until it is reaped, a killed process stays as a zombie and keeps its /proc entry, so the
    // wait must come before the read.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    // Opened again through the descriptor: the same file, its process gone.
    EXPECT_EQ(readWholeFile("/proc/self/fd/" + std::to_string(fd)), "");
    close(fd);
    // A file that cannot be found also reads as empty. A directory can be opened, and only the
    // read fails, which is the case that throws.
    EXPECT_EQ(readWholeFile("/no/such/file"), "");
    EXPECT_THROW(readWholeFile("/"), std::system_error); // EISDIR
}

} // namespace

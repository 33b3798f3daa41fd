#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "child.h"
#include "mendctl.h"
#include "util.h"

// Counts the allocations made while `countingAllocations` is set. Sanitizer
// builds bring their own allocator, so the count is taken only without them.
#if !defined(__SANITIZE_ADDRESS__)
#define COUNT_ALLOCATIONS 1
static bool countingAllocations;
static long allocations;
extern "C" void *__libc_malloc(size_t size);
extern "C" void *malloc(size_t size) {
    if (countingAllocations)
        ++allocations;
    return __libc_malloc(size);
}
#endif

namespace {

// Actions that show what reached them.
int outTagged(const char *line, const char *) {
    printf("O:%s\n", line);
    return 1;
}
int errTagged(const char *line, const char *) {
    fprintf(stderr, "E:%s\n", line);
    return 1;
}
int showCapture(const char *, const char *capture) {
    printf("capture=%s\n", capture != nullptr ? capture : "(null)");
    return 1;
}
int showLength(const char *line, const char *) {
    printf("%zu:%.1s\n", strlen(line), line);
    return 1;
}
int reached(const char *line, const char *) {
    printf("reached:%s\n", line);
    return 1;
}
int passOn(const char *line, const char *) {
    printf("passing:%s\n", line);
    return 0;
}
long linesCounted;
int countLine(const char *, const char *) {
    ++linesCounted;
    return 1;
}

void feed(Filter *table, const std::string &text) {
    filterfd(contentFd(text), table);
}

TEST(Filter, OnlyTheTerminatingEntry) {
    static Filter table[] = {
        {nullptr, showCapture, nullptr},
    };
    RunResult r = inChild([] {
        feed(table, "a\n\nb");
        return 0;
    });
    EXPECT_EQ(r.out, "capture=(null)\ncapture=(null)\ncapture=(null)\n");
}

TEST(Filter, FirstConsumingEntryWinsAndZeroGoesOn) {
    // clang-format off
    static Filter table[] = {
        {"^p",                           passOn,      nullptr},
        {"^See ([^ ]*/log)$0 for details", showCapture, nullptr},
        {"^pa",                          reached,     nullptr},
        {"^pa",                          outTagged,   nullptr},
        {nullptr,                        filterPrint, nullptr},
    };
    // clang-format on
    RunResult r = inChild([] {
        feed(table, "pa\npx\nSee /var/x/log for details\nother\n");
        return 0;
    });
    EXPECT_EQ(r.out, "passing:pa\nreached:pa\npassing:px\npx\ncapture=/var/x/log\nother\n");
    EXPECT_EQ(r.err, "");
}

TEST(Filter, SuppressedStretches) {
    // The add subcommand's shape: a line not beginning with a blank ends the
    // stretch; the announcing line starts it and is itself suppressed.
    // clang-format off
    static Filter table[] = {
        {"^[^ ]",               filterEndIgnore,   nullptr},
        {"^Installed packages", filterStartIgnore, nullptr},
        {"^drop",               filterIgnore,      nullptr},
        {"^err",                filterError,       nullptr},
        {nullptr,               filterPrint,       nullptr},
    };
    // clang-format on
    RunResult r = inChild([] {
        feed(table, "a\nInstalled packages:\n p1\n err hidden\n p2\nb\n c\ndrop\nerr shown\n");
        return 0;
    });
    EXPECT_EQ(r.out, "a\nb\n c\n");
    EXPECT_EQ(r.err, "err shown\n");
}

TEST(Filter, PrintConsumesWhileIgnoring) {
    // clang-format off
    static Filter table[] = {
        {"^x",    filterStartIgnore, nullptr},
        {".*",    filterPrint,       nullptr},
        {".*",    reached,           nullptr},
        {nullptr, reached,           nullptr},
    };
    // clang-format on
    RunResult r = inChild([] {
        feed(table, "a\nx\nb\n");
        return 0;
    });
    EXPECT_EQ(r.out, "a\n");
}

TEST(Filter, EachStreamStartsNotIgnoring) {
    // clang-format off
    static Filter table[] = {
        {"^start", filterStartIgnore, nullptr},
        {nullptr,  filterPrint,       nullptr},
    };
    // clang-format on
    RunResult r = inChild([] {
        feed(table, "one\nstart\nhidden\n");
        feed(table, "two\n");
        return 0;
    });
    EXPECT_EQ(r.out, "one\ntwo\n");
}

TEST(Filter, LinesArriveInPiecesOf999) {
    static Filter table[] = {
        {nullptr, showLength, nullptr},
    };
    RunResult r = inChild([] {
        feed(table, std::string(999, 'a') + std::string(501, 'b') + "\n" + std::string(999, 'c') +
                        "\n\nlast");
        // A long line handed to doFilter directly is cut the same way.
        doFilter(table, (std::string(1998, 'd') + "e").c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "999:a\n501:b\n999:c\n0:\n0:\n4:l\n999:d\n999:d\n1:e\n");
}

// filterfd decides many entries from a line's first byte without the matcher;
// what every line meets must be what doFilter gives it line by line: the same
// table in the same state sees the same lines (cut at 999 characters and at
// a NUL) in a fresh process each way.
TEST(Filter, StreamAgreesWithLineByLine) {
    // clang-format off
    static Filter table[] = {
        {"^[^ ]",                   filterEndIgnore,   nullptr},
        {"^$",                      reached,           nullptr},
        {"^Checking installed",     filterIgnore,      nullptr},
        {"^Patch packages",         filterStartIgnore, nullptr},
        {"^Patch [-0-9]* failed",   filterError,       nullptr},
        {"^Patch ([-0-9]*)$0 has",  showCapture,       nullptr},
        {"^See ([^ ]*/log)$0 for",  showCapture,       nullptr},
        {"x$",                      passOn,            nullptr},
        {"^[ab]*c",                 outTagged,         nullptr},
        {"^a*$",                    errTagged,         nullptr},
        {"^(q)$0",                  showCapture,       nullptr},
        {"mid",                     reached,           nullptr},
        {nullptr,                   filterPrint,       nullptr},
    };
    // clang-format on
    static const std::string text =
        std::string("Checking installed patches\n\nPatch packages installed:\n") +
        "  SUNWcsu\nPatch 123456-01 failed\nPatch 1-2 has been\nPatch x has\nSee /a/log for it\n" +
        "See fixinst(1M)\nabc\nc\nbbx\naaa\n\na\nq\nqq\n middle\n" + std::string(1200, 'C') +
        "\nPat" + std::string(1, '\0') + "ch 1 failed\n" + std::string(1, '\0') + "hidden\nend x";
    // The lines as the reader cuts them.
    static std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        size_t n = std::min((nl == std::string::npos ? text.size() : nl) - start, size_t{999});
        std::string piece = text.substr(start, n);
        lines.push_back(piece.substr(0, strlen(piece.c_str())));
        start += n;
        if (start < text.size() && text[start] == '\n' && n < 999)
            ++start;
    }
    RunResult byLine = inChild([] {
        for (const auto &line : lines)
            doFilter(table, line.c_str());
        return 0;
    });
    RunResult stream = inChild([] {
        feed(table, text);
        return 0;
    });
    EXPECT_EQ(stream.out, byLine.out);
    EXPECT_EQ(stream.err, byLine.err);
    EXPECT_NE(byLine.out.find("capture=1-2\n"), std::string::npos);
    // And again with every pattern compiled before the stream starts.
    RunResult compiled = inChild([] {
        for (const auto &line : lines)
            doFilter(table, line.c_str());
        printf("--\n");
        fprintf(stderr, "--\n");
        feed(table, text);
        return 0;
    });
    EXPECT_EQ(compiled.out, byLine.out + "--\n" + byLine.out);
    EXPECT_EQ(compiled.err, byLine.err + "--\n" + byLine.err);
}

TEST(Filter, MalformedPatternOnlyWhenReached) {
    // clang-format off
    static Filter table[] = {
        {"^x",    filterIgnore, nullptr},
        {"[",     filterPrint,  nullptr},
        {nullptr, filterPrint,  nullptr},
    };
    // clang-format on
    RunResult quiet = inChild([] {
        feed(table, "");
        feed(table, "x\nx\n");
        return table[1].compiled == nullptr ? 0 : 2;
    });
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
    RunResult bad = inChild([] {
        feed(table, "x\ny\nz\n");
        return 0;
    });
    EXPECT_EQ(bad.status, 127);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "Bad filter \"[\"\n");
}

#ifdef COUNT_ALLOCATIONS
TEST(Filter, FilteringALineAllocatesNothing) {
    // clang-format off
    static Filter table[] = {
        {"^[^ ]",           filterEndIgnore,   nullptr},
        {"^start",          filterStartIgnore, nullptr},
        {"^(see [a-z]*)$0", showCapture,       nullptr},
        {"^\\.\\.*$",       filterIgnore,      nullptr},
        {nullptr,           filterPrint,       nullptr},
    };
    // clang-format on
    RunResult r = inChild([] {
        const std::string lines[] = {"start", " in", "see abc", "...", std::string(999, 'x'),
                                     "plain", ""};
        for (const auto &line : lines) // compiles the patterns, sets up stdout
            doFilter(table, line.c_str());
        countingAllocations = true;
        for (int i = 0; i < 1000; ++i)
            for (const auto &line : lines)
                doFilter(table, line.c_str());
        countingAllocations = false;
        fprintf(stderr, "%ld\n", allocations);
        return 0;
    });
    EXPECT_EQ(r.err, "0\n");
}
#endif

// clang-format off
Filter outTable[] = {
    {"^count",  countLine,  nullptr},
    {nullptr,   outTagged,  nullptr},
};
Filter errTable[] = {
    {"^e$",     filterIgnore, nullptr},
    {"^count",  countLine,    nullptr},
    {nullptr,   errTagged,    nullptr},
};
// clang-format on

int sh(Filter *out, Filter *err, const char *script) {
    return runlFilter(out, err, "/bin/sh", "sh", "-c", script, nullptr);
}

TEST(Runner, BothStreamsFiltered) {
    RunResult r = inChild([] {
        printf("before\n"); // still buffered: must appear once, before the tool's lines
        int status = sh(outTable, errTable,
                        "echo out1; echo err1 >&2; echo count; echo count >&2; echo out2");
        // The output table ran here, the error table in a process of its own.
        printf("status=%d counted=%ld out=%d err=%d\n", status, linesCounted,
               outTable[0].compiled != nullptr, errTable[0].compiled != nullptr);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "before\nO:out1\nO:out2\nstatus=0 counted=1 out=1 err=0\n");
    EXPECT_EQ(r.err, "E:err1\n");
}

TEST(Runner, ExitCodeAndWaitStatus) {
    RunResult r = inChild([] {
        printf("%d %d %d %d\n", runl("/bin/sh", "sh", "-c", "exit 3", nullptr),
               sh(outTable, errTable, "exit 3"), sh(nullptr, nullptr, "exit 3"),
               sh(outTable, nullptr, "exit 0"));
        return 0;
    });
    EXPECT_EQ(r.out, "3 768 768 0\n");
    EXPECT_EQ(r.err, "");
}

TEST(Runner, KilledBySignal) {
    RunResult r = inChild([] {
        printf("%d %d\n", runl("/bin/sh", "sh", "-c", "kill -KILL $$", nullptr),
               sh(outTable, errTable, "kill -TERM $$"));
        return 0;
    });
    // runl: 128 + signal, so that a killed tool never counts as a success.
    EXPECT_EQ(r.out, "137 15\n");
}

TEST(Runner, CannotExecute) {
    char tmpl[] = "/tmp/filter-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, plain = dir + "/plain", missing = dir + "/missing";
    std::ofstream(plain) << "#!/bin/sh\n";
    chmod(plain.c_str(), 0644);
    RunResult r = inChild([&] {
        printf("%d\n", runl(missing.c_str(), "missing", nullptr));
        fflush(stdout);
        printf("%d\n", runl(plain.c_str(), "plain", nullptr));
        fflush(stdout);
        printf("%d\n", runlFilter(outTable, errTable, missing.c_str(), "missing", nullptr));
        return 0;
    });
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.out, "1\n1\n256\n");
    EXPECT_EQ(r.err, missing + ": No such file or directory\n" + plain +
                         ": Permission denied\nE:" + missing + ": No such file or directory\n");
}

TEST(Runner, NoTablesPassEverythingThrough) {
    RunResult r = inChild([] {
        printf("before\n");
        return sh(nullptr, nullptr, "printf 'a\\n\\nb'; printf '\\ne\\n' >&2") >> 8;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "before\na\n\nb");
    EXPECT_EQ(r.err, "\ne\n");
}

TEST(Runner, BadFilterEndsOnlyTheErrorFilter) {
    // clang-format off
    static Filter badErr[] = {
        {"(",     filterIgnore, nullptr},
        {nullptr, filterError,  nullptr},
    };
    // clang-format on
    RunResult r = inChild([] {
        int status = sh(outTable, badErr, "echo out1; echo err >&2; sleep 0.1; echo out2");
        printf("status=%d\n", status);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "O:out1\nO:out2\nstatus=0\n");
    EXPECT_EQ(r.err, "Bad filter \"(\"\n");
}

TEST(Runner, TraceGoesThroughTheErrorTable) {
    RunResult r = inChild([] {
        verbose = 1;
        int status = sh(nullptr, errTable, "exit 0");
        verbose = 0;
        return status;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "E:/bin/sh: sh -c exit 0\n");
}

TEST(Runner, LargeOutputOnBothStreamsDoesNotStall) {
    // 16 MB on each stream at once; reading one stream to its end before the
    // other would block the tool on the full pipe (and the child is killed
    // after a minute).
    RunResult r = inChild([] {
        int status = sh(outTable, errTable,
                        "line=count$(printf '%094d' 0);"
                        "yes $line | head -c 16000000 & yes $line | head -c 16000000 >&2; wait");
        printf("status=%d counted=%ld\n", status, linesCounted);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "status=0 counted=160000\n");
    EXPECT_EQ(r.err, "");
}

int slowError(const char *line, const char *) {
    usleep(20000);
    fprintf(stderr, "E:%s\n", line);
    fflush(stderr);
    return 1;
}

TEST(Runner, ReturnsOnlyAfterTheErrorFilterIsDone) {
    // The error filter drains slowly: the run must not return, nor the
    // program go on writing, before it has written every line.
    static Filter slowErr[] = {
        {nullptr, slowError, nullptr},
    };
    RunResult r = inChild([] {
        const char *script = "for i in 1 2 3 4 5; do echo $i >&2; done";
        int withOut = sh(outTable, slowErr, script);
        fprintf(stderr, "next %d\n", withOut);
        int alone = sh(nullptr, slowErr, script);
        fprintf(stderr, "last %d\n", alone);
        return 0;
    });
    EXPECT_EQ(r.err, "E:1\nE:2\nE:3\nE:4\nE:5\nnext 0\nE:1\nE:2\nE:3\nE:4\nE:5\nlast 0\n");
}

int openDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

TEST(Runner, EveryPipeEndIsClosed) {
    static Filter quiet[] = {
        {nullptr, filterIgnore, nullptr},
    };
    RunResult r = inChild([] {
        int before = openDescriptors();
        for (int i = 0; i < 100; ++i) {
            sh(quiet, quiet, "echo o; echo e >&2");
            sh(quiet, nullptr, "echo o");
            sh(nullptr, quiet, "echo e >&2");
        }
        printf("%d more\n", openDescriptors() - before);
        return 0;
    });
    EXPECT_EQ(r.out, "0 more\n");
    EXPECT_EQ(r.err, "");
}

TEST(Runner, ArgumentListStaysTheCallers) {
    ArgList list;
    arglist_vconcat(&list, "sh", "-c", "echo \"$0\"", "x y", nullptr);
    RunResult r =
        inChild([&] { return arglist_runFilter(outTable, nullptr, "/bin/sh", list) >> 8; });
    EXPECT_EQ(r.out, "O:x y\n");
    EXPECT_EQ(arglist_count(list), 4);
}

} // namespace

// Output that a filter writes is flushed before filterfd waits for more input,
// even into a pipe: the tool below says one line and then waits until the test
// has seen it on the caller's standard error.
TEST(Runner, OutputIsNotHeldBackWhileTheToolIsQuiet) {
    char dir[] = "/tmp/filter-flush.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int errPipe[2];
    ASSERT_EQ(pipe(errPipe), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        dup2(errPipe[1], 2);
        close(errPipe[0]);
        // clang-format off
        static Filter table[] = {{nullptr, filterError, nullptr}};
        // clang-format on
        std::string script = "echo first; cat " + fifo + " >/dev/null; echo second";
        int status = runlFilter(table, nullptr, "/bin/sh", "sh", "-c", script.c_str(), nullptr);
        _exit(status == 0 ? 0 : 1);
    }
    close(errPipe[1]);
    std::string seen;
    char c;
    while (seen.find('\n') == std::string::npos && read(errPipe[0], &c, 1) == 1)
        seen += c;
    EXPECT_EQ(seen, "first\n");
    int go = open(fifo.c_str(), O_WRONLY); // lets the tool go on
    close(go);
    while (read(errPipe[0], &c, 1) == 1)
        seen += c;
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(seen, "first\nsecond\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(errPipe[0]);
    std::filesystem::remove_all(dir);
}

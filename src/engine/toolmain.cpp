// The start of every tool of the suite.

#include "toolmain.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process.h"
#include "util.h"

static const char *name_ = "";

void toolStart(const char *name, bool superuserOnly) {
    name_ = name;
    fixStandardDescriptors();
    installOutOfMemoryHandler();
    // Every file is given its mode explicitly; the mask only keeps a forgotten
    // one private.
    umask(077);
    // A file-size limit makes a write fail with EFBIG, reported like any
    // other failed write, instead of killing the tool half-way.
    signal(SIGXFSZ, SIG_IGN);
    // Nor may the caller's end of the output pipe: a user who kills his
    // mendctl would stop root's run half-way (and before its history line).
    // A write to a reader that is gone fails with EPIPE, and the run goes on.
    signal(SIGPIPE, SIG_IGN);
    setlocale(LC_ALL, "");
    bindtextdomain("ZOLT_PATCH_LOCALMENDCTL", LOCALEDIR);
    textdomain("ZOLT_PATCH_LOCALMENDCTL");
    if (superuserOnly && geteuid() != 0)
        fatal(2, _("%s: must be run by the superuser"), name);
}

const char *toolName() {
    return name_;
}

std::string strprintf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    if (n < 0)
        fatal_perror(EXIT_INTERNAL, nullptr);
    std::string result(text, static_cast<size_t>(n));
    free(text);
    return result;
}

void exitWithFailure(const ToolFailure &failure) {
    fflush(stdout);
    std::string line = std::string(toolName()) + ": ";
    for (size_t start = 0; start <= failure.text.size();) {
        size_t nl = failure.text.find('\n', start);
        if (nl == std::string::npos)
            nl = failure.text.size();
        line += escapeControls(failure.text.substr(start, nl - start).c_str());
        line += '\n';
        start = nl + 1;
    }
    fputs(line.c_str(), stderr);
    fatal(failure.code, nullptr);
}

static int baseCode;
static const char *baseThen;

static void baseStopped(int, const std::string &message) {
    if (message.empty())
        fatal(baseCode, nullptr); // the message is out already
    exitWithFailure(
        ToolFailure{baseCode, baseThen != nullptr ? message + "\n" + baseThen : message, 0});
}

void toolFailsWith(int code, const char *then) {
    baseCode = code;
    baseThen = then;
    setFatalHandler(baseStopped);
}

int toolMain(const char *name, int (*run)(int argc, char **argv), int argc, char **argv) {
    toolStart(name);
    try {
        return run(argc, argv);
    } catch (const ToolFailure &f) {
        if (f.code == 0)
            throw; // a failure no step decided on is a fault of the tool
        exitWithFailure(f);
    }
}

void fail(int code, const std::string &text) {
    throw ToolFailure{code, text, 0};
}

// The path may come from a patch or a directory another user fills.
ToolFailure sysFailure(const std::string &what, int err) {
    return ToolFailure{0, escapeControls(what.c_str()) + ": " + strerror(err), err};
}

void throwErrno(const std::string &what) {
    throw sysFailure(what, errno);
}

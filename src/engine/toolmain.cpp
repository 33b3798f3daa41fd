// The start of every tool of the suite.

#include "toolmain.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <libintl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "fsops.h"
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
    if (superuserOnly)
        toolRequireSuperuser();
}

void toolRequireSuperuser() {
    if (geteuid() != 0)
        fatal(2, _("%s: must be run by the superuser"), name_);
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

void toolWriteFailureLine(const ToolFailure &failure) {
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
}

static const ToolEnding *ending;
static pid_t toolPid;
static int stepCode;
static const char *stepThen;

[[noreturn]] static void endWithStatus(int status) {
    fflush(nullptr);
    // Not the base's stop: the status is the tool's own now.
    setFatalHandler(nullptr);
    fatal(status, nullptr);
}

void toolEnd(ToolFailure failure) {
    if (failure.code == 0) {
        failure.code = stepCode;
        if (stepThen != nullptr)
            failure.text += std::string("\n") + stepThen;
    }
    int status = failure.code;
    bool reported = false;
    if (ending != nullptr && ending->report != nullptr) {
        try {
            status = ending->report(failure);
            reported = true;
        } catch (...) {
            // A report that failed itself: the common line still says why.
        }
    }
    if (!reported)
        toolWriteFailureLine(failure);
    endWithStatus(status);
}

static void baseStopped(int, const std::string &message) {
    // A child that fails before its exec ends as the base ends it: its
    // parent tells what that means.
    if (getpid() != toolPid)
        return;
    if (message.empty())
        endWithStatus(stepCode); // the message is out already
    toolEnd(ToolFailure{0, message, 0});
}

void toolFailsWith(int code, const char *then) {
    stepCode = code;
    stepThen = then;
    setFatalHandler(baseStopped);
}

int toolMain(const ToolEnding &how, int (*run)(int argc, char **argv), int argc, char **argv) {
    ending = &how;
    toolPid = getpid();
    toolFailsWith(how.undecided, how.then);
    toolStart(how.name, how.superuserOnly);
    try {
        testHook("start");
        return run(argc, argv);
    } catch (...) {
        toolEnd(caughtFailure());
    }
}

ToolFailure caughtFailure() {
    try {
        throw;
    } catch (const ToolFailure &f) {
        return f;
    } catch (const std::bad_alloc &) {
        return ToolFailure{0, strerror(ENOMEM), ENOMEM};
    } catch (const std::exception &e) {
        return ToolFailure{0, strprintf(_("internal error: %s"), e.what()), 0};
    } catch (...) {
        return ToolFailure{0, _("internal error"), 0};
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

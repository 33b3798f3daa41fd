// The analysis engine's tools as the engine and parameter subcommands run them.

#include "engine.h"

#include <cstdlib>
#include <unistd.h>

#include "multipatch.h"
#include "paths.h"

// Stops the command through fatal with EXIT_NO_ENGINE unless path can be executed. access() tests
// with the real user ID, so the invoking user, not just root, needs execute permission on the
// tool.
void checkFixwise(const char *path) {
    if (access(path, X_OK) != 0)
        fatal(EXIT_NO_ENGINE, _("This command requires Fixwise, but Fixwise is not installed."));
}

ArgList engineServiceArgs(const char *mode) {
    ArgList list;
    arglist_vconcat(&list, "fxwsvc", mode, nullptr);
    // A null list adds no -p at all; otherwise the patches go in as one option value, and the
    // string is this function's to free.
    if (char *patches = multiPatchCommaList()) {
        arglist_concat_opt_arg(&list, 'p', patches);
        free(patches);
    }
    return list;
}

ArgList engineSetupArgs(char letter, int count, char **operands, const char *whenNone) {
    ArgList list;
    arglist_concat_arg(&list, "fxwsetup");
    for (int i = 0; i < count; ++i)
        arglist_concat_opt_arg(&list, letter, operands[i]);
    // The fallback counts only when there are no operands: two operands give two options and
    // whenNone is ignored, while none and a null whenNone leave just argument zero.
    if (count == 0 && whenNone != nullptr)
        arglist_concat_opt_arg(&list, letter, whenNone);
    return list;
}

// Consumes the list: it is freed here, so callers must not use it afterwards.
int engineRun(Filter *out, Filter *err, const char *path, ArgList *list) {
    // One privileged run per invocation: the privileges are given up for good
    // once the tool is forked, before its output is read.
    int status = arglist_runFilter(out, err, path, *list, RunAs::SuperuserLast);
    arglist_free(list);
    // The tool's own exit code is not passed on: exit codes 1 and 3, or death by a signal, all
    // become EXIT_FAILED.
    return status == 0 ? EXIT_OK : EXIT_FAILED;
}

int engineSetupRun(char letter, int count, char **operands, const char *whenNone) {
    checkFixwise(paths::fxwsetup);
    ArgList list = engineSetupArgs(letter, count, operands, whenNone);
    return engineRun(nullptr, nullptr, paths::fxwsetup, &list);
}

// clang-format off
Filter downloadFilter[] = {
    {"^$",           filterIgnore, nullptr},
    {"^Assessing",   filterIgnore, nullptr},
    {"^\\.\\.*$",    filterIgnore, nullptr},
    {"^Retrieved",   filterIgnore, nullptr},
    {"^Downloading", filterIgnore, nullptr},
    {nullptr,        filterPrint,  nullptr},
};
// clang-format on
Filter *const updateFilter = downloadFilter;

int engineServiceRunInSpool(const char *mode) {
    checkFixwise(paths::fxwsvc);
    ArgList list = engineServiceArgs(mode);
    // Without a spool directory no -D is passed; a given one goes through checkAbsolute before it
    // reaches the privileged tool.
    if (multiPatchSpoolDir != nullptr) {
        checkAbsolute(multiPatchSpoolDir);
        arglist_concat_opt_arg(&list, 'D', multiPatchSpoolDir);
    }
    return engineRun(downloadFilter, nullptr, paths::fxwsvc, &list);
}

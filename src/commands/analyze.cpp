// The analyze subcommand: the analysis engine's analysis of the system.

#include "analyze.h"

#include <cstdio>
#include <cstring>

#include "engine.h"
#include "multipatch.h"
#include "paths.h"
#include "util.h"

// Builds one command line for fxwsvc in mode -l, runs it and reports how it ended. Option parsing
// fills confargs first; analyzeExecute later adds them behind the mode and the patch list, and
// engineRun sends the tool's two output streams through the filter tables below. Those tables
// decide line by line what is dropped, printed or reported as an error.
ArgList confargs;

void analyzeParseOpt(Subcommand *sc, signed char letter, const char *value) {
    if (letter == 'C') {
        // The engine takes only NAME=VALUE; anything else would end in its
        // usage text instead of ours.
        if (strchr(value, '=') == nullptr || value[0] == '=')
            fatalSyntax(sc, _("%s:  not a parameter assignment (name=value) for -C."), value);
        arglist_concat_opt_arg(&tool_args, 'C', value);
        arglist_concat_opt_arg(&confargs, 'C', value);
    } else if (letter == 'o') {
        // Only the management client makes use of -o.
        arglist_concat_opt_arg(&tool_args, 'o', value);
    } else {
        multiPatchParseOpt(sc, letter, value);
    }
}

// clang-format off
static Filter analyzeFilter[] = {
    {"^$",         filterIgnore, nullptr},
    {"^Assessing", filterIgnore, nullptr},
    {"^\\.",       filterIgnore, nullptr},
    {"^Retrieved", filterIgnore, nullptr},
    {"^Required",  filterIgnore, nullptr},
    {nullptr,      filterPrint,  nullptr},
};

// The dots and parentheses are escaped so that they match literally, and without a leading ^ the
// text is also found behind a prefix. The null pattern takes what is left, so it has to stay last.
static Filter analyzeErrFilter[] = {
    {"StateMachine\\.start\\(\\): State machine failed\\.", analyzeSMF,  nullptr},
    {nullptr,                                              filterError, nullptr},
};
// clang-format on

int analyzeExecute(Subcommand *, int, char **) {
    checkFixwise(paths::fxwsvc);
    ArgList list = engineServiceArgs("-l");
    // Without any -C this adds nothing, and the command stays fxwsvc -l, plus -p if patches were
    // named.
    arglist_concat_arglist(&list, confargs);
    return engineRun(analyzeFilter, analyzeErrFilter, paths::fxwsvc, &list);
}

// The engine's report that it could not reach its server, in plain words;
// shown even inside a suppressed stretch.
int analyzeSMF(const char *, const char *) {
    // Both parameters are unnamed and unused, so the engine's own wording is not repeated.
    fprintf(stderr, "%s\n", _("Connection to server failed."));
    return 1;
}

UsageTexts analyze_usage(Subcommand *) {
    static const char *texts[3];
    texts[0] = _(
          "mendctl analyze\n"
          "    -i patch-id ...\n"
          "    -x idlist=patch-list-file\n"
          "    -n system-name\n"
          "    -H host-name:port\n"
          "    -u user-name\n"
          "    -p user-password\n"
          "    -r role-name\n"
          "    -l role-password\n");
    texts[1] = _(
          "mendctl analyze -L\n"
          "    -i patch-id ...\n"
          "    -x idlist=patch-list-file\n");
    texts[2] = nullptr;
    return texts;
}

// clang-format off
static MultiPatchSubcommand MPanalyze = {
  .sc = {
      .name              = "analyze",
      .options           = "n:o:C:i:x:D:H:LVhl:p:r:u:",
      .command           = mendctlCommand,
      .parseOpt          = analyzeParseOpt,
      .parseLongOpt      = mendctlParseLongOpt,
      .validate          = multiPatchValidate,
      .authCheck         = mendctlAuthCheckSAPW,
      .execute           = analyzeExecute,
      .usageTexts        = analyze_usage,
      .generalUsageTexts = analyze_usage,
  },
  .executeOne      = nullptr,
  .patchesRequired = 0,
};
// clang-format on

Subcommand *analyzeSC = &MPanalyze.sc;

// The remove subcommand: removes the named patches one by one.

#include "remove.h"

#include <cstdio>

#include "multipatch.h"
#include "paths.h"
#include "util.h"

// clang-format off
static Filter removeOutFilter[] = {
    {"^$",                      filterIgnore, nullptr},
    {"^Checking installed",     filterIgnore, nullptr},
    {"^Backing out patch",      filterIgnore, nullptr},
    {"^Fixdel is terminating",  filterIgnore, nullptr},
    {"^Patch [-0-9]* has not",  filterError,  nullptr},
    {nullptr,                   filterPrint,  nullptr},
};

static Filter removeErrFilter[] = {
    {nullptr,                   filterError,  nullptr},
};
// clang-format on

int removeMPExecuteOne(Subcommand *, const char *id) {
    printf(_("remove patch %s"), id);
    putchar('\n');
    // The ID is the tool's only operand; one that begins with "-" would be
    // taken for an option of a tool that runs as the superuser.
    if (id[0] == '-') {
        fflush(stdout);
        fprintf(stderr, _("%s: not a patch ID\n"), escapeControls(id).c_str());
        return 1;
    }
    ArgList args;
    arglist_vconcat(&args, "fixdel", id, nullptr);
    int status =
        arglist_runFilter(removeOutFilter, removeErrFilter, paths::fixdel, args, RunAs::Superuser);
    arglist_free(&args);
    return status == 0 ? 0 : 1;
}

UsageTexts remove_usage(Subcommand *) {
    static const char *texts[3];
    texts[0] = _("mendctl remove -i patch-id\n"
                 "    -n system-name\n"
                 "    -H host-name:port\n"
                 "    -u user-name\n"
                 "    -p user-password\n"
                 "    -r role-name\n"
                 "    -l role-password\n");
    texts[1] = _("mendctl remove -L -i patch-id\n");
    texts[2] = nullptr;
    return texts;
}

// clang-format off
static MultiPatchSubcommand MPremove = {
  .sc = {
      .name              = "remove",
      .options           = "n:i:x:D:H:LVhl:p:r:u:",
      .command           = mendctlCommand,
      .parseOpt          = multiPatchParseOpt,
      .parseLongOpt      = mendctlParseLongOpt,
      .validate          = multiPatchValidate,
      .authCheck         = mendctlAuthCheckSAPW,
      .execute           = multiPatchExecute,
      .usageTexts        = remove_usage,
      .generalUsageTexts = remove_usage,
  },
  .executeOne      = removeMPExecuteOne,
  .patchesRequired = 1,
};
// clang-format on

Subcommand *removeSC = &MPremove.sc;

// The add subcommand: installs the named patches in dependency order.

#include "add.h"

#include "multipatch.h"
#include "util.h"

static const char *spooldir;

void addParseOpt(Subcommand *sc, signed char letter, const char *value) {
    if (letter == 'd') {
        arglist_concat_opt_arg(&tool_args, 'd', value);
        spooldir = value;
    } else {
        multiPatchParseOpt(sc, letter, value);
    }
}

int addExecute(Subcommand *sc, int count, char **operands) {
    (void)spooldir;
    return notAvailableYet(sc, count, operands);
}

void addCB(void *, Patch *) {}

UsageTexts add_usage(Subcommand *) {
    static const char *texts[3];
    texts[0] = _(
          "mendctl add\n"
          "    -i patch-id ...\n"
          "    -x idlist=patch-list-file\n"
          "    -d patch-dir\n"
          "    -n system-name ...\n"
          "    -x mlist=system-list-file\n"
          "    -H host-name:port\n"
          "    -u user-name\n"
          "    -p user-password\n"
          "    -r role-name\n"
          "    -l role-password\n");
    texts[1] = _(
          "mendctl add -L\n"
          "    -i patch-id ...\n"
          "    -x idlist=patch-list-file\n"
          "    -d patch-dir\n");
    texts[2] = nullptr;
    return texts;
}

// clang-format off
static MultiPatchSubcommand MPadd = {
  .sc = {
      .name              = "add",
      .options           = "d:n:i:x:D:H:LVhl:p:r:u:",
      .command           = mendctlCommand,
      .parseOpt          = addParseOpt,
      .parseLongOpt      = mendctlParseLongOpt,
      .validate          = multiPatchValidate,
      .authCheck         = mendctlAuthCheckSAPW,
      .execute           = addExecute,
      .usageTexts        = add_usage,
      .generalUsageTexts = add_usage,
  },
  .executeOne      = nullptr,
  .patchesRequired = 1,
};
// clang-format on

Subcommand *addSC = &MPadd.sc;

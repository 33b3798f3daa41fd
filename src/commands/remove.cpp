// The remove subcommand: removes the named patches one by one.

#include "remove.h"

#include "multipatch.h"
#include "util.h"

int removeMPExecuteOne(Subcommand *sc, const char *) { return notAvailableYet(sc, 0, nullptr); }

UsageTexts remove_usage(Subcommand *) {
    static const char *texts[3];
    texts[0] = _(
          "mendctl remove -i patch-id\n"
          "    -n system-name\n"
          "    -H host-name:port\n"
          "    -u user-name\n"
          "    -p user-password\n"
          "    -r role-name\n"
          "    -l role-password\n");
    texts[1] = _(
          "mendctl remove -L -i patch-id\n");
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

// The update subcommand: the analysis engine's download and installation of needed patches.

#include "update.h"

#include "engine.h"
#include "multipatch.h"
#include "util.h"

// Runs fxwsvc in mode -i through engineServiceRunInSpool, the same path that the download
// subcommand takes with another mode letter. The tool's output therefore passes the same filter
// table, and a change to that table shows in both. Patch list and spool directory come from state
// filled during option parsing; if no patches are named, the tool gets no -p.
int updateExecute(Subcommand *, int, char **) {
    return engineServiceRunInSpool("-i");
}

// Both forms list -d, the spool directory, which engineServiceRunInSpool requires to be absolute
// when it is set.
UsageTexts update_usage(Subcommand *) {
    static const char *texts[3];
    texts[0] = _(
          "mendctl update\n"
          "    -i patch-id ...\n"
          "    -x idlist=patch-list-file\n"
          "    -d patch-dir\n"
          "    -n system-name\n"
          "    -H host-name:port\n"
          "    -u user-name\n"
          "    -p user-password\n"
          "    -r role-name\n"
          "    -l role-password\n");
    texts[1] = _(
          "mendctl update -L\n"
          "    -i patch-id ...\n"
          "    -x idlist=patch-list-file\n"
          "    -d patch-dir\n");
    texts[2] = nullptr;
    return texts;
}

// clang-format off
static MultiPatchSubcommand MPupdate = {
  .sc = {
      .name              = "update",
      .options           = "d:n:i:x:D:H:LVhl:p:r:u:",
      .command           = mendctlCommand,
      .parseOpt          = updateParseOpt,
      .parseLongOpt      = mendctlParseLongOpt,
      .validate          = multiPatchValidate,
      .authCheck         = mendctlAuthCheckSAPW,
      .execute           = updateExecute,
      .usageTexts        = update_usage,
      .generalUsageTexts = update_usage,
  },
  .executeOne      = nullptr,
  .patchesRequired = 0,
};
// clang-format on

Subcommand *updateSC = &MPupdate.sc;

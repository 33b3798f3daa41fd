// The download subcommand: the analysis engine's download of patches into a spool directory.

#include "download.h"

#include "engine.h"
#include "multipatch.h"
#include "util.h"

// Runs fxwsvc in mode -d and leaves the rest to engineServiceRunInSpool, which adds the patch list
// and the spool directory, filters the output and turns the tool's status into an exit code.
// Neither patches nor directory are passed as arguments: they come from state that option parsing
// has filled, so parsing must be over before this is called.
int downloadExecute(Subcommand *, int, char **) {
    return engineServiceRunInSpool("-d");
}

// The array is static because its address outlives the call. Each call fills it again, so _()
// translates for the locale in force at that moment.
UsageTexts download_usage(Subcommand *) {
    static const char *texts[3];
    texts[0] = _(
          "mendctl download\n"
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
          "mendctl download -L\n"
          "    -i patch-id ...\n"
          "    -x idlist=patch-list-file\n"
          "    -d patch-dir\n");
    texts[2] = nullptr;
    return texts;
}

// clang-format off
static MultiPatchSubcommand MPdownload = {
  .sc = {
      .name              = "download",
      .options           = "d:n:i:x:D:H:LVhl:p:r:u:",
      .command           = mendctlCommand,
      .parseOpt          = downloadParseOpt,
      .parseLongOpt      = mendctlParseLongOpt,
      .validate          = multiPatchValidate,
      .authCheck         = mendctlAuthCheckSAPW,
      .execute           = downloadExecute,
      .usageTexts        = download_usage,
      .generalUsageTexts = download_usage,
  },
  .executeOne      = nullptr,
  .patchesRequired = 0,
};
// clang-format on

Subcommand *downloadSC = &MPdownload.sc;

// The get subcommand: shows parameters through the engine's setup tool.

#include "get.h"

#include "engine.h"
#include "util.h"

// Shows parameters by handing each operand to fxwsetup as an '@' option through engineSetupRun.
// Naming no parameter is allowed, which is why the validation step here accepts any count and does
// nothing.
void getValidate(Subcommand *, int, char **) {}

// "get A B" passes '@' twice, with A and then B; a bare "get" passes it once, with "=" as its
// value.
int getExecute(Subcommand *, int count, char **operands) {
    return engineSetupRun('@', count, operands, "=");
}

UsageTexts get_usage(Subcommand *) {
    static const char *texts[3];
    texts[0] = _(
          "mendctl get [opts] [parameter-name] ...\n"
          "    -n system-name\n"
          "    -H host-name:port\n"
          "    -u user-name\n"
          "    -p user-password\n"
          "    -r role-name\n"
          "    -l role-password\n");
    // The second form is the one with -L, and it lists none of the host and login options.
    texts[1] = _(
          "mendctl get -L [parameter-name] ...\n");
    texts[2] = nullptr;
    return texts;
}

// clang-format off
static Subcommand xxget = {
    .name              = "get",
    .options           = "n:D:H:LVhl:p:r:u:",
    .command           = mendctlCommand,
    .parseOpt          = mendctlParseOpt,
    .parseLongOpt      = mendctlParseLongOpt,
    .validate          = getValidate,
    .authCheck         = mendctlAuthCheckSAPW,
    .execute           = getExecute,
    .usageTexts        = get_usage,
    .generalUsageTexts = get_usage,
};
// clang-format on

Subcommand *getSC = &xxget;

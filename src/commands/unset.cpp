// The unset subcommand: removes parameters through the engine's setup tool.

#include "unset.h"

#include "engine.h"
#include "util.h"

// Removes parameters by passing each operand to fxwsetup as a '!' option, through engineSetupRun.
// At least one name is needed, and a count of zero is reported here as a syntax error.
void unsetValidate(Subcommand *sc, int count, char **) {
    if (count == 0)
        fatalSyntax(sc, "%s", _("No parameters specified."));
}

// "unset A B" gives fxwsetup '!' twice, with A and then B. The null fallback means that no
// operands would add no option, a case validation is there to stop.
int unsetExecute(Subcommand *, int count, char **operands) {
    return engineSetupRun('!', count, operands, nullptr);
}

// Callers get a pointer to static storage, which the next call writes again.
UsageTexts unset_usage(Subcommand *) {
    static const char *texts[3];
    texts[0] = _(
          "mendctl unset [opts] parameter-name ...\n"
          "    -n system-name\n"
          "    -H host-name:port\n"
          "    -u user-name\n"
          "    -p user-password\n"
          "    -r role-name\n"
          "    -l role-password\n");
    texts[1] = _(
          "mendctl unset -L parameter-name ...\n");
    texts[2] = nullptr;
    return texts;
}

// clang-format off
static Subcommand xxunset = {
    .name              = "unset",
    .options           = "n:D:H:LVhl:p:r:u:",
    .command           = mendctlCommand,
    .parseOpt          = mendctlParseOpt,
    .parseLongOpt      = mendctlParseLongOpt,
    .validate          = unsetValidate,
    .authCheck         = mendctlAuthCheckSAPW,
    .execute           = unsetExecute,
    .usageTexts        = unset_usage,
    .generalUsageTexts = unset_usage,
};
// clang-format on

Subcommand *unsetSC = &xxunset;

// The set subcommand: sets parameters through the engine's setup tool.

#include "set.h"

#include "engine.h"
#include "util.h"

// Sets parameters by passing each operand to fxwsetup as an '=' option, through engineSetupRun. At
// least one assignment is needed, and a count of zero is reported here as a syntax error before
// the tool comes into play.
void setValidate(Subcommand *sc, int count, char **) {
    // The message goes through "%s" so that a percent sign in a translation is not read as a
    // format directive.
    if (count == 0)
        fatalSyntax(sc, "%s", _("No parameter assignments specified."));
}

int setExecute(Subcommand *, int count, char **operands) {
    // No fallback value is given, because validation has already dealt with an empty operand list.
    return engineSetupRun('=', count, operands, nullptr);
}

UsageTexts set_usage(Subcommand *) {
    static const char *texts[3];
    texts[0] = _(
          "mendctl set [opts] parameter-name=parameter-value ...\n"
          "    -n system-name\n"
          "    -H host-name:port\n"
          "    -u user-name\n"
          "    -p user-password\n"
          "    -r role-name\n"
          "    -l role-password\n");
    texts[1] = _(
          "mendctl set -L parameter-name=parameter-value ...\n");
    texts[2] = nullptr;
    return texts;
}

// clang-format off
static Subcommand xxset = {
    .name              = "set",
    .options           = "n:D:H:LVhl:p:r:u:",
    .command           = mendctlCommand,
    .parseOpt          = mendctlParseOpt,
    .parseLongOpt      = mendctlParseLongOpt,
    .validate          = setValidate,
    .authCheck         = mendctlAuthCheckSAPW,
    .execute           = setExecute,
    .usageTexts        = set_usage,
    .generalUsageTexts = set_usage,
};
// clang-format on

Subcommand *setSC = &xxset;

// The order subcommand: prints the named patches' IDs in installation order.

#include "order.h"

#include "multipatch.h"
#include "util.h"

// Null until a -d is parsed; with several, the last one wins.
static const char *spooldir;

// Takes the letters special to this subcommand and leaves the others to the parser for multi-patch
// commands.
void orderParseOpt(Subcommand *sc, signed char letter, const char *value) {
    if (letter == 'd') {
        // Recorded besides being kept in spooldir, since a hand-over to the client forwards
        // tool_args and knows nothing of the variable.
        arglist_concat_opt_arg(&tool_args, 'd', value);
        spooldir = value;
    } else if (letter == 'o') {
        // Only the management client makes use of -o.
        arglist_concat_opt_arg(&tool_args, 'o', value);
    } else {
        multiPatchParseOpt(sc, letter, value);
    }
}

int orderExecute(Subcommand *sc, int count, char **operands) {
    (void)spooldir;
    return notAvailableYet(sc, count, operands);
}

UsageTexts order_usage(Subcommand *) {
    // Static, because the caller walks the array after the return. The texts are set on each call,
    // so they are translated under the locale then in force.
    static const char *texts[3];
    texts[0] = _(
          "mendctl order\n"
          "    -i patch-id ...\n"
          "    -x idlist=patch-list-file\n"
          "    -d patch-dir\n"
          "    -n system-name\n"
          "    -H host-name:port\n"
          "    -u user-name\n"
          "    -p user-password\n"
          "    -r role-name\n"
          "    -l role-password\n");
    // The local form: it omits the connection options and -n, which maybe_do_cim refuses together
    // with -L.
    texts[1] = _(
          "mendctl order -L\n"
          "    -i patch-id ...\n"
          "    -x idlist=patch-list-file\n"
          "    -d patch-dir\n");
    // The usage printers stop at this null.
    texts[2] = nullptr;
    return texts;
}

// clang-format off
static MultiPatchSubcommand MPorder = {
  .sc = {
      .name              = "order",
      .options           = "d:n:o:i:x:D:H:LVhl:p:r:u:",
      .command           = mendctlCommand,
      .parseOpt          = orderParseOpt,
      .parseLongOpt      = mendctlParseLongOpt,
      .validate          = multiPatchValidate,
      .authCheck         = mendctlAuthCheckSAPR,
      .execute           = orderExecute,
      .usageTexts        = order_usage,
      .generalUsageTexts = order_usage,
  },
  .executeOne      = nullptr,
  .patchesRequired = 1,
};
// clang-format on

Subcommand *orderSC = &MPorder.sc;

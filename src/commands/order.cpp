// The order subcommand: prints the named patches' IDs in installation order.

#include "order.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config.h"
#include "multipatch.h"
#include "patchsort.h"
#include "util.h"


// Turns the named patches into spool paths, has patchsort order them and prints the IDs one per
// line on standard output. orderExecute ignores its operands and asks the shared multi-patch code
// for the spool directory and the paths, so the options have to be parsed before it runs. The
// table at the end ties the functions to the subcommand; its executeOne is null because the
// patches are handled as one set.
void orderParseOpt(Subcommand *sc, signed char letter, const char *value) {
    if (letter == 'o') {
        // Only the management client makes use of -o.
        arglist_concat_opt_arg(&tool_args, 'o', value);
    } else {
        multiPatchSpoolParseOpt(sc, letter, value);
    }
}

void orderCB(void *, Patch *patch) {
    printf("%s\n", patchsortGetID(patch));
}

int orderExecute(Subcommand *, int, char **) {
    const char *spooldir = multiPatchSpool();
    std::vector<std::string> composed = multiPatchSpoolPaths(spooldir);
    std::vector<const char *> paths;
    for (const std::string &path : composed)
        paths.push_back(path.c_str());
    // patchsort is given no count, so the null pointer marks the end. The pointers before it
    // borrow from the strings in composed, which must stay unchanged until the call returns.
    paths.push_back(nullptr);
    if (Error error = patchsort(paths.data(), orderCB, nullptr))
        fatalError(error);
    // The order is the whole result: losing it must not pass for success.
    if (fflush(stdout) != 0 || ferror(stdout))
        fatal_perror(EXIT_FAILED, _("standard output"));
    return 0;
}

UsageTexts order_usage(Subcommand *) {
    // Static because the caller receives a pointer to the array itself; the null entry set below
    // ends the list.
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
    texts[1] = _(
          "mendctl order -L\n"
          "    -i patch-id ...\n"
          "    -x idlist=patch-list-file\n"
          "    -d patch-dir\n");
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

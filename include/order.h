/// The order subcommand: prints the named patches' IDs in installation order.
#pragma once

#include "mendctl.h"

struct Patch;

extern Subcommand *orderSC;

void orderParseOpt(Subcommand *sc, signed char letter, const char *value);
int orderExecute(Subcommand *sc, int count, char **operands);
/// The callback given to `patchsort`: writes the patch's ID and a newline.
void orderCB(void *arg, Patch *patch);
UsageTexts order_usage(Subcommand *sc);

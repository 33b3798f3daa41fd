/// The order subcommand: prints the named patches' IDs in installation order.
#pragma once

#include "mendctl.h"

extern Subcommand *orderSC;

void orderParseOpt(Subcommand *sc, signed char letter, const char *value);
int orderExecute(Subcommand *sc, int count, char **operands);
UsageTexts order_usage(Subcommand *sc);

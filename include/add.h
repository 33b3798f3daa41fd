/// The add subcommand: installs the named patches in dependency order.
#pragma once

#include "mendctl.h"

struct Patch;

extern Subcommand *addSC;

void addParseOpt(Subcommand *sc, signed char letter, const char *value);
int addExecute(Subcommand *sc, int count, char **operands);
void addCB(void *result, Patch *patch);
UsageTexts add_usage(Subcommand *sc);

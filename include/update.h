/// The update subcommand: the download and installation of needed patches.
#pragma once

#include "mendctl.h"

extern Subcommand *updateSC;

void updateParseOpt(Subcommand *sc, signed char letter, const char *value);
int updateExecute(Subcommand *sc, int count, char **operands);
UsageTexts update_usage(Subcommand *sc);

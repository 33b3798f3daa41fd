/// The unset subcommand: removes configuration parameters through the setup tool.
#pragma once

#include "mendctl.h"

extern Subcommand *unsetSC;

void unsetValidate(Subcommand *sc, int count, char **operands);
int unsetExecute(Subcommand *sc, int count, char **operands);
UsageTexts unset_usage(Subcommand *sc);

/// The get subcommand: shows configuration parameters through the setup tool.
#pragma once

#include "mendctl.h"

extern Subcommand *getSC;

void getValidate(Subcommand *sc, int count, char **operands);
int getExecute(Subcommand *sc, int count, char **operands);
UsageTexts get_usage(Subcommand *sc);

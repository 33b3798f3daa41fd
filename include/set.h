/// The set subcommand: sets configuration parameters through the setup tool.
#pragma once

#include "mendctl.h"

extern Subcommand *setSC;

void setValidate(Subcommand *sc, int count, char **operands);
int setExecute(Subcommand *sc, int count, char **operands);
UsageTexts set_usage(Subcommand *sc);

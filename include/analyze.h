/// The analyze subcommand: the analysis engine's analysis of the system.
#pragma once

#include "mendctl.h"

extern Subcommand *analyzeSC;
/// Every -C option with its value, in the order given.
extern ArgList confargs;

void analyzeParseOpt(Subcommand *sc, signed char letter, const char *value);
int analyzeExecute(Subcommand *sc, int count, char **operands);
int analyzeSMF(const char *line, const char *capture);
UsageTexts analyze_usage(Subcommand *sc);

/// The download subcommand: the download of patches into a spool directory.
#pragma once

#include "mendctl.h"

extern Subcommand *downloadSC;

void downloadParseOpt(Subcommand *sc, signed char letter, const char *value);
int downloadExecute(Subcommand *sc, int count, char **operands);
UsageTexts download_usage(Subcommand *sc);

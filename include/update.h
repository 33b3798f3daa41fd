/// The update subcommand: the download and installation of needed patches.
#pragma once

#include "mendctl.h"
#include "multipatch.h"

extern Subcommand *updateSC;

/// -d and the patch lists: the handler of every subcommand that reads the spool.
inline constexpr auto &updateParseOpt = multiPatchSpoolParseOpt;
int updateExecute(Subcommand *sc, int count, char **operands);
UsageTexts update_usage(Subcommand *sc);

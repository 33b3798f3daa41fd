/// The update subcommand: the download and installation of needed patches.
#pragma once

#include "engine.h"
#include "mendctl.h"

extern Subcommand *updateSC;

/// -d and the patch lists: the handler update shares with download.
inline constexpr auto &updateParseOpt = engineSpoolParseOpt;
int updateExecute(Subcommand *sc, int count, char **operands);
UsageTexts update_usage(Subcommand *sc);

/// The download subcommand: the download of patches into a spool directory.
#pragma once

#include "engine.h"
#include "mendctl.h"

extern Subcommand *downloadSC;

/// -d and the patch lists: the handler download shares with update.
inline constexpr auto &downloadParseOpt = engineSpoolParseOpt;
int downloadExecute(Subcommand *sc, int count, char **operands);
UsageTexts download_usage(Subcommand *sc);

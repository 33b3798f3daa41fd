/// The download subcommand: the download of patches into a spool directory.
#pragma once

#include "mendctl.h"
#include "multipatch.h"

extern Subcommand *downloadSC;

/// -d and the patch lists: the handler of every subcommand that reads the spool.
inline constexpr auto &downloadParseOpt = multiPatchSpoolParseOpt;
int downloadExecute(Subcommand *sc, int count, char **operands);
UsageTexts download_usage(Subcommand *sc);

/// The add subcommand: installs the named patches in dependency order.
///
/// For each patch, in the order the ordering hands them over: link or unpack
/// it into a fresh temporary directory as the invoking user, run the install
/// tool on it as the superuser under the output tables, relay the tool's log,
/// and leave the reconfiguration marker when the patch asks for one. It does
/// not read or order patches itself (that is patchsort).
#pragma once

#include "mendctl.h"
#include "multipatch.h"

struct Patch;

extern Subcommand *addSC;

/// -d and the patch lists: the handler of every subcommand that reads the spool.
inline constexpr auto &addParseOpt = multiPatchSpoolParseOpt;
int addExecute(Subcommand *sc, int count, char **operands);
void addCB(void *result, Patch *patch);
/// Returns when `id` makes one plain name inside any temporary directory
/// mktmpdir can give, within the path-length limit; else stops with 125.
void addCheckWorkName(const char *path, const char *id);
UsageTexts add_usage(Subcommand *sc);

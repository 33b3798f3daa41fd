/// The analysis engine's two tools as the engine subcommands (analyze,
/// download, update) and the parameter subcommands (get, set, unset) run
/// them: the head of the service tool's argument vector, the setup tool's
/// argument vector, and the one privileged run of either.
///
/// It is not the subcommands' options or filter tables, nor the check that
/// the tool is installed: each subcommand does that first, itself.
#pragma once

#include "argv.h"
#include "util.h"

/// "fxwsvc", the mode option and, when patches were named, "-p" with their
/// comma-separated list (the ID named last first).
ArgList engineServiceArgs(const char *mode);
/// "fxwsetup", then "-LETTER" and the operand for each operand in order; with
/// no operands, "-LETTER" and `whenNone` when that is not null.
ArgList engineSetupArgs(char letter, int count, char **operands, const char *whenNone);
/// The service tool's run of download and update: engineServiceArgs(mode),
/// then "-D" and `spooldir` (which must be absolute) when -d was given.
int engineServiceRunInSpool(const char *mode, const char *spooldir, Filter *out);
/// Runs the tool with the privileges switched on and gives them up for good
/// after it; releases the list. 0 when the tool exited with code 0, else 1.
int engineRun(Filter *out, Filter *err, const char *path, ArgList *list);

/// The analysis engine's two tools as the engine subcommands (analyze,
/// download, update) and the parameter subcommands (get, set, unset) run
/// them: the head of the service tool's argument vector, the setup tool's
/// argument vector, the check that a tool is installed, and the one privileged
/// run of either.
///
/// It is not the subcommands' options or filter tables: each subcommand has
/// its own, and makes the check first, itself.
#pragma once

#include "argv.h"
#include "mendctl.h"
#include "util.h"

/// Returns only when the invoking user may execute the engine's tool at
/// `path`; else ends the run with status 124 and its message.
void checkFixwise(const char *path);
/// "fxwsvc", the mode option and, when patches were named, "-p" with their
/// comma-separated list (the ID named last first).
ArgList engineServiceArgs(const char *mode);
/// "fxwsetup", then "-LETTER" and the operand for each operand in order; with
/// no operands, "-LETTER" and `whenNone` when that is not null.
ArgList engineSetupArgs(char letter, int count, char **operands, const char *whenNone);
/// The service tool's run of download and update: engineServiceArgs(mode),
/// then "-D" and the spool directory (which must be absolute) when -d was
/// given, the output passed through downloadFilter.
int engineServiceRunInSpool(const char *mode);
/// The output table of download and update, whose runs of the service tool
/// print the same lines: the progress lines go, the rest is shown. The two
/// subcommands' tables are this one table under its two names.
extern Filter downloadFilter[];
extern Filter *const updateFilter;
/// The parameter subcommands' one run: checks that the setup tool is
/// installed, then runs it with engineSetupArgs, unfiltered.
int engineSetupRun(char letter, int count, char **operands, const char *whenNone);
/// Runs the tool as the superuser (only its own process takes root), the
/// privileges given up for good once it is forked; releases the list. 0 when the tool exited with code 0, else 1.
int engineRun(Filter *out, Filter *err, const char *path, ArgList *list);

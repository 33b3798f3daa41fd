/// The remove subcommand: removes the named patches one by one.
#pragma once

#include "mendctl.h"

extern Subcommand *removeSC;

int removeMPExecuteOne(Subcommand *sc, const char *id);
UsageTexts remove_usage(Subcommand *sc);

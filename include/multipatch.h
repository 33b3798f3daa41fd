/// The patch-list subcommands' common part: the descriptor kind that adds a
/// per-patch operation and the "patches required" flag, the list of patch
/// IDs named with -i and in patch-list files (newest first), and its readers.
#pragma once

#include <string>
#include <vector>

#include "mendctl.h"

struct MultiPatchSubcommand {
    Subcommand sc;
    int (*executeOne)(Subcommand *sc, const char *id);
    int patchesRequired;
};

struct PatchIdNode {
    PatchIdNode *next;
    const char *id;
};

/// Head of the list; new IDs go in front.
extern PatchIdNode *multiPatch;

void multiPatchParseOpt(Subcommand *sc, signed char letter, const char *value);
void multiPatchValidate(Subcommand *sc, int count, char **operands);
int multiPatchExecute(Subcommand *sc, int count, char **operands);
/// The IDs in list order joined by ","; null for an empty list. Caller frees.
char *multiPatchCommaList();
/// The IDs in list order, null-terminated. Caller frees the array only. Only
/// the tests call it.
const char **multiPatchArray();

/// The spool directory named with -d, null when none was.
extern const char *multiPatchSpoolDir;
/// The option handler of the subcommands that read the spool (add, order,
/// download, update): -d names the spool directory and goes on to the tool's
/// arguments; the rest is multiPatchParseOpt's.
void multiPatchSpoolParseOpt(Subcommand *sc, signed char letter, const char *value);
/// The spool directory of add and order: the one named with -d, else the
/// parameter fixwise.download.directory; one that is not absolute stops the
/// run with status 126.
const char *multiPatchSpool();

/// The IDs in list order as paths "SPOOL/ID"; a path over the platform's
/// limit stops with status 126 rather than being cut.
std::vector<std::string> multiPatchSpoolPaths(const char *spooldir);

void readPatchListFile(const char *path);
char *parsePatchListRecord(const char *line, char *capture);

/// The metadata of one patch as the suite's tools read it: the ordering's
/// record (`Patch`: the ID, "ZOLT_REQUIRES=", "ZOLT_OBSOLETES=",
/// "ZOLT_PATCH_PROPERTIES=", read by the one reading of a pkginfo file), and
/// what only the tools read: the free-text "ZOLT_PATCH_SYNOPSIS=" and the
/// package directories of the patch.
///
/// The reader reports a malformed patch to its caller: each tool turns that
/// into its own exit code. The same format serves the installed-patch
/// database's records.
#pragma once

#include <string>
#include <vector>

#include "patchsort.h"

struct PatchInfo : Patch {
    std::string synopsis;
    std::vector<std::string> packages; // package directory names, sorted
};

inline constexpr const char *synopsisKey = "ZOLT_PATCH_SYNOPSIS=";

/// The patch's ID, "" while none was read.
const std::string &patchIdOf(const Patch &info);
/// True for the IDs the tools accept: digits, a hyphen and digits. Such an ID
/// is a safe file name and matches the filter tables' "[-0-9]*".
bool patchIsPlainId(const std::string &id);

/// Reads one pkginfo-format file into `info`. Returns "" or the reason why the
/// file makes the patch malformed or could not be read; `opened` tells
/// whether there was a file to read: only a missing one (ENOENT, ENOTDIR), or
/// one that is not a regular file, as the ordering passes those over, is
/// absent. `sysErr`, when given, gets the system's error number of a read
/// that failed (0 otherwise).
std::string patchReadPkginfo(const std::string &file, PatchInfo &info, bool *opened,
                             int *sysErr = nullptr);
/// Reads every package directory of a patch directory. Returns "" or why it
/// is not a well-formed patch (also when no pkginfo could be read or no ID
/// was named) or could not be read (then `sysErr` gets the error number).
std::string patchReadDir(const std::string &dir, PatchInfo &info, int *sysErr = nullptr);

/// The pkginfo-format text of `info` (without packages), for the database.
std::string patchFormat(const PatchInfo &info);

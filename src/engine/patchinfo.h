/// The metadata of one patch as the suite's tools read it: the keys the
/// ordering reads from every package's `pkginfo` ("ZOLT_PATCHID=",
/// "ZOLT_REQUIRES=", "ZOLT_OBSOLETES=", "ZOLT_PATCH_PROPERTIES=") read by the
/// same rules, plus the free-text "ZOLT_PATCH_SYNOPSIS=", and the package
/// directories of the patch.
///
/// Unlike the ordering, which stops the program, the reader reports a
/// malformed patch to its caller: each tool turns that into its own exit code.
/// The same format serves the installed-patch database's records.
#pragma once

#include <string>
#include <vector>

struct PatchRef {
    std::string id;
    std::string base;
    int rev = 0;
};

struct PatchInfo {
    std::string id;
    std::string base;
    int rev = 0;
    std::vector<PatchRef> requirements; // one per base number, highest revision
    std::vector<PatchRef> obsoletes;    // one per base number, highest revision
    std::string props;                  // property names separated by spaces
    std::string synopsis;
    std::vector<std::string> packages; // package directory names, sorted
};

inline constexpr const char *synopsisKey = "ZOLT_PATCH_SYNOPSIS=";

/// Splits an ID at its first hyphen: the text before it and the revision
/// read as atoi reads it in the POSIX locale (as the ordering reads it).
/// False for an ID without a hyphen.
bool patchSplitId(const std::string &id, std::string *base, int *rev);
/// True for the IDs the tools accept: digits, a hyphen and digits. Such an ID
/// is a safe file name and matches the filter tables' "[-0-9]*".
bool patchIsPlainId(const std::string &id);
/// Adds the space-separated IDs of `value`, one entry per base number at the
/// highest revision named. False (and `bad` set) for a token without hyphen.
bool patchAddIds(std::vector<PatchRef> &list, const std::string &value, std::string *bad);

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

bool patchHasProp(const PatchInfo &info, const std::string &property);
/// `ref` is satisfied by `p`: the same base at the same or a higher revision,
/// or `p` obsoletes that base at the same or a higher revision.
bool patchSatisfies(const PatchInfo &p, const PatchRef &ref);
/// `p` obsoletes the given base at the given revision.
bool patchObsoletes(const PatchInfo &p, const std::string &base, int rev);
/// The pkginfo-format text of `info` (without packages), for the database.
std::string patchFormat(const PatchInfo &info);

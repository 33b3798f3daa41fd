/// The archives of a repository ("patches/ID.jar"): packing a patch directory
/// into one byte-for-byte reproducibly, and checking an archive against its
/// index stanza before anything else reads it.
///
/// Packing runs zip and unzip (fixed paths, a fixed environment: their option
/// variables and the caller's time zone play no part); an archive's pkginfo
/// files are read through the suite's one unpacking of a ".jar"
/// (unpackpkginfos), as the ordering and the tools read it later.
#pragma once

#include <string>
#include <vector>

#include "repoindex.h"

struct PatchInfo;

namespace repo {

/// Runs `argv` (argv[0] a full path) in `dir` with standard input from
/// `input` (or /dev/null) and the fixed environment; the exit code, or 128 +
/// signal, or 127 when it could not be started.
int runFixed(const std::vector<std::string> &argv, const std::string &dir,
             const std::string &input = "");

/// Packs the patch directory `src` (whose last component is its ID) into the
/// new file `out`: members in name order, every time set to one fixed
/// instant, no owners, each entry's mode as in the directory. Only
/// directories and regular files are packed. "" or the reason.
std::string packPatch(const std::string &src, const std::string &out);

/// Reads the pkginfo files of the archive `jar` whose patch is `id`, as the
/// tools read a spool archive. "" or the reason ("JAR: unzip failed", or the
/// patch's); no temporary directory throws the undecided ToolFailure of
/// tmpdirCreate's error.
std::string readArchiveInfo(const std::string &jar, const std::string &id, PatchInfo *info);

/// The archive open at `fd` (read from its start) has exactly the index's
/// length and SHA-256; reading stops one byte past that length, whatever the
/// file holds; what is read is also written to `copyTo` when given. "" or
/// the reason, naming the archive as `shown`.
std::string checkArchiveBytes(int fd, const IndexPatch &p, const std::string &shown,
                              int copyTo = -1);

/// The bytes, then the pkginfo (ID, requirements, obsoletions) of the
/// archive at `path` agree with its stanza. "" or the reason.
std::string checkArchive(const std::string &path, const IndexPatch &p);

} // namespace repo

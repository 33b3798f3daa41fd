/// Where the suite's own tools keep their state, named once.
///
/// The database of installed patches and the default backout place live under
/// one directory of the suite; the parameters that point elsewhere (spool,
/// source, backout) come from the property files, not from here.
#pragma once

namespace enginePaths {
inline constexpr const char *dbDir = "/var/lib/mendsuite";
inline constexpr const char *installedDir = "/var/lib/mendsuite/installed";
inline constexpr const char *siteDir = "/etc/patch";
/// The public keys a host trusts to sign a repository's index.
inline constexpr const char *trustedDir = "/etc/patch/trusted.d";
/// What a host remembers of each repository: the last accepted index.
inline constexpr const char *repoStateDir = "/var/lib/mendsuite/repository";
/// The tools' locks: root's alone, so that no other user can hold one.
inline constexpr const char *lockDir = "/run/mendsuite";
/// The markers fixinst and fixdel leave in a record while they work on it.
inline constexpr const char *reconfigure = "/reconfigure";
/// The packer of a repository's archives.
inline constexpr const char *zip = "/usr/bin/zip";
} // namespace enginePaths

/// Every fixed path of the suite, named once.
///
/// The program trusts nothing from the environment for where things live:
/// tools, configuration and scratch space are at these places or nowhere.
#pragma once

namespace paths {
inline constexpr const char *fixinst = "/usr/sbin/fixinst";
inline constexpr const char *fixdel = "/usr/sbin/fixdel";
inline constexpr const char *fxwsvc = "/usr/sbin/fxwsvc";
inline constexpr const char *fxwsetup = "/usr/sbin/fxwsetup";
/// fxwsvc's transfer child, executed after the drop to the transfer user.
inline constexpr const char *fetchHelper = "/usr/lib/mendsuite/fxwfetch";
inline constexpr const char *unzip = "/usr/bin/unzip";
inline constexpr const char *chmod = "/usr/bin/chmod";
inline constexpr const char *rm = "/usr/bin/rm";
inline constexpr const char *cimClient = "/usr/sadm/lib/mendsuite/mendctl.cim";
inline constexpr const char *defaultsDir = "/usr/lib/patch";
inline constexpr const char *patchConf = "/etc/patch/patch.conf";
inline constexpr const char *secretConf = "/etc/patch/secret.conf";
inline constexpr const char *authorizations = "/etc/patch/authorizations";
inline constexpr const char *tmpBase = "/var/tmp";
/// The marker that asks for a reconfiguration of the system.
inline constexpr const char *reconfigure = "/reconfigure";
/// The tools' state: the database of installed patches below the suite's
/// directory; the parameters that point elsewhere (spool, source, backout)
/// come from the property files.
inline constexpr const char *dbDir = "/var/lib/mendsuite";
inline constexpr const char *installedDb = "/var/lib/mendsuite/installed";
inline constexpr const char *siteDir = "/etc/patch";
/// The public keys a host trusts to sign a repository's index.
inline constexpr const char *trustedDir = "/etc/patch/trusted.d";
/// What a host remembers of each repository: the last accepted index.
inline constexpr const char *repoStateDir = "/var/lib/mendsuite/repository";
/// The tools' locks: root's alone, so that no other user can hold one.
inline constexpr const char *lockDir = "/run/mendsuite";
/// The packer of a repository's archives.
inline constexpr const char *zip = "/usr/bin/zip";
inline constexpr const char *devNull = "/dev/null";
inline constexpr const char *openDescriptors = "/proc/self/fd";
} // namespace paths

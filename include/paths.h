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
inline constexpr const char *unzip = "/usr/bin/unzip";
inline constexpr const char *chmod = "/usr/bin/chmod";
inline constexpr const char *rm = "/usr/bin/rm";
inline constexpr const char *cimClient = "/usr/sadm/lib/mendsuite/mendctl.cim";
inline constexpr const char *defaultsDir = "/usr/lib/patch";
inline constexpr const char *patchConf = "/etc/patch/patch.conf";
inline constexpr const char *secretConf = "/etc/patch/secret.conf";
inline constexpr const char *authorizations = "/etc/patch/authorizations";
inline constexpr const char *tmpBase = "/var/tmp";
inline constexpr const char *reconfigure = "/reconfigure";
inline constexpr const char *installedDb = "/var/lib/mendsuite/installed";
inline constexpr const char *devNull = "/dev/null";
inline constexpr const char *openDescriptors = "/proc/self/fd";
} // namespace paths

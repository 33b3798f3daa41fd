/// Authorization and privileges.
///
/// Identity states (U the invoking user, P the privileged owner, normally 0):
///
///   state             real  effective  saved  saveduid
///   started           U     P          P      (unset)
///   dropped           U     U          P      P     authDropTemporarily
///   assumed           U     P          P      P     authAssumeSuperPowers
///   dropped for good  U     U          U      -1    authDropPermanently
///
/// Every identity change is checked; a failure ends the process with status 1.
/// A permanent drop is verified by trying to regain P.
#pragma once

#include <sys/types.h>
#include <vector>

/// Records the identity the program started with, looks the invoking user's
/// authorizations up and drops the privileges: temporarily with the write
/// authorization, for good otherwise.
void authSetup();
/// The first step of authSetup: records the identity the program started with.
void authRecordStart();
void authDropTemporarily();
void authDropPermanently();
void authAssumeSuperPowers();
void authAssumeSuperPowersPermanently();
void authCheckSAPR();
void authCheckSAPW();

/// False once the privileges are gone for good (a user without the write
/// authorization, or after authDropPermanently): nothing can switch them on.
bool authPrivilegesKept();
/// True when the identity about to be made permanent is a privileged one the
/// invoking user does not have: such a program gets the superuser's groups and
/// a clean environment.
bool authStartsPrivileged();
/// The groups of the user whose identity is about to be made permanent: its
/// primary group and its supplementary groups (group 0 and none when it has
/// no password-database entry).
struct SuperGroups {
    gid_t gid = 0;
    std::vector<gid_t> groups;
};
/// Looks the groups up, in the parent before it forks a privileged program.
SuperGroups authSuperGroups();
/// Gives the current process those groups; for a child that is already the
/// superuser for good, so it only sets them and looks nothing up.
void authAssumeSuperGroups(const SuperGroups &groups);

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
///
/// The module knows which state the process is in. A switch that does not
/// fit it is a fault of the program, not of its input, and ends the process
/// with status 127 and an internal-error message: switching on while on,
/// switching off while not on (an unpaired or doubled drop). Switching on
/// after the privileges are gone for good is tried, and fails as the call
/// fails. At the call sites, the scopes below pair the switches.
#pragma once

#include <sys/types.h>
#include <vector>

enum class Identity { Started, Dropped, Assumed, GoneForGood };

/// Records the identity the program started with, looks the invoking user's
/// authorizations up and drops the privileges: temporarily with the write
/// authorization, for good otherwise.
void authSetup();
/// The first step of authSetup: records the identity the program started with.
void authRecordStart();
/// The state the process is in. Only the tests call it.
Identity authIdentity();
/// started or assumed -> dropped.
void authDropTemporarily();
/// any state -> dropped for good.
void authDropPermanently();
/// dropped -> assumed.
void authAssumeSuperPowers();
/// What the runners ask of the state above, which authRecordStart records and
/// hands to them here: the identity a superuser child takes, whether an
/// identity is a privileged one the invoking user lacks, and the drop for good.
/// A program that records no start (the suite's tools) hands none and links
/// nothing of the state: its children get its own identity.
struct PrivilegeState {
    uid_t (*superuserIdentity)();
    bool (*startsPrivileged)(uid_t uid);
    void (*dropPermanently)();
};
void authUseState(const PrivilegeState *state);
/// The identity a program started as the superuser takes: the privileged one
/// the program started with, which the process holds as its saved ID while the
/// privileges are off. Looked up in the parent before it forks; once the
/// privileges are gone for good, this fails as switching them on would.
uid_t authSuperuserIdentity();
/// Once the last superuser child is forked: the privileges given up for good
/// (authDropPermanently; without a recorded state, the real ID made all three).
void authLastSuperuserForked();
/// Makes `uid` the real, effective and saved user ID: the current effective
/// ID, or the saved one (which a process may take back without privileges);
/// only in a child, just before it replaces itself with another program.
void authBecomePermanently(uid_t uid);
void authCheckSAPR();
void authCheckSAPW();

/// False once the privileges are gone for good (a user without the write
/// authorization, or after authDropPermanently): nothing can switch them on.
bool authPrivilegesKept();
/// True when `uid`, the identity a program is to be started with, is a
/// privileged one the invoking user does not have: such a program gets the
/// superuser's groups and a clean environment.
bool authStartsPrivileged(uid_t uid);
/// The groups of the user whose identity a program is to take: its primary
/// group and its supplementary groups (group 0 and none when it has no
/// password-database entry).
struct SuperGroups {
    gid_t gid = 0;
    std::vector<gid_t> groups;
};
/// Looks the groups of `uid` up, in the parent before it forks a privileged
/// program.
SuperGroups authSuperGroups(uid_t uid);
/// Gives the current process those groups; for a child that is already the
/// superuser for good, so it only sets them and looks nothing up.
void authAssumeSuperGroups(const SuperGroups &groups);

/// The privileges switched on for the life of the object (dropped -> assumed)
/// and off again at its end, unless they were given up for good inside.
class PrivilegesOn {
  public:
    PrivilegesOn();
    ~PrivilegesOn();
    PrivilegesOn(const PrivilegesOn &) = delete;
    PrivilegesOn &operator=(const PrivilegesOn &) = delete;
};

/// The invoking user's identity for the life of the object: inside an
/// on-block the privileges are switched off and back on at its end; when they
/// are not on, nothing changes.
class PrivilegesOff {
  public:
    PrivilegesOff();
    ~PrivilegesOff();
    PrivilegesOff(const PrivilegesOff &) = delete;
    PrivilegesOff &operator=(const PrivilegesOff &) = delete;

  private:
    bool switched_;
};

/// The management client's request: what mendctl hands over in the argument
/// vector, checked and put in order before anything is started.
///
/// The vector is untrusted (any user can start the client by hand): every
/// name that reaches an ssh command line is checked against an allow-list
/// here, and one refused name refuses the whole request. Password values are
/// copied out and wiped from the vector as soon as they are read.
#pragma once

#include <string>
#include <vector>

namespace cim {

/// Exit statuses of the client. With one target the remote mendctl's own
/// status is passed on; the client's own are these.
enum : int {
    EXIT_LOCAL = 1,         // a local system call or the local configuration failed
    EXIT_MALFORMED = 126,   // a malformed argument vector or a refused name: nothing ran
    EXIT_UNREACHABLE = 255, // one target: not reached, not authenticated, timed out
    // Several targets: EXIT_SEVERAL plus the sum of the bits below.
    EXIT_SEVERAL = 64,
    BIT_FAILED = 1,      // a remote command returned nonzero
    BIT_UNREACHABLE = 2, // a target could not be reached or authenticated
    BIT_TIMEDOUT = 4,    // a target timed out
};

/// A host as given to -H: a name or an IPv6 address (without brackets), and
/// a port, 0 when none was given.
struct HostPort {
    std::string host;
    int port = 0;
};

struct Target {
    std::string name; // with the domain appended where it applies
    int port = 0;     // 0: ssh's own default
};

struct Request {
    std::string subcommand;
    bool trust = false;
    bool haveJump = false;
    HostPort jump;             // -H with -n targets: the management host
    std::string login;         // -u; empty: ssh's default
    std::string role;          // -r; empty: none
    bool havePassword = false; // -p
    std::string password;      // -p's value
    bool haveRolePassword = false;
    std::string rolePassword; // -l's value
    std::vector<Target> targets;
    std::vector<std::string> toolArgs; // the subcommand's own options and operands
    bool refused = false; // parseRequest failed on a name or value, not on the vector's form
};

/// Reads the vector (argv[0] is the program name). On a malformed vector or
/// a refused name, writes one message to `error` and returns false. The
/// values of -p, -l, --password and --rolepassword are wiped in `argv`.
bool parseRequest(int argc, char **argv, Request &req, std::string &error);
/// Overwrites the values of -p, -l, --password and --rolepassword in the
/// vector, as the first thing the client does: other local users can read
/// it. parseRequest then reads a copy taken before.
void wipePasswords(int argc, char **argv);

/// Name checks: letters, digits, ".", "-" and "_", not beginning with "-"
/// (host names, the domain); login and role names the same.
bool validHostName(const std::string &name);
bool validUserName(const std::string &name);
/// "host", "host:port", "[IPv6]:port" or "[IPv6]"; false for anything else.
bool parseHostPort(const std::string &text, HostPort &out);

} // namespace cim

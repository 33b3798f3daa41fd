// The client's argument vector: the fixed order mendctl builds (subcommand
// word, "--trust", connection options with their values, "--", -n pairs,
// the subcommand's own arguments), read strictly.

#include "request.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unordered_set>

#include "handover.h"
#include "ranges.h"
#include "util.h"

namespace cim {

namespace {

using handover::ConnectionOption;

// A refused name is shown with its control characters escaped: it may come
// from a machine list that another user wrote.
std::string format(const char *fmt, const std::string &arg) {
    return formatEscaped(fmt, arg.c_str());
}

// A leading "-" is refused so that a name cannot pass for an option on a command line. The ranges
// are spelled out rather than left to isalnum, which depends on the locale.
bool nameChars(const std::string &name) {
    if (name.empty() || name.size() > 255 || name[0] == '-')
        return false;
    for (unsigned char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_'))
            return false;
    return true;
}

// At most five digits, so the value stays at or below 99999 and cannot overflow. 0 is refused
// because a port of 0 means that none was given. `port` is written only on success.
bool parsePort(const std::string &text, int &port) {
    if (text.empty() || text.size() > 5)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

} // namespace

bool validHostName(const std::string &name) {
    return nameChars(name);
}
bool validUserName(const std::string &name) {
    return nameChars(name);
}

// Brackets mark an IPv6 address: "[fe80::1]:2222" gives fe80::1 and 2222. Without them the text is
// split at the first colon, so a bare "fe80::1" leaves ":1" as the port and is refused. `out.host`
// is set last, on success only.
bool parseHostPort(const std::string &text, HostPort &out) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        in6_addr addr;
        if (inet_pton(AF_INET6, host.c_str(), &addr) != 1)
            return false;
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
            if (!parsePort(port, out.port))
                return false;
        }
    } else {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (!validHostName(host))
            return false;
        if (colon != std::string::npos && !parsePort(text.substr(colon + 1), out.port))
            return false;
    }
    out.host = host;
    return true;
}

// One index moves left to right through three loops: connection options, -n pairs, tool arguments.
// The first fault returns at once and leaves `req` partly filled, so its targets and options count
// only after true. `refused` tells a bad name or value from a malformed vector.
bool parseRequest(int argc, char **argv, Request &req, std::string &error) {
    if (argc < 2) {
        error = _("the argument vector has no subcommand word");
        return false;
    }
    req.subcommand = argv[1];
    bool known = false;
    for (const char *word : handover::subcommands)
        known = known || req.subcommand == word;
    if (!known) {
        error = format(_("%s: not a subcommand word"), req.subcommand);
        return false;
    }

    // Connection options, up to the separator.
    std::string seen, domain, hostValue;
    bool haveHost = false;
    int i = 2;
    for (; i < argc && strcmp(argv[i], handover::separator) != 0; ++i) {
        if (strcmp(argv[i], handover::trust) == 0) {
            req.trust = true;
            continue;
        }
        const ConnectionOption *opt = handover::byWord(argv[i]);
        if (opt == nullptr) {
            error = format(_("%s: unknown option"), argv[i]);
            return false;
        }
        // mendctl passes a long option that ends its command line on alone,
        // so the value may be the separator itself; it is one only when no
        // other separator follows.
        bool laterSeparator = false;
        // Starts past the possible value. In "-p --" nothing follows, so the option lacks a value;
        // in "-p -- --" the first "--" is the password and the second the separator.
        for (int j = i + 2; j < argc && !laterSeparator; ++j)
            laterSeparator = strcmp(argv[j], handover::separator) == 0;
        if (i + 1 >= argc || (strcmp(argv[i + 1], handover::separator) == 0 && !laterSeparator)) {
            error = format(_("option %s requires a value"), argv[i]);
            return false;
        }
        if (seen.find(opt->letter) != std::string::npos) {
            error = format(_("option %s given more than once"), argv[i]);
            return false;
        }
        seen += opt->letter;
        // Steps onto the value; the loop's own increment then steps past it, so a value is not
        // read as an option.
        char *value = argv[++i];
        switch (opt->letter) {
        case 'D':
            domain = value;
            if (!validHostName(domain)) {
                error = format(_("%s: not a valid domain name"), domain);
                req.refused = true;
                return false;
            }
            break;
        case 'H':
            haveHost = true;
            hostValue = value;
            if (!parseHostPort(hostValue, req.jump)) {
                error = format(_("%s: not a valid host-name:port"), hostValue);
                req.refused = true;
                return false;
            }
            break;
        case 'u':
            req.login = value;
            if (!validUserName(req.login)) {
                error = format(_("%s: not a valid user name"), req.login);
                req.refused = true;
                return false;
            }
            break;
        case 'r':
            req.role = value;
            if (!validUserName(req.role)) {
                error = format(_("%s: not a valid role name"), req.role);
                req.refused = true;
                return false;
            }
            break;
        case 'p':
        case 'l': {
            std::string &secret = opt->letter == 'p' ? req.password : req.rolePassword;
            (opt->letter == 'p' ? req.havePassword : req.haveRolePassword) = true;
            // Copied before the wipe, and wiped before the checks below, so a refused password is
            // gone from the vector as well.
            secret = value;
            // Other local users can read the vector: wipe it at once.
            explicit_bzero(value, strlen(value));
            // The remote script takes the role password with a single read of one line, so a
            // newline would cut it short. The message names the option word, at argv[i - 1], and
            // not the value.
            if (secret.find('\n') != std::string::npos || secret.size() > 1024) {
                error = format(_("option %s: a password holds no newline and at most 1024 bytes"),
                               argv[i - 1]);
                req.refused = true;
                return false;
            }
            break;
        }
        }
    }
    if (i >= argc) {
        error = _("the argument vector has no \"--\"");
        return false;
    }
    ++i;

    // Target systems: -n pairs, each name once, in order; a range stands
    // for its names, each checked as if typed.
    std::unordered_set<std::string> folded; // lower case: a name once in any case
    std::vector<std::string> names;
    // Stops at the first word in the option's place that is not -n; from there on all words, a
    // later -n included, go to the tool.
    for (; i < argc && strcmp(argv[i], "-n") == 0; i += 2) {
        if (i + 1 >= argc) {
            error = format(_("option %s requires a value"), "-n");
            return false;
        }
        names.clear();
        if (!hasRange(argv[i + 1]))
            names.emplace_back(argv[i + 1]);
        else if (!expandRange(argv[i + 1], names, error))
            return req.refused = true, false;
        for (std::string &name : names) {
            if (!validHostName(name)) {
                error = format(_("%s: not a valid system name"), name);
                req.refused = true;
                return false;
            }
            // Only a name without a dot gets the domain: with example.org, "web1" becomes
            // "web1.example.org" while "db.lan" stays as it is.
            if (!domain.empty() && name.find('.') == std::string::npos)
                name += "." + domain;
            // The check above saw the name alone; 200 characters, a dot and a domain of 60 make
            // 261, which is too long.
            if (name.size() > 255) {
                error = format(_("%s: not a valid system name"), name);
                req.refused = true;
                return false;
            }
            std::string lower = name;
            for (char &c : lower)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            // insert tells whether the name is new. The first spelling is kept, so "Web1" and then
            // "web1" give one target, "Web1". Comparing after the domain is added also merges
            // "web1" with its full name.
            if (folded.insert(std::move(lower)).second)
                req.targets.push_back(Target{std::move(name), 0});
        }
    }
    for (; i < argc; ++i)
        req.toolArgs.emplace_back(argv[i]);

    if (req.haveRolePassword && req.role.empty()) {
        error = _("option -l requires -r");
        return false;
    }
    if (req.targets.empty()) {
        if (!haveHost) {
            error = _("no target system: neither -n nor -H was given");
            return false;
        }
        // -H alone names the target itself.
        req.targets.push_back(Target{req.jump.host, req.jump.port});
    } else {
        // Set only here: with -H alone the host is the target itself, haveJump stays false, and
        // sshArgv adds no ProxyCommand.
        req.haveJump = haveHost;
    }
    return true;
}

} // namespace cim

namespace cim {

// Works in place and leaves empty strings behind, with the number and positions of the words
// unchanged. It reports nothing: a word that byWord does not know is passed over alone, and errors
// are left to parseRequest.
void wipePasswords(int argc, char **argv) {
    // The walk of parseRequest: connection options and their values up to
    // the separator.
    for (int i = 2; i < argc && strcmp(argv[i], handover::separator) != 0; ++i) {
        const ConnectionOption *opt = handover::byWord(argv[i]);
        if (opt == nullptr || i + 1 >= argc)
            continue;
        // Steps over the value even when it is not secret, so that a value that looks like an
        // option is not taken for one.
        ++i;
        if (opt->secret)
            explicit_bzero(argv[i], strlen(argv[i]));
    }
}

} // namespace cim

// The main module: dispatch, the shared command sequence, the common and
// long options, usage texts and the remote hand-over.

#include "mendctl.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "add.h"
#include "analyze.h"
#include "auth.h"
#include "config.h"
#include "download.h"
#include "get.h"
#include "handover.h"
#include "order.h"
#include "paths.h"
#include "remove.h"
#include "set.h"
#include "unset.h"
#include "update.h"
#include "util.h"

// clang-format off
Subcommand **const subcmds[] = {
    &addSC,
    &analyzeSC,
    &downloadSC,
    &getSC,
    &orderSC,
    &removeSC,
    &setSC,
    &unsetSC,
    &updateSC,
    nullptr,
};
// clang-format on

ArgList vela_args;
// Connection options, short and long. Either this list or `tool_remote_args` being non-empty makes
// maybe_do_cim hand the command over.
ArgList vela_remote_args;
ArgList tool_args;
// The -n options, whether typed or read from a machine list.
ArgList tool_remote_args;
ArgList local_args;

namespace {
// Moves argv[i] to a copy that the parse below reads and blanks the
// original from `from` on: what other users read in /proc as the command
// line.
void hideFrom(char **argv, int i, size_t from) {
    // The copy is made before the blanking and is never freed, since argv points to it from then
    // on. For "-psecret" with `from` 2, "-p" stays visible; with 0 nothing does.
    char *copy = static_cast<char *>(safeMalloc(strlen(argv[i]) + 1));
    strcpy(copy, argv[i]);
    size_t n = strlen(argv[i]);
    if (from < n)
        memset(argv[i] + from, '\0', n - from);
    argv[i] = copy;
}
} // namespace

// Must read the arguments exactly as mendctlCommand, mendctlParseLongOpt and getopt do later; a
// change to how any of them consumes values has to be repeated here.
void mendctlHidePasswords(int argc, char **argv) {
    if (argc < 2)
        return;
    Subcommand *sc = nullptr;
    for (Subcommand **const *entry = subcmds; *entry != nullptr && sc == nullptr; ++entry)
        if (strcmp(argv[1], (**entry)->name) == 0)
            sc = **entry;
    if (sc == nullptr)
        return;
    // The parse of mendctlCommand: the long options wherever they stand,
    // then the short ones of what is left, up to the first operand.
    std::vector<int> shortArgs;
    // Starts after the program and subcommand names. A connection option takes the next argument
    // as its value, so both are stepped over; other long options stand alone.
    for (int i = 2; i < argc;) {
        if (strncmp(argv[i], "--", 2) != 0) {
            shortArgs.push_back(i++);
            continue;
        }
        const handover::ConnectionOption *opt = handover::byLongName(argv[i]);
        if (opt != nullptr && opt->secret && i + 1 < argc)
            hideFrom(argv, i + 1, 0);
        i += opt != nullptr ? 2 : 1;
    }
    for (size_t k = 0; k < shortArgs.size(); ++k) {
        const char *arg = argv[shortArgs[k]];
        if (arg[0] != '-' || arg[1] == '\0')
            break;
        // Walks a cluster of letters as getopt does. In "-Vpsecret", V takes no value, so the walk
        // goes on to p, whose value starts at index 3; "-Vp" remains.
        for (size_t at = 1; arg[at] != '\0'; ++at) {
            const char *letter = strchr(sc->options, arg[at]);
            if (letter == nullptr || arg[at] == ':')
                continue;
            if (letter[1] != ':')
                continue;
            const handover::ConnectionOption *opt = handover::byLetter(arg[at]);
            bool secret = opt != nullptr && opt->secret;
            if (arg[at + 1] != '\0') {
                if (secret)
                    hideFrom(argv, shortArgs[k], at + 1);
            } else if (k + 1 < shortArgs.size()) {
                // The value is the next entry of `shortArgs`, not of argv, because mendctlCommand
                // removes long options before getopt looks for it. Stepping `k` keeps the value
                // from being read as an option itself.
                ++k;
                if (secret)
                    hideFrom(argv, shortArgs[k], 0);
            }
            // The rest of the argument was the value, and may be blanked by now.
            break;
        }
    }
}

// The subcommand receives argv from its own name on, so that name takes the place of the program's
// name, which getopt skips.
int mendctlDispatch(int argc, char **argv) {
    if (argc < 2)
        usage();
    for (Subcommand **const *entry = subcmds; *entry != nullptr; ++entry) {
        Subcommand *sc = **entry;
        if (strcmp(argv[1], sc->name) == 0)
            return sc->command(sc, argc - 1, argv + 1);
    }
    fatal(EXIT_USAGE, _("Unknown subcommand %s."), argv[1]);
}

// The order matters: parsing fills the argument lists that maybe_do_cim reads, and a command for
// remote systems leaves there, before this system's authorization check and configuration.
int mendctlCommand(Subcommand *sc, int argc, char **argv) {
    // Long options first, wherever they stand; they leave the vector.
    int k = 0;
    // Compacts argv in place; `k` never passes `i`, so no unread argument is overwritten. From
    // "add -V --opt value p1", where --opt takes a value, "add -V p1" remains and `k` is 3.
    for (int i = 0; i < argc;) {
        if (strncmp(argv[i], "--", 2) != 0) {
            argv[k++] = argv[i++];
            continue;
        }
        // `n` is the number of following arguments the option used, or negative when it is
        // unknown.
        int n = sc->parseLongOpt(sc, argv[i], i + 1 < argc ? argv[i + 1] : nullptr);
        if (n < 0)
            fatalSyntax(sc, _("%s: illegal option: %s"), sc->name, argv[i]);
        i += n + 1;
    }
    argv[k] = nullptr;

    // "+": the POSIX rules, so that the first operand ends the options.
    std::string options = std::string("+") + sc->options;
    optind = 1;
    opterr = 1;
    int c;
    while ((c = getopt(k, argv, options.c_str())) != -1) {
        // getopt has already printed its own message, hence no format here.
        if (c == '?')
            fatalSyntax(sc, nullptr);
        sc->parseOpt(sc, static_cast<signed char>(c), optarg);
    }
    int count = k - optind;
    char **operands = argv + optind;
    arglist_concat_argv(&tool_args, operands);

    sc->validate(sc, count, operands);
    maybe_do_cim(sc);
    sc->authCheck(sc);
    configInit();
    return sc->execute(sc, count, operands);
}

// Sorts each option into the list that maybe_do_cim later tests and passes on. A letter added to
// the first group needs an entry in handover's table, because byLetter's result is used there
// unchecked.
void mendctlParseOpt(Subcommand *sc, signed char letter, const char *value) {
    switch (letter) {
    case 'D':
    case 'H':
    case 'l':
    case 'p':
    case 'r':
    case 'u':
        arglist_concat_opt_arg(&vela_remote_args, letter, value);
        if (handover::byLetter(letter)->secret)
            arglist_mark_secret(&vela_remote_args);
        break;
    case 'n':
        arglist_concat_opt_arg(&tool_remote_args, 'n', value);
        break;
    case 'L':
        arglist_concat_opt_arg(&local_args, 'L', nullptr);
        break;
    case 'V':
        ++verbose;
        break;
    case 'h':
        printUsageFor(sc);
        fatal(EXIT_OK, nullptr);
    case 'x':
        if (strncmp(value, "mlist=", 6) == 0) {
            readMachineListFile(value + 6);
        } else {
            // Only the part before "=" is shown: "foo=bar" is reported as "foo".
            std::string cut(value, strcspn(value, "="));
            fatalSyntax(sc, _("%s:  Unknown -x option."), cut.c_str());
        }
        break;
    default:
        fatal(EXIT_INTERNAL, _("Option %c unknown.  Shouldn't get here."), letter);
    }
}

// Returns how many following arguments belong to `arg`: 1 for a connection option, 0 for an option
// that stands alone, -1 for one it does not know.
int mendctlParseLongOpt(Subcommand *, const char *arg, const char *following) {
    if (strcmp(arg, "--") == 0)
        return 0;
    if (const handover::ConnectionOption *opt = handover::byLongName(arg)) {
        const char *group[] = {arg, following, nullptr};
        arglist_concat_argv(&vela_remote_args, group);
        if (opt->secret)
            arglist_mark_secret(&vela_remote_args);
        return 1;
    }
    if (strcmp(arg, handover::trust) == 0) {
        arglist_concat_arg(&vela_args, arg);
        return 0;
    }
    return -1;
}

// For subcommands without operands; `operands[0]` is read only when there is one.
void mendctlValidate(Subcommand *sc, int count, char **operands) {
    if (count != 0)
        fatalSyntax(sc, _("This command does not accept arguments like \"%s\", only options."),
                    operands[0]);
}

void mendctlAuthCheckSAPR(Subcommand *) {
    authCheckSAPR();
}
void mendctlAuthCheckSAPW(Subcommand *) {
    authCheckSAPW();
}

void usage() {
    fprintf(stderr, "%s\n", _("Usage:"));
    for (Subcommand **const *entry = subcmds; *entry != nullptr; ++entry) {
        Subcommand *sc = **entry;
        for (UsageTexts t = sc->generalUsageTexts(sc); *t != nullptr; ++t)
            prefixEachLine(stderr, "    ", *t);
    }
    fatal(EXIT_OK, nullptr);
}

void printUsageFor(Subcommand *sc) {
    fprintf(stderr, "%s\n", _("Usage:"));
    for (UsageTexts t = sc->usageTexts(sc); *t != nullptr; ++t)
        prefixEachLine(stderr, "    ", *t);
}

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give two prefixed lines. Empty
// lines inside the text keep the prefix.
void prefixEachLine(FILE *stream, const char *prefix, const char *text) {
    if (text == nullptr)
        return;
    while (*text != '\0') {
        const char *nl = strchr(text, '\n');
        if (nl == nullptr) {
            fprintf(stream, "%s%s\n", prefix, text);
            return;
        }
        fprintf(stream, "%s%.*s\n", prefix, static_cast<int>(nl - text), text);
        text = nl + 1;
    }
}

// `format` is null when the reason has been printed already; the usage follows either way, and the
// process ends with EXIT_USAGE.
void fatalSyntax(Subcommand *sc, const char *format, ...) {
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        fputs(vformatEscaped(format, ap).c_str(), stderr);
        va_end(ap);
        fputc('\n', stderr);
    }
    fputc('\n', stderr);
    printUsageFor(sc);
    fatal(EXIT_USAGE, nullptr);
}

// Captures the first word, ending at a blank or "#": "  host1 # lab" gives "host1". Empty lines
// and lines that start with "#" give null. `capture` must have room for the longest word of the
// line.
char *parseMachineListRecord(const char *line, char *capture) {
    static Pattern *record = regcmpOrDie("^[ \t]*([^ \t#]+)$0.*");
    return regex(record, line, capture) != nullptr ? capture : nullptr;
}

// Shared with the callback, which is handed nothing but the line; readMachineListFile resets it
// before each list.
static size_t machineListSystems;

static void machineListRecord(const char *line) {
    char capture[LINE_BUFFER];
    if (parseMachineListRecord(line, capture) != nullptr) {
        arglist_concat_opt_arg(&tool_remote_args, 'n', capture);
        ++machineListSystems;
    }
}

void readMachineListFile(const char *path) {
    machineListSystems = 0;
    readListFile(path, machineListRecord);
    // The systems of the list were asked for: with none, the run would
    // otherwise stay on this system.
    if (machineListSystems == 0)
        fatal(EXIT_USAGE, _("%s names no system"), path);
}

// access() tests with the real user's IDs, not the effective ones, which suits a client that is
// started after the privileges are dropped.
int cim_client_available(const char *path) {
    return access(path, X_OK) == 0 ? 1 : 0;
}

void checkAbsolute(const char *path) {
    if (path[0] != '/')
        fatal(EXIT_USAGE, _("%s:  not an absolute path"), path);
}

// Never returns null, since a failure ends the program; the caller owns the returned string.
char *mktmpdir() {
    Result<std::string> dir = tmpdirCreate();
    if (!dir)
        fatalError(dir.error());
    return safeStrdup(dir->c_str());
}

// Returns only when no remote option was given. Otherwise it replaces the process with the CIM
// client or ends with an error.
void maybe_do_cim(Subcommand *sc) {
    if (vela_remote_args.empty() && tool_remote_args.empty())
        return;
    ArgList remote;
    arglist_concat_arglist(&remote, vela_remote_args);
    arglist_concat_arglist(&remote, tool_remote_args);
    if (!local_args.empty())
        fatalSyntax(sc, _("Incompatible options \"%s\" and \"%s\"."),
                    arglist_tostring(local_args).c_str(), arglist_tostring(remote).c_str());
    if (!cim_client_available(paths::cimClient))
        fatalSyntax(
            sc,
            _("Option(s) \"%s\" require CIM support,\nbut CIM client support is not installed."),
            arglist_tostring(remote).c_str());

    // Comes before the exec, so that the client does not inherit root's rights.
    authDropPermanently();
    // Connection options go before the separator, the systems and operands after it: "-n sys2 p1"
    // alone becomes the client, the subcommand's name, the separator, then -n with sys2, and p1.
    ArgList client;
    arglist_concat_arg(&client, paths::cimClient);
    arglist_concat_arg(&client, sc->name);
    arglist_concat_arglist(&client, vela_args);
    arglist_concat_arglist(&client, vela_remote_args);
    arglist_concat_arg(&client, handover::separator);
    arglist_concat_arglist(&client, tool_remote_args);
    arglist_concat_arglist(&client, tool_args);
    arglist_exec(paths::cimClient, client);
    // Reached only when the exec failed.
    fatal_perror(EXIT_FAILED, paths::cimClient);
}

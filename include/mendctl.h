/// The main module: the subcommand descriptor, the table of the nine
/// subcommands, the command sequence they all share, the common and long
/// options, usage texts, the remote hand-over and the authorization wrappers.
///
/// It is not the work of any subcommand: that lives in the subcommand
/// modules, which each define one descriptor and export a pointer to it.
#pragma once

#include <cstdio>

#include "argv.h"
#include "lines.h"

struct Subcommand;

using UsageTexts = const char **;

struct Subcommand {
    const char *name;
    const char *options;
    int (*command)(Subcommand *sc, int argc, char **argv);
    void (*parseOpt)(Subcommand *sc, signed char letter, const char *value);
    int (*parseLongOpt)(Subcommand *sc, const char *arg, const char *following);
    void (*validate)(Subcommand *sc, int count, char **operands);
    void (*authCheck)(Subcommand *sc);
    int (*execute)(Subcommand *sc, int count, char **operands);
    UsageTexts (*usageTexts)(Subcommand *sc);
    UsageTexts (*generalUsageTexts)(Subcommand *sc);
};

/// The nine subcommands in lookup and listing order, null-terminated.
extern Subcommand **const subcmds[];

// The option state (filled while parsing, read by the remote hand-over).
extern ArgList vela_args;
extern ArgList vela_remote_args;
extern ArgList tool_args;
extern ArgList tool_remote_args;
extern ArgList local_args;

/// Dispatch on the first argument; returns the exit status. Tolerates an
/// empty vector (argc 0) without reading argv[0].
/// Before anything else: the values of -p, -l, --password and
/// --rolepassword move to copies that the parse reads, and the command line
/// that other users see in /proc holds them no longer.
void mendctlHidePasswords(int argc, char **argv);
int mendctlDispatch(int argc, char **argv);

int mendctlCommand(Subcommand *sc, int argc, char **argv);
void mendctlParseOpt(Subcommand *sc, signed char letter, const char *value);
int mendctlParseLongOpt(Subcommand *sc, const char *arg, const char *following);
void mendctlValidate(Subcommand *sc, int count, char **operands);
void mendctlAuthCheckSAPR(Subcommand *sc);
void mendctlAuthCheckSAPW(Subcommand *sc);

[[noreturn]] void usage();
void printUsageFor(Subcommand *sc);
void prefixEachLine(FILE *stream, const char *prefix, const char *text);
[[noreturn]] void fatalSyntax(Subcommand *sc, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

void readMachineListFile(const char *path);
char *parseMachineListRecord(const char *line, char *capture);
void maybe_do_cim(Subcommand *sc);
/// 1 when the invoking user may execute the management client at `path`,
/// else 0; says nothing.
int cim_client_available(const char *path);

// The front end's stopping forms of the base's checks, which the tools do not
// link: each tool turns the base's errors into its own failure line.

/// Stops with status 126 when `path` is not absolute.
void checkAbsolute(const char *path);
/// tmpdirCreate (util.h), stopping with its error.
char *mktmpdir();

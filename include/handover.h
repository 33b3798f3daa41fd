/// The hand-over of a remote request from mendctl to the management client,
/// written once for both: the subcommands that may go, the connection options
/// that pass on with their values (and which of them carry a password), and
/// the words between them. mendctl builds the client's argument vector from
/// these rows ("SUBCOMMAND [--trust] CONNECTION-OPTIONS -- -n PAIRS ARGS");
/// the client reads it against the same rows.
#pragma once

#include <cstring>

namespace handover {

inline constexpr const char *subcommands[] = {
    "add", "analyze", "download", "get", "order", "remove", "set", "unset", "update",
};

struct ConnectionOption {
    char letter;          // mendctl's short option, "-X" in the hand-over
    const char *longName; // its long form, passed on as given
    bool secret;          // a password: blanked in mendctl's command line, never shown
};

// clang-format off
inline constexpr ConnectionOption connectionOptions[] = {
    {'D', "--domain",       false},
    {'H', "--hostname",     false},
    {'l', "--rolepassword", true },
    {'p', "--password",     true },
    {'r', "--rolename",     false},
    {'u', "--username",     false},
};
// clang-format on

inline constexpr const char *trust = "--trust";
inline constexpr const char *separator = "--";

/// The row of a short option's letter; null for none.
inline const ConnectionOption *byLetter(char letter) {
    for (const ConnectionOption &o : connectionOptions)
        if (o.letter == letter)
            return &o;
    return nullptr;
}

/// The row of a word of the hand-over, "-X" or the long form; null for none.
inline const ConnectionOption *byWord(const char *word) {
    for (const ConnectionOption &o : connectionOptions)
        if (strcmp(word, o.longName) == 0 ||
            (word[0] == '-' && word[1] == o.letter && word[2] == '\0'))
            return &o;
    return nullptr;
}

/// The row of a long option; null for none.
inline const ConnectionOption *byLongName(const char *name) {
    for (const ConnectionOption &o : connectionOptions)
        if (strcmp(name, o.longName) == 0)
            return &o;
    return nullptr;
}

} // namespace handover

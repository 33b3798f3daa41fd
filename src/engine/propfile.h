/// Editing property files line by line, as fxwsetup does to
/// /etc/patch/patch.conf: the lines are kept as they stand (comments, order,
/// spacing), definitions are found by the key the property reader would read
/// from them, and new definitions are written so that the reader gives back
/// exactly the value that was set.
///
/// It is not a reader of values: those come from the properties module.
#pragma once

#include <string>
#include <vector>

#include "lines.h"

struct PropLine {
    std::string text;    // without the newline
    bool newline = true; // false only for a last line without one
    bool definition = false;
    std::string key; // the key the reader reads (backslashes removed)
};

struct PropFile {
    std::vector<PropLine> lines;
};

/// The reader's longest line: longer ones arrive in pieces.
inline constexpr size_t propMaxLine = LINE_BUFFER - 1;

/// Splits `text` into lines and finds their keys. Returns 0, or the line
/// number (counted as the reader counts) of the first malformed line.
/// `tooLong` is set to the number of the first physical line longer than
/// propMaxLine, which the editor refuses to touch.
int propParse(const std::string &text, PropFile *file, int *tooLong);
std::string propRender(const PropFile &file);

/// A name fxwsetup accepts: letters, digits and "._+-@/", not ending in
/// ".default" (a site file's defaults are never read).
bool propValidName(const std::string &name);

enum class PropValueProblem { None, Newline, CarriageReturn, TrailingBlank, TooLong };

/// The line "NAME=VALUE" with the value escaped for the reader, and whether
/// the reader could read it back as given.
PropValueProblem propAssignment(const std::string &name, const std::string &value,
                                std::string *line);

/// Replaces the last definition of `name` by `line`, or appends `line`.
void propSet(PropFile &file, const std::string &name, const std::string &line);
/// Removes every definition of `name`; returns how many there were.
int propUnset(PropFile &file, const std::string &name);

/// The pattern dialect of the filter tables and list readers: anchors "^" and
/// "$", ".", "\" before a special character, sets "[...]" and "[^...]",
/// the repeats "*", "+", "{m}", "{m,}" and "{m,n}" after a character or set,
/// and groups "(...)", of which the one marked "$0" copies its text into the
/// capture target.
///
/// Compiled once (`regcmp`), matched often (`regex`); matching allocates
/// nothing for lines of up to 999 characters and takes time polynomial in the
/// pattern's and the subject's lengths (no exponential backtracking).
#pragma once

struct Pattern;

/// Compiles a pattern; null when it is malformed.
Pattern *regcmp(const char *pattern);
/// Matches anywhere in `subject` unless anchored. On a match returns the
/// position after the matched text and, when the pattern has a "$0" group and
/// `capture` is not null, copies that group's text there with a terminator.
/// `capture` must hold at least the subject's length plus one bytes.
const char *regex(Pattern *compiled, const char *subject, char *capture);
/// Releases a compiled pattern. Only the tests call it: the program's
/// patterns live until it exits.
void patternFree(Pattern *compiled);
/// What a caller can tell about a pattern's matches from a subject's first
/// bytes, without the matcher.
struct PatternShape {
    /// Bit b (bit b & 63 of word b >> 6) set for every first byte b of a
    /// subject the pattern may match, 0 standing for the empty subject: a clear
    /// bit is a certain mismatch. An unanchored pattern may match any.
    unsigned long long firstBytes[4];
    /// Every subject whose first byte is set matches (and no group is copied).
    bool firstByteDecides;
    /// When not null: the pattern is "^" and this text, nothing else, and
    /// matches exactly the subjects that start with it.
    const char *literal;
    unsigned long literalLength;
};
PatternShape patternShape(const Pattern *compiled);

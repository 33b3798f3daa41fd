/// What the four tools share at start: a safe process state (standard
/// descriptors, a umask that creates nothing open by accident, the message
/// catalogue) and the check that they run as the superuser.
///
/// The lines that mendctl's filter tables match (progress, "Patch ID failed",
/// "See PATH/log for details", the install log) are a protocol between the
/// programs, not messages: they are printed untranslated in every locale, so
/// that a translation cannot change what the filters let through. Only the
/// texts the filters pass on unmatched, and the reasons after a matched
/// prefix, are translated.
#pragma once

/// Call first in main. `name` is used in messages.
void toolStart(const char *name);
/// The name given to toolStart, for messages.
const char *toolName();

#include <string>

/// printf into a string, for messages composed before they are shown.
std::string strprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

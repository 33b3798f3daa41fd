/// What the four tools share at start: a safe process state (standard
/// descriptors, a umask that creates nothing open by accident, the message
/// catalogue) and the check that they run as the superuser.
#pragma once

/// Call first in main. `name` is used in messages.
void toolStart(const char *name);
/// The name given to toolStart, for messages.
const char *toolName();

#include <string>

/// printf into a string, for messages composed before they are shown.
std::string strprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

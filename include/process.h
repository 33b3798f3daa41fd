/// Process hardening: the state every program of the suite starts from,
/// whatever its caller left it.
#pragma once

#include <span>

/// Fixes descriptors 0, 1 and 2 (reopened on /dev/null when closed) and closes
/// every inherited descriptor above them.
void fixStandardDescriptors();
/// Closes every descriptor above 2 but those in `keep` (at most eight): for a
/// child that does not exec, where close-on-exec does not help.
void closeDescriptorsExcept(std::span<const int> keep);
/// Sets the soft core-file limit to 0; `restoreCoreLimit` gives a child the
/// caller's soft limit back just before it execs.
void limitCoreDumps();
void restoreCoreLimit();

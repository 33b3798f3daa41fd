/// Process hardening: the state every program of the suite starts from,
/// whatever its caller left it.
#pragma once

/// Fixes descriptors 0, 1 and 2 (reopened on /dev/null when closed) and closes
/// every inherited descriptor above them.
void fixStandardDescriptors();
/// Sets the soft core-file limit to 0; `restoreCoreLimit` gives a child the
/// caller's soft limit back just before it execs.
void limitCoreDumps();
void restoreCoreLimit();

/// The marker file that asks for a reconfiguration of the system
/// ("/reconfigure"): which patches ask for it, and its one writer, which
/// `add`, fxwsvc and fixinst all go through.
#pragma once

#include <string_view>

#include "result.h"

/// Whether a patch's properties (names separated by spaces) ask for a
/// reconfiguration: "reconfigafter" or "reconfigimmediate", alike in effect.
bool propsAskForReconfiguration(std::string_view props);
/// Whether the names separated by spaces include `name`, exactly.
bool propsHave(std::string_view props, std::string_view name);

/// What becomes of a marker that is there already: kept as it is (the tools:
/// fixinst undoes only what it made), or replaced by an empty one (`add`).
enum class MarkerThere { Keep, Replace };

/// Makes the marker `name` relative to `dirfd` (AT_FDCWD with the fixed path,
/// or "/" open by descriptor): empty, mode 0, root's with root's group (a
/// front end switches only its user ID), on disk before it returns. Created
/// exclusively, so never through a link and never truncating a file that is
/// there; one that is replaced is replaced by a rename of a new one. The value
/// says whether this call made it; an error carries the errno of the failed
/// call.
Result<bool> markerMakeReconfigure(int dirfd, const char *name, MarkerThere there);

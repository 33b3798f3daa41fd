/// Remote bytes as a terminal may show them. A target's lines reach the
/// administrator's terminal after the target's name; written as they came,
/// a carriage return, cursor movement or an OSC sequence would let a target
/// draw over other targets' lines, forge the summary or set the window
/// title and the clipboard. Shown through here, a line is text after its own
/// prefix and nothing else. Into a pipe or a file the client writes the
/// bytes unchanged; only a terminal gets this form.
#pragma once

#include <cstddef>
#include <string>

namespace cim {

/// Appends `data` to `out` with every control character written as a visible
/// escape: "\r", "\e" for ESC, else "\xHH" (DEL and the C1 controls too,
/// also in their UTF-8 form). A tab and valid UTF-8 stay as they are; a byte
/// that is not part of a valid UTF-8 sequence is written "\xHH".
void appendShown(std::string &out, const char *data, size_t len);

} // namespace cim

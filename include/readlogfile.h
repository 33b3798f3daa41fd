/// The relay of the install tool's log file through its filter table.
#pragma once

/// Relays the log stored before, if any, then stores a copy of `capture`
/// when it is not null; returns 1 (the line is consumed).
int filterLogFile(const char *line, const char *capture);

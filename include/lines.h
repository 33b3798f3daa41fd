/// Lines of text: the one line limit of the program's readers, filters and
/// patterns, and the reader of list files (patch lists, machine lists).
#pragma once

#include <cstddef>
#include <cstdio>

/// The buffer a line is read into: at most 999 characters and the
/// terminator. A pattern's capture, taken from such a line, fits in the same.
inline constexpr size_t LINE_BUFFER = 1000;

/// Reads a list file line by line and hands each line, without its newline,
/// to `record`. A line longer than 999 characters is handed over as its first
/// 999: the rest of it is passed over, so that a long comment cannot name a
/// record nobody listed. Stops with status 126 when the file cannot be opened
/// or read.
void readListFile(const char *path, void (*record)(const char *line));
/// The same on an open stream; false on a read error, errno telling why.
bool readListStream(FILE *f, void (*record)(const char *line));

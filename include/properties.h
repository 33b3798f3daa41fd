/// Property files: an in-memory hash table of string keys and values, the
/// reader that fills it from a file of "key = value" lines, and the lookup.
///
/// A key defined again (in the same file or a later one) shadows the earlier
/// definition. Tables live until the process ends, so values handed out stay
/// valid. White space is exactly the POSIX locale's, whatever the locale.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "result.h"

struct PropertyEntry {
    char *key;
    char *value;
    PropertyEntry *next;
};

struct Properties {
    PropertyEntry **buckets;
    int32_t bucketCount;
    char *name;
};

Properties *newProperties(const char *name, int size);
/// Reads the file into the table: no error when the whole file was read; an
/// error whose `err` is set when it cannot be opened or read to its end
/// ("PATH: reason"), or one with `err` 0 naming the first malformed line
/// ("PATH: error on line N"), after the definitions before it were added.
Error propertiesRead(Properties *table, const char *path);
/// The same from an open stream; `path` names it in messages.
Error propertiesReadStream(Properties *table, FILE *file, const char *path);
/// The front end's load (in config.cpp, which the tools do not link): 0 when
/// the whole file was read; -1 when it cannot be
/// read (nothing printed, errno tells why). A malformed line ends the process
/// (status 1).
int propertiesLoad(Properties *table, const char *path);
/// The newest value for `key`, not a copy; null when there is none.
const char *propertiesGet(Properties *table, const char *key);
/// Bucket index of `key`: the sum of its bytes as signed chars, modulo n.
unsigned propertiesHash(const char *key, int32_t n);
/// Releases a table (for tests and fuzzing; the program never does).
void propertiesFree(Properties *table);

/// The syntax of one line, written once for the reader and for the editor of
/// property files (the tools' fxwsetup): what the reader makes of one read of
/// at most LINE_BUFFER - 1 characters, up to its first newline or NUL byte.
enum class PropertyLine { Ignored, Definition, Malformed };
/// For a definition, `key` and `value` get its unescaped texts.
PropertyLine propertiesParseLine(std::string_view line, std::string *key, std::string *value);
/// The POSIX locale's white space, whatever the locale: the reader must not
/// split keys differently for users of different languages.
bool propertiesBlank(char c);

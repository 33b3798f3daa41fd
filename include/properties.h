/// Property files: an in-memory hash table of string keys and values, the
/// reader that fills it from a file of "key = value" lines, and the lookup.
///
/// A key defined again (in the same file or a later one) shadows the earlier
/// definition. Tables live until the process ends, so values handed out stay
/// valid. White space is exactly the POSIX locale's, whatever the locale.
#pragma once

#include <cstdint>
#include <cstdio>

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
/// 0 when the whole file was read; -1 when it cannot be opened (nothing
/// printed, errno tells why). A malformed line ends the process (status 1).
int propertiesLoad(Properties *table, const char *path);
/// The same from an open stream; `path` names it in messages.
int propertiesLoadStream(Properties *table, FILE *file, const char *path);
/// The newest value for `key`, not a copy; null when there is none.
const char *propertiesGet(Properties *table, const char *key);
/// Bucket index of `key`: the sum of its bytes as signed chars, modulo n.
unsigned propertiesHash(const char *key, int32_t n);
/// Releases a table (for tests and fuzzing; the program never does).
void propertiesFree(Properties *table);

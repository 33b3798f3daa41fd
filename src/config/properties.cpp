// Property files: "key = value" lines read into a chained hash table.

#include "properties.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util.h"

// Reads "key = value" text into a hash table with chained buckets and looks values up in it. A
// reader passes each line to the parser, which classifies it and fills two strings that are then
// copied into a new entry. The table owns its name, keys and values, so a looked-up value is valid
// only until propertiesFree. Reading stops at the first malformed line or read error, leaving
// earlier entries in the table for the caller to free.
bool propertiesBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

Properties *newProperties(const char *name, int size) {
    auto *table = static_cast<Properties *>(safeMalloc(sizeof(Properties)));
    // A tenth of the expected size, but at least 10: 300 gives 30 buckets, 50 gives 10. The count
    // is fixed from here on, since an entry's bucket depends on it.
    table->bucketCount = size / 10 < 10 ? 10 : size / 10;
    size_t bytes = static_cast<size_t>(table->bucketCount) * sizeof(PropertyEntry *);
    table->buckets = static_cast<PropertyEntry **>(safeMalloc(bytes));
    memset(table->buckets, 0, bytes);
    table->name = safeStrdup(name);
    return table;
}

// Adds up the bytes and takes the remainder: "ab" is 97 + 98 = 195, which in 30 buckets is bucket
// 15. The int8_t cast makes bytes above 127 count as negative whether or not the platform's char
// is signed. n must not be zero.
unsigned propertiesHash(const char *key, int32_t n) {
    uint32_t sum = 0;
    for (const char *p = key; *p != '\0'; ++p)
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p)));
    return sum % static_cast<uint32_t>(n);
}

static void propertiesAdd(Properties *table, const char *key, const char *value) {
    auto *entry = static_cast<PropertyEntry *>(safeMalloc(sizeof(PropertyEntry)));
    entry->key = safeStrdup(key);
    entry->value = safeStrdup(value);
    PropertyEntry **bucket = &table->buckets[propertiesHash(key, table->bucketCount)];
    entry->next = *bucket; // newest first: a later definition shadows
    *bucket = entry;
}

const char *propertiesGet(Properties *table, const char *key) {
    for (PropertyEntry *e = table->buckets[propertiesHash(key, table->bucketCount)]; e != nullptr;
         e = e->next)
        if (strcmp(e->key, key) == 0)
            return e->value;
    return nullptr;
}

void propertiesFree(Properties *table) {
    if (table == nullptr)
        return;
    for (int32_t i = 0; i < table->bucketCount; ++i)
        for (PropertyEntry *e = table->buckets[i]; e != nullptr;) {
            // Fetched first, because e is freed before the loop moves on.
            PropertyEntry *next = e->next;
            free(e->key);
            free(e->value);
            free(e);
            e = next;
        }
    free(table->buckets);
    free(table->name);
    free(table);
}

// A backslash takes the next character literally (so "\n" is the letter n);
// a trailing backslash is dropped.
static void crush(std::string_view text, std::string *to) {
    // The caller reuses its strings from line to line, so the previous text must go.
    to->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && ++i == text.size())
            break;
        *to += text[i];
    }
}

// Splits at the first ':' or '=' after the key and trims blanks around both parts. The line "k =
// a\tb", typed with a real backslash, gives the key "k" and the value "atb"; "k =" gives an empty
// value. The outputs are written only for a Definition.
PropertyLine propertiesParseLine(std::string_view line, std::string *key, std::string *value) {
    line = line.substr(0, std::min(line.find('\n'), line.find('\0')));
    size_t i = 0;
    auto skipBlanks = [&] {
        while (i < line.size() && propertiesBlank(line[i]))
            ++i;
    };
    skipBlanks();
    if (i == line.size() || line[i] == '#')
        return PropertyLine::Ignored;
    size_t start = i;
    while (i < line.size() && !propertiesBlank(line[i]) && line[i] != ':' && line[i] != '=')
        ++i;
    std::string_view rawKey = line.substr(start, i - start);
    skipBlanks();
    // A key needs a separator, even when no value follows it.
    if (i == line.size() || (line[i] != ':' && line[i] != '='))
        return PropertyLine::Malformed;
    ++i;
    skipBlanks();
    size_t end = line.size();
    while (end > i && propertiesBlank(line[end - 1]))
        --end;
    crush(rawKey, key);
    crush(line.substr(i, end - i), value);
    return PropertyLine::Definition;
}

// The zero err marks a syntax error: confLoad and propertiesLoad tell it by that from a file that
// could not be read.
static Error propertiesSyntaxError(const char *path, int line) {
    return Error{EXIT_FAILED, formatEscaped(_("%s: error on line %d"), path, line), 0};
}

static Error unreadable(const char *path, int err) {
    return Error{EXIT_FAILED, escapeControls(path) + ": " + strerror(err), err};
}

Error propertiesRead(Properties *table, const char *path) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(path, "re"), fclose);
    if (file == nullptr)
        return unreadable(path, errno);
    return propertiesReadStream(table, file.get(), path);
}

Error propertiesReadStream(Properties *table, FILE *file, const char *path) {
    char line[LINE_BUFFER];
    int number = 0;
    std::string key, value;
    // Each read is a line of its own: a longer line arrives in pieces.
    while (fgets(line, sizeof line, file) != nullptr) {
        ++number;
        switch (propertiesParseLine(line, &key, &value)) {
        case PropertyLine::Ignored:
            break;
        case PropertyLine::Malformed:
            return propertiesSyntaxError(path, number);
        case PropertyLine::Definition:
            propertiesAdd(table, key.c_str(), value.c_str());
            break;
        }
    }
    // A file that cannot be read to its end is not loaded silently in part.
    if (ferror(file))
        return unreadable(path, errno);
    return {};
}

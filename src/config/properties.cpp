// Property files: "key = value" lines read into a chained hash table.

#include "properties.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util.h"

// The POSIX locale's white space, whatever locale is in force: the reader must
// not split keys differently for users of different languages.
static bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

Properties *newProperties(const char *name, int size) {
    auto *table = static_cast<Properties *>(safeMalloc(sizeof(Properties)));
    table->bucketCount = size / 10 < 10 ? 10 : size / 10;
    size_t bytes = static_cast<size_t>(table->bucketCount) * sizeof(PropertyEntry *);
    table->buckets = static_cast<PropertyEntry **>(safeMalloc(bytes));
    memset(table->buckets, 0, bytes);
    table->name = safeStrdup(name);
    return table;
}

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

static void stripNL(char *text) {
    text[strcspn(text, "\n")] = '\0';
}

static char *skipBlanks(char *text) {
    while (*text != '\0' && isBlank(*text))
        ++text;
    return text;
}

// A backslash takes the next character literally (so "\n" is the letter n);
// a trailing backslash is dropped.
static void crush(char *text) {
    char *to = text;
    for (const char *from = text; *from != '\0'; ++from) {
        if (*from == '\\') {
            if (*++from == '\0')
                break;
        }
        *to++ = *from;
    }
    *to = '\0';
}

[[noreturn]] static void propertiesSyntaxError(const char *path, int line) {
    fatal(EXIT_FAILED, _("%s: error on line %d"), path, line);
}

int propertiesLoad(Properties *table, const char *path) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(path, "re"), fclose);
    if (file == nullptr)
        return -1;
    int rc = propertiesLoadStream(table, file.get(), path);
    int error = errno;
    file.reset();
    errno = error;
    return rc;
}

int propertiesLoadStream(Properties *table, FILE *file, const char *path) {
    char line[LINE_BUFFER];
    int number = 0;
    // Each read is a line of its own: a longer line arrives in pieces.
    while (fgets(line, sizeof line, file) != nullptr) {
        ++number;
        stripNL(line);
        char *key = skipBlanks(line);
        if (*key == '\0' || *key == '#')
            continue;
        char *p = key + strcspn(key, " \t\n\v\f\r:=");
        if (*p != '\0' && isBlank(*p)) {
            *p = '\0';
            p = skipBlanks(p + 1);
        }
        if (*p != ':' && *p != '=')
            propertiesSyntaxError(path, number);
        *p = '\0';
        char *value = skipBlanks(p + 1);
        char *end = value + strlen(value);
        while (end > value && isBlank(end[-1]))
            --end;
        *end = '\0';
        crush(key);
        crush(value);
        propertiesAdd(table, key, value);
    }
    // A file that cannot be read to its end is not loaded silently in part.
    return ferror(file) ? -1 : 0;
}

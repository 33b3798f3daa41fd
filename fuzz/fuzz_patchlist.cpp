// The patch-list reader and its record parser on arbitrary files: every line
// is handed over as the line rules say, and a record is found exactly when
// the line starts with blanks and tabs, six digits, a hyphen and two digits.

#include "listfuzz.h"
#include "multipatch.h"

static const char *expectedId(const std::string &line) {
    static std::string id;
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.size() - i < 9)
        return nullptr;
    id = line.substr(i, 9);
    for (size_t k = 0; k < 9; ++k)
        if (k == 6 ? id[k] != '-' : (id[k] < '0' || id[k] > '9'))
            return nullptr;
    return id.c_str();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (const std::string &line : listfuzz::readAll(data, size)) {
        char capture[LINE_BUFFER];
        const char *got = parsePatchListRecord(line.c_str(), capture);
        const char *want = expectedId(line);
        if ((got == nullptr) != (want == nullptr) || (got != nullptr && strcmp(got, want) != 0))
            abort();
    }
    return 0;
}

// The machine-list reader and its record parser on arbitrary files: every
// line is handed over as the line rules say, and the system name is the
// first run of characters other than blank, tab and "#", when nothing but
// blanks and tabs stands before it.

#include "listfuzz.h"

static const char *expectedName(const std::string &line) {
    static std::string name;
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#')
        return nullptr;
    name = line.substr(i, line.find_first_of(" \t#", i) - i);
    return name.c_str();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (const std::string &line : listfuzz::readAll(data, size)) {
        char capture[LINE_BUFFER];
        const char *got = parseMachineListRecord(line.c_str(), capture);
        const char *want = expectedName(line);
        if ((got == nullptr) != (want == nullptr) || (got != nullptr && strcmp(got, want) != 0))
            abort();
    }
    return 0;
}

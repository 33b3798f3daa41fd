// Shared by the list-file fuzz targets: reads the input through the list
// reader and checks every line it hands over against a plain model of the
// line rules (split at newlines, each line cut to its first 999 bytes and
// at its first NUL), then lets the target check its record parser.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lines.h"
#include "mendctl.h"

namespace listfuzz {

inline std::vector<std::string> &seen() {
    static std::vector<std::string> lines;
    return lines;
}

inline void collect(const char *line) {
    seen().emplace_back(line);
}

inline std::vector<std::string> model(const std::string &input) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < input.size()) {
        size_t nl = input.find('\n', start);
        size_t end = nl == std::string::npos ? input.size() : nl;
        std::string line = input.substr(start, std::min<size_t>(end - start, LINE_BUFFER - 1));
        lines.push_back(line.substr(0, strlen(line.c_str())));
        start = end + 1;
    }
    return lines;
}

inline std::vector<std::string> readAll(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    seen().clear();
    if (size > 0) {
        FILE *f = fmemopen(input.data(), input.size(), "r");
        if (f == nullptr)
            abort();
        if (!readListStream(f, collect))
            abort();
        fclose(f);
    }
    if (seen() != model(input))
        abort();
    return seen();
}

} // namespace listfuzz

// The authorization file's parser on arbitrary text. Every grant it returns
// must be one a well-formed line could have produced.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "authdb.h"

namespace {
bool plainName(const std::string &s) {
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (c <= ' ' || c == ',' || c == ':' || c == '#')
            return false;
    return true;
}
} // namespace

// Malformed lines are reported on standard error; keep the run's own output
// readable by letting libFuzzer discard the target's standard error.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static std::vector<char *> args(*argv, *argv + *argc);
    static char discard[] = "-close_fd_mask=2";
    args.insert(args.begin() + 1, discard);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    std::vector<AuthGrant> grants = authdbParse("fuzz", text);
    if (grants.size() > lines + 1)
        abort();
    for (const auto &g : grants) {
        if (!plainName(g.authorization))
            abort();
        for (const auto &m : g.members)
            if (!plainName(m[0] == '@' ? m.substr(1) : m))
                abort();
    }
    return 0;
}

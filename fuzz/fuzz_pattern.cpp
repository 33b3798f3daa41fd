// The matcher on arbitrary pattern and subject pairs: the input is split at
// its first NUL into pattern and subject.

#include <cstdint>
#include <cstring>
#include <string>

#include "pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t nul = input.find('\0');
    std::string pattern = input.substr(0, nul);
    std::string subject = nul == std::string::npos ? "" : input.substr(nul + 1);
    subject = subject.substr(0, strlen(subject.c_str()));
    Pattern *p = regcmp(pattern.c_str());
    if (p == nullptr)
        return 0;
    std::string capture(subject.size() + 1, '\0');
    regex(p, subject.c_str(), capture.data());
    patternFree(p);
    return 0;
}

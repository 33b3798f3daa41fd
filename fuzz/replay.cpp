// Runs a fuzz target without libFuzzer: LLVMFuzzerTestOneInput once on each
// file named, or on each regular file of a directory named, in name order.
// ctest replays every seed corpus this way in the normal and the sanitizer
// builds, so that an input that once crashed a target and was added to its
// corpus keeps being run. Each input is copied to a buffer of exactly its
// size, as libFuzzer does, so that a read past its end is caught.
// LLVMFuzzerInitialize, which only adjusts libFuzzer's own options, is not
// called.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char **argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (!fs::is_directory(argv[i], ec)) {
            inputs.emplace_back(argv[i]);
            continue;
        }
        std::vector<fs::path> files;
        for (const auto &entry : fs::directory_iterator(argv[i]))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        inputs.insert(inputs.end(), files.begin(), files.end());
    }
    if (inputs.empty()) {
        fprintf(stderr, "usage: %s FILE-OR-DIRECTORY... (with at least one input)\n", argv[0]);
        return 2;
    }
    for (const auto &path : inputs) {
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            fprintf(stderr, "%s: cannot be read\n", path.c_str());
            return 2;
        }
        // Named before it runs (a target may take over standard error), so
        // that a crash shows its input.
        printf("%s\n", path.c_str());
        fflush(stdout);
        auto data = std::make_unique<uint8_t[]>(text.size());
        std::copy(text.begin(), text.end(), data.get());
        LLVMFuzzerTestOneInput(data.get(), text.size());
    }
    printf("%zu inputs replayed\n", inputs.size());
    return 0;
}

// The repository index reader on arbitrary bytes: the split into body and
// signatures, the body's reader, and the signature count against one fixed
// key. A body that is read must write back to text that reads the same.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "repoindex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = repo::cryptoInit();
    static repo::PublicKey key = [] {
        repo::PublicKey k;
        repo::SecretKey s;
        unsigned char seed[32] = {1};
        crypto_sign_seed_keypair(k.pk, s.sk, seed);
        return k;
    }();
    if (!ready)
        abort();
    std::string_view file(reinterpret_cast<const char *>(data), size);
    std::string_view body;
    std::vector<repo::Signature> sigs;
    if (!repo::splitIndex(file, &body, &sigs).empty())
        body = file; // the body's reader gets every input
    repo::IndexBody read;
    if (repo::parseBody(body, &read).empty()) {
        repo::IndexBody again;
        std::string text = repo::formatBody(read);
        if (!repo::parseBody(text, &again).empty() || repo::formatBody(again) != text ||
            again.patches.size() != read.patches.size())
            abort();
        repo::countSigners(body, sigs, {key}, read.name, read.version);
    }
    return 0;
}

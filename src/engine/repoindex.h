/// The signed index of a patch repository ("fixindex") and the key files that
/// sign and check it; what the publisher's tool writes and the hosts read.
///
/// A fixindex is a body of "Key: value" stanzas (a header, then one stanza per
/// patch) followed by a block of signatures, each exactly a minisign
/// signature file over the body's bytes: Ed25519 over the BLAKE2b-512 hash
/// ("ED"; the legacy "Ed" over the bytes themselves is read too), its trusted
/// comment "fixindex NAME VERSION". Keys are minisign's public and
/// (unencrypted) secret key files. Every cryptographic step is libsodium's.
///
/// Nothing here touches the network or the host's state, and nothing stops
/// the program: each reader returns "" or the reason it refuses the text.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <openssl/evp.h>
#include <sodium.h>
#include <string>
#include <string_view>
#include <vector>

struct PatchInfo;

namespace repo {

// Bytes of a whole fixindex: room for 100,000 patches with short synopses
// (a stanza takes 180 bytes at least).
inline constexpr size_t indexLimit = 32 << 20;
inline constexpr size_t signatureLimit = 64; // signatures in one block
inline constexpr const char *beginMarker = "-----BEGIN MENDSUITE SIGNATURES-----";
inline constexpr const char *endMarker = "-----END MENDSUITE SIGNATURES-----";

struct IndexPatch {
    std::string id;
    std::string file; // "patches/ID.jar"
    uint64_t size = 0;
    std::string sha256; // 64 lower-case hex digits
    std::string requires_, obsoletes, properties, synopsis;
};

struct IndexBody {
    std::string name;
    uint64_t version = 0;
    time_t date = 0, expires = 0;
    std::vector<IndexPatch> patches; // in increasing order of ID
};

struct Signature {
    bool legacy = false; // "Ed": the signature is over the body itself
    uint8_t keyId[8] = {};
    uint8_t sig[64] = {};
    std::string trustedComment;
    uint8_t globalSig[64] = {};
};

struct PublicKey {
    uint8_t keyId[8] = {};
    uint8_t pk[32] = {};
};

struct SecretKey {
    uint8_t keyId[8] = {};
    uint8_t sk[64] = {};
};

/// libsodium's start; false when it cannot be used.
bool cryptoInit();

/// "YYYY-MM-DDTHH:MM:SSZ" and back.
std::string formatTime(time_t t);
bool parseTime(std::string_view text, time_t *t);

/// Reads a body: every rule of the format, the patches in increasing order of
/// ID (so no ID twice). Returns "" or the reason.
std::string parseBody(std::string_view body, IndexBody *out);
std::string formatBody(const IndexBody &body);
/// The stanza fields a patch's pkginfo gives.
void fillFromPatch(IndexPatch *p, const PatchInfo &info);
/// The index's requirements and obsoletions are those of the pkginfo read
/// from the archive, compared as sets of IDs.
bool agreesWithPatch(const IndexPatch &p, const PatchInfo &info);

/// Splits a whole fixindex into its body and its signatures. "" or the reason.
std::string splitIndex(std::string_view file, std::string_view *body, std::vector<Signature> *sigs);
/// One signature as minisign writes its ".minisig" file (four lines).
std::string parseSignature(std::string_view text, Signature *sig);
std::string formatSignature(const Signature &sig, const std::string &untrustedComment);

/// The signature of `body` by `key` with the trusted comment given.
Signature sign(const SecretKey &key, std::string_view body, const std::string &trustedComment);
/// Both the signature and the global signature (over the trusted comment)
/// hold for `body` under `key`, whose key ID the signature names.
bool verify(const PublicKey &key, const Signature &sig, std::string_view body);
/// The trusted comment every signature of the index of NAME at VERSION has.
std::string trustedCommentFor(const std::string &name, uint64_t version);

/// The distinct keys of `trusted` whose valid signature with the right
/// trusted comment the index carries. A signature by an untrusted key, or
/// one whose comment names another index, counts for nothing.
size_t countSigners(std::string_view body, const std::vector<Signature> &sigs,
                    const std::vector<PublicKey> &trusted, const std::string &name,
                    uint64_t version);

/// The same in two steps, so that nothing of a body is parsed before it is
/// known to be signed: the signatures valid by a trusted key (the key and
/// the trusted comment each), then how many distinct keys of those signed
/// with the comment that names `name` and `version`.
struct Signer {
    std::string key; // the 32 bytes of the public key
    std::string trustedComment;
};
std::vector<Signer> validSigners(std::string_view body, const std::vector<Signature> &sigs,
                                 const std::vector<PublicKey> &trusted);
size_t countSigners(const std::vector<Signer> &valid, const std::string &name, uint64_t version);

/// Key files, as minisign reads and writes them.
std::string parsePublicKey(std::string_view text, PublicKey *key);
std::string formatPublicKey(const PublicKey &key);
std::string parseSecretKey(std::string_view text, SecretKey *key);
std::string formatSecretKey(const SecretKey &key);
void generateKeyPair(PublicKey *pub, SecretKey *sec);
/// The key ID as minisign shows it (16 upper-case hex digits).
std::string keyIdText(const uint8_t keyId[8]);

/// Lower-case hex SHA-256 of `data`, and an incremental form for a stream.
/// libcrypto's, not libsodium's: it uses the processor's SHA instructions,
/// five times faster, and every archive byte received goes through it.
std::string sha256Hex(std::string_view data);
class Sha256 {
  public:
    Sha256();
    void update(const void *data, size_t n);
    std::string hex();

  private:
    struct Free {
        void operator()(EVP_MD_CTX *ctx) const;
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

/// True when `v` may be an index value: no control character but tab.
bool plainText(std::string_view v);

/// True for a repository name: letters, digits, ".", "_", "-" (1 to 64).
bool validName(std::string_view name);

} // namespace repo

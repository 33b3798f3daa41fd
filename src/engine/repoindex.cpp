// The repository index, its signatures and the key files.

#include "repoindex.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>

#include "patchinfo.h"
#include "toolmain.h"
#include "util.h"

namespace repo {

namespace {

// The lines of one stanza, each a key and its value.
struct Field {
    // Both are views into the text being parsed, so a Field is good only as long as that text is.
    std::string_view key, value;
};

// "Key: value" or "Key:" (an empty value); the key a word of letters and digits.
bool splitField(std::string_view line, Field *f) {
    // The first colon splits the line, so a value may hold colons itself, as the times in "Date:
    // 2000-01-01T00:00:00Z" do.
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return false;
    f->key = line.substr(0, colon);
    for (char c : f->key)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-'))
            return false;
    f->value = line.substr(colon + 1);
    // Just one space belongs to the separator. A second one stays as part of the value.
    if (!f->value.empty() && f->value[0] == ' ')
        f->value.remove_prefix(1);
    return plainText(f->value);
}

// Accepts one spelling for each number: "0" is good, "007", "+7" and "" are not. The largest
// 19-digit number is below 2^64, so the sum cannot overflow. `*out` is left alone on failure.
bool parseDecimal(std::string_view v, uint64_t *out) {
    if (v.empty() || v.size() > 19 || (v[0] == '0' && v.size() > 1))
        return false;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = n;
    return true;
}

// True when each word between spaces and tabs is a plain patch ID. An empty list passes, and so do
// repeated separators, since they give empty words that are skipped.
bool idList(std::string_view v) {
    size_t i = 0;
    while (i < v.size()) {
        size_t j = v.find_first_of(" \t", i);
        if (j == std::string_view::npos)
            j = v.size();
        if (j > i && !patchIsPlainId(std::string(v.substr(i, j - i))))
            return false;
        i = j + 1;
    }
    return true;
}

// The fields of a stanza in the order the keys are named, each exactly once;
// nothing else. Returns "" or the reason.
std::string takeStanza(const std::vector<Field> &fields, const char *const *keys, size_t n,
                       std::string_view *values, size_t stanza) {
    // Named only for a message: an index has 100,000 stanzas.
    auto where = [&] {
        return stanza == 0 ? std::string(_("the header")) : strprintf(_("stanza %zu"), stanza);
    };
    // The count is compared first, so the loop can index `fields` up to n without a further check.
    if (fields.size() != n)
        return strprintf(_("%s has %zu fields, not %zu"), where().c_str(), fields.size(), n);
    for (size_t i = 0; i < n; ++i) {
        // Comparing by position catches a missing, repeated, misspelt or swapped key with the one
        // test.
        if (fields[i].key != keys[i])
            return strprintf(_("%s: field %zu is not %s"), where().c_str(), i + 1, keys[i]);
        values[i] = fields[i].value;
    }
    return "";
}

// clang-format off
const char *const headerKeys[] = {"Format", "Repository", "Version", "Date", "Expires"};
// The positions matter: parseBody reads the values by index, v[0] for "Patch" up to v[7] for
// "Synopsis". A new key has to be added there, in the array sizes and in formatBody as well.
const char *const patchKeys[]  = {"Patch", "File", "Size", "SHA256",
                                  "Requires", "Obsoletes", "Properties", "Synopsis"};
// clang-format on

bool base64Decode(std::string_view text, unsigned char *out, size_t n) {
    size_t len = 0;
    const char *end = nullptr;
    // No characters are set to be ignored, so blanks inside the text are not skipped. Because
    // `end` is passed, libsodium stops at the first character it cannot use and leaves the
    // judgement to the check below.
    if (sodium_base642bin(out, n, text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // Both halves are needed: the data must fill `n` bytes exactly, and nothing may follow it. For
    // 74 bytes that means 100 characters, padding included.
    return len == n && end == text.data() + text.size();
}

std::string base64Encode(const unsigned char *data, size_t n) {
    // The macro counts the terminating NUL, so 64 bytes of data ask for 89 characters. The resize
    // below cuts the string back to the 88 of text.
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(strlen(out.c_str()));
    return out;
}

// The lines of a small text; the last may lack its newline.
std::vector<std::string_view> textLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // "a\n" gives one line and "a\n\n" gives two, the second empty. An empty text gives none.
        // The lines are views and do not own their characters.
        size_t nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return lines;
}

const std::string_view untrustedPrefix = "untrusted comment: ";
const std::string_view trustedPrefix = "trusted comment: ";

// A 32-byte BLAKE2b hash over the algorithm name, the key ID and the secret key, in that order.
// parseSecretKey and formatSecretKey both use it, so a change here makes existing key files fail
// their check.
void secretChecksum(const SecretKey &key, unsigned char out[32]) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, 32);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char *>("Ed"), 2);
    crypto_generichash_update(&st, key.keyId, 8);
    crypto_generichash_update(&st, key.sk, 64);
    crypto_generichash_final(&st, out, 32);
}

} // namespace

// Must succeed before the libsodium functions here are used. sodium_init returns 1 when it has
// already run, so calling this again is harmless.
bool cryptoInit() {
    return sodium_init() >= 0;
}

// Writes UTC. parseTime compares its input with this output, so the two must keep to the same
// form.
std::string formatTime(time_t t) {
    struct tm tm;
    char buf[32];
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

bool parseTime(std::string_view text, time_t *t) {
    // Exactly the 20 characters of the one form, read field by field.
    static const char shape[] = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != sizeof shape - 1)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    // Needs no checks of its own, because the shape test has already shown these positions to be
    // digits.
    auto num = [&](size_t at, size_t n) {
        int v = 0;
        for (size_t i = at; i < at + n; ++i)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    struct tm tm = {};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    // Formatting the result again also refuses month 13, hour 24 and second 60, which timegm would
    // carry over. Since -1 is timegm's error value, 1969-12-31T23:59:59Z is refused too.
    time_t v = timegm(&tm);
    // A date that timegm normalises (February 30th) is not one.
    if (v == static_cast<time_t>(-1) || formatTime(v) != text)
        return false;
    *t = v;
    return true;
}

// A valid name has no slash or blank and is not "." or "..", so it can stand as a single path
// component and as one word of the trusted comment.
bool validName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..")
        return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

// Gathers fields line by line and hands them to `finish` at each empty line and at the end. The
// first error stops the parsing, and `*out` may then be partly filled, so it is to be used only
// after "" is returned.
std::string parseBody(std::string_view body, IndexBody *out) {
    *out = IndexBody();
    // This guarantees that the search for a newline in the loop below always finds one.
    if (body.empty() || body.back() != '\n')
        return _("the body does not end with a newline");
    std::vector<Field> fields;
    // A stanza takes 180 bytes at least.
    out->patches.reserve(body.size() / 180);
    // Counts the stanzas finished so far. 0 is the header, so the first patch is stanza 1 in
    // messages.
    size_t stanza = 0;
    std::string error;
    // Checks the gathered fields as a header or a patch, stores them, then empties `fields` for
    // the next stanza. It can also run for the last stanza, which has no empty line after it.
    auto finish = [&]() -> std::string {
        if (stanza == 0) {
            std::string_view v[5];
            if (std::string e = takeStanza(fields, headerKeys, 5, v, 0); !e.empty())
                return e;
            if (v[0] != "1")
                return strprintf(_("format %s is not known"), std::string(v[0]).c_str());
            if (!validName(v[1]))
                return _("the repository name is not letters, digits, \".\", \"_\" and \"-\"");
            out->name = v[1];
            if (!parseDecimal(v[2], &out->version))
                return _("the version is not a decimal number");
            if (!parseTime(v[3], &out->date))
                return _("the date is not of the form YYYY-MM-DDTHH:MM:SSZ");
            if (!parseTime(v[4], &out->expires))
                return _("the expiry is not of the form YYYY-MM-DDTHH:MM:SSZ");
        } else {
            std::string_view v[8];
            if (std::string e = takeStanza(fields, patchKeys, 8, v, stanza); !e.empty())
                return e;
            IndexPatch p;
            p.id = v[0];
            if (!patchIsPlainId(p.id))
                return strprintf(_("stanza %zu: bad patch ID"), stanza);
            // Strictly ascending IDs, compared as strings: this one comparison with the previous
            // patch finds both a wrong order and a duplicate.
            if (!out->patches.empty() && !(out->patches.back().id < p.id))
                return strprintf(_("stanza %zu: %s is out of order or named twice"), stanza,
                                 p.id.c_str());
            // 12 is the 8 characters of "patches/" plus the 4 of ".jar". With the size fixed, the
            // prefix and suffix cannot overlap, and the ID must fill exactly what lies between
            // them.
            std::string_view file = v[1];
            if (!file.starts_with("patches/") || !file.ends_with(".jar") ||
                file.size() != p.id.size() + 12 || file.substr(8, p.id.size()) != p.id)
                return strprintf(_("stanza %zu: the file is not patches/%s.jar"), stanza,
                                 p.id.c_str());
            p.file = file;
            if (!parseDecimal(v[2], &p.size))
                return strprintf(_("stanza %zu: the size is not a decimal number"), stanza);
            p.sha256 = v[3];
            if (p.sha256.size() != 64 ||
                p.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
                return strprintf(_("stanza %zu: the SHA-256 is not 64 lower-case hex digits"),
                                 stanza);
            if (!idList(v[4]) || !idList(v[5]))
                return strprintf(_("stanza %zu: a requirement or obsoletion is not a patch ID"),
                                 stanza);
            // Kept as written, tabs and order included. agreesWithPatch normalises the lists when
            // it compares them.
            p.requires_ = v[4];
            p.obsoletes = v[5];
            p.properties = v[6];
            p.synopsis = v[7];
            out->patches.push_back(std::move(p));
        }
        fields.clear();
        ++stanza;
        return "";
    };
    size_t at = 0;
    bool blank = false;
    while (at < body.size()) {
        size_t nl = body.find('\n', at);
        std::string_view line = body.substr(at, nl - at);
        at = nl + 1;
        if (line.empty()) {
            // `fields` is empty here when the body starts with an empty line, and `blank` is set
            // on a second empty line in a row. Neither may be passed to `finish`, which would
            // report a wrong field count.
            if (blank || fields.empty())
                return _("an empty stanza");
            if (error = finish(); !error.empty())
                return error;
            blank = true;
            continue;
        }
        blank = false;
        Field f;
        // `at` is already past this line's newline, so counting the newlines before it gives 1 for
        // the first line. The count is made only for the message.
        if (!splitField(line, &f))
            return strprintf(_("line %zu is not \"Key: value\""),
                             static_cast<size_t>(std::count(
                                 body.begin(), body.begin() + static_cast<long>(at), '\n')));
        fields.push_back(f);
    }
    // An empty line separates stanzas and may not end the body.
    if (blank)
        return _("the body ends with an empty line");
    // The last stanza is closed by the end of the text. A body with a header alone is valid and
    // has no patches.
    return finish();
}

// The reverse of parseBody, which reads the fields in this order. Nothing is checked or sorted:
// the patches must already ascend by ID, and the values must hold no newline. An empty value
// leaves "Key: ", which reads back as empty.
std::string formatBody(const IndexBody &b) {
    std::string out;
    auto field = [&](const char *key, const std::string &value) {
        out += key;
        out += ": ";
        out += value;
        out += '\n';
    };
    field("Format", "1");
    field("Repository", b.name);
    field("Version", std::to_string(b.version));
    field("Date", formatTime(b.date));
    field("Expires", formatTime(b.expires));
    for (const IndexPatch &p : b.patches) {
        // The empty line goes before each patch and not after it, so the body does not end with
        // one.
        out += '\n';
        field("Patch", p.id);
        field("File", p.file);
        field("Size", std::to_string(p.size));
        field("SHA256", p.sha256);
        field("Requires", p.requires_);
        field("Obsoletes", p.obsoletes);
        field("Properties", p.properties);
        field("Synopsis", p.synopsis);
    }
    return out;
}

namespace {
// Sorting makes lists comparable as strings whatever order they were given in. Repeated IDs are
// not dropped here.
std::string joinIds(const PatchList &refs) {
    std::vector<std::string> ids;
    for (const PatchListEntry &r : refs)
        ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const std::string &id : ids)
        out += (out.empty() ? "" : " ") + id;
    return out;
}

std::string normalised(const std::string &list) {
    // idList lets tabs separate IDs too; they become spaces before the list is split.
    std::string spaced = list;
    std::replace(spaced.begin(), spaced.end(), '\t', ' ');
    // The lists were checked when the index was read: every ID has a hyphen.
    PatchList refs;
    (void)patchlistaddids("index", &refs, spaced.c_str());
    return joinIds(refs);
}
} // namespace

bool plainText(std::string_view v) {
    // Read as unsigned, so bytes from 0x80 up, as in UTF-8 text, pass; as signed characters they
    // would be negative and fail the first test. Newlines are refused, so a value cannot start a
    // line of its own.
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

// Sets what the pkginfo tells. The size and SHA-256 come from the archive's bytes and are left for
// the caller to fill in.
void fillFromPatch(IndexPatch *p, const PatchInfo &info) {
    p->id = patchIdOf(info);
    p->file = "patches/" + patchIdOf(info) + ".jar";
    p->requires_ = joinIds(info.requires_);
    p->obsoletes = joinIds(info.obsoletes);
    p->properties = info.props.value_or("");
    p->synopsis = info.synopsis;
}

// Both sides are brought to the same sorted form first, so a different order or spacing is no
// disagreement. The properties and the synopsis are not compared.
bool agreesWithPatch(const IndexPatch &p, const PatchInfo &info) {
    return p.id == patchIdOf(info) && normalised(p.requires_) == joinIds(info.requires_) &&
           normalised(p.obsoletes) == joinIds(info.obsoletes);
}

std::string parseSignature(std::string_view text, Signature *sig) {
    *sig = Signature();
    std::vector<std::string_view> lines = textLines(text);
    if (lines.size() != 4)
        return _("a signature is not four lines");
    if (!lines[0].starts_with(untrustedPrefix) || !plainText(lines[0]))
        return _("a signature's first line is not an untrusted comment");
    // 2 bytes of algorithm, 8 of key ID and 64 of signature make the 74.
    unsigned char raw[74];
    if (!base64Decode(lines[1], raw, sizeof raw))
        return _("a signature's second line is not a signature");
    // "ED" signs a hash of the text and "Ed" the text itself. verify chooses between the two by
    // `legacy`.
    if (memcmp(raw, "ED", 2) == 0)
        sig->legacy = false;
    else if (memcmp(raw, "Ed", 2) == 0)
        sig->legacy = true;
    else
        return _("a signature is of an unknown algorithm");
    memcpy(sig->keyId, raw + 2, 8);
    memcpy(sig->sig, raw + 10, 64);
    if (!lines[2].starts_with(trustedPrefix) || !plainText(lines[2]))
        return _("a signature's third line is not a trusted comment");
    // Stored without its prefix, because the global signature covers just the comment's own text.
    sig->trustedComment = lines[2].substr(trustedPrefix.size());
    if (!base64Decode(lines[3], sig->globalSig, 64))
        return _("a signature's fourth line is not a global signature");
    return "";
}

// Neither signature covers the untrusted comment. Both comments must be free of newlines, or
// parseSignature would count more than four lines.
std::string formatSignature(const Signature &sig, const std::string &untrustedComment) {
    unsigned char raw[74];
    memcpy(raw, sig.legacy ? "Ed" : "ED", 2);
    memcpy(raw + 2, sig.keyId, 8);
    memcpy(raw + 10, sig.sig, 64);
    return std::string(untrustedPrefix) + untrustedComment + "\n" + base64Encode(raw, 74) + "\n" +
           std::string(trustedPrefix) + sig.trustedComment + "\n" +
           base64Encode(sig.globalSig, 64) + "\n";
}

// Cuts the file into the signed body and its signatures without checking any of them against a
// key. `*body` is a view into `file`, which must outlive it.
std::string splitIndex(std::string_view file, std::string_view *body,
                       std::vector<Signature> *sigs) {
    sigs->clear();
    if (file.size() > indexLimit)
        return _("the index is larger than 32 MiB");
    // A body line always holds a key and a colon, so the first line that is
    // the marker ends it.
    std::string begin = std::string(beginMarker) + "\n";
    // The marker counts only as a whole line, at the start of the file or after a newline.
    size_t at = file.starts_with(begin) ? 0 : file.find("\n" + begin);
    if (at == std::string_view::npos)
        return _("the index has no signature block");
    // Steps over the newline that was matched, so it stays with the body. For "a: b\n" and then
    // the marker, find gives 4, `at` becomes 5 and the body keeps all 5 characters, with the final
    // newline parseBody asks for.
    if (at != 0)
        ++at;
    *body = file.substr(0, at);
    std::string_view rest = file.substr(at + begin.size());
    std::string end = std::string(endMarker) + "\n";
    if (!rest.ends_with(end))
        return _("the signature block does not end with its end line");
    rest.remove_suffix(end.size());
    std::vector<std::string_view> lines = textLines(rest);
    // A block with nothing between its two markers is refused here, so an index has at least one
    // signature.
    if (lines.empty() || lines.size() % 4 != 0)
        return _("the signature block does not hold whole signatures");
    if (lines.size() / 4 > signatureLimit)
        return _("the signature block holds too many signatures");
    for (size_t i = 0; i < lines.size(); i += 4) {
        // The lines are views into `rest`, so subtracting pointers gives their offsets. This hands
        // parseSignature its four lines as one piece without copying; the newline missing after
        // the fourth does not matter to textLines.
        size_t from = static_cast<size_t>(lines[i].data() - rest.data());
        size_t to = static_cast<size_t>(lines[i + 3].data() - rest.data()) + lines[i + 3].size();
        Signature s;
        if (std::string e = parseSignature(rest.substr(from, to - from), &s); !e.empty())
            return e;
        sigs->push_back(s);
    }
    return "";
}

Signature sign(const SecretKey &key, std::string_view body, const std::string &trustedComment) {
    Signature s;
    memcpy(s.keyId, key.keyId, 8);
    // The body is hashed first and the 64-byte BLAKE2b hash is what gets signed. verify does the
    // same for a signature that is not `legacy`.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char *>(body.data()),
                       body.size(), nullptr, 0);
    crypto_sign_detached(s.sig, nullptr, hash, sizeof hash, key.sk);
    s.trustedComment = trustedComment;
    // The second signature covers the first one followed by the comment. That ties them together:
    // a comment moved to another signature no longer verifies.
    std::string global(reinterpret_cast<const char *>(s.sig), 64);
    global += trustedComment;
    crypto_sign_detached(s.globalSig, nullptr,
                         reinterpret_cast<const unsigned char *>(global.data()), global.size(),
                         key.sk);
    return s;
}

bool verify(const PublicKey &key, const Signature &sig, std::string_view body) {
    // The key ID merely picks which key to try and proves nothing. The two signature checks below
    // decide.
    if (memcmp(key.keyId, sig.keyId, 8) != 0)
        return false;
    const auto *data = reinterpret_cast<const unsigned char *>(body.data());
    unsigned char hash[crypto_generichash_BYTES_MAX];
    if (!sig.legacy) {
        crypto_generichash(hash, sizeof hash, data, body.size(), nullptr, 0);
        if (crypto_sign_verify_detached(sig.sig, hash, sizeof hash, key.pk) != 0)
            return false;
    } else if (crypto_sign_verify_detached(sig.sig, data, body.size(), key.pk) != 0) {
        return false;
    }
    // Must be put together exactly as sign does it, signature bytes first and then the comment.
    std::string global(reinterpret_cast<const char *>(sig.sig), 64);
    global += sig.trustedComment;
    return crypto_sign_verify_detached(sig.globalSig,
                                       reinterpret_cast<const unsigned char *>(global.data()),
                                       global.size(), key.pk) == 0;
}

std::string trustedCommentFor(const std::string &name, uint64_t version) {
    // countSigners compares this text exactly, so a signature counts for one repository name and
    // one version. A change to the form makes signatures already given stop counting.
    return "fixindex " + name + " " + std::to_string(version);
}

std::vector<Signer> validSigners(std::string_view body, const std::vector<Signature> &sigs,
                                 const std::vector<PublicKey> &trusted) {
    std::vector<Signer> valid;
    // Tries each signature with each key. A key that signed twice appears twice; countSigners
    // removes such repeats. The whole public key is recorded and not its ID, since two keys could
    // share an ID.
    for (const Signature &s : sigs)
        for (const PublicKey &k : trusted)
            if (verify(k, s, body))
                valid.push_back(
                    {std::string(reinterpret_cast<const char *>(k.pk), 32), s.trustedComment});
    return valid;
}

size_t countSigners(const std::vector<Signer> &valid, const std::string &name, uint64_t version) {
    std::string comment = trustedCommentFor(name, version);
    // A set, so that several signatures by one key count as one signer. A valid signature whose
    // comment names another version adds nothing.
    std::set<std::string> signers;
    for (const Signer &s : valid)
        if (s.trustedComment == comment)
            signers.insert(s.key);
    return signers.size();
}

size_t countSigners(std::string_view body, const std::vector<Signature> &sigs,
                    const std::vector<PublicKey> &trusted, const std::string &name,
                    uint64_t version) {
    return countSigners(validSigners(body, sigs, trusted), name, version);
}

std::string parsePublicKey(std::string_view text, PublicKey *key) {
    std::vector<std::string_view> lines = textLines(text);
    if (lines.size() != 2 || !lines[0].starts_with(untrustedPrefix))
        return _("not a minisign public key file");
    // 2 bytes of algorithm, 8 of key ID and 32 of public key make the 42. formatPublicKey writes
    // the same layout.
    unsigned char raw[42];
    if (!base64Decode(lines[1], raw, sizeof raw) || memcmp(raw, "Ed", 2) != 0)
        return _("not a minisign Ed25519 public key");
    memcpy(key->keyId, raw + 2, 8);
    memcpy(key->pk, raw + 10, 32);
    return "";
}

std::string formatPublicKey(const PublicKey &key) {
    unsigned char raw[42];
    memcpy(raw, "Ed", 2);
    memcpy(raw + 2, key.keyId, 8);
    memcpy(raw + 10, key.pk, 32);
    // The ID in this line is for the reader. parsePublicKey takes it from the encoded bytes and
    // ignores the text after the prefix.
    return std::string(untrustedPrefix) + "minisign public key " + keyIdText(key.keyId) + "\n" +
           base64Encode(raw, sizeof raw) + "\n";
}

// sig_alg "Ed", kdf_alg, chk_alg "B2", salt[32], opslimit[8], memlimit[8],
// then key ID[8], secret key[64], checksum[32]: 158 bytes.
std::string parseSecretKey(std::string_view text, SecretKey *key) {
    std::vector<std::string_view> lines = textLines(text);
    if (lines.size() != 2 || !lines[0].starts_with(untrustedPrefix))
        return _("not a minisign secret key file");
    unsigned char raw[158];
    if (!base64Decode(lines[1], raw, sizeof raw) || memcmp(raw, "Ed", 2) != 0 ||
        memcmp(raw + 4, "B2", 2) != 0)
        return _("not a minisign Ed25519 secret key");
    // A zero kdf_alg means that the key is stored unencrypted, the one form read here. The salt
    // and the limits after it are then not looked at.
    if (raw[2] != 0 || raw[3] != 0)
        return _("the secret key is protected by a passphrase (make one with minisign -G -W)");
    // The fields ahead of the key ID take 2 + 2 + 2 + 32 + 8 + 8 = 54 bytes. The secret key
    // follows at 62 and the checksum at 126.
    memcpy(key->keyId, raw + 54, 8);
    memcpy(key->sk, raw + 62, 64);
    unsigned char chk[32], zero[32] = {};
    secretChecksum(*key, chk);
    // Some minisign versions leave the checksum of an unencrypted key zero.
    bool chkOk = memcmp(raw + 126, chk, 32) == 0 || memcmp(raw + 126, zero, 32) == 0;
    unsigned char pk[32];
    crypto_sign_ed25519_sk_to_pk(pk, key->sk);
    // An Ed25519 secret key in libsodium is a 32-byte seed followed by the public key. Deriving
    // the pair again from the seed shows whether the two halves belong together, which also covers
    // a key whose checksum is zero.
    unsigned char seed[32], sk2[64], pk2[32];
    crypto_sign_ed25519_sk_to_seed(seed, key->sk);
    crypto_sign_seed_keypair(pk2, sk2, seed);
    // sodium_memzero is used because the compiler may drop a plain memset on memory that is not
    // read again.
    sodium_memzero(seed, sizeof seed);
    bool same = memcmp(sk2, key->sk, 64) == 0;
    sodium_memzero(sk2, sizeof sk2);
    sodium_memzero(raw, sizeof raw);
    // `*key` is already filled at this point, so after an error the caller must not use it.
    if (!chkOk || !same)
        return _("the secret key is damaged");
    return "";
}

std::string formatSecretKey(const SecretKey &key) {
    // Starting from zeros leaves kdf_alg, the salt and both limits at zero, which marks the key as
    // unencrypted and lets parseSecretKey accept it.
    unsigned char raw[158] = {};
    memcpy(raw, "Ed", 2);
    memcpy(raw + 4, "B2", 2);
    memcpy(raw + 54, key.keyId, 8);
    memcpy(raw + 62, key.sk, 64);
    secretChecksum(key, raw + 126);
    std::string out = std::string(untrustedPrefix) + "minisign secret key " + keyIdText(key.keyId) +
                      "\n" + base64Encode(raw, sizeof raw) + "\n";
    // Wipes the working copy. The returned text still holds the key in base64 and is the caller's
    // to protect.
    sodium_memzero(raw, sizeof raw);
    return out;
}

void generateKeyPair(PublicKey *pub, SecretKey *sec) {
    // The ID is random and not derived from the key. Both halves must carry the same one, since
    // verify compares the ID in a signature with the one in the public key.
    randombytes_buf(pub->keyId, 8);
    memcpy(sec->keyId, pub->keyId, 8);
    crypto_sign_keypair(pub->pk, sec->sk);
}

std::string keyIdText(const uint8_t keyId[8]) {
    // minisign prints the ID as a little-endian 64-bit number.
    std::string out;
    // Starts with the last byte, so an ID stored as 01 followed by seven zero bytes prints as
    // 0000000000000001.
    for (int i = 7; i >= 0; --i)
        out += strprintf("%02X", keyId[i]);
    return out;
}

std::string sha256Hex(std::string_view data) {
    Sha256 h;
    h.update(data.data(), data.size());
    return h.hex();
}

void Sha256::Free::operator()(EVP_MD_CTX *ctx) const {
    EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // A failure of the library is reported as std::bad_alloc here and in the other methods, so
    // callers have no result to check.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

void Sha256::update(const void *data, size_t n) {
    if (EVP_DigestUpdate(ctx_.get(), data, n) != 1)
        throw std::bad_alloc();
}

// Finishes the digest, so it is called once for an object, after the last update.
std::string Sha256::hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1 || n != 32)
        throw std::bad_alloc();
    // Two digits for each of the 32 bytes and one character for the NUL that sodium_bin2hex adds.
    char text[2 * 32 + 1];
    sodium_bin2hex(text, sizeof text, out, 32);
    return text;
}

} // namespace repo

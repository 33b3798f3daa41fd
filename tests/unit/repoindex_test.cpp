// The repository index: its body, its signature block, the key files, and
// that minisign itself reads what is written here and writes what is read.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "repoindex.h"

namespace {

// Well-formed body that the tests start from; the malformed cases are single edits of it. It holds
// the accepted edge forms on purpose: "Requires:" with no space after the colon, "Obsoletes: "
// with a space and no value, a synopsis with a second colon, a size of 0 and an empty synopsis.
// The patch IDs ascend, which the parser insists on.
const char *const goodBody = "Format: 1\n"
                             "Repository: site.main_1\n"
                             "Version: 7\n"
                             "Date: 2027-01-02T10:00:00Z\n"
                             "Expires: 2027-01-09T10:00:00Z\n"
                             "\n"
                             "Patch: 120001-01\n"
                             "File: patches/120001-01.jar\n"
                             "Size: 1234\n"
                             "SHA256: "
                             "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
                             "Requires:\n"
                             "Obsoletes: \n"
                             "Properties: reconfigafter\n"
                             "Synopsis: A fix: with a colon\n"
                             "\n"
                             "Patch: 120002-03\n"
                             "File: patches/120002-03.jar\n"
                             "Size: 0\n"
                             "SHA256: "
                             "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\n"
                             "Requires: 120001-01\n"
                             "Obsoletes: 110000-01 110001-02\n"
                             "Properties: \n"
                             "Synopsis: \n";

// Edits a copy, so the shared body stays intact, and changes the first match only. "Size: 0"
// therefore reaches the second stanza, as the first has "Size: 1234". A pattern that no longer
// occurs fails the test instead of quietly testing an unedited text.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // EXPECT_NE lets the function go on after a failure, and replace() at npos would throw
    // std::out_of_range.
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

class RepoIndex : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no key is made or used before
    // cryptoInit has succeeded.
    void SetUp() override { ASSERT_TRUE(repo::cryptoInit()); }
};

TEST_F(RepoIndex, BodyReadsAndWritesBack) {
    repo::IndexBody b;
    // The parser returns the reason for a refusal as text; an empty string means that the body was
    // accepted.
    ASSERT_EQ(repo::parseBody(goodBody, &b), "");
    EXPECT_EQ(b.name, "site.main_1");
    EXPECT_EQ(b.version, 7u);
    // Compared through formatTime, so the date is checked in both directions without spelling out
    // a time_t.
    EXPECT_EQ(repo::formatTime(b.date), "2027-01-02T10:00:00Z");
    ASSERT_EQ(b.patches.size(), 2u);
    // Only the first colon of a line parts key from value; the later one belongs to the synopsis.
    EXPECT_EQ(b.patches[0].synopsis, "A fix: with a colon");
    EXPECT_EQ(b.patches[0].requires_, "");
    EXPECT_EQ(b.patches[1].obsoletes, "110000-01 110001-02");
    // Writers put one space after every colon, so "Requires:" comes back as "Requires: ".
    EXPECT_EQ(repo::formatBody(b), replaced(goodBody, "Requires:\n", "Requires: \n"));
}

// Each case breaks one rule and must be refused for that rule, not for some other. The counts
// follow from the layout: the header has five fields, so dropping Expires or Version leaves 4, and
// a stanza has eight, so "Extra: 1" makes 9. The version of twenty nines is above what 64 bits can
// hold, and 30 February has the right form but is no day.
TEST_F(RepoIndex, MalformedBodiesAreRefusedWithTheReason) {
    // A std::string because the cases need substr() and "+", which the plain pointer does not
    // offer.
    const std::string body = goodBody;
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {body.substr(0, body.size() - 1),                            "does not end with a newline"},
        {body + "\n",                                                "ends with an empty line"},
        {replaced(body, "\n\nPatch: 120002", "\n\n\nPatch: 120002"), "empty stanza"},
        {replaced(body, "Format: 1", "Format: 2"),                   "format 2 is not known"},
        {replaced(body, "Repository: site.main_1", "Repository: a/b"), "repository name"},
        {replaced(body, "Version: 7", "Version: 07"),                "version"},
        {replaced(body, "Version: 7", "Version: -1"),                "version"},
        {replaced(body, "Version: 7", "Version: 99999999999999999999"), "version"},
        {replaced(body, "2027-01-02T10:00:00Z", "2027-02-30T10:00:00Z"), "date"},
        {replaced(body, "2027-01-09T10:00:00Z", "2027-01-09 10:00:00"),  "expiry"},
        {replaced(body, "Expires: 2027-01-09T10:00:00Z\n", ""),      "the header has 4 fields"},
        {replaced(body, "Version: 7\nDate", "Date"),                 "the header has 4 fields"},
        {replaced(body, "Format: 1\nRepository: site.main_1", "Repository: site.main_1\nFormat: 1"), "field 1 is not Format"},
        {replaced(body, "Patch: 120002-03", "Patch: 120001-01"),     "out of order or named twice"},
        {replaced(body, "Patch: 120002-03", "Patch: 1200a2-03"),     "bad patch ID"},
        {replaced(body, "File: patches/120002-03.jar", "File: ../x.jar"), "the file is not"},
        {replaced(body, "Size: 0", "Size: 1k"),                      "size"},
        {replaced(body, "SHA256: ffff", "SHA256: FFFF"),             "SHA-256"},
        {replaced(body, "Requires: 120001-01", "Requires: x"),       "not a patch ID"},
        {replaced(body, "Synopsis: A fix", "Synopsis: A\x1b[2J fix"), "is not \"Key: value\""},
        {replaced(body, "Synopsis: \n", "Synopsis: \nExtra: 1\n"),   "stanza 2 has 9 fields"},
        {replaced(body, "Properties: \n", "no colon here\n"),        "is not \"Key: value\""},
    };
    // clang-format on
    for (const auto &[text, reason] : cases) {
        // A new body for each case, so nothing a refused text left behind can reach the next one.
        repo::IndexBody b;
        std::string error = repo::parseBody(text, &b);
        // Searches for a part of the message, so its other words may change. A body wrongly
        // accepted gives an empty error, which holds no reason, and fails here too.
        EXPECT_NE(error.find(reason), std::string::npos) << "got \"" << error << "\" for\n" << text;
    }
}

// A fresh key pair on construction. Tests declare it inside their bodies, thus after SetUp has run
// cryptoInit.
struct Keys {
    repo::PublicKey pub;
    repo::SecretKey sec;
    Keys() { repo::generateKeyPair(&pub, &sec); }
};

// Builds an index file: body, begin line, the signatures in the order given, end line. The body
// must end with a newline, or the begin marker would not start a line. An empty list gives a block
// with no signature, which one of the malformed cases uses.
std::string indexOf(const std::string &body, const std::vector<repo::Signature> &sigs) {
    std::string out = body + repo::beginMarker + "\n";
    for (const auto &s : sigs)
        out += repo::formatSignature(s, "signature");
    return out + repo::endMarker + "\n";
}

TEST_F(RepoIndex, SignaturesCountOncePerTrustedKeyAndOnlyForTheirOwnIndex) {
    Keys a, b, stranger;
    // The trusted comment carries the repository name and version, which ties a signature to one
    // index.
    std::string comment = repo::trustedCommentFor("site.main_1", 7);
    // Two signatures by the same trusted key and one by a key nobody trusts: three to read, but
    // only one signer to count.
    std::vector<repo::Signature> sigs = {repo::sign(a.sec, goodBody, comment),
                                         repo::sign(a.sec, goodBody, comment),
                                         repo::sign(stranger.sec, goodBody, comment)};
    std::string file = indexOf(goodBody, sigs);
    // A view owns no bytes, so the index text is kept in a named string for as long as the body is
    // used.
    std::string_view body;
    std::vector<repo::Signature> read;
    ASSERT_EQ(repo::splitIndex(file, &body, &read), "");
    EXPECT_EQ(body, goodBody);
    // Splitting neither drops duplicates nor judges keys; both are left to countSigners.
    ASSERT_EQ(read.size(), 3u);
    // b is trusted from the start but has not signed yet, so trust alone must not add to the
    // count.
    std::vector<repo::PublicKey> trusted = {a.pub, b.pub};
    // Key a counts once for its two signatures, the stranger not at all, b not yet: 1.
    EXPECT_EQ(repo::countSigners(body, read, trusted, "site.main_1", 7), 1u);
    // With a signature by b there are four signatures from two trusted keys, so the count becomes
    // 2.
    read.push_back(repo::sign(b.sec, goodBody, comment));
    EXPECT_EQ(repo::countSigners(body, read, trusted, "site.main_1", 7), 2u);
    // The same signatures for another version or repository count for nothing.
    EXPECT_EQ(repo::countSigners(body, read, trusted, "site.main_1", 8), 0u);
    EXPECT_EQ(repo::countSigners(body, read, trusted, "other", 7), 0u);
    // A signature whose trusted comment is changed fails its global signature.
    repo::Signature moved = repo::sign(a.sec, goodBody, repo::trustedCommentFor("other", 7));
    // The signature over the body still fits goodBody; only the comment was swapped for the one
    // wanted. Checking the body alone would let a signature made for "other" pass for this
    // repository.
    moved.trustedComment = comment;
    EXPECT_FALSE(repo::verify(a.pub, moved, goodBody));
    // One byte of the body changed.
    std::string tampered = replaced(goodBody, "Size: 1234", "Size: 1235");
    // The edit leaves name, version and length as they were, so only the signatures over the body
    // can bring the count to 0.
    EXPECT_EQ(repo::countSigners(tampered, read, trusted, "site.main_1", 7), 0u);
}

// The patterns are chosen to hit the right line. "trusted comment: fixindex" and "\ntrusted
// comment" pass over the untrusted comment, which comes first and contains the same words. The
// oversized text has no signature block either, yet must be refused for its size, so the limit is
// tested before the block is looked for.
TEST_F(RepoIndex, MalformedSignatureBlocksAreRefused) {
    Keys a;
    repo::Signature s = repo::sign(a.sec, goodBody, repo::trustedCommentFor("site.main_1", 7));
    // One valid signature is enough; each edit then damages a single part of the file.
    std::string good = indexOf(goodBody, {s});
    std::string_view body;
    std::vector<repo::Signature> read;
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {goodBody,                                          "no signature block"},
        {good.substr(0, good.size() - 1),                   "does not end with its end line"},
        {good + "x\n",                                      "does not end with its end line"},
        {indexOf(goodBody, {}),                             "whole signatures"},
        {replaced(good, "untrusted comment: ", "comment: "), "untrusted comment"},
        {replaced(good, "trusted comment: fixindex", "trusted: fixindex"), "trusted comment"},
        {replaced(good, "\nRU", "\nRX"),                    "unknown algorithm"},
        {replaced(good, "\ntrusted comment", "=\ntrusted comment"), "not a signature"},
        {std::string(repo::indexLimit + 1, 'x'),            "larger than 32 MiB"},
    };
    // clang-format on
    for (const auto &[text, reason] : cases) {
        std::string error = repo::splitIndex(text, &body, &read);
        // The text is cut to 2000 characters, since the oversized case would otherwise print more
        // than 32 MiB on failure.
        EXPECT_NE(error.find(reason), std::string::npos) << "got \"" << error << "\" for\n"
                                                         << text.substr(0, 2000);
    }
}

TEST_F(RepoIndex, KeyFilesRoundTrip) {
    Keys a;
    repo::PublicKey pub;
    repo::SecretKey sec;
    ASSERT_EQ(repo::parsePublicKey(repo::formatPublicKey(a.pub), &pub), "");
    ASSERT_EQ(repo::parseSecretKey(repo::formatSecretKey(a.sec), &sec), "");
    // Compares the whole structs byte by byte, so a field that either direction loses is noticed
    // without naming it here.
    EXPECT_EQ(memcmp(&pub, &a.pub, sizeof pub), 0);
    EXPECT_EQ(memcmp(&sec, &a.sec, sizeof sec), 0);
    std::string damaged = repo::formatSecretKey(a.sec);
    // Keys are random, so the character may already be 'A'; it then becomes 'B', and the text
    // differs in every run. Both are base64 letters, so the refusal cannot come from the alphabet
    // and has to come from the contents.
    damaged[damaged.size() - 20] = damaged[damaged.size() - 20] == 'A' ? 'B' : 'A';
    EXPECT_NE(repo::parseSecretKey(damaged, &sec), "");
    // The two lines have the right shape, but four base64 characters hold at most three bytes, far
    // too few for a key.
    EXPECT_NE(repo::parsePublicKey("untrusted comment: x\nRWQ=\n", &pub), "");
}

TEST_F(RepoIndex, TimesHaveOneForm) {
    time_t t;
    EXPECT_TRUE(repo::parseTime("1970-01-01T00:00:00Z", &t));
    EXPECT_EQ(t, 0);
    // In turn: a month of one digit, no closing Z, hour 24, a small t, and a leading space.
    for (const char *bad : {"2027-1-02T10:00:00Z", "2027-01-02T10:00:00", "2027-01-02T24:00:00Z",
                            "2027-01-02t10:00:00Z", " 2027-01-02T10:00:00Z"})
        EXPECT_FALSE(repo::parseTime(bad, &t)) << bad;
}

// minisign, the reference tool of the format, in a directory of the test's own.
class WithMinisign : public RepoIndex {
  protected:
    std::string dir;
    void SetUp() override {
        RepoIndex::SetUp();
        // Skips before a directory is made. TearDown still runs after a skip, finds dir empty and
        // removes nothing.
        if (access("/usr/bin/minisign", X_OK) != 0)
            GTEST_SKIP() << "minisign is not installed";
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char tmpl[] = "/tmp/repoindex.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) {
            EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }
    void put(const std::string &name, const std::string &text) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // minisign is started.
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, so the failure shows up in the parse
    // that follows.
    std::string get(const std::string &name) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs minisign inside the test's directory, so arguments can use bare file names. Returns its
    // exit status, or -1 when the shell did not exit normally; its output is dropped.
    int minisign(const std::string &args) {
        int status =
            system(("cd '" + dir + "' && /usr/bin/minisign " + args + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(WithMinisign, ItVerifiesWhatIsSignedHere) {
    Keys a;
    put("k.pub", repo::formatPublicKey(a.pub));
    put("body", goodBody);
    // minisign looks for the signature of "body" in "body.minisig" unless told otherwise, hence
    // the name.
    put("body.minisig",
        repo::formatSignature(repo::sign(a.sec, goodBody, "fixindex site.main_1 7"), "sig"));
    EXPECT_EQ(minisign("-V -q -p k.pub -m body"), 0);
    // The signature file stays as it was while one digit of the body changes, so minisign must now
    // refuse.
    put("body", replaced(goodBody, "Version: 7", "Version: 8"));
    EXPECT_NE(minisign("-V -q -p k.pub -m body"), 0);
}

TEST_F(WithMinisign, ItSignsWithKeysMadeHereAndItsKeysSignForUs) {
    Keys a;
    put("ours.key", repo::formatSecretKey(a.sec));
    // -W makes the key pair without a password, so no prompt can hold up the test.
    ASSERT_EQ(minisign("-G -W -p theirs.pub -s theirs.key"), 0);
    put("body", goodBody);
    for (const char *which : {"ours", "theirs"}) {
        SCOPED_TRACE(which);
        std::string key = which;
        ASSERT_EQ(minisign("-S -s " + key + ".key -m body -t 'fixindex site.main_1 7'"), 0);
        repo::Signature s;
        ASSERT_EQ(repo::parseSignature(get("body.minisig"), &s), "");
        // Our own key for the first round; the second replaces it with the one minisign wrote.
        repo::PublicKey pub = a.pub;
        if (key == "theirs") {
            ASSERT_EQ(repo::parsePublicKey(get("theirs.pub"), &pub), "");
            repo::SecretKey sec;
            ASSERT_EQ(repo::parseSecretKey(get("theirs.key"), &sec), "");
            // Reading minisign's secret key is not enough: a signature made with it must also fit
            // the public key from minisign's own file.
            repo::Signature ours = repo::sign(sec, goodBody, "fixindex site.main_1 7");
            EXPECT_TRUE(repo::verify(pub, ours, goodBody));
        }
        EXPECT_FALSE(s.legacy);
        EXPECT_TRUE(repo::verify(pub, s, goodBody));
        // Also shows that the comment passed with -t is the very text countSigners expects for
        // this name and version.
        EXPECT_EQ(repo::countSigners(goodBody, {s}, {pub}, "site.main_1", 7), 1u);
        // The legacy form, over the bytes themselves.
        ASSERT_EQ(minisign("-S -l -s " + key + ".key -m body -t 'fixindex site.main_1 7'"), 0);
        // The second run wrote over body.minisig, so this reads the legacy signature into the same
        // s.
        ASSERT_EQ(repo::parseSignature(get("body.minisig"), &s), "");
        EXPECT_TRUE(s.legacy);
        EXPECT_TRUE(repo::verify(pub, s, goodBody));
    }
}

} // namespace

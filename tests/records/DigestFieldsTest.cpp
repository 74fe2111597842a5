// Readers of stated digests: the host's "ALG=HEX", the server's RFC 9530 and RFC 3230
// fields (hostile values included), and the host's mirror and piece lists.
#include "CZQDownloader/DigestFields.h"
#include "CZQDownloader/TaskSources.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// sha-256 of "abc", and the same 32 bytes in base64.
const char kAbcSha256Hex[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const wchar_t kAbcSha256B64[] = L"ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
// MD5 of the same "abc": 16 bytes, so 32 hex digits. The piece list test below relies on that 32
// when it copies the digits.
const char kAbcMd5Hex[] = "900150983cd24fb0d6963f7d28e17f72";
const wchar_t kAbcMd5B64[] = L"kAFQmDzST7DWlj99KOF/cg==";

// Letter case is free on input, in the name as in the digits, but an accepted row must report its
// algorithm in lower case. One wrong character is enough for a refusal: the last long row is a
// correct digest except for a non-ASCII letter in its final place.
TEST(DigestFieldsTest, HostDigestsTakeKnownAlgorithmsOfTheRightLength) {
    struct Case {
        const wchar_t* text;
        bool ok;
        const char* algorithm;
    } cases[] = {
        {L"sha-256=BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true, "sha-256"},
        {L"SHA-256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", true, "sha-256"},
        {L"md5=900150983cd24fb0d6963f7d28e17f72", true, "md5"},
        {L"sha-1=a9993e364706816aba3e25717850c26c9cd0d89d", true, "sha-1"},
        {L"sha-256=ba7816bf", false, ""},                                    // short
        {L"sha-256=zz7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", false, ""},  // not hex
        {L"crc32=12345678", false, ""},
        {L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", false, ""},  // no algorithm
        {L"sha-256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a\u00e9", false, ""},
        {L"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + wcslen(c.text)));
        StatedDigest d;
        ASSERT_EQ(c.ok, ParseHostDigest(c.text, &d));
        if (!c.ok) continue;
        EXPECT_EQ(c.algorithm, d.strAlgorithm);
        EXPECT_EQ(L"host", d.strSource);
        // DigestLength counts bytes and strHex holds two digits for each, so sha-256 gives 2 * 32
        // = 64 and md5 gives 2 * 16 = 32.
        EXPECT_EQ(d.strHex.size(), 2 * DigestLength(c.algorithm));
    }
}

// ChooseServerDigest gets the three field values at once and names the one it used in strSource.
// Content-Digest is usable only with contentIsFile set, because the bytes of a partial answer are
// not the file; without it, the row that also has an MD5 Digest value falls through to that one.
// MD5 is taken from Digest but not from the structured fields.
TEST(DigestFieldsTest, ServerFieldsChooseTheFirstUsableOneAndIgnoreMalformedFields) {
    const std::wstring sha = std::wstring(L"sha-256=:") + kAbcSha256B64 + L":";
    const std::wstring md5Digest = std::wstring(L"MD5=") + kAbcMd5B64;
    struct Case {
        const char* name;
        std::wstring repr, content;
        bool contentIsFile;
        std::wstring digest;
        const wchar_t* source;  // null: none usable
        const char* hex;
    } cases[] = {
        {"repr", sha, L"", false, L"", L"Repr-Digest", kAbcSha256Hex},
        {"repr with parameters and others", L"unixsum=:AAAA:, " + sha + L";foo=1", L"", false, L"", L"Repr-Digest",
         kAbcSha256Hex},
        {"content counts for the whole file", L"", sha, true, L"", L"Content-Digest", kAbcSha256Hex},
        {"content of a part does not count", L"", sha, false, L"", nullptr, ""},
        {"content falls to digest", L"", sha, false, md5Digest, L"Digest", kAbcMd5Hex},
        {"rfc 3230 sha-256", L"", L"", false, std::wstring(L"SHA-256=") + kAbcSha256B64, L"Digest", kAbcSha256Hex},
        {"md5 not taken from structured fields", L"md5=:" + std::wstring(kAbcMd5B64) + L":", L"", false, L"", nullptr,
         ""},
        {"wrong length", L"sha-256=:kAFQmDzST7DWlj99KOF/cg==:", L"", false, L"", nullptr, ""},
        {"bad base64 spoils the field", L"sha-256=:un!gWv48:", L"", false, L"", nullptr, ""},
        {"a malformed member spoils the whole field", sha + L", sha-512=AAAA", L"", false, L"", nullptr, ""},
        {"upper-case key is not a structured key", L"SHA-256=:" + std::wstring(kAbcSha256B64) + L":", L"", false, L"",
         nullptr, ""},
        {"unterminated byte sequence", L"sha-256=:" + std::wstring(kAbcSha256B64), L"", false, L"", nullptr, ""},
        {"empty members and commas", L",,,", L"", false, L",=,==,", nullptr, ""},
        {"control characters", L"sha-256=:\x01:", L"", false, L"md5=\x7f", nullptr, ""},
        {"very long field", std::wstring(100000, L'a'), L"", false, L"", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatedDigest d;
        const bool bFound = ChooseServerDigest(c.repr, c.content, c.contentIsFile, c.digest, &d);
        ASSERT_EQ(c.source != nullptr, bFound);
        if (!bFound) continue;
        EXPECT_EQ(c.source, d.strSource);
        // The fields carry base64, so equality with the hex constant shows that the value was
        // decoded and written again as lower-case hex.
        EXPECT_EQ(c.hex, d.strHex);
    }
}

// Padding may be left out, so "YWI" gives "ab" just as "YWI=" does, but padding that is present
// must be right: "YQ===" has one sign too many. A lone "Y" carries 6 bits, too few for a byte, and
// an inner space is refused, not skipped. Empty input is valid and gives no bytes.
TEST(DigestFieldsTest, Base64IsStrict) {
    struct Case {
        const char* text;
        bool ok;
        const char* bytes;
    } cases[] = {
        {"YWJj", true, "abc"}, {"YWI=", true, "ab"}, {"YWI", true, "ab"}, {"YQ==", true, "a"},
        {"", true, ""},        {"Y", false, ""},     {"YW J", false, ""}, {"YQ===", false, ""},
        {"Y=Q=", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string bytes;
        ASSERT_EQ(c.ok, DecodeBase64(c.text, &bytes));
        if (c.ok) {
            EXPECT_EQ(c.bytes, bytes);
        }
    }
}

TEST(DigestFieldsTest, MirrorAndPieceListsFromTheHost) {
    std::vector<std::wstring> urls;
    EXPECT_TRUE(ParseMirrorList(L"http://a.example/f\n  https://b.example/f \r\n\n", &urls));
    EXPECT_EQ((std::vector<std::wstring>{L"http://a.example/f", L"https://b.example/f"}), urls);
    // The same vector is passed again, so this also shows that a successful parse replaces the two
    // earlier entries instead of adding to them.
    EXPECT_TRUE(ParseMirrorList(L"", &urls));
    EXPECT_TRUE(urls.empty());
    // One bad line refuses the whole list: the second text starts with a good http address and
    // still fails. The last one has a scheme but no host.
    for (const wchar_t* bad : {L"ftp://a.example/f", L"http://a.example/f\nfile:///etc/passwd", L"not a url", L"http:///f"}) {
        EXPECT_FALSE(ParseMirrorList(bad, &urls)) << std::string(bad, bad + wcslen(bad));
    }
    std::wstring many;
    // The loop includes kMaxMirrors itself and so builds one line more than the limit.
    for (size_t i = 0; i <= kMaxMirrors; ++i) many += L"http://a.example/" + std::to_wstring(i) + L"\n";
    EXPECT_FALSE(ParseMirrorList(many, &urls));

    const std::wstring two = std::wstring(kAbcMd5Hex, kAbcMd5Hex + 32) + L"\n" + std::wstring(kAbcMd5Hex, kAbcMd5Hex + 32);
    PieceHashes pieces;
    EXPECT_TRUE(ParsePieceHashes(L"MD5", 16384, two, &pieces));
    EXPECT_EQ("md5", pieces.strAlgorithm);
    EXPECT_EQ(2u, pieces.vecHex.size());
    // Two pieces of 16384 bytes cover sizes from 16385 to 32768, because the last piece may be
    // short but not empty. A size of 16384 would need one piece, and 32769 would need three.
    EXPECT_TRUE(pieces.Fits(16385));
    EXPECT_TRUE(pieces.Fits(32768));
    EXPECT_FALSE(pieces.Fits(16384));
    EXPECT_FALSE(pieces.Fits(32769));
    // No algorithm, no length and no hashes together are a valid way to state no pieces, and the
    // two hashes held from before are cleared.
    EXPECT_TRUE(ParsePieceHashes(L"", 0, L"", &pieces));
    EXPECT_TRUE(pieces.empty());
    struct Bad {
        const wchar_t* algorithm;
        uint64_t length;
        std::wstring hashes;
    } bad[] = {
        {L"sha-512", 16384, two},      // not a piece algorithm here
        {L"md5", 16383, two},          // not a power of two
        {L"md5", 8192, two},           // too small
        {L"md5", 1ull << 31, two},     // too large
        {L"md5", 16384, L"abcd"},      // wrong length
        {L"md5", 16384, L""},          // no pieces
        {L"", 0, two},                 // hashes without an algorithm
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(std::string(b.algorithm, b.algorithm + wcslen(b.algorithm)) + " " + std::to_string(b.length));
        EXPECT_FALSE(ParsePieceHashes(b.algorithm, b.length, b.hashes, &pieces));
    }
}

}  // namespace

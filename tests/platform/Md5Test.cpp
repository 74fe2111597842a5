/*
 * Checks MD5 digests against the RFC 1321 vectors and against a digest computed separately for
 * generated content. Digest drives one object from its first Update to Final, and Hex turns the 16
 * raw bytes into lowercase text that the tests can compare. Feeding the same input in pieces of
 * different sizes shows that only the bytes matter, not where they were split.
 */
#include "Platform/Md5.h"

#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The high half of a byte comes first: 0xd4 gives index 13, then 4, hence "d4".
std::string Hex(const uint8_t abDigest[16]) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += kHex[abDigest[i] >> 4];
        s += kHex[abDigest[i] & 15];
    }
    return s;
}

// The digest of the text fed in pieces of cbPiece bytes (0: all at once).
std::string Digest(const std::string& strText, size_t cbPiece = 0) {
    Platform::Md5 md5;
    EXPECT_TRUE(md5.IsValid());
    // One more than the size keeps the loop step above zero. Empty text then skips Update
    // altogether, and other text goes in as a single piece.
    if (cbPiece == 0) cbPiece = strText.size() + 1;
    for (size_t i = 0; i < strText.size(); i += cbPiece)
        md5.Update(strText.data() + i, std::min(cbPiece, strText.size() - i));
    uint8_t ab[16] = {};
    EXPECT_TRUE(md5.Final(ab));
    return Hex(ab);
}

TEST(Md5Test, Rfc1321Vectors) {
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(Digest(k.text), k.digest);
        EXPECT_EQ(Digest(k.text, 1), k.digest);  // byte by byte
        EXPECT_EQ(Digest(k.text, 7), k.digest);
    }
}

TEST(Md5Test, LargeInputInUnevenPieces) {
    // 65539 is 3 more than a multiple of 64, so successive pieces start at shifting offsets within
    // MD5's 64-byte blocks.
    const uint64_t kSize = 5 * 1024 * 1024 + 17;
    std::string strData = ContentBytes(4, 0, kSize);
    EXPECT_EQ(Digest(strData, 65536 + 3), ContentMd5(4, kSize));
}

TEST(Md5Test, FinalOnlyOnce) {
    Platform::Md5 md5;
    md5.Update("abc", 3);
    uint8_t ab[16];
    ASSERT_TRUE(md5.Final(ab));
    EXPECT_EQ(Hex(ab), "900150983cd24fb0d6963f7d28e17f72");
    md5.Update("more", 4);  // ignored, and must not crash
    EXPECT_FALSE(md5.Final(ab));
}

}  // namespace

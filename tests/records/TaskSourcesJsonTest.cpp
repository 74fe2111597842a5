// The task-list keys of mirrors, digests and piece hashes: what is written reads back the
// same, and stored values that are not well formed are left out rather than trusted.
#include "CZQDownloader/TaskSourcesJson.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sends a filled TaskSources::Data through WriteSourcesJson, JSON text, Parse and ReadSourcesJson,
// so that each value has to survive as text and not just inside a Json::Value. The second test
// skips the writer and feeds hand-written JSON to the reader, then looks at which parts came out
// filled. Both tests use this one hash as a digest and as a piece hash.
const char kMd5[] = "900150983cd24fb0d6963f7d28e17f72";

// A parse failure is recorded with its text but does not stop the test; the value is returned
// either way.
Json::Value Parse(const std::string& strText) {
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(strText, value)) << strText;
    return value;
}

TEST(TaskSourcesJson, WrittenKeysReadBackTheSame) {
    TaskSources::Data data;
    data.vecMirrors = {{L"http://m1.example/f", L"\"e1\"", L""}, {L"https://m2.example/f", L"", L"Mon, 01 Jan 2024 00:00:00 GMT"}};
    // The pointer pair widens the 32 hex digits one by one and leaves out the terminating zero.
    ASSERT_TRUE(ParseHostDigest(L"md5=" + std::wstring(kMd5, kMd5 + 32), &data.hostDigest));
    ASSERT_TRUE(ParseHostDigest(L"md5=" + std::wstring(kMd5, kMd5 + 32), &data.serverDigest));
    // The source has to be a header name the reader knows: the cases below show that "Digest" is
    // kept while "X" drops the whole server digest.
    data.serverDigest.strSource = L"Repr-Digest";
    ASSERT_TRUE(ParsePieceHashes(L"md5", 16384, std::wstring(kMd5, kMd5 + 32) + L"\n" + std::wstring(kMd5, kMd5 + 32),
                                 &data.pieces));
    data.nPiecesRefetched = 3;
    Json::Value value(Json::objectValue);
    WriteSourcesJson(value, data);
    TaskSources back;
    ReadSourcesJson(Parse(Json::FastWriter().write(value)), back);
    const TaskSources::Data got = back.Get();
    ASSERT_EQ(2u, got.vecMirrors.size());
    EXPECT_EQ(L"https://m2.example/f", got.vecMirrors[1].strUrl);
    EXPECT_EQ(L"\"e1\"", got.vecMirrors[0].strETag);
    EXPECT_EQ(L"Mon, 01 Jan 2024 00:00:00 GMT", got.vecMirrors[1].strLastModified);
    EXPECT_EQ(data.hostDigest.Text(), got.hostDigest.Text());
    EXPECT_EQ(L"Repr-Digest", got.serverDigest.strSource);
    EXPECT_EQ(data.pieces.vecHex, got.pieces.vecHex);
    EXPECT_EQ(16384, got.pieces.i64Length);
    EXPECT_EQ(3u, got.nPiecesRefetched);

    // Nothing of it: no key at all.
    Json::Value none(Json::objectValue);
    WriteSourcesJson(none, TaskSources::Data());
    EXPECT_TRUE(none.getMemberNames().empty());
}

TEST(TaskSourcesJson, StoredValuesThatAreNotWellFormedAreLeftOut) {
    const std::string hex(kMd5);
    // For mirrors a row expects a count, as bad entries are dropped one at a time: of the four
    // entries in the second row one remains. Digests and pieces are kept or dropped whole, so a
    // flag is enough. The piece length has to be text: "16384" is kept, the bare number 16384 is
    // not.
    struct Case {
        const char* name;
        std::string json;
        size_t mirrors;
        bool digest, serverDigest, pieces;
    } cases[] = {
        {"mirrors not an array", R"({"Mirrors":"http://m.example/f"})", 0, false, false, false},
        {"entries without a web url",
         R"({"Mirrors":[{"Url":"file:///etc/passwd"},{"Url":7},["http://m.example/f"],{"Url":"http://ok.example/f"}]})", 1,
         false, false, false},
        {"digest of an unknown algorithm", R"({"Digest":"crc32=12345678"})", 0, false, false, false},
        {"server digest from an unknown header", R"({"ServerDigest":"md5=)" + hex + R"(","ServerDigestSource":"X"})", 0,
         false, false, false},
        {"server digest", R"({"ServerDigest":"md5=)" + hex + R"(","ServerDigestSource":"Digest"})", 0, false, true, false},
        {"piece length not a power of two",
         R"({"PieceAlgorithm":"md5","PieceLength":"20000","PieceHashes":[")" + hex + R"("]})", 0, false, false, false},
        {"piece hash not a string", R"({"PieceAlgorithm":"md5","PieceLength":"16384","PieceHashes":[")" + hex + R"(",5]})",
         0, false, false, false},
        {"pieces", R"({"PieceAlgorithm":"md5","PieceLength":16384,"PieceHashes":[")" + hex + R"("]})", 0, false, false,
         false},
        {"pieces with a text length", R"({"PieceAlgorithm":"md5","PieceLength":"16384","PieceHashes":[")" + hex + R"("]})",
         0, false, false, true},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since the same checks run for each row.
        SCOPED_TRACE(c.name);
        TaskSources sources;
        ReadSourcesJson(Parse(c.json), sources);
        const TaskSources::Data got = sources.Get();
        EXPECT_EQ(c.mirrors, got.vecMirrors.size());
        EXPECT_EQ(c.digest, !got.hostDigest.empty());
        EXPECT_EQ(c.serverDigest, !got.serverDigest.empty());
        EXPECT_EQ(c.pieces, !got.pieces.empty());
    }
}

}  // namespace

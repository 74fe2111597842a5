// Digests checked before the rename: the host's with an add through OPT_ADD_TASK_SOURCES
// and the one the server states (Repr-Digest, Content-Digest, Digest), right and wrong.
#include "EngineTestUtil.h"
#include "Platform/Digest.h"
#include "Platform/Utf8.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace enginetest;

namespace {

// The length is 4 MiB plus 1 MiB plus 77 bytes, so the last block is a partial one and a digest of
// the first block alone would not match the file's.
constexpr uint64_t kSize = 5 * 1024 * 1024 + 77;  // two blocks
// Both the served file and the expected bytes are generated from this seed. A different seed on
// either side would make every correct digest look wrong.
constexpr uint32_t kSeed = 41;

// Returns the raw digest bytes held in a string, not text: 32 of them for SHA-256. Hex and Base64
// turn them into the form a host or a header uses.
std::string DigestOf(Platform::DigestAlgorithm eAlgorithm, const std::string& strBytes) {
    Platform::Digest digest(eAlgorithm);
    digest.Update(strBytes.data(), strBytes.size());
    const std::vector<uint8_t> v = digest.Final();
    return std::string(v.begin(), v.end());
}

// The casts to unsigned char matter: where char is signed, a byte such as 0xAF would be negative
// and index before the table. With them it gives "af".
std::string Hex(const std::string& strBytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (char c : strBytes) {
        s += kHex[static_cast<unsigned char>(c) >> 4];
        s += kHex[static_cast<unsigned char>(c) & 15];
    }
    return s;
}

// Shifts bytes into an accumulator and takes six bits at a time from its top unread end. The
// accumulator is never cleared; old bits run off the top and the mask hides the rest. A 32-byte
// digest is 256 bits: 42 full characters with 4 bits left over.
std::string Base64(const std::string& strBytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    uint32_t uBits = 0;
    int nBits = 0;
    for (char c : strBytes) {
        uBits = (uBits << 8) | static_cast<uint8_t>(c);
        nBits += 8;
        while (nBits >= 6) {
            nBits -= 6;
            s += kAlphabet[(uBits >> nBits) & 63u];
        }
    }
    // Left-over bits are padded with zeros on the right to make a last character. For 32 bytes
    // that is the 43rd, and one '=' then brings the length to 44.
    if (nBits > 0) s += kAlphabet[(uBits << (6 - nBits)) & 63u];
    while (s.size() % 4 != 0) s += '=';
    return s;
}

bool Exists(const std::string& strPath) { return std::ifstream(strPath, std::ios::binary).good(); }

// Fixture with one engine and one server per test. The right digests are computed from the same
// generated content that the server hands out, so a test chooses success or mismatch just by which
// string it passes.
class DigestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string strContent = ContentBytes(kSeed, 0, kSize);
        sha256 = DigestOf(Platform::DigestAlgorithm::Sha256, strContent);
        sha512 = DigestOf(Platform::DigestAlgorithm::Sha512, strContent);
        md5 = DigestOf(Platform::DigestAlgorithm::Md5, strContent);
        // A genuine SHA-256 of other content: it has the right length and form, so a refusal comes
        // from the comparison and not from parsing.
        wrong = DigestOf(Platform::DigestAlgorithm::Sha256, "another file");
        server.AddFile("/f.bin", kSize, kSeed);
        ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    }
    void TearDown() override {
        // Released here, while the callback, server and folder it was given still exist; those
        // members go only when the fixture is destroyed.
        engine.Reset();
        ResetLoggerForTest();
    }

    // Runs one download to its end; the final status event.
    Notification Download(const std::wstring& strDigest = L"", const std::wstring& strMd5 = L"",
                          const std::string& strPath = "/f.bin") {
        TAVRE_TASK_SOURCES add = {};
        add.cbSize = sizeof add;
        // Kept in a named variable because the structure holds only a pointer; a temporary's
        // buffer would be gone before SetOption reads it.
        const std::wstring strUrl = Utf8ToUtf16(server.Url(strPath));
        add.pszUrl = strUrl.c_str();
        add.pszMD5 = strMd5.c_str();
        add.pszDigest = strDigest.c_str();
        // The structure's address travels as an integer option value, and the new task's id comes
        // back in nTaskId. EXPECT is used throughout because ASSERT cannot be used in a function
        // that returns a value.
        EXPECT_EQ(S_OK, engine->SetOption(OPT_ADD_TASK_SOURCES, reinterpret_cast<uintptr_t>(&add)));
        id = add.nTaskId;
        EXPECT_TRUE(cb.WaitForTask(EVT_TASK_READY, id));
        EXPECT_EQ(S_OK, engine->StartTask(id));
        Notification end;
        EXPECT_TRUE(cb.WaitForEnd(id, &end));
        return end;
    }

    TestServices services;
    TestHttpServer server;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
    uint32_t id = 0;
    std::string sha256, sha512, md5, wrong;
};

// The sha-512 case pairs a wrong sha-256 with a right sha-512, so it passes only if the stronger
// one decides. The last three cases carry a wrong digest that must be ignored, and therefore
// expect success with both properties empty.
TEST_F(DigestsTest, ServerDigestsAreCheckedOverTheWholeFile) {
    struct Case {
        const char* name;
        std::string header;  // "Name: value"
        bool checked;        // OPT_SERVER_DIGESTS
        HRESULT result;
        const wchar_t* algorithm;  // PROP_VERIFIED_DIGEST
        const wchar_t* source;     // PROP_DIGEST_SOURCE
    } cases[] = {
        {"repr right", "Repr-Digest: sha-256=:" + Base64(sha256) + ":", true, S_OK, L"sha-256", L"Repr-Digest"},
        {"repr sha-512 before sha-256", "Repr-Digest: sha-256=:" + Base64(wrong) + ":, sha-512=:" + Base64(sha512) + ":",
         true, S_OK, L"sha-512", L"Repr-Digest"},
        {"repr wrong", "Repr-Digest: sha-256=:" + Base64(wrong) + ":", true, E_MBD_MD5_MISMATCH, L"", L""},
        {"rfc 3230 md5 right", "Digest: MD5=" + Base64(md5), true, S_OK, L"md5", L"Digest"},
        {"rfc 3230 wrong", "Digest: SHA-256=" + Base64(wrong), true, E_MBD_MD5_MISMATCH, L"", L""},
        // The probe asks for two bytes: what Content-Digest covers is not the file.
        {"content digest of a range", "Content-Digest: sha-256=:" + Base64(wrong) + ":", true, S_OK, L"", L""},
        {"malformed", "Repr-Digest: sha-256=" + Hex(wrong), true, S_OK, L"", L""},
        {"off", "Repr-Digest: sha-256=:" + Base64(wrong) + ":", false, S_OK, L"", L""},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cb.Clear();
        // A name of its own for each case, since the tasks and files of earlier cases stay: a
        // leftover file would otherwise satisfy the Exists check.
        const std::string strName = "c" + std::to_string(++nCase) + ".bin";
        server.AddFile("/" + strName, kSize, kSeed);
        server.SetFileHeader("/" + strName, c.header);
        ASSERT_EQ(S_OK, engine->SetOption(OPT_SERVER_DIGESTS, c.checked ? 1 : 0));
        const Notification end = Download(L"", L"", "/" + strName);
        EXPECT_EQ(c.result, end.hr);
        EXPECT_EQ(c.result == S_OK, Exists(dir.path() + "/" + strName));
        EXPECT_EQ(c.algorithm, TaskString(engine.get(), id, PROP_VERIFIED_DIGEST));
        EXPECT_EQ(c.source, TaskString(engine.get(), id, PROP_DIGEST_SOURCE));
        // A check takes place if it verified something or failed the task. "repr right" counts
        // through its algorithm and "repr wrong" through its result; "malformed" has neither, so
        // no EVT_MD5_END may arrive.
        const bool bStated = std::wstring(c.algorithm).size() > 0 || c.result != S_OK;
        EXPECT_EQ(bStated ? 1u : 0u, cb.EventsOf(EVT_MD5_END).size());
    }
}

// When the MD5 matches but the SHA-256 does not, the task fails and yet the property still names
// md5, the one that did match. When both match it names sha-256.
TEST_F(DigestsTest, TheHostsDigestAndMd5MustBothMatch) {
    struct Case {
        const char* name;
        std::wstring digest, md5;
        HRESULT result;
        const wchar_t* algorithm;
    } cases[] = {
        {"sha-256", Utf8ToUtf16("sha-256=" + Hex(sha256)), L"", S_OK, L"sha-256"},
        {"sha-512 upper case", Utf8ToUtf16("SHA-512=" + Hex(sha512)), L"", S_OK, L"sha-512"},
        {"wrong sha-256", Utf8ToUtf16("sha-256=" + Hex(wrong)), L"", E_MBD_MD5_MISMATCH, L""},
        {"md5 right, sha-256 wrong", Utf8ToUtf16("sha-256=" + Hex(wrong)), Utf8ToUtf16(Hex(md5)), E_MBD_MD5_MISMATCH,
         L"md5"},
        {"both right", Utf8ToUtf16("sha-256=" + Hex(sha256)), Utf8ToUtf16(Hex(md5)), S_OK, L"sha-256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the previous case's events, so that the counts of one below apply to this
        // download alone.
        cb.Clear();
        const Notification end = Download(c.digest, c.md5);
        EXPECT_EQ(c.result, end.hr);
        EXPECT_EQ(c.result == S_OK, Exists(dir.path() + "/f.bin"));
        EXPECT_EQ(c.algorithm, TaskString(engine.get(), id, PROP_VERIFIED_DIGEST));
        // Without mirrors the one source is the task's URL.
        EXPECT_EQ(1u, TaskUInt32(engine.get(), id, PROP_SOURCE_COUNT));
        EXPECT_EQ(Utf8ToUtf16(server.Url("/f.bin")), TaskString(engine.get(), id, PROP_SOURCES));
        EXPECT_TRUE(TaskString(engine.get(), id, PROP_DROPPED_SOURCES).empty());
        // One check as the host sees it, whatever it covers.
        EXPECT_EQ(1u, cb.EventsOf(EVT_MD5_BEGIN).size());
        // Must be an ASSERT: the next line indexes the first element.
        ASSERT_EQ(1u, cb.EventsOf(EVT_MD5_END).size());
        EXPECT_EQ(c.result, cb.EventsOf(EVT_MD5_END)[0].hr);
        // The cases share one target name, so the task is removed, and its result awaited, before
        // the files are deleted. An f.bin left from a successful case would break the check in a
        // case that expects none. Either file may be absent, so the results of the deletions are
        // ignored.
        EXPECT_EQ(S_OK, engine->RemoveTask(id));
        ASSERT_TRUE(cb.WaitForTask(EVT_REMOVE_RESULT, id));
        std::remove((dir.path() + "/f.bin").c_str());
        std::remove((dir.path() + "/f.tmp").c_str());
    }
}

// Each case spoils one thing in an otherwise acceptable add and expects the error straight from
// SetOption. "sha-256=12", for instance, gives one byte where 32 are needed.
TEST_F(DigestsTest, MalformedAddsAreRefusedAndNothingIsPosted) {
    const std::wstring strUrl = Utf8ToUtf16(server.Url("/f.bin"));
    EXPECT_EQ(E_POINTER, engine->SetOption(OPT_ADD_TASK_SOURCES, 0));
    struct Case {
        const char* name;
        uint32_t cbSize;
        const wchar_t* url;
        const wchar_t* mirrors;
        const wchar_t* digest;
        const wchar_t* pieceAlgorithm;
        HRESULT result;
    } cases[] = {
        {"no url", sizeof(TAVRE_TASK_SOURCES), nullptr, nullptr, nullptr, nullptr, E_POINTER},
        {"short structure", 8, strUrl.c_str(), nullptr, nullptr, nullptr, E_INVALIDARG},
        {"mirror not http", sizeof(TAVRE_TASK_SOURCES), strUrl.c_str(), L"ftp://127.0.0.1/f.bin", nullptr, nullptr,
         E_INVALIDARG},
        {"digest malformed", sizeof(TAVRE_TASK_SOURCES), strUrl.c_str(), nullptr, L"sha-256=12", nullptr, E_INVALIDARG},
        {"pieces without hashes", sizeof(TAVRE_TASK_SOURCES), strUrl.c_str(), nullptr, nullptr, L"sha-256", E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TAVRE_TASK_SOURCES add = {};
        add.cbSize = c.cbSize;
        add.pszUrl = c.url;
        add.pszMirrors = c.mirrors;
        add.pszDigest = c.digest;
        add.pszPieceAlgorithm = c.pieceAlgorithm;
        add.u64PieceLength = 1 << 20;
        // A recognisable value, so that a refused add which still wrote an id, even zero, would be
        // noticed.
        add.nTaskId = 12345;
        EXPECT_EQ(c.result, engine->SetOption(OPT_ADD_TASK_SOURCES, reinterpret_cast<uintptr_t>(&add)));
        EXPECT_EQ(12345u, add.nTaskId);
    }
    // The missing events prove something only after the engine has had its chance to deliver them,
    // so the fence comes before the two checks.
    Fence(engine.get(), cb);
    EXPECT_TRUE(cb.EventsOf(EVT_TASK_READY).empty());
    EXPECT_TRUE(cb.EventsOf(EVT_STATUS_CHANGED).empty());
}

}  // namespace

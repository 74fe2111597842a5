// One file from several servers, as users give them: --mirror, tab-separated URLs in -i,
// Metalink documents (with whole-file and piece digests), and the digests servers state.
// nginx and the tests' own server serve the same bytes on loopback.
#include "CliTestUtil.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>

#include <regex>
#include <csignal>
#include <sstream>

namespace {

using namespace cli_test;

constexpr uint32_t kSeed = 22;
constexpr size_t kFileSize = 12 * 1024 * 1024 + 777;  // three full blocks and a short one
constexpr size_t kPiece = 256 * 1024;

std::string Sha256(const std::string& data, bool bBase64 = false) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int cb = 0;
    EVP_Digest(data.data(), data.size(), digest, &cb, EVP_sha256(), nullptr);
    if (bBase64) {
        unsigned char text[64] = {};
        EVP_EncodeBlock(text, digest, static_cast<int>(cb));
        return reinterpret_cast<const char*>(text);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < cb; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// The JSON objects of --json output with that event.
std::vector<Json::Value> Events(const std::string& out, const std::string& name) {
    std::vector<Json::Value> events;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        Json::Value v;
        std::istringstream one(line);
        if (Json::parseFromStream(Json::CharReaderBuilder(), one, &v, nullptr) && v["event"].asString() == name)
            events.push_back(v);
    }
    return events;
}

size_t RangedRequests(const TestHttpServer& server, const std::string& path) {
    size_t n = 0;
    for (const RequestRecord& r : server.Requests()) {
        if (r.target == path && r.hasRange && r.method == "GET") ++n;
    }
    return n;
}

class Mirrors : public ::testing::Test {
protected:
    void SetUp() override {
        content = ContentBytes(kSeed, 0, kFileSize);
        WriteFile(www / "file.bin", content);
        server.AddFile("/file.bin", kFileSize, kSeed);
        ASSERT_EQ(nginx.Start(), "");
    }

    TempDir www;
    TempDir downloads;
    std::string content;
    NginxServer nginx{www.path(), 0};
    TestHttpServer server;
};

// Both sources give blocks; the file is the same bytes, and --json counts the sources.
TEST_F(Mirrors, AMirrorOnTheCommandLineSharesTheDownload) {
    const RunResult r = RunTavreGet({"--json", "-d", downloads.path(), "-x", "6", nginx.Url("/file.bin"), "--mirror",
                                     server.Url("/file.bin")});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(downloads / "file.bin") == content);
    EXPECT_GT(nginx.BodyBytesSent(), 0);
    EXPECT_GT(RangedRequests(server, "/file.bin"), 0u);
    const std::vector<Json::Value> done = Events(r.out, "done");
    ASSERT_EQ(done.size(), 1u) << r.out;
    EXPECT_EQ(done[0]["sources"].asUInt(), 2u) << r.out;
}

// A line of -i with a tab-separated mirror, and one whose mirror has another size: that
// mirror is dropped with a notice, and its download goes on from the first URL.
TEST_F(Mirrors, TabSeparatedMirrorsInAnInputFileAndADroppedMirror) {
    WriteFile(www / "other.bin", content.substr(0, 5000000));
    server.AddFile("/other.bin", 4000000, kSeed);
    const std::string list = downloads / "list.txt";
    WriteFile(list, nginx.Url("/file.bin") + "\t" + server.Url("/file.bin") + "\n" + nginx.Url("/other.bin") + "\t" +
                        server.Url("/other.bin") + "\n");
    TempDir out;
    const RunResult r = RunTavreGet({"-d", out.path(), "-x", "4", "-i", list});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(out / "file.bin") == content);
    EXPECT_TRUE(ReadFile(out / "other.bin") == content.substr(0, 5000000));
    EXPECT_NE(r.err.find("other.bin: mirror " + server.Url("/other.bin") + " dropped: "), std::string::npos) << r.err;
}

class MetalinkDownload : public Mirrors {
protected:
    // A document as RFC 5854's examples write one: nginx first, the tests' server second,
    // the whole file's SHA-256 and the pieces' of the true bytes.
    std::string Document(const std::string& sha256) const {
        std::string pieces;
        for (size_t at = 0; at < kFileSize; at += kPiece) pieces += "      <hash>" + Sha256(content.substr(at, kPiece)) + "</hash>\n";
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n"
               "  <published>2009-05-15T12:23:23Z</published>\n"
               "  <file name=\"example.ext\">\n"
               "    <size>" + std::to_string(kFileSize) + "</size>\n"
               "    <identity>Example</identity>\n"
               "    <version>1.0</version>\n"
               "    <hash type=\"sha-256\">" + sha256 + "</hash>\n"
               "    <pieces length=\"" + std::to_string(kPiece) + "\" type=\"sha-256\">\n" + pieces +
               "    </pieces>\n"
               "    <url location=\"de\" priority=\"1\">" + nginx.Url("/file.bin") + "</url>\n"
               "    <url location=\"fr\" priority=\"2\">" + server.Url("/file.bin") + "</url>\n"
               "    <metaurl mediatype=\"torrent\" priority=\"2\">" + server.Url("/file.torrent") + "</metaurl>\n"
               "  </file>\n"
               "</metalink>\n";
    }
};

// nginx serves a copy with one bad byte in each block (the first too): each bad piece is
// fetched again, from the other server, and the final line counts them.
TEST_F(MetalinkDownload, BadPiecesOnOneMirrorAreFetchedAgainFromTheOther) {
    std::string spoiled = content;
    for (size_t at = 100; at < kFileSize; at += 4 * 1024 * 1024)
        spoiled[at] = static_cast<char>(spoiled[at] ^ 0x5a);
    WriteFile(www / "file.bin", spoiled);
    const std::string document = downloads / "example.meta4";
    WriteFile(document, Document(Sha256(content)));
    TempDir out;
    const RunResult r = RunTavreGet({"--json", "-d", out.path(), "-x", "4", "--metalink", document});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(out / "example.ext") == content);
    const std::vector<Json::Value> refetched = Events(r.out, "piece-refetched");
    ASSERT_FALSE(refetched.empty()) << r.out;
    const std::vector<Json::Value> done = Events(r.out, "done");
    ASSERT_EQ(done.size(), 1u) << r.out;
    EXPECT_EQ(done[0]["verified"].asString(), "SHA-256");
    EXPECT_EQ(done[0]["pieces_refetched"].asUInt(), refetched.size());
    EXPECT_NE(r.err.find("did not match its digest; fetching it again"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" fetched again"), std::string::npos) << r.err;
}

// The fresh start a mismatch leaves in the control file keeps the digest: the same
// command checks the file again, and fails again.
TEST_F(MetalinkDownload, AWrongDigestFailsAsAMismatchAndAnInputFileIsReadAsMetalink) {
    const std::string document = downloads / "example.meta4";
    WriteFile(document, Document(std::string(64, 'a')));
    TempDir out;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const RunResult r = RunTavreGet({"-q", "-d", out.path(), "-i", document});
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        EXPECT_NE(r.err.find("SHA-256 mismatch (the Metalink document's digest)"), std::string::npos) << r.err;
        EXPECT_FALSE(FileExists(out / "example.ext"));
        const std::string control = ReadFile(out / "example.ext.tavre");
        EXPECT_NE(control.find("\"Digest\":\"sha-256=" + std::string(64, 'a')), std::string::npos) << control;
        // Each run takes up the same control file, under the document's name.
        EXPECT_EQ(Entries(out.path()), (std::vector<std::string>{"example.ext.tavre", "example.tmp"}));
    }
}

// Interrupted, the control file keeps both sources and the pieces; the same command
// resumes and ends byte-exact.
TEST_F(MetalinkDownload, AnInterruptedDownloadKeepsItsMirrorsAndResumes) {
    NginxServer slow(www.path(), 1000000);
    ASSERT_EQ(slow.Start(), "");
    server.SetStandingFault("/file.bin", [] {
        Fault f;
        f.rate = 1000000;
        return f;
    }());
    std::string text = Document(Sha256(content));
    text = std::regex_replace(text, std::regex(nginx.Url("/file.bin")), slow.Url("/slow/file.bin"));
    const std::string document = downloads / "example.meta4";
    WriteFile(document, text);
    TempDir out;
    TempDir logs;
    ChildProcess first;
    ASSERT_TRUE(first.Start({TavreGetPath(), "-q", "-d", out.path(), "-x", "4", "--metalink", document}, logs.path()));
    WaitUntil([&] { return FileSize(out / "example.tmp") >= 2 * 1024 * 1024 || !first.Running(); }, std::chrono::seconds(60));
    ASSERT_TRUE(first.Running()) << first.Stderr();
    first.Signal(SIGINT);
    ASSERT_EQ(first.Wait(std::chrono::seconds(60)), 130) << first.Stderr();
    const std::string control = ReadFile(out / "example.ext.tavre");
    EXPECT_NE(control.find(server.Url("/file.bin")), std::string::npos) << control;
    EXPECT_NE(control.find("\"Mirrors\""), std::string::npos) << control;
    EXPECT_NE(control.find("\"PieceHashes\""), std::string::npos) << control;
    server.SetStandingFault("/file.bin", Fault());
    const RunResult second = RunTavreGet({"-q", "-d", out.path(), "--metalink", document});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(ReadFile(out / "example.ext") == content);
}

// A hostile document ends the run before anything is fetched or written.
TEST_F(MetalinkDownload, AHostileDocumentIsRefusedBeforeAnyDownload) {
    const std::string good = Document(Sha256(content));
    const std::string cases[] = {
        std::regex_replace(good, std::regex("example\\.ext\""), "../example.ext\""),
        std::regex_replace(good, std::regex("example\\.ext\""), "/etc/example.ext\""),
        std::regex_replace(good, std::regex("<metalink "), "<!DOCTYPE m [<!ENTITY e SYSTEM \"" + nginx.Url("/file.bin") +
                                                               "\">]>\n<metalink "),
        std::regex_replace(good, std::regex("<size>[0-9]+"), "<size>123456789012345678901234"),
    };
    for (const std::string& text : cases) {
        const std::string document = downloads / "bad.meta4";
        WriteFile(document, text);
        TempDir out;
        const RunResult r = RunTavreGet({"-d", out.path(), "--metalink", document});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_TRUE(Entries(out.path()).empty());
        EXPECT_NE(r.err.find(document), std::string::npos) << r.err;
    }
    EXPECT_EQ(nginx.BodyBytesSent(), 0);
    EXPECT_TRUE(server.Requests().empty());
}

// --follow-metalink: the download is a document, and its file is fetched too.
TEST_F(MetalinkDownload, AFollowedDocumentDownloadsItsFiles) {
    WriteFile(www / "example.meta4", Document(Sha256(content)));
    TempDir out;
    const RunResult r = RunTavreGet({"-d", out.path(), "--follow-metalink", nginx.Url("/example.meta4")});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(out / "example.ext") == content);
    EXPECT_NE(r.err.find("is a Metalink document"), std::string::npos) << r.err;
}

struct DigestCase {
    const char* what;
    std::string header;
    std::vector<std::string> extra;
    int exitCode;
    const char* said;    // in the output, or empty
    const char* source;  // "digest_source" of the done event, or empty
};

TEST_F(Mirrors, DigestsTheServerStatesAreChecked) {
    const std::string right = Sha256(content, true);
    const std::string wrong = Sha256("another file", true);
    const DigestCase cases[] = {
        {"Repr-Digest, right", "Repr-Digest: sha-256=:" + right + ":", {}, 0, "SHA-256 verified (server digest)",
         "Repr-Digest"},
        {"Digest, right", "Digest: SHA-256=" + right, {}, 0, "SHA-256 verified (server digest)", "Digest"},
        {"Repr-Digest, wrong", "Repr-Digest: sha-256=:" + wrong + ":", {}, 3,
         "SHA-256 mismatch (the digest the server stated)", ""},
        {"wrong, not checked", "Repr-Digest: sha-256=:" + wrong + ":", {"--no-server-digest"}, 0, "", ""},
    };
    int nCase = 0;
    for (const DigestCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A file of its own: the headers of one case do not meet another's.
        const std::string path = "/file.bin/" + std::to_string(++nCase);
        server.AddFile(path, kFileSize, kSeed);
        server.SetFileHeader(path, c.header);
        TempDir out;
        std::vector<std::string> args = {"--json", "-d", out.path(), "-x", "4", "-o", "file.bin", server.Url(path)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = RunTavreGet(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(FileExists(out / "file.bin"), c.exitCode == 0);
        if (*c.said) {
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        } else if (c.exitCode == 0) {
            EXPECT_EQ(r.err.find("verified"), std::string::npos) << r.err;
        }
        const std::vector<Json::Value> done = Events(r.out, "done");
        ASSERT_EQ(done.size(), c.exitCode == 0 ? 1u : 0u) << r.out;
        if (!done.empty()) {
            EXPECT_EQ(done[0]["digest_source"].asString(), c.source) << r.out;
        }
    }
}

} // namespace

// The engine's mirrors and server digests against nginx: digests that nginx states with
// add_header, right and wrong, and one file from nginx and the tests' server side by side,
// the spread read from both servers' own logs.
#include "CliTestUtil.h"
#include "os/Digest.h"
#include "support/TestHttpServer.h"

#include "tavre/tavre.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace cli_test;

// Turns hex digits into padded Base64, the form in which the Digest and Repr-Digest headers carry
// a digest. "4d61" becomes the bytes 4D 61: the first gives T and leaves 2 bits, the second gives
// W and leaves 4, which become E, and one = fills the group, so the result is "TWE=".
std::string Base64OfHex(const std::string& strHex) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    for (size_t i = 0; i + 1 < strHex.size(); i += 2) bytes += static_cast<char>(std::stoi(strHex.substr(i, 2), nullptr, 16));
    std::string s;
    uint32_t bits = 0;
    int n = 0;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // Bits already written are never cleared: they move up and off the top of the unsigned
        // value, and the mask with 63 hides those that remain. No more than 12 bits are pending
        // here, 4 left over and 8 new.
        bits = (bits << 8) | static_cast<uint32_t>(c);
        n += 8;
        while (n >= 6) {
            n -= 6;
            s += kAlphabet[(bits >> n) & 63u];
        }
    }
    // The 2 or 4 bits left at the end are moved up to fill a 6-bit digit with zeros below them.
    if (n > 0) s += kAlphabet[(bits << (6 - n)) & 63u];
    while (s.size() % 4 != 0) s += '=';
    return s;
}

std::string HexDigest(const char* pszAlgorithm, const std::string& strBytes) {
    Digest digest(pszAlgorithm);
    digest.Update(strBytes.data(), strBytes.size());
    return digest.FinalHex();
}

// An engine with one task run to its end.
struct Outcome {
    // Stays E_FAIL when no engine could be created or the task did not end in time, so neither can
    // pass for a result.
    HRESULT hr = E_FAIL;
    std::string verified, source;
    uint32_t sources = 0;
};

// Adds one task, waits until it is ready, starts it and waits for its end. The event handler and
// this function share the flags and the result under the mutex. The engine is declared after the
// mutex, the condition variable and the flags its handler refers to, so it is destroyed before
// them on each return.
Outcome Download(const std::string& folder, const tavre::Engine::Sources& sources, bool bServerDigests) {
    Outcome run;
    std::mutex mutex;
    std::condition_variable cv;
    bool bReady = false, bDone = false;
    tavre::Engine engine = tavre::Engine::Create();
    if (!engine) return run;
    engine.SetOption(OPT_PART_COUNT, 4);
    engine.SetOption(OPT_REACHABILITY_PINGS, 0);
    engine.SetOption(OPT_SERVER_DIGESTS, bServerDigests ? 1 : 0);
    engine.Init(folder, [&](const tavre::Event& e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (e.event == EVT_TASK_READY) bReady = true;
        // Relies on the order of the status values: those from TASK_STATUS_COMPLETE upwards count
        // as the end, and for one other than complete the event's own result says why.
        if (e.event == EVT_STATUS_CHANGED && e.param2 >= TASK_STATUS_COMPLETE) {
            bDone = true;
            run.hr = e.param2 == TASK_STATUS_COMPLETE ? S_OK : e.result;
        }
        cv.notify_all();
    });
    uint32_t id = 0;
    EXPECT_EQ(S_OK, engine.AddTask(sources, &id));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A task may end without ever becoming ready, and waiting for bReady alone would then take
        // the whole 60 seconds. The flags also keep an event that came before this wait began.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return bReady || bDone; }));
    }
    EXPECT_EQ(S_OK, engine.StartTask(id));
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return bDone; }));
    }
    tavre::Task task = engine.GetTask(id);
    run.verified = task.VerifiedDigest();
    run.source = task.DigestSource();
    run.sources = task.SourceCount();
    engine.Uninit();
    return run;
}

// Each case serves the same file at its own path with its own digest header. The engine must pick
// a digest from the header, compare it with the download and report which one it used.
TEST(EngineSourcesNginx, DigestsNginxStatesAreChecked) {
    TempDir www;
    const std::string content = RandomBytes(5 * 1024 * 1024 + 3, 91);
    WriteFile(www / "d.bin", content);
    const std::string sha256 = Base64OfHex(HexDigest("sha-256", content));
    const std::string sha512 = Base64OfHex(HexDigest("sha-512", content));
    const std::string md5 = Base64OfHex(HexDigest("md5", content));
    // A well-formed SHA-256 of other text, so a case that uses it fails in the comparison and not
    // in the parsing.
    const std::string other = Base64OfHex(HexDigest("sha-256", "another"));
    // In the first case only the sha-512 is right, so success shows that it was chosen over the
    // sha-256 beside it. In the third both digests are right, and the verified name shows that
    // SHA-256 was preferred to MD5. A mismatch must report no verified digest and no source.
    struct Case {
        const char* path;
        std::string header;
        HRESULT hr;
        const char* verified;
        const char* source;
    } cases[] = {
        {"/repr-right", "Repr-Digest \"sha-512=:" + sha512 + ":, sha-256=:" + other + ":\"", S_OK, "sha-512", "Repr-Digest"},
        {"/repr-wrong", "Repr-Digest \"sha-256=:" + other + ":\"", E_MBD_MD5_MISMATCH, "", ""},
        {"/digest-right", "Digest \"MD5=" + md5 + ", SHA-256=" + sha256 + "\"", S_OK, "sha-256", "Digest"},
        {"/digest-wrong", "Digest \"SHA-256=" + other + "\"", E_MBD_MD5_MISMATCH, "", ""},
    };
    NginxServer nginx(www.path(), 0);
    for (const Case& c : cases) {
        nginx.AddServerLines(std::string("    location = ") + c.path + " { alias " + www.path() + "/d.bin; add_header " +
                             c.header + "; }\n");
    }
    ASSERT_EQ(nginx.Start(), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir downloads;
        tavre::Engine::Sources sources;
        sources.url = nginx.Url(c.path);
        // The URL paths end in names such as repr-right, so the name that is read back below is
        // set here.
        sources.fileName = "d.bin";
        const Outcome run = Download(downloads.path(), sources, true);
        EXPECT_EQ(c.hr, run.hr);
        EXPECT_EQ(c.verified, run.verified);
        EXPECT_EQ(c.source, run.source);
        // Checks both directions: a right digest must leave the content under the name, a wrong
        // one must not.
        EXPECT_EQ(c.hr == S_OK, ReadFile(downloads / "d.bin") == content);
    }
}

TEST(EngineSourcesNginx, OneFileFromNginxAndAMirrorSideBySide) {
    constexpr uint64_t kSize = 24 * 1024 * 1024 + 17;
    TempDir www;
    const std::string content = ContentBytes(7, 0, kSize);
    // The seed 7 and the size match those given to the mirror below, so both servers hold
    // identical bytes and blocks from either fit together.
    WriteFile(www / "m.bin", content);
    NginxServer nginx(www.path(), 0);
    ASSERT_EQ(nginx.Start(), "");
    TestHttpServer mirror;
    mirror.AddFile("/m.bin", kSize, 7);
    TempDir downloads;
    tavre::Engine::Sources sources;
    sources.url = nginx.Url("/m.bin");
    sources.mirrors = {mirror.Url("/m.bin")};
    const Outcome run = Download(downloads.path(), sources, false);
    ASSERT_EQ(S_OK, run.hr);
    EXPECT_EQ(2u, run.sources);
    EXPECT_TRUE(ReadFile(downloads / "m.bin") == content);
    // Both served blocks: nginx's access log and the tests' server's requests.
    int64_t i64FromMirror = 0;
    for (const RequestRecord& r : mirror.Requests()) {
        // Range ends are inclusive, so 0-4194303 counts as 4194304 bytes. The condition on
        // rangeEnd leaves out the small request for bytes 0-1, which would not show that the
        // mirror served a block.
        if (r.hasRange && r.rangeEnd > 1) i64FromMirror += r.rangeEnd - r.rangeStart + 1;
    }
    EXPECT_GE(nginx.BodyBytesSent(), 4 * 1024 * 1024);
    EXPECT_GE(i64FromMirror, 4 * 1024 * 1024);
    // The sum is only a lower bound, since a range that is asked for twice counts twice.
    EXPECT_GE(nginx.BodyBytesSent() + i64FromMirror, static_cast<int64_t>(kSize));
}

}  // namespace

// The SHA check of a download hashes its written front while the rest still comes: the
// result must equal the digest of the finished file, whatever was offered when, also
// when the bytes past the offered front change or the download starts over.
#include "CliTestUtil.h"
#include "run/FileChecks.h"
#include "run/PrefixDigest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024 * 1024;

std::string Sha256Of(const std::string& path) {
    std::string hex;
    std::string error;
    EXPECT_TRUE(Checksum::OfFile(path, "sha-256", hex, error)) << error;
    return hex;
}

TEST(PrefixDigest, ReadsOnlyWhatWasOfferedAndHandsOverAtTheFirstByteNotHashed) {
    struct Case {
        const char* what;
        int64_t nOffered;
        int64_t nMaxHashed;  // whole units up to the offer
    };
    const Case cases[] = {
        {"nothing offered", 0, 0},
        {"less than a unit", kMiB - 1, 0},
        {"a unit and a bit", kMiB + 5, kMiB},
        {"three units", 3 * kMiB, 3 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "f.tmp";
        WriteFile(path, RandomBytes(static_cast<size_t>(4 * kMiB), 3));
        PrefixDigest prefix(path, "sha-256");
        ASSERT_TRUE(prefix.Start());
        prefix.Offer(c.nOffered);
        prefix.Offer(c.nOffered / 2);  // a smaller front is no news
        std::this_thread::sleep_for(100ms);
        // The bytes past the offer are written only now, in place: they must not have been read.
        const std::string final = ReadFile(path).substr(0, static_cast<size_t>(c.nOffered)) +
                                  RandomBytes(static_cast<size_t>(4 * kMiB - c.nOffered), 4);
        WriteFile(path, final);
        std::unique_ptr<Digest> digest;
        LocalFiles::ReadHandle file;
        int64_t nHashed = -1;
        ASSERT_TRUE(prefix.Finish(digest, file, nHashed));
        EXPECT_LE(nHashed, c.nMaxHashed);
        EXPECT_EQ(nHashed % kMiB, 0);
        // The rest from the handle it handed over, at the first byte it did not hash.
        std::string hex;
        std::string error;
        ASSERT_TRUE(Checksum::OfRest(file.get(), path, *digest, hex, error)) << error;
        EXPECT_EQ(hex, Sha256Of(path));
    }
}

// A download that started over writes other bytes at the front: what was hashed of the
// old ones is dropped, and the check passes on the finished file.
TEST(PrefixDigest, AFileCheckFedAcrossARestartPassesOnTheFinishedFile) {
    struct Case {
        const char* what;
        int64_t nSecondFront;
        uint32_t nSecondRestarts;
    };
    const Case cases[] = {
        {"the engine counted the restart", 3 * kMiB, 1},
        {"the front moved back", 2 * kMiB, 0},
        {"no restart", 3 * kMiB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "f.tmp";
        const std::string url = "http://127.0.0.1:1/f.bin";
        const std::string first = RandomBytes(static_cast<size_t>(3 * kMiB), 1);
        const bool bRestart = c.nSecondRestarts != 0 || c.nSecondFront < 3 * kMiB;
        const std::string final = bRestart ? RandomBytes(static_cast<size_t>(4 * kMiB + 7), 2)
                                           : first + RandomBytes(static_cast<size_t>(kMiB + 7), 2);
        WriteFile(path + ".final", final);
        ChecksumSpec spec;
        ASSERT_EQ(Checksum::Parse("sha-256=" + Sha256Of(path + ".final"), spec), "");
        FileChecks checks;
        checks.Expect(url, spec);
        WriteFile(path, first);
        checks.Feed(url, path, 3 * kMiB, 0);
        EXPECT_TRUE(checks.Feeding());
        std::this_thread::sleep_for(100ms);
        WriteFile(path, final);
        checks.Feed(url, path, c.nSecondFront, c.nSecondRestarts);
        std::this_thread::sleep_for(50ms);
        std::string detail;
        FileChecks::State state = FileChecks::State::Pending;
        ASSERT_TRUE(
            WaitUntil([&] { return (state = checks.Poll(url, path, detail)) != FileChecks::State::Pending; }, 20s));
        EXPECT_EQ(state, FileChecks::State::Passed) << detail;
        EXPECT_FALSE(checks.Feeding());
    }
}

} // namespace

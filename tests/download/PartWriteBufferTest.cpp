#include "CZQDownloader/PartWriteBuffer.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class PartWriteBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion in SetUp keeps the test body from running, so the tests can use m_file
        // without checking it again.
        m_file = Platform::File::Open(Path(), Platform::File::Mode::ReadWriteCreate);
        ASSERT_TRUE(m_file.IsOpen());
    }
    void TearDown() override {
        m_file.Close();
    }
    std::wstring Path() const { return fs::path(m_folder / "f.tmp").wstring(); }
    // Reads through its own stream, so bytes still held in a buffer do not show up. Binary mode
    // and the iterator pair keep zero bytes, which the gaps before a block consist of.
    std::string Content() const {
        std::ifstream in(m_folder / "f.tmp", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TempDir m_folder;
    Platform::File m_file;
};

TEST_F(PartWriteBufferTest, WritesOnlyWhenFullOrFlushedAndAtTheBlockOffset) {
    PartWriteBuffer buffer(10);
    buffer.Begin(5);
    const std::string strData = "abcdefghijklmnopqrstuvw";  // 23 bytes: two full buffers and 3 held
    size_t cbTotal = 0;
    std::vector<size_t> writes;
    // With 7, 14, 21 and 23 bytes given, the second and third appends each pass a multiple of 10
    // and write one full buffer, leaving 4 and then 1 held. The last append brings that to 3.
    for (size_t i = 0; i < strData.size(); i += 7) {
        size_t cbWritten = 0;
        const size_t cb = std::min<size_t>(7, strData.size() - i);
        ASSERT_EQ(S_OK, buffer.Append(m_file, strData.data() + i, cb, &cbWritten));
        if (cbWritten) writes.push_back(cbWritten);
        cbTotal += cbWritten;
        EXPECT_EQ(i + cb, cbTotal + buffer.Pending()) << "every byte is either in the file or held";
    }
    EXPECT_EQ((std::vector<size_t>{10, 10}), writes);
    EXPECT_EQ(std::string(5, '\0') + strData.substr(0, 20), Content());

    size_t cbWritten = 0;
    ASSERT_EQ(S_OK, buffer.Flush(m_file, &cbWritten));
    EXPECT_EQ(3u, cbWritten);
    EXPECT_EQ(0u, buffer.Pending());
    EXPECT_EQ(std::string(5, '\0') + strData, Content());
    // cbWritten still holds 3 from the flush above, so the 0 expected next shows that Flush sets
    // it even with nothing to write.
    ASSERT_EQ(S_OK, buffer.Flush(m_file, &cbWritten));
    EXPECT_EQ(0u, cbWritten) << "nothing held, nothing written";

    // A new attempt starts elsewhere; what an earlier one left unwritten is not carried over,
    // nor anything held when the memory is released.
    ASSERT_EQ(S_OK, buffer.Append(m_file, "Q", 1, &cbWritten));
    buffer.Release();
    EXPECT_EQ(0u, buffer.Pending());
    ASSERT_EQ(S_OK, buffer.Append(m_file, "XY", 2, &cbWritten));
    buffer.Begin(1);
    ASSERT_EQ(S_OK, buffer.Append(m_file, "Z", 1, &cbWritten));
    ASSERT_EQ(S_OK, buffer.Flush(m_file, &cbWritten));
    EXPECT_EQ(1u, cbWritten);
    // The explicit length is needed because the literal contains zero bytes. Z lands at offset 1,
    // while Q and XY appear nowhere.
    EXPECT_EQ(std::string("\0Z\0\0\0", 5) + strData, Content());
}

// A reader fills the buffer where Room points; what it read beyond what it commits (the
// bytes past a block's end) never reaches the file.
TEST_F(PartWriteBufferTest, BytesPutInPlaceAreWrittenOnlyAsCommitted) {
    PartWriteBuffer buffer(8);
    buffer.Begin(2);
    size_t cbRoom = 0, cbWritten = 0;
    unsigned char* p = buffer.Room(&cbRoom);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(8u, cbRoom);
    std::copy_n("abcdef", 6, p);
    ASSERT_EQ(S_OK, buffer.Commit(m_file, 5, &cbWritten));  // 'f' is read but not taken
    EXPECT_EQ(0u, cbWritten);
    EXPECT_EQ(5u, buffer.Pending());
    p = buffer.Room(&cbRoom);
    EXPECT_EQ(3u, cbRoom);
    std::copy_n("XYZ", 3, p);
    ASSERT_EQ(S_OK, buffer.Commit(m_file, 3, &cbWritten));
    EXPECT_EQ(8u, cbWritten) << "a full buffer is written at once";
    p = buffer.Room(&cbRoom);
    EXPECT_EQ(8u, cbRoom);
    std::copy_n("qr", 2, p);
    ASSERT_EQ(S_OK, buffer.Commit(m_file, 1, &cbWritten));
    ASSERT_EQ(S_OK, buffer.Flush(m_file, &cbWritten));
    EXPECT_EQ(1u, cbWritten);
    EXPECT_EQ(std::string("\0\0abcdeXYZq", 11), Content());
}

TEST_F(PartWriteBufferTest, FailedWriteGivesItsErrnoAndDropsWhatIsHeld) {
    Platform::File full = Platform::File::Open(L"/dev/full", Platform::File::Mode::ReadWriteExisting);
    if (!full.IsOpen()) GTEST_SKIP() << "no /dev/full";
    PartWriteBuffer buffer(8);
    buffer.Begin(0);
    // Starts at 1 so that the 0 expected after the append must come from Append itself.
    size_t cbWritten = 1;
    ASSERT_EQ(S_OK, buffer.Append(full, "abc", 3, &cbWritten));
    EXPECT_EQ(0u, cbWritten);
    // 3 held and 7 new bytes exceed the 8 that fit, which forces a write, and /dev/full refuses it
    // with ENOSPC.
    EXPECT_EQ(HRESULT_FROM_WIN32(ENOSPC), buffer.Append(full, "defghij", 7, &cbWritten));
    EXPECT_EQ(0u, cbWritten);
    EXPECT_EQ(0u, buffer.Pending());

    ASSERT_EQ(S_OK, buffer.Append(full, "k", 1, &cbWritten));
    EXPECT_EQ(HRESULT_FROM_WIN32(ENOSPC), buffer.Flush(full, &cbWritten));
    EXPECT_EQ(0u, buffer.Pending());

    Platform::File closed;
    // Append succeeds even on a File that is not open, because one byte is only held. The error
    // appears when Flush has to write.
    ASSERT_EQ(S_OK, buffer.Append(closed, "k", 1, &cbWritten));
    EXPECT_EQ(HRESULT_FROM_WIN32(EBADF), buffer.Flush(closed, &cbWritten));
}

// Parts of one download, each with its own descriptor, writing through one queue: every
// byte lands at its place, and what a part is told reached the file adds up to what it
// gave, never more at any step; half of them fill their buffers in place.
TEST_F(PartWriteBufferTest, PartsWritingThroughOneQueueCountOnlyWhatReachedTheFile) {
    constexpr size_t kParts = 4;
    constexpr size_t kBytesPerPart = 5000;
    FileWriteQueue queue;
    std::string strExpected(kParts * kBytesPerPart, '\0');
    for (size_t i = 0; i < strExpected.size(); ++i) strExpected[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    std::vector<size_t> counted(kParts, 0);
    std::vector<HRESULT> results(kParts, E_FAIL);
    std::vector<int> aheadOfGiven(kParts, 0);  // not vector<bool>: one thread per element
    std::vector<std::thread> threads;
    for (size_t nPart = 0; nPart < kParts; ++nPart) {
        threads.emplace_back([&, nPart] {
            Platform::File file = Platform::File::Open(Path(), Platform::File::Mode::ReadWriteExisting);
            PartWriteBuffer buffer(64);
            buffer.ShareWrites(&queue);
            const size_t nFrom = nPart * kBytesPerPart;
            buffer.Begin(static_cast<int64_t>(nFrom));
            HRESULT hr = S_OK;
            size_t cbGiven = 0, cbWritten = 0;
            for (; cbGiven < kBytesPerPart && SUCCEEDED(hr); cbGiven += 7) {
                size_t cb = std::min<size_t>(7, kBytesPerPart - cbGiven);
                if (nPart % 2 == 0) {
                    hr = buffer.Append(file, strExpected.data() + nFrom + cbGiven, cb, &cbWritten);
                } else {
                    // Filled in place, as a part reads from the network.
                    size_t cbRoom = 0;
                    unsigned char* p = buffer.Room(&cbRoom);
                    ASSERT_NE(p, nullptr);
                    cb = std::min(cb, cbRoom);
                    std::copy_n(strExpected.data() + nFrom + cbGiven, cb, p);
                    hr = buffer.Commit(file, cb, &cbWritten);
                    cbGiven -= 7 - cb;  // the loop steps by 7
                }
                counted[nPart] += cbWritten;
                if (counted[nPart] > cbGiven + cb) aheadOfGiven[nPart] = 1;
            }
            if (SUCCEEDED(hr)) hr = buffer.Flush(file, &cbWritten);
            counted[nPart] += cbWritten;
            results[nPart] = hr;
            buffer.Release();
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t nPart = 0; nPart < kParts; ++nPart) {
        SCOPED_TRACE(nPart);
        EXPECT_EQ(S_OK, results[nPart]);
        EXPECT_EQ(kBytesPerPart, counted[nPart]);
        EXPECT_EQ(0, aheadOfGiven[nPart]);
    }
    EXPECT_TRUE(Content() == strExpected);
}

TEST_F(PartWriteBufferTest, AFailedWriteThroughTheQueueIsReportedAndNothingIsCounted) {
    Platform::File full = Platform::File::Open(L"/dev/full", Platform::File::Mode::ReadWriteExisting);
    if (!full.IsOpen()) GTEST_SKIP() << "no /dev/full";
    FileWriteQueue queue;
    PartWriteBuffer buffer(8);  // two buffers of 4 bytes with the queue
    buffer.ShareWrites(&queue);
    buffer.Begin(0);
    HRESULT hr = S_OK;
    size_t cbCounted = 0, cbWritten = 0;
    // Several appends are allowed because a write's failure is reported later than the append that
    // handed it over. The loop stops at the first error.
    for (int i = 0; i < 4 && SUCCEEDED(hr); ++i) {
        hr = buffer.Append(full, "abcdef", 6, &cbWritten);
        cbCounted += cbWritten;
    }
    EXPECT_EQ(HRESULT_FROM_WIN32(ENOSPC), hr) << "the failure of a buffer handed over comes with the next one";
    // The result is not checked here. Only the count matters, which must stay 0 after the failure.
    buffer.Flush(full, &cbWritten);
    cbCounted += cbWritten;
    EXPECT_EQ(0u, cbCounted);
    buffer.Release();
}

}  // namespace

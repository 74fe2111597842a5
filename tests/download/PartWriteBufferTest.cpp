#include "CZQDownloader/PartWriteBuffer.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class PartWriteBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_file = Platform::File::Open(Path(), Platform::File::Mode::ReadWriteCreate);
        ASSERT_TRUE(m_file.IsOpen());
    }
    void TearDown() override {
        m_file.Close();
    }
    std::wstring Path() const { return fs::path(m_folder / "f.tmp").wstring(); }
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
    EXPECT_EQ(std::string("\0Z\0\0\0", 5) + strData, Content());
}

TEST_F(PartWriteBufferTest, FailedWriteGivesItsErrnoAndDropsWhatIsHeld) {
    Platform::File full = Platform::File::Open(L"/dev/full", Platform::File::Mode::ReadWriteExisting);
    if (!full.IsOpen()) GTEST_SKIP() << "no /dev/full";
    PartWriteBuffer buffer(8);
    buffer.Begin(0);
    size_t cbWritten = 1;
    ASSERT_EQ(S_OK, buffer.Append(full, "abc", 3, &cbWritten));
    EXPECT_EQ(0u, cbWritten);
    EXPECT_EQ(HRESULT_FROM_WIN32(ENOSPC), buffer.Append(full, "defghij", 7, &cbWritten));
    EXPECT_EQ(0u, cbWritten);
    EXPECT_EQ(0u, buffer.Pending());

    ASSERT_EQ(S_OK, buffer.Append(full, "k", 1, &cbWritten));
    EXPECT_EQ(HRESULT_FROM_WIN32(ENOSPC), buffer.Flush(full, &cbWritten));
    EXPECT_EQ(0u, buffer.Pending());

    Platform::File closed;
    ASSERT_EQ(S_OK, buffer.Append(closed, "k", 1, &cbWritten));
    EXPECT_EQ(HRESULT_FROM_WIN32(EBADF), buffer.Flush(closed, &cbWritten));
}

}  // namespace

/*
 * Runs the Platform path helpers and Platform::File against real files and checks the results
 * through std::filesystem and standard streams, so the code under test does not vouch for itself.
 * Errors come back in two ways: path helpers that change the disk, and File::Reserve, return an
 * errno value with 0 for success, while Open, Read, Write, WriteAt and Seek leave theirs in
 * LastError. Paths go to Platform as wide strings and to the standard library as UTF-8, and
 * TempFolder supplies both forms of the same place. Tests that need a special device or file
 * system skip that part where it is absent.
 */
#include "Platform/File.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, with its paths in both forms.
class TempFolder {
public:
    // With no name it gives the folder itself, without a trailing separator.
    std::wstring W(const std::wstring& strName = L"") const {
        return strName.empty() ? m_dir.wpath() : m_dir.wpath() + L"/" + strName;
    }
    std::string N(const std::string& strName) const { return m_dir / strName; }

private:
    TempDir m_dir;
};

void WriteText(const std::string& strPath, const std::string& strText) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the caller goes on.
    std::ofstream(strPath, std::ios::binary) << strText;
}

// Takes an fs::path so that callers can pass a plain string or, for names outside ASCII, the
// result of u8path.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PathHelpers, SplitTheLastElement) {
    // The extension starts at the last dot after the last separator, and a leading dot counts:
    // "/a/.profile" becomes "/a/". The folder loses its trailing separator except for the root, so
    // "/c.txt" gives "/". A path that ends in a separator has an empty name.
    struct Case {
        const wchar_t* path;
        const wchar_t* noExtension;
        const wchar_t* folder;
        const wchar_t* name;
    } cases[] = {
        {L"/a/b/c.txt", L"/a/b/c", L"/a/b", L"c.txt"},
        {L"/a/b.d/c", L"/a/b.d/c", L"/a/b.d", L"c"},  // a dot in a folder is no extension
        {L"/a/b.d/c.tar.gz", L"/a/b.d/c.tar", L"/a/b.d", L"c.tar.gz"},
        {L"/a/b.", L"/a/b", L"/a", L"b."},
        {L"/a/.profile", L"/a/", L"/a", L".profile"},
        {L"c.txt", L"c", L"", L"c.txt"},
        {L"/c.txt", L"/c", L"/", L"c.txt"},
        {L"/a/b/", L"/a/b/", L"/a/b", L""},
        {L"", L"", L"", L""},
        {L"/d\u00e9j\u00e0/\u6587\u4ef6.\u00e9x\U0001F600", L"/d\u00e9j\u00e0/\u6587\u4ef6",
         L"/d\u00e9j\u00e0", L"\u6587\u4ef6.\u00e9x\U0001F600"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(Platform::NativePath(k.path));
        EXPECT_EQ(Platform::PathRemoveExtension(k.path), k.noExtension);
        EXPECT_EQ(Platform::PathRemoveFileSpec(k.path), k.folder);
        EXPECT_EQ(Platform::PathFileName(k.path), k.name);
    }
}

TEST(PathHelpers, NativePathIsUtf8) {
    EXPECT_EQ(Platform::NativePath(L"/tmp/a"), "/tmp/a");
    // The last character needs four bytes in UTF-8. Where wchar_t has two bytes it is stored as a
    // pair of units, which must be joined before encoding.
    EXPECT_EQ(Platform::NativePath(L"\u00e9\u20ac\U0001F600"), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(PathHelpers, ExistenceAndKind) {
    TempFolder tmp;
    WriteText(tmp.N("file"), "x");
    fs::create_directory(tmp.N("dir"));
    EXPECT_TRUE(Platform::PathFileExists(tmp.W(L"file")));
    EXPECT_FALSE(Platform::PathIsDirectory(tmp.W(L"file")));
    EXPECT_TRUE(Platform::PathFileExists(tmp.W(L"dir")));
    EXPECT_TRUE(Platform::PathIsDirectory(tmp.W(L"dir")));
    EXPECT_FALSE(Platform::PathFileExists(tmp.W(L"missing")));
    EXPECT_FALSE(Platform::PathIsDirectory(tmp.W(L"missing")));
    EXPECT_FALSE(Platform::PathFileExists(L""));
}

TEST(PathHelpers, CreateDirectoryOneMakesOnlyTheLastElement) {
    TempFolder tmp;
    EXPECT_EQ(Platform::CreateDirectoryOne(tmp.W(L"one")), 0);
    EXPECT_TRUE(fs::is_directory(tmp.N("one")));
    // An existing folder is an error here, whereas CreateDirectoryTree accepts it as success.
    EXPECT_EQ(Platform::CreateDirectoryOne(tmp.W(L"one")), EEXIST);
    EXPECT_EQ(Platform::CreateDirectoryOne(tmp.W(L"no/such")), ENOENT);
    EXPECT_FALSE(fs::exists(tmp.N("no")));
}

TEST(PathHelpers, CreateDirectoryTreeMakesParents) {
    TempFolder tmp;
    WriteText(tmp.N("file"), "x");
    // The rows share one folder and run in order: the second meets what the first made, and the
    // last two need the plain file written above. EEXIST means the file has the wanted name
    // itself; ENOTDIR means it stands where a parent folder should be.
    struct Case {
        const wchar_t* path;
        int result;
    } cases[] = {
        {L"a/b/c", 0},
        {L"a/b/c", 0},       // existing is success
        {L"a/b", 0},
        {L"a//d/e/", 0},     // doubled and trailing separators
        {L"\u00e9t\u00e9/\u6587\u4ef6", 0},
        {L"file", EEXIST},   // a file in the way of the folder itself
        {L"file/sub", ENOTDIR},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(Platform::NativePath(k.path));
        EXPECT_EQ(Platform::CreateDirectoryTree(tmp.W(k.path)), k.result);
        if (k.result == 0) {
            EXPECT_TRUE(Platform::PathIsDirectory(tmp.W(k.path)));
        }
    }
    EXPECT_TRUE(fs::is_directory(tmp.N("a/d/e")));
    // u8path states that the bytes are UTF-8, rather than leaving the encoding to the platform.
    EXPECT_TRUE(fs::is_directory(fs::u8path(tmp.N("\u00e9t\u00e9/\u6587\u4ef6"))));
}

TEST(PathHelpers, DeleteFileReportsErrno) {
    TempFolder tmp;
    WriteText(tmp.N("f"), "x");
    EXPECT_EQ(Platform::RemoveFile(tmp.W(L"f")), 0);
    EXPECT_FALSE(fs::exists(tmp.N("f")));
    EXPECT_EQ(Platform::RemoveFile(tmp.W(L"f")), ENOENT);
}

// The target's write test: an existing file goes (the final rename needs the name), a
// missing one never appears, and what cannot be made says why.
TEST(PathHelpers, TestCreateFileLeavesTheNameFree) {
    TempFolder tmp;
    WriteText(tmp.N("old.bin"), "earlier bytes");
    EXPECT_EQ(Platform::TestCreateFile(tmp.W(L"old.bin")), 0);
    EXPECT_FALSE(fs::exists(tmp.N("old.bin")));
    EXPECT_EQ(Platform::TestCreateFile(tmp.W(L"new.bin")), 0);
    // N("") is the folder itself. Both calls have succeeded by now, so this shows that the file
    // made for the second test was removed as well.
    EXPECT_TRUE(fs::is_empty(tmp.N(""))) << "nothing is left in the folder";
    EXPECT_EQ(Platform::TestCreateFile(tmp.W(L"no/such/new.bin")), ENOENT);
    fs::create_directory(tmp.N("dir"));
    // Only a failure is required; the error number for a folder is left open.
    EXPECT_NE(Platform::TestCreateFile(tmp.W(L"dir")), 0);
#ifndef _WIN32
    // 300 characters are more than the 255 bytes that common Linux file systems allow for one
    // name.
    EXPECT_EQ(Platform::TestCreateFile(tmp.W(std::wstring(300, L'n'))), ENAMETOOLONG);
#endif
}

TEST(FileTest, OpenModesOnMissingAndExistingFiles) {
    using Mode = Platform::File::Mode;
    // Each mode is tried on a missing and on an existing file. The two modes with Create make the
    // missing file and also empty an existing one, which is why their contentAfter is "" and not
    // "old".
    struct Case {
        const char* name;
        Mode mode;
        int missingError;          // 0: the missing file is created
        const char* contentAfter;  // of an existing "old" file after opening it
        bool canRead, canWrite;
    } cases[] = {
        {"ReadOnly", Mode::ReadOnly, ENOENT, "old", true, false},
        {"ReadWriteExisting", Mode::ReadWriteExisting, ENOENT, "old", true, true},
        {"ReadWriteCreate", Mode::ReadWriteCreate, 0, "", true, true},
        {"WriteCreate", Mode::WriteCreate, 0, "", false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempFolder tmp;
        Platform::File missing = Platform::File::Open(tmp.W(L"missing"), k.mode);
        EXPECT_EQ(missing.IsOpen(), k.missingError == 0);
        // A successful open must leave the error at 0, which is the same value the table uses for
        // "created".
        EXPECT_EQ(missing.LastError(), k.missingError);
        EXPECT_EQ(fs::exists(tmp.N("missing")), k.missingError == 0);

        WriteText(tmp.N("old"), "old");
        Platform::File file = Platform::File::Open(tmp.W(L"old"), k.mode);
        ASSERT_TRUE(file.IsOpen());
        // Read before the test writes anything, so a change in the content can only come from
        // opening the file.
        EXPECT_EQ(ReadText(tmp.N("old")), k.contentAfter);
        char buffer[8];
        size_t cb = 99;
        EXPECT_EQ(file.Read(buffer, sizeof buffer, &cb), k.canRead);
        if (!k.canRead) {
            EXPECT_EQ(file.LastError(), EBADF);
        }
        // Where reading is allowed, the read above has moved the position. Seek must work in each
        // mode, including the read-only one.
        ASSERT_TRUE(file.Seek(0));
        EXPECT_EQ(file.Write("new", 3, &cb), k.canWrite);
        // A refused write has to set the count to 0 rather than leave the old value.
        EXPECT_EQ(cb, k.canWrite ? 3u : 0u);
    }
}

TEST(FileTest, SeekWriteAndReadBackInASparseFile) {
    TempFolder tmp;
    // 5 GiB + 3 cut to 32 bits would be 1 GiB + 3, so a narrowed offset would show up in the size.
    const int64_t kFar = (5ll << 30) + 3;  // past 4 GiB: offsets are 64-bit
    {
        Platform::File file = Platform::File::Open(tmp.W(L"sparse.tmp"), Platform::File::Mode::ReadWriteCreate);
        ASSERT_TRUE(file.IsOpen());
        size_t cb = 0;
        ASSERT_TRUE(file.Seek(kFar));
        ASSERT_TRUE(file.Write("tail", 4, &cb));
        EXPECT_EQ(cb, 4u);
        // Going back to write in the hole must not change the size, which stays at the far end:
        // kFar + 4.
        ASSERT_TRUE(file.Seek(1000));
        ASSERT_TRUE(file.Write("middle", 6, &cb));
        EXPECT_EQ(file.Size(), kFar + 4);
    }
    Platform::File file = Platform::File::Open(tmp.W(L"sparse.tmp"), Platform::File::Mode::ReadOnly);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Size(), kFar + 4);
    char buffer[16];
    size_t cb = 0;
    ASSERT_TRUE(file.Seek(996));
    ASSERT_TRUE(file.Read(buffer, 12, &cb));
    ASSERT_EQ(cb, 12u);
    // Bytes 996 to 999 are hole, "middle" fills 1000 to 1005, and two more zeros make 12. The
    // length is given because the literal contains zero bytes.
    EXPECT_EQ(std::string(buffer, 12), std::string("\0\0\0\0middle\0\0", 12));
    ASSERT_TRUE(file.Seek(kFar - 2));
    // 16 bytes are asked for and 6 are left: two zeros and "tail". A short read is a success, and
    // so is the next one at the very end, which returns 0 bytes; callers must look at cb to find
    // the end.
    ASSERT_TRUE(file.Read(buffer, sizeof buffer, &cb));  // short at the end
    EXPECT_EQ(std::string(buffer, cb), std::string("\0\0tail", 6));
    ASSERT_TRUE(file.Read(buffer, sizeof buffer, &cb));
    EXPECT_EQ(cb, 0u);
}

TEST(FileTest, FailuresKeepErrno) {
    TempFolder tmp;
    fs::create_directory(tmp.N("dir"));
    // On POSIX a plain read-only open of a folder succeeds, so the refusal with EISDIR has to come
    // from Open itself.
    Platform::File dir = Platform::File::Open(tmp.W(L"dir"), Platform::File::Mode::ReadOnly);
    EXPECT_FALSE(dir.IsOpen());
    EXPECT_EQ(dir.LastError(), EISDIR);

    // The name alone uses up the limit, and the folder in front takes the path past it.
    std::wstring strLong = tmp.W(std::wstring(Platform::MaxNativePathBytes(), L'x'));
    Platform::File tooLong = Platform::File::Open(strLong, Platform::File::Mode::WriteCreate);
    EXPECT_FALSE(tooLong.IsOpen());
    EXPECT_EQ(tooLong.LastError(), ENAMETOOLONG);

    // A File that was not opened reports EBADF, sets the byte count to 0, and gives -1 as its
    // size, which a real file can't have.
    Platform::File closed;
    size_t cb = 7;
    EXPECT_FALSE(closed.Write("x", 1, &cb));
    EXPECT_EQ(cb, 0u);
    EXPECT_EQ(closed.LastError(), EBADF);
    EXPECT_FALSE(closed.Seek(0));
    EXPECT_EQ(closed.Size(), -1);

    Platform::File file = Platform::File::Open(tmp.W(L"f"), Platform::File::Mode::ReadWriteCreate);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_FALSE(file.Seek(-1));
    EXPECT_EQ(file.LastError(), EINVAL);
}

TEST(FileTest, WriteToAFullDeviceReportsWhatWasWritten) {
    // On Linux, writes to this device fail with ENOSPC as if the disk were full. The mode neither
    // creates nor empties the file, so a system without the device just skips.
    Platform::File full = Platform::File::Open(L"/dev/full", Platform::File::Mode::ReadWriteExisting);
    if (!full.IsOpen()) GTEST_SKIP() << "no /dev/full";
    size_t cb = 7;
    EXPECT_FALSE(full.Write("abc", 3, &cb));
    EXPECT_EQ(cb, 0u);
    EXPECT_EQ(full.LastError(), ENOSPC);
}

#ifndef _WIN32
// In memory a reservation is a zero-fill of the whole size: asked so, only the size grows.
TEST(FileTest, ReserveOnTmpfsWritesZerosOnlyWhenAskedTo) {
    // The struct keyword is needed because a function has the same name as the type; stat below is
    // the same.
    struct statfs fs {};
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) GTEST_SKIP() << "no tmpfs at /dev/shm";
    const struct {
        Platform::File::Reservation eHow;
        bool bAllocated;
    } cases[] = {{Platform::File::Reservation::Always, true},
                 {Platform::File::Reservation::SizeOnlyWhereZeroFilled, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bAllocated ? "always" : "size only");
        // mkstemp replaces the X characters in place, so this must be a writable array, set up
        // anew for each case.
        char szPath[] = "/dev/shm/tavre-reserve-XXXXXX";
        const int fd = mkstemp(szPath);
        ASSERT_GE(fd, 0);
        // mkstemp is used just to create the file under a unique name; File opens it again by
        // path.
        close(fd);
        // Leaves out the terminator. Copying char by char into a wide string is enough because the
        // path is plain ASCII.
        const std::wstring strPath(szPath, szPath + sizeof(szPath) - 1);
        {
            Platform::File file = Platform::File::Open(strPath, Platform::File::Mode::ReadWriteExisting);
            ASSERT_TRUE(file.IsOpen());
            size_t cb = 0;
            ASSERT_TRUE(file.Write("data", 4, &cb));
            EXPECT_EQ(0, file.Reserve(8 << 20, c.eHow));
            EXPECT_EQ(file.Size(), 8 << 20);
            EXPECT_EQ(0, file.Reserve(100, c.eHow)) << "never shrinks";
            EXPECT_EQ(file.Size(), 8 << 20);
        }
        struct stat st {};
        ASSERT_EQ(0, stat(szPath, &st));
        // st_blocks counts units of 512 bytes, so 8 MiB fully backed by memory is at least 16384
        // blocks. With size only, little more than the written "data" takes up space.
        EXPECT_EQ(st.st_blocks * 512 >= (8 << 20), c.bAllocated) << st.st_blocks;
        EXPECT_EQ(ReadText(szPath).substr(0, 5), std::string("data\0", 5));
        // The file lies outside a TempFolder, so it is removed by hand.
        unlink(szPath);
    }
}
#endif

TEST(FileTest, WriteAtLeavesThePositionAndReserveKeepsTheData) {
    TempFolder tmp;
    Platform::File file = Platform::File::Open(tmp.W(L"f"), Platform::File::Mode::ReadWriteCreate);
    ASSERT_TRUE(file.IsOpen());
    size_t cb = 0;
    ASSERT_TRUE(file.Write("head", 4, &cb));
    // Writes bytes 10 to 12 while the position stays at 4, so the "+" below lands at byte 4.
    ASSERT_TRUE(file.WriteAt(10, "far", 3, &cb));
    EXPECT_EQ(cb, 3u);
    ASSERT_TRUE(file.Write("+", 1, &cb));  // still after "head"
    EXPECT_EQ(0, file.Reserve(4096));
    EXPECT_EQ(file.Size(), 4096);
    EXPECT_EQ(0, file.Reserve(100)) << "never shrinks";
    EXPECT_EQ(file.Size(), 4096);
    // Five bytes of "head+", five zeros for the gap at 5 to 9, "far" at 10 to 12, and one zero
    // from the reservation: 14 in total.
    EXPECT_EQ(ReadText(tmp.N("f")).substr(0, 14), std::string("head+\0\0\0\0\0far\0", 14));

    EXPECT_FALSE(file.WriteAt(-1, "x", 1, &cb));
    EXPECT_EQ(file.LastError(), EINVAL);
    Platform::File closed;
    EXPECT_EQ(EBADF, closed.Reserve(10));
    EXPECT_FALSE(closed.WriteAt(0, "x", 1, &cb));
    EXPECT_EQ(closed.LastError(), EBADF);
    Platform::File full = Platform::File::Open(L"/dev/full", Platform::File::Mode::ReadWriteExisting);
    // Without the device just this last part is left out; the checks above still count.
    if (full.IsOpen()) {
        EXPECT_FALSE(full.WriteAt(0, "abc", 3, &cb));
        EXPECT_EQ(cb, 0u);
        EXPECT_EQ(full.LastError(), ENOSPC);
    }
}

TEST(FileTest, MoveTransfersTheDescriptor) {
    TempFolder tmp;
    Platform::File a = Platform::File::Open(tmp.W(L"\u6587\u4ef6.bin"), Platform::File::Mode::WriteCreate);
    ASSERT_TRUE(a.IsOpen());
    Platform::File b(std::move(a));
    EXPECT_FALSE(a.IsOpen());  // NOLINT(bugprone-use-after-move): moved-from state is part of the contract
    ASSERT_TRUE(b.IsOpen());
    Platform::File c;
    // Move assignment into a File that was not opened; the descriptor has now gone from a through
    // b to c, and the write below proves it still works.
    c = std::move(b);
    EXPECT_FALSE(b.IsOpen());  // NOLINT(bugprone-use-after-move)
    size_t cb = 0;
    EXPECT_TRUE(c.Write("data", 4, &cb));
    c.Close();
    EXPECT_FALSE(c.IsOpen());
    EXPECT_EQ(ReadText(fs::u8path(tmp.N("\u6587\u4ef6.bin"))), "data");
}

}  // namespace

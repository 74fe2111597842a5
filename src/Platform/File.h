// Files and path helpers on wide paths ('/'-separated; Windows also takes '\').
// Failures are <cerrno> numbers on every platform (see Services.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform {

// Move-only owner of one open file (descriptor or handle).
class File {
public:
    // No mode follows a link (or reparse point) at the path: one there fails the open
    // (ELOOP). A file is created exclusively; an existing one is written (or emptied)
    // only when it is a regular file of this user (EPERM otherwise).
    enum class Mode {
        ReadOnly,           // must exist
        ReadWriteExisting,  // must exist
        ReadWriteCreate,    // created or emptied
        WriteCreate,        // created or emptied, write only
    };

    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens the path; IsOpen() tells the outcome, LastError() the <cerrno> number.
    static File Open(const std::wstring& strPath, Mode eMode);

    bool IsOpen() const { return m_fd >= 0; }
    int LastError() const { return m_nError; }
    void Close();

    // Absolute position from the start of the file.
    bool Seek(int64_t i64Offset);
    // Writes at the current position; *pcbWritten receives what was written.
    bool Write(const void* pData, size_t cbData, size_t* pcbWritten);
    // Writes at an absolute offset without moving the position (several writers can
    // share one descriptor's file this way); *pcbWritten receives what was written.
    bool WriteAt(int64_t i64Offset, const void* pData, size_t cbData, size_t* pcbWritten);
    // Allocates the file's space up to i64Size bytes (the size grows to it, data stays).
    // 0, also where the file system cannot do it; else errno. SizeOnlyWhereZeroFilled:
    // where allocating means writing zeros (tmpfs) only the size grows.
    enum class Reservation { Always, SizeOnlyWhereZeroFilled };
    int Reserve(int64_t i64Size, Reservation eHow = Reservation::Always);
    // Reads up to cbBuffer at the current position; 0 bytes at the end.
    bool Read(void* pBuffer, size_t cbBuffer, size_t* pcbRead);
    // -1 on failure.
    int64_t Size() const;
    // Cuts the file to the size, or extends it with zeros (writable modes only).
    bool SetSize(int64_t i64Size);

private:
    intptr_t m_fd = -1;  // a descriptor, or a HANDLE on Windows
    int m_nError = 0;
};

bool PathFileExists(const std::wstring& strPath);
// Something is at the path itself: a file, a folder, or a link, dangling or not.
bool PathNameTaken(const std::wstring& strPath);
// A link (or reparse point) is at the path itself.
bool PathIsLink(const std::wstring& strPath);
bool PathIsDirectory(const std::wstring& strPath);
// From the last '.' of the last path element; unchanged when it has none.
std::wstring PathRemoveExtension(const std::wstring& strPath);
// Without the last path element ("/a/b/c" -> "/a/b"; "c" -> "").
std::wstring PathRemoveFileSpec(const std::wstring& strPath);
// The last path element alone.
std::wstring PathFileName(const std::wstring& strPath);
// Creates only the last element; 0 or errno.
int CreateDirectoryOne(const std::wstring& strPath);
// Creates the folder and its missing parents; 0 or errno.
int CreateDirectoryTree(const std::wstring& strPath);
// 0 or errno.
int RemoveFile(const std::wstring& strPath);
// Whether a file can be made at the path: 0 or errno. An existing file there is emptied
// and removed, as a create would (a link there is removed, never written through); a missing one is tested without the name ever
// appearing, so a process killed meanwhile leaves no empty file behind.
int TestCreateFile(const std::wstring& strPath);
// The OS form of a wide path (UTF-8).
std::string NativePath(const std::wstring& strPath);
// Longest path the OS accepts, in bytes of its native form.
size_t MaxNativePathBytes();

}  // namespace Platform

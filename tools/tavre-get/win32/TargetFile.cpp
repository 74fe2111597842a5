#include "os/TargetFile.h"

#include "win32/Win32Util.h"

#include <atomic>

using win32::Wide;

bool TargetFile::HasSize(const std::string& path, int64_t nSize) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return false;
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    const int64_t size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return size == nSize;
}

bool TargetFile::CreateEmpty(const std::string& path) {
    win32::Handle h(CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    // CREATE_NEW leaves an existing file untouched; one that is already empty counts as success.
    return h.Valid() || HasSize(path, 0);
}

bool TargetFile::CanWriteIn(const std::string& folder, std::string& error) {
    static std::atomic<unsigned> s_nCounter{0};
    // An empty folder adds no slash, so the test file goes to the current folder and not to the
    // drive's root.
    const std::string base = folder + (folder.empty() || folder.back() == '/' || folder.back() == '\\' ? "" : "/") +
                             ".tavre-get-" + std::to_string(GetCurrentProcessId()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = base + std::to_string(++s_nCounter);
        // Removed by the system when closed.
        win32::Handle h(CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (h.Valid()) return true;
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
            error = win32::ErrorText(err);
            return false;
        }
    }
    error = "no free name for a test file";
    return false;
}

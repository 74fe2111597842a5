/*
 * Carries out file and folder operations on Windows through wide-character calls, keeping no state
 * between them. Failure shows in the return value, and functions with an error parameter also give
 * the reason. Links are treated differently by purpose: OpenRead and Identity refuse them, while
 * CanRead follows them.
 */
#include "os/LocalFiles.h"

#include "win32/Win32Util.h"

#include <cerrno>
#include <cstring>
#include <random>

using win32::Wide;

namespace {

// Describes a link itself, not its target, which is what lets IsRegular and IsFileOrLink recognise
// one.
DWORD Attributes(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()); }

}  // namespace

LocalFiles::ReadHandle LocalFiles::OpenRead(const std::string& path, std::string& error) {
    // A downloaded file, never what a link put at its name points to.
    if (win32::IsLink(path)) {
        error = "it is a link";
        return ReadHandle();
    }
    ReadHandle file(_wfopen(Wide(path).c_str(), L"rb"));
    if (!file) error = std::strerror(errno);
    return file;
}

// True for folders too, and for a link whose target is gone.
bool LocalFiles::Exists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

// Joins volume, file index, size and last write time, so a replaced or rewritten file normally
// gives another string. Empty means no identity could be read, not a value to compare.
std::string LocalFiles::Identity(const std::string& path) {
    if (!IsRegular(path)) return std::string();
    // Asks for attributes only and shares everything, so other open handles rarely get in the way.
    // The reparse flag keeps a link that appears after the test above from being followed.
    const HANDLE h = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::string();
    BY_HANDLE_FILE_INFORMATION info {};
    const BOOL bInfo = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!bInfo) return std::string();
    // Windows returns these 64-bit values in halves: high 1 and low 5 make 4294967301.
    const auto join = [](DWORD high, DWORD low) { return (static_cast<unsigned long long>(high) << 32) | low; };
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(join(info.nFileIndexHigh, info.nFileIndexLow)) +
           ":" + std::to_string(join(info.nFileSizeHigh, info.nFileSizeLow)) + ":" +
           std::to_string(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
}

bool LocalFiles::IsRegular(const std::string& path) {
    const DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

bool LocalFiles::IsFileOrLink(const std::string& path) {
    const DWORD a = Attributes(path);
    if (a == INVALID_FILE_ATTRIBUTES) return false;
    // A link to a folder is a link: it may be replaced as a file link may.
    return !(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool LocalFiles::Remove(const std::string& path) { return DeleteFileW(Wide(path).c_str()) != 0; }

bool LocalFiles::Rename(const std::string& from, const std::string& to, std::string& error) {
    // Without a replace flag an existing target makes the move fail and stays untouched; a move to
    // another volume fails too.
    if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    error = win32::ErrorText(GetLastError());
    return false;
}

bool LocalFiles::CanRead(const std::string& path, std::string& error) {
    // Opens the file for real, because attributes do not tell whether this user may read it.
    win32::Handle h(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.Valid()) return true;
    error = win32::ErrorText(GetLastError());
    return false;
}

// Returns bare names, subfolders included, in the order the system lists them. A folder that
// cannot be listed gives the same empty result as an empty one.
std::vector<std::string> LocalFiles::Names(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data{};
    const HANDLE h = FindFirstFileW(Wide(folder + "/*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return names;
    // The first entry is already in data, so it is handled before the next is asked for.
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(win32::Utf8(name));
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return names;
}

bool LocalFiles::MakeTempFolder(const std::string& prefix, std::string& path, std::string& error) {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD cch = GetTempPathW(MAX_PATH + 1, temp);
    // Zero is a failure; a larger value is the size the buffer would have needed.
    if (cch == 0 || cch > MAX_PATH) {
        error = win32::ErrorText(GetLastError());
        return false;
    }
    std::wstring folder(temp, cch);
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    std::random_device random;
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        // The subtracted one leaves out the string's terminator, so the index runs from 0 to 35.
        for (int i = 0; i < 6; ++i) suffix += kChars[random() % (sizeof kChars - 1)];
        std::string candidate = win32::Utf8(folder) + "\\" + prefix + "-" + suffix;
        for (char& c : candidate) {
            if (c == '\\') c = '/';
        }
        // Creating the folder is itself the test for a free name, so two runs cannot both take it.
        // Only a name already in use leads to another attempt.
        if (CreateDirectoryW(Wide(candidate).c_str(), nullptr)) {
            path = candidate;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            error = win32::ErrorText(GetLastError());
            return false;
        }
    }
    error = "no free name for a temporary folder";
    return false;
}

// The system refuses to remove a folder that still has entries, so its contents stay; the result
// is ignored.
void LocalFiles::RemoveEmptyFolder(const std::string& path) { RemoveDirectoryW(Wide(path).c_str()); }

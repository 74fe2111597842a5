#include "win32/Win32Util.h"

#include <aclapi.h>

#include "text/WideText.h"

#include <cstdlib>
#include <vector>

namespace win32 {

void Handle::Reset(HANDLE h) {
    if (Valid()) CloseHandle(m_h);
    m_h = h;
}

// Leaves the object empty so its destructor closes nothing; the caller must now close the returned
// handle.
HANDLE Handle::Release() {
    const HANDLE h = m_h;
    m_h = INVALID_HANDLE_VALUE;
    return h;
}

std::wstring Wide(const std::string& text) { return WideText::FromUtf8(text); }

std::string Utf8(const std::wstring& text) { return WideText::ToUtf8(text); }

std::string ErrorText(DWORD err) {
    wchar_t* pText = nullptr;
    // System messages may contain inserts such as %1. No arguments are passed for them, so they
    // must be left unexpanded.
    const DWORD cch = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, err, 0, reinterpret_cast<wchar_t*>(&pText), 0, nullptr);
    std::wstring text = cch && pText ? std::wstring(pText, cch) : std::wstring();
    if (pText) LocalFree(pText);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    // A code the system has no text for, say 99999, comes out as "error 99999".
    if (text.empty()) return "error " + std::to_string(err);
    return Utf8(text);
}

namespace {

int PidIn(const std::wstring& path) {
    // The holder has the file open for writing and deleting, so this open must share both or it
    // would fail too.
    Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.Valid()) return 0;
    char buf[32] = {};
    DWORD n = 0;
    // One byte of the zeroed buffer stays unread, so strtol always finds a terminator. 0 means the
    // id is unknown.
    if (!ReadFile(h.Get(), buf, sizeof buf - 1, &n, nullptr) || n == 0) return 0;
    const long v = std::strtol(buf, nullptr, 10);
    return v > 0 ? static_cast<int>(v) : 0;
}

}  // namespace

HANDLE TakeLockFile(const std::string& path, bool& bBusy, int& nHolder, std::string& error) {
    bBusy = false;
    nHolder = 0;
    const std::wstring wide = Wide(path);
    // A link at the name is never opened through.
    if (IsLink(path)) {
        error = "cannot use the lock file " + path + ": it is a link";
        return INVALID_HANDLE_VALUE;
    }
    // A holder that lets go leaves the file pending deletion for a moment.
    for (int attempt = 0; attempt < 10; ++attempt) {
        HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
            DWORD written = 0;
            // Without the process id the lock still holds; only a second run's message is poorer.
            SetEndOfFile(h);
            WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
            return h;
        }
        const DWORD err = GetLastError();
        if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
            bBusy = true;
            nHolder = PidIn(wide);
            return INVALID_HANDLE_VALUE;
        }
        if (err != ERROR_ACCESS_DENIED) {
            error = "cannot create the lock file " + path + ": " + ErrorText(err);
            return INVALID_HANDLE_VALUE;
        }
        Sleep(20);
    }
    error = "cannot lock " + path + ": access is denied";
    return INVALID_HANDLE_VALUE;
}

bool MakeOwnerOnly(HANDLE file) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    // This first call only fetches the size needed, since the SID's length varies.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const bool bGot = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    if (!bGot) return false;
    // The SID lies inside the user buffer, which must outlive every use of it.
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    // ACCESS_ALLOWED_ACE already counts the SID's first four bytes, so this is slightly roomy: a
    // 28-byte SID gives 8 + 12 + 28 = 48 where 44 would do.
    const DWORD aclSize = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    std::vector<unsigned char> aclBytes(aclSize);
    PACL acl = reinterpret_cast<PACL>(aclBytes.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid))
        return false;
    // Protected: nothing the folder grants is inherited.
    return SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
}

}  // namespace win32

bool win32::IsLink(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

constexpr size_t kMaxReadBytes = size_t(512) * 1024 * 1024;

bool win32::ReadPlainFile(const std::string& path, std::string& text, bool& bExists, std::string& error) {
    text.clear();
    bExists = false;
    // The link itself is opened, never what it points to.
    Handle h(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.Valid()) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
        bExists = true;
        error = "cannot open " + path + ": " + ErrorText(err);
        return false;
    }
    bExists = true;
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(h.Get(), &info)) {
        error = "cannot read " + path + ": " + ErrorText(GetLastError());
        return false;
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        error = path + " is a link or a folder";
        return false;
    }
    char buffer[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.Get(), buffer, static_cast<DWORD>(sizeof buffer), &n, nullptr)) {
            error = "cannot read " + path + ": " + ErrorText(GetLastError());
            return false;
        }
        if (n == 0) return true;
        text.append(buffer, n);
        if (text.size() > kMaxReadBytes) {
            error = path + " is larger than any file this program writes";
            return false;
        }
    }
}

#include "Win32Path.h"

#include <windows.h>

#include <vector>

namespace Platform {

std::wstring SystemPath(const std::wstring& strPath) {
    // Room for the 8.3 name and terminator the folder calls add to a short path.
    if (strPath.size() < MAX_PATH - 12) return strPath;
    if (strPath.compare(0, 4, L"\\\\?\\") == 0) return strPath;
    const DWORD cch = GetFullPathNameW(strPath.c_str(), 0, nullptr, nullptr);
    if (cch == 0) return strPath;
    std::vector<wchar_t> full(cch + 1);
    const DWORD cchFull = GetFullPathNameW(strPath.c_str(), cch + 1, full.data(), nullptr);
    if (cchFull == 0 || cchFull > cch) return strPath;
    const std::wstring strFull(full.data(), cchFull);
    if (strFull.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + strFull.substr(2);
    return L"\\\\?\\" + strFull;
}

}  // namespace Platform

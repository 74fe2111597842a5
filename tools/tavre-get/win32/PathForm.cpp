/*
 * Answers questions about Windows paths in UTF-8, where both slashes separate, and makes paths
 * absolute with forward slashes.
 */
#include "os/PathForm.h"

#include "win32/Win32Util.h"

#include <vector>

const char* PathForm::Separators() { return "/\\"; }

bool PathForm::IsSeparator(char c) { return c == '/' || c == '\\'; }

// Returns the length of the leading part that trimming must keep: 3 for "C:/x", 15 for
// "//server/share/x", 1 for "/x". "C:x" has no separator after the colon and gives 0.
size_t PathForm::RootLength(const std::string& path) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (path.size() >= 3 && letter(path[0]) && path[1] == ':' && IsSeparator(path[2])) return 3;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // "//server/share/": the share is part of the root.
        const size_t server = path.find_first_of(Separators(), 2);
        if (server == std::string::npos || server == 2) return 0;
        const size_t share = path.find_first_of(Separators(), server + 1);
        return share == std::string::npos ? path.size() : share + 1;
    }
    // "/name": the root of the current drive.
    return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

std::string PathForm::Absolute(const std::string& path) {
    const std::wstring wide = win32::Wide(path.empty() ? std::string(".") : path);
    const DWORD cch = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (cch == 0) return path;
    std::vector<wchar_t> full(cch + 1);
    const DWORD cchFull = GetFullPathNameW(wide.c_str(), cch + 1, full.data(), nullptr);
    // The measuring call counts the terminator, this one does not. A result above cch means the
    // buffer was too small after all, and the path goes back unchanged.
    if (cchFull == 0 || cchFull > cch) return path;
    std::string s = win32::Utf8(std::wstring(full.data(), cchFull));
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    while (s.size() > RootLength(s) && IsSeparator(s.back())) s.pop_back();
    return s;
}

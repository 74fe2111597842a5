// Path strings: the rules are the same everywhere, only the separators differ.
#include "Platform/File.h"

namespace Platform {

namespace {

#ifdef _WIN32
const wchar_t kSeparators[] = L"/\\";
#else
const wchar_t kSeparators[] = L"/";
#endif

// Start of the last path element; after a trailing '/' that element is empty.
size_t LastElementStart(const std::wstring& strPath) {
    size_t slash = strPath.find_last_of(kSeparators);
    return slash == std::wstring::npos ? 0 : slash + 1;
}

}  // namespace

std::wstring PathRemoveExtension(const std::wstring& strPath) {
    size_t dot = strPath.rfind(L'.');
    if (dot == std::wstring::npos || dot < LastElementStart(strPath)) return strPath;
    return strPath.substr(0, dot);
}

std::wstring PathRemoveFileSpec(const std::wstring& strPath) {
    size_t slash = strPath.find_last_of(kSeparators);
    if (slash == std::wstring::npos) return std::wstring();
    // The root keeps its separator: "/c" -> "/".
    return slash == 0 ? strPath.substr(0, 1) : strPath.substr(0, slash);
}

std::wstring PathFileName(const std::wstring& strPath) {
    return strPath.substr(LastElementStart(strPath));
}

}  // namespace Platform

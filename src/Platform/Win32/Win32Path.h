// The form of a path the system calls take: as written while it is short, else the
// full path with the "\\?\" prefix, which lifts the MAX_PATH limit.
#pragma once
#include <string>

namespace Platform {

constexpr size_t kMaxSystemPathChars = 32767;

std::wstring SystemPath(const std::wstring& strPath);

}  // namespace Platform

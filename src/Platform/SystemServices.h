// What the services object's shared half asks of the system: one implementation per platform.
#pragma once
#include <cstdint>
#include <string>

namespace Platform {

// Bytes available to the caller on the volume of an existing path: 0, or errno
// (ENOENT for a path that does not exist).
int SystemFreeBytes(const std::wstring& strPath, uint64_t* pBytes);
// The system's own debug channel, where it has one.
void SystemDebugOutput(const std::wstring& strLine);

}  // namespace Platform

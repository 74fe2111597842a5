// The write loop both File implementations share: the services decide how much of a
// write may go out (tests simulate full disks that way), the system call writes it.
#pragma once
#include <cstddef>
#include <functional>

namespace Platform {

// Writes up to cb bytes of p, which lie cbOffset bytes into the caller's data; 0 with
// *pcbWritten set, or errno.
using WriteChunk = std::function<int(const char* p, size_t cb, size_t cbOffset, size_t* pcbWritten)>;

// Writes what the services allow of cbData; *pcbDone counts the bytes written. 0, or
// the error number of a write that stopped short (ENOSPC when no error was given).
int WriteAllowed(const void* pData, size_t cbData, size_t* pcbDone, const WriteChunk& writeChunk);

}  // namespace Platform

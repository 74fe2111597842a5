// The parts of File that do not depend on the system: ownership and the write policy.
#include "Platform/File.h"

#include "Platform/FileWrite.h"
#include "Platform/Services.h"
#include "Platform/Utf8.h"

#include <cerrno>

namespace Platform {

File::~File() {
    Close();
}

File::File(File&& other) noexcept : m_fd(other.m_fd), m_nError(other.m_nError) {
    other.m_fd = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        m_nError = other.m_nError;
        other.m_fd = -1;
    }
    return *this;
}

int WriteAllowed(const void* pData, size_t cbData, size_t* pcbDone, const WriteChunk& writeChunk) {
    size_t cbAllowed = cbData;
    const int nRefused = GetServices().BeforeFileWrite(cbData, &cbAllowed);
    if (cbAllowed > cbData) cbAllowed = cbData;
    const char* p = static_cast<const char*>(pData);
    size_t& cbDone = *pcbDone;
    while (cbDone < cbAllowed) {
        size_t cbWritten = 0;
        if (const int nError = writeChunk(p + cbDone, cbAllowed - cbDone, cbDone, &cbWritten)) return nError;
        if (cbWritten == 0) return ENOSPC;  // a regular file that takes nothing is full
        cbDone += cbWritten;
    }
    if (cbDone < cbData) return nRefused != 0 ? nRefused : ENOSPC;
    return 0;
}

std::string NativePath(const std::wstring& strPath) {
    return Utf16ToUtf8(strPath);
}

}  // namespace Platform

// Small pieces the Windows files share: an owned handle, paths as the wide calls take
// them, and the system's reason for a failure in words.
#pragma once
#include <windows.h>

#include <string>

namespace win32 {

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : m_h(h) {}
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return m_h; }
    bool Valid() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
    void Reset(HANDLE h = INVALID_HANDLE_VALUE);
    HANDLE Release();

private:
    HANDLE m_h;
};

std::wstring Wide(const std::string& text);
std::string Utf8(const std::wstring& text);
// The system's text for the error, without the line end ("Access is denied.").
std::string ErrorText(DWORD err);

}  // namespace win32

#include "win32/Win32Util.h"

#include "text/WideText.h"

namespace win32 {

void Handle::Reset(HANDLE h) {
    if (Valid()) CloseHandle(m_h);
    m_h = h;
}

HANDLE Handle::Release() {
    const HANDLE h = m_h;
    m_h = INVALID_HANDLE_VALUE;
    return h;
}

std::wstring Wide(const std::string& text) { return WideText::FromUtf8(text); }

std::string Utf8(const std::wstring& text) { return WideText::ToUtf8(text); }

std::string ErrorText(DWORD err) {
    wchar_t* pText = nullptr;
    const DWORD cch = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, err, 0, reinterpret_cast<wchar_t*>(&pText), 0, nullptr);
    std::wstring text = cch && pText ? std::wstring(pText, cch) : std::wstring();
    if (pText) LocalFree(pText);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    if (text.empty()) return "error " + std::to_string(err);
    return Utf8(text);
}

}  // namespace win32

// WinINet-shaped HTTP client over libcurl (being written).
#include "Platform/Inet.h"

namespace Platform {

// The components are left untouched, so they may be read only after a true result.
bool InternetCrackUrl(const std::wstring&, UrlComponents*) { return false; }
// Null is the failure value for the calls that yield a handle.
HINTERNET InternetOpen(const std::wstring&, uint32_t) { return nullptr; }
HINTERNET InternetConnect(HINTERNET, const std::wstring&, uint16_t, const std::wstring&, const std::wstring&,
                          uint32_t) {
    return nullptr;
}
HINTERNET HttpOpenRequest(HINTERNET, const std::wstring&, const std::wstring&, uint32_t) { return nullptr; }
bool HttpAddRequestHeaders(HINTERNET, const std::wstring&, uint32_t) { return false; }
bool HttpSendRequest(HINTERNET) { return false; }
bool HttpEndRequest(HINTERNET) { return false; }
bool HttpQueryStatusCode(HINTERNET, uint32_t*) { return false; }
bool HttpQueryHeader(HINTERNET, const char*, std::wstring*) { return false; }
// The count is zeroed on failure too, so a loop that tests only the count also ends. pcbRead may
// be null.
bool InternetReadFile(HINTERNET, void*, uint32_t, uint32_t* pcbRead) {
    if (pcbRead) *pcbRead = 0;
    return false;
}
// True does not show that the value took effect: the arguments are not stored.
bool InternetSetOption(HINTERNET, uint32_t, uint32_t) { return true; }
void InternetClearStatusCallback(HINTERNET) {}
bool InternetCloseHandle(HINTERNET) { return false; }
uint64_t InternetConnectionsOpened() { return 0; }

}  // namespace Platform

// Thread names and COM apartments, both looked up at run time.
#include "Platform/Thread.h"

#include "Platform/Utf8.h"

#include <windows.h>

namespace Platform {

namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using CoInitializeExFn = HRESULT(WINAPI*)(LPVOID, DWORD);
using CoUninitializeFn = void(WINAPI*)();

constexpr DWORD kMultithreadedNoOle1Dde = 0x0 | 0x4;  // COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE

template <class Fn>
Fn Lookup(const wchar_t* pszModule, const char* pszName) {
    HMODULE h = GetModuleHandleW(pszModule);
    return h ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(h, pszName))) : nullptr;
}

}  // namespace

void SetCurrentThreadName(const std::string& strName) {
    if (strName.empty()) return;
    // Windows 10 1607 and later; older systems keep threads unnamed.
    static const SetThreadDescriptionFn s_pfn = Lookup<SetThreadDescriptionFn>(L"kernel32.dll", "SetThreadDescription");
    if (s_pfn) s_pfn(GetCurrentThread(), Utf8ToUtf16(strName).c_str());
}

// The apartment comes from ole32 only when the process has loaded it: the engine never
// loads COM into a host that does not use it.
HRESULT EnterApartment() {
    HMODULE hOle = GetModuleHandleW(L"ole32.dll");
    if (!hOle) return E_FAIL;
    auto pfn = reinterpret_cast<CoInitializeExFn>(reinterpret_cast<void*>(GetProcAddress(hOle, "CoInitializeEx")));
    if (!pfn) return E_FAIL;
    return pfn(nullptr, kMultithreadedNoOle1Dde);
}

void LeaveApartment() {
    auto pfn = Lookup<CoUninitializeFn>(L"ole32.dll", "CoUninitialize");
    if (pfn) pfn();
}

}  // namespace Platform

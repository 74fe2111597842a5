// The engine tests' thread helpers over the Windows API (EngineTestUtil.cpp reads /proc).
#include "engine/EngineTestUtil.h"

#include <windows.h>
#include <tlhelp32.h>

#include <thread>

namespace enginetest {

namespace {

using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

std::wstring ThreadName(DWORD dwThread) {
    static const auto s_pfn = reinterpret_cast<GetThreadDescriptionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!s_pfn) return std::wstring();
    HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, dwThread);
    if (!h) return std::wstring();
    PWSTR psz = nullptr;
    std::wstring strName;
    if (SUCCEEDED(s_pfn(h, &psz)) && psz) {
        strName = psz;
        LocalFree(psz);
    }
    CloseHandle(h);
    return strName;
}

// CPU time the thread has used so far, in 100-ns units; -1 when it cannot be read.
int64_t ThreadCpuTime(DWORD dwThread) {
    HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, dwThread);
    if (!h) return -1;
    FILETIME created, exited, kernel, user;
    const bool bOk = GetThreadTimes(h, &created, &exited, &kernel, &user) != 0;
    CloseHandle(h);
    if (!bOk) return -1;
    auto value = [](const FILETIME& ft) { return (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; };
    return value(kernel) + value(user);
}

}  // namespace

int CountManagerThreads() {
    HANDLE hSnap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnap == INVALID_HANDLE_VALUE) return -1;
    int n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL b = Thread32First(hSnap, &entry); b; b = Thread32Next(hSnap, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId() && ThreadName(entry.th32ThreadID) == L"TAVREManager") ++n;
    }
    CloseHandle(hSnap);
    return n;
}

int CurrentThreadKernelId() { return static_cast<int>(GetCurrentThreadId()); }

// The system shows no wait state here: a thread that used no CPU time over three looks
// in a row is taken as waiting.
void LetManagerGoIdle(const Notification& lastOfCommand) {
    ASSERT_NE(0, lastOfCommand.nThread);
    const DWORD dwThread = static_cast<DWORD>(lastOfCommand.nThread);
    int64_t last = ThreadCpuTime(dwThread);
    int nQuiet = 0;
    ASSERT_TRUE(WaitUntil([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a look per tick of the thread clock
        const int64_t now = ThreadCpuTime(dwThread);
        nQuiet = now == last ? nQuiet + 1 : 0;
        last = now;
        return nQuiet >= 3;
    }, kWait)) << "the manager thread never went back to its wait";
}

}  // namespace enginetest

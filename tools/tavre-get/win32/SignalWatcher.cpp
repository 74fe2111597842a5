#include "os/SignalWatcher.h"

#include <windows.h>

#include <csignal>
#include <mutex>

// The console calls the handler on a thread of its own, so the program's callback runs
// there as it runs on the POSIX watcher thread. Ctrl-C counts as SIGINT; Ctrl-Break, a
// closed console window, logoff and shutdown as SIGTERM.
namespace {

std::mutex g_mutex;
SignalWatcher* g_pWatcher = nullptr;
void (*g_pDeliver)(SignalWatcher*, int) = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    int sig = 0;
    switch (event) {
    case CTRL_C_EVENT:
        sig = SIGINT;
        break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        sig = SIGTERM;
        break;
    default:
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_pWatcher) return FALSE;
        g_pDeliver(g_pWatcher, sig);
    }
    // After these the system ends the process once the handler returns: the run gets the
    // time it needs to save the session and exit by itself.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(5000);
    return TRUE;
}

}  // namespace

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_pWatcher = this;
        g_pDeliver = [](SignalWatcher* p, int sig) {
            ++p->m_nCount;
            p->m_onSignal(sig);
        };
    }
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

SignalWatcher::~SignalWatcher() {
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_pWatcher == this) g_pWatcher = nullptr;
}

void SignalWatcher::Run() {}

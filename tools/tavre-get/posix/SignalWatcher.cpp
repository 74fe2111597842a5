#include "os/SignalWatcher.h"

#include <csignal>
#include <pthread.h>
#include <time.h>

namespace {

sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {
    const sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_thread = std::thread([this] { Run(); });
}

SignalWatcher::~SignalWatcher() {
    m_bStop = true;
    // Wakes the wait at once instead of at its next tick; the watcher ignores it.
    pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
}

void SignalWatcher::Run() {
    const sigset_t set = WatchedSignals();
    // Polls so the destructor can end the thread without sending it a signal.
    const timespec tick = {0, 100 * 1000 * 1000};
    while (!m_bStop) {
        const int sig = sigtimedwait(&set, nullptr, &tick);
        if (m_bStop) break;
        if (sig == SIGINT || sig == SIGTERM) {
            ++m_nCount;
            m_onSignal(sig);
        }
    }
}

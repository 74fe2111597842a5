// Turns SIGINT and SIGTERM into a call on an ordinary thread. The signals are blocked
// in the constructing thread and in every thread created after it (the engine's
// threads included), and a watcher thread takes them with sigtimedwait, so nothing
// runs in signal-handler context. Construct it before the engine.
#pragma once
#include <atomic>
#include <functional>
#include <thread>

class SignalWatcher {
public:
    explicit SignalWatcher(std::function<void(int)> onSignal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // How many of the two signals arrived so far.
    int Count() const { return m_nCount.load(); }

private:
    void Run();

    std::function<void(int)> m_onSignal;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nCount{0};
    std::thread m_thread;
};

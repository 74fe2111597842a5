// Commands for the controller's thread (the loop) from any thread. A caller waits until
// the loop has run its command between two of its steps and gets the command's result.
// Before the loop begins a command runs at once on the caller's thread (nothing else
// touches the state then), on the loop's own thread it runs at once, and while the loop
// tells its observers it runs after that step without being waited for (S_FALSE): the
// step holds references into the state. Once the loop has ended, E_ABORT.
#pragma once
#include <tavre/tavre.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class CommandQueue {
public:
    using Command = std::function<HRESULT()>;

    // wake: ends the loop's wait for events. published: after commands ran, before their
    // callers go on (they then read the snapshot their command changed).
    CommandQueue(std::function<void()> wake, std::function<void()> published)
        : m_wake(std::move(wake)), m_published(std::move(published)) {}
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    HRESULT Invoke(Command command);
    bool Running() const;

    // The loop's side.
    void Begin();  // the calling thread is the loop's from now on
    void RunPending();
    void End();    // the waiting commands and every later one: E_ABORT
    void EnterCallbacks() { ++m_nCallbacks; }
    void LeaveCallbacks() { --m_nCallbacks; }

private:
    struct Pending {
        Command fn;
        HRESULT hr = E_ABORT;
        bool bDone = false;
    };

    std::function<void()> m_wake;
    std::function<void()> m_published;
    mutable std::mutex m_mutex;
    std::condition_variable m_done;
    std::deque<std::shared_ptr<Pending>> m_pending;
    bool m_bBegun = false;
    bool m_bEnded = false;
    std::thread::id m_loopThread;
    int m_nCallbacks = 0;  // the loop's thread only
};

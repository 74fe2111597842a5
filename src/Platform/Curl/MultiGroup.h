// A libcurl multi handle that one or more requests run on. With one request it is that
// request's own (its TCP connection kept between requests); shared by the requests to
// one server, their HTTP/2 transfers become streams of one connection.
//
// There is no thread of its own: whichever caller needs its transfer to move on drives
// the multi handle (perform, then poll), and its callbacks serve every request on it;
// the others wait until their own transfer has what they want, or until nobody drives
// and it falls to them. The driver wakes only those whose wait is over (a wake for every
// waiter after every perform cost more CPU than the transfers with a hundred streams).
// Adds and unpauses go with the driver's next perform; a removal takes the multi to
// itself first, cutting a poll short.
//
// Locking: the group's mutex guards the transfer state of every request on it (the
// callbacks run under it). Poll runs without it, holding only the right to drive.
// A request's close wakes the group from any thread.
#pragma once
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Platform {

class MultiGroup {
public:
    // Told of its transfer's end, under the group's lock, by whoever drives.
    class Member {
    public:
        virtual void OnTransferDone(CURLcode result) = 0;

    protected:
        ~Member() = default;
    };

    // nMaxStreams: HTTP/2 streams per connection (0 keeps libcurl's default). A new
    // connection is made when every one to the server carries that many.
    static std::shared_ptr<MultiGroup> Create(long nMaxStreams);
    ~MultiGroup();
    MultiGroup(const MultiGroup&) = delete;
    MultiGroup& operator=(const MultiGroup&) = delete;

    std::mutex& Mutex() { return m_mutex; }
    CURLM* Multi() const { return m_pMulti; }

    // Adds the easy handle, for the member, with the next perform (a handle that libcurl
    // refuses ends its transfer with CURLE_FAILED_INIT), or removes it at once; unpauses
    // its transfer with the next perform. The caller holds the lock.
    void Add(CURL* pEasy, Member* pMember);
    void Remove(std::unique_lock<std::mutex>& lock, CURL* pEasy);
    void Unpause(CURL* pEasy);
    // Runs fn with the multi handle to itself, under the lock.
    template <class Fn>
    void Exclusive(std::unique_lock<std::mutex>& lock, Fn fn) {
        TakeDriving(lock);
        fn();
        GiveUpDriving();
    }

    // Drives or waits until check() (called under the lock) answers a value. waitMs()
    // is how long to wait at most before checking again (at least 1). failed is what
    // a failure of libcurl's multi interface answers.
    template <class R, class Check, class WaitMs>
    R Drive(std::unique_lock<std::mutex>& lock, Check check, WaitMs waitMs, R failed) {
        for (;;) {
            if (std::optional<R> r = check()) return *r;
            if (m_bDriving) {
                Waiter waiter([&] { return check().has_value(); });
                m_waiters.push_back(&waiter);
                waiter.cv.wait_for(lock, std::chrono::milliseconds(waitMs()), [&] { return waiter.bWake; });
                m_waiters.remove(&waiter);
                continue;
            }
            m_bDriving = true;
            const bool bPerformed = PerformAndCollect();
            WakeReadyWaiters();  // others' transfers may have moved on too
            std::optional<R> r = bPerformed ? check() : std::optional<R>(failed);
            if (r) {
                GiveUpDriving();
                return *r;
            }
            const int nWaitMs = waitMs();
            lock.unlock();
            const bool bPolled = curl_multi_poll(m_pMulti, nullptr, 0, nWaitMs, nullptr) == CURLM_OK;
            lock.lock();
            GiveUpDriving();
            if (!bPolled) return failed;
            // One that waits to take the multi to itself goes first.
            m_cv.wait(lock, [this] { return m_nWantExclusive == 0; });
        }
    }

    // Wakes a poll and every waiter: something a waiter checks has changed. Any thread,
    // without the lock.
    void Wake();

private:
    // A caller waiting while another drives; on the waiting caller's stack.
    struct Waiter {
        explicit Waiter(std::function<bool()> ready) : pfnReady(std::move(ready)) {}
        std::function<bool()> pfnReady;  // its wait is over; called under the lock
        std::condition_variable cv;
        bool bWake = false;
    };

    explicit MultiGroup(CURLM* pMulti) : m_pMulti(pMulti) {}
    void WakeReadyWaiters();
    void WakeWaiter(Waiter* pWaiter);
    void TakeDriving(std::unique_lock<std::mutex>& lock);
    void GiveUpDriving();
    // The adds and unpauses asked for, one perform, and the ends of transfers told to
    // their members; false on a failure.
    bool PerformAndCollect();

    CURLM* const m_pMulti;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bDriving = false;
    int m_nWantExclusive = 0;
    std::list<Waiter*> m_waiters;
    std::vector<std::pair<CURL*, Member*>> m_adds;
    std::vector<CURL*> m_unpauses;
};

}  // namespace Platform

// The observers of the downloads, added and removed from any thread, told on the
// controller's thread. Telling takes the list as it is at that moment.
#pragma once
#include "controller/DownloadsObserver.h"

#include <algorithm>
#include <mutex>
#include <vector>

class ObserverList {
public:
    void Add(DownloadsObserver* pObserver) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_observers.push_back(pObserver);
    }
    void Remove(DownloadsObserver* pObserver) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), pObserver), m_observers.end());
    }
    // Each observer in turn (f takes a DownloadsObserver&).
    template <class F>
    void Tell(F f) const {
        for (DownloadsObserver* pObserver : Current()) f(*pObserver);
    }
    bool WantsViews() const {
        const std::vector<DownloadsObserver*> observers = Current();
        return std::any_of(observers.begin(), observers.end(),
                           [](const DownloadsObserver* pObserver) { return pObserver->WantsViews(); });
    }

private:
    std::vector<DownloadsObserver*> Current() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_observers;
    }

    mutable std::mutex m_mutex;
    std::vector<DownloadsObserver*> m_observers;
};

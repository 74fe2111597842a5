// Connected-state and name answers shared by the downloads of the process for a short
// while: a thousand small files to one host make one interface scan and one lookup,
// not a thousand. Only good answers are kept; a failure is asked again at once.
#pragma once
#include "Utils/Mutex.h"

#include <chrono>
#include <string>
#include <vector>

namespace Platform {
class Services;
}

class LookupCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kKeep{1000};

    static LookupCache& Shared();

    // The services' answers, or a good one they gave within kKeep.
    bool IsConnected(Platform::Services& services) EXCLUDES(m_mutex);
    bool ResolveHost(Platform::Services& services, const std::string& strHost) EXCLUDES(m_mutex);

    // For tests: what now is.
    void SetClockForTest(Clock::time_point (*pfnNow)()) { m_pfnNow = pfnNow; }

private:
    struct Entry {
        const Platform::Services* pServices;
        std::string strHost;  // empty: the connected state
        Clock::time_point until;
    };
    bool Fresh(const Platform::Services& services, const std::string& strHost) EXCLUDES(m_mutex);
    void Keep(const Platform::Services& services, const std::string& strHost) EXCLUDES(m_mutex);

    static constexpr size_t kMaxEntries = 64;
    Clock::time_point (*m_pfnNow)() = &Clock::now;
    Mutex m_mutex;
    std::vector<Entry> m_entries GUARDED_BY(m_mutex);
};

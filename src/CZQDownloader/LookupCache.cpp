/*
 * Answers connectivity and name checks from recent successes, keyed by services object and host.
 * Both queries try Fresh, then the services, then Keep on success; the lock is not held while the
 * services are asked, so threads that miss together may each ask.
 */
#include "LookupCache.h"

#include "Platform/Services.h"

#include <algorithm>

LookupCache& LookupCache::Shared() {
    static LookupCache cache;
    return cache;
}

bool LookupCache::IsConnected(Platform::Services& services) {
    if (Fresh(services, std::string())) return true;
    if (!services.IsConnected()) return false;
    Keep(services, std::string());
    return true;
}

bool LookupCache::ResolveHost(Platform::Services& services, const std::string& strHost) {
    // The empty host is the key of the connected state, so it must bypass the cache.
    if (strHost.empty()) return services.ResolveHost(strHost);
    if (Fresh(services, strHost)) return true;
    if (!services.ResolveHost(strHost)) return false;
    Keep(services, strHost);
    return true;
}

bool LookupCache::Fresh(const Platform::Services& services, const std::string& strHost) {
    const Clock::time_point now = m_pfnNow();
    MutexLock lock(m_mutex);
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& e) {
        return e.pServices == &services && e.strHost == strHost && now < e.until;
    });
}

void LookupCache::Keep(const Platform::Services& services, const std::string& strHost) {
    const Clock::time_point now = m_pfnNow();
    MutexLock lock(m_mutex);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [&](const Entry& e) {
                                       // Dropping this key's old entry along with the expired ones
                                       // keeps one entry per key.
                                       return !(now < e.until) || (e.pServices == &services && e.strHost == strHost);
                                   }),
                    m_entries.end());
    // New entries go to the back, so the front one was kept longest ago.
    if (m_entries.size() >= kMaxEntries) m_entries.erase(m_entries.begin());
    m_entries.push_back(Entry{&services, strHost, now + kKeep});
}

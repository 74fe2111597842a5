#include "Utils/RateLimiter.h"

#include <algorithm>

namespace {

constexpr std::chrono::milliseconds kBurst{50};

}  // namespace

void RateLimiter::SetRate(uint64_t u64BytesPerSecond) { m_u64Rate.store(u64BytesPerSecond); }

RateLimiter::Clock::time_point RateLimiter::Reserve(uint64_t cbBytes, uint64_t u64Rate) {
    const auto now = Clock::now();
    // Nanoseconds the bytes take at the rate; a rate of one byte per second still fits.
    const long double ldNanos = static_cast<long double>(cbBytes) * 1e9L / static_cast<long double>(u64Rate);
    const auto cost = std::chrono::nanoseconds(static_cast<int64_t>(std::min<long double>(ldNanos, 3.6e12L)));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tPaidUntil = std::max(m_tPaidUntil, now - kBurst) + cost;
    return m_tPaidUntil;
}

bool RateLimiter::Consume(uint64_t cbBytes, Platform::Event& hStop) {
    const uint64_t u64Rate = m_u64Rate.load();
    if (u64Rate == 0 || cbBytes == 0) return true;
    const Clock::time_point tDue = Reserve(cbBytes, u64Rate);
    for (;;) {
        const auto now = Clock::now();
        if (now >= tDue) return true;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(tDue - now).count();
        // At most a second at a time, so lifting the limit meanwhile ends the wait soon.
        if (hStop.WaitFor(static_cast<uint32_t>(std::min<int64_t>(ms, 1000)))) return false;
        if (m_u64Rate.load() == 0) return true;
    }
}

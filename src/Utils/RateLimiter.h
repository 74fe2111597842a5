// One transfer rate shared by every reader that holds the limiter: each read is paid for
// by time on a common schedule, so many parts of many downloads together stay at the
// rate however the bytes fall among them.
#pragma once
#include "Platform/Event.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

class RateLimiter {
public:
    RateLimiter() = default;
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Bytes per second for all readers together; 0: no limit.
    void SetRate(uint64_t u64BytesPerSecond);
    uint64_t Rate() const { return m_u64Rate.load(); }

    // Accounts for cbBytes just read and waits until they fit the rate, unless hStop is set
    // first (a stop never waits for the limit). False when hStop ended the wait.
    bool Consume(uint64_t cbBytes, Platform::Event& hStop);

private:
    using Clock = std::chrono::steady_clock;
    // When the bytes accounted so far are paid for; never more than kBurst in the past,
    // so an idle spell buys only a short burst.
    Clock::time_point Reserve(uint64_t cbBytes, uint64_t u64Rate);

    std::atomic<uint64_t> m_u64Rate{0};
    std::mutex m_mutex;
    Clock::time_point m_tPaidUntil{};
};

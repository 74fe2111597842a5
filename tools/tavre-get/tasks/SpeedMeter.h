// Transfer speed over the last few seconds, from samples of a growing byte count.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>

class SpeedMeter {
public:
    using Clock = std::chrono::steady_clock;

    explicit SpeedMeter(std::chrono::milliseconds window = std::chrono::milliseconds(5000)) : m_window(window) {}

    void Add(Clock::time_point when, int64_t nBytes);
    // Bytes per second; 0 until two samples at least 200 ms apart exist.
    double BytesPerSecond() const;
    void Reset() { m_samples.clear(); }

private:
    struct Sample {
        Clock::time_point when;
        int64_t nBytes;
    };
    std::chrono::milliseconds m_window;
    std::deque<Sample> m_samples;
};

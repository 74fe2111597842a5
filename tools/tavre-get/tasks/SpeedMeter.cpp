#include "tasks/SpeedMeter.h"

void SpeedMeter::Add(Clock::time_point when, int64_t nBytes) {
    // A count that went down (a part without ranges starting over) starts a new measurement.
    if (!m_samples.empty() && nBytes < m_samples.back().nBytes) m_samples.clear();
    m_samples.push_back({when, nBytes});
    while (m_samples.size() > 2 && when - m_samples[1].when >= m_window) m_samples.pop_front();
}

double SpeedMeter::BytesPerSecond() const {
    if (m_samples.size() < 2) return 0.0;
    const Sample& first = m_samples.front();
    const Sample& last = m_samples.back();
    const double seconds = std::chrono::duration<double>(last.when - first.when).count();
    if (seconds < 0.2) return 0.0;
    return static_cast<double>(last.nBytes - first.nBytes) / seconds;
}

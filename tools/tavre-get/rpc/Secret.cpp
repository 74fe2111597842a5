#include "rpc/Secret.h"

#include <cstddef>

bool Secret::Matches(const std::string& guess) const {
    // Every byte of both is looked at whatever they hold; the lengths are folded in last.
    unsigned char diff = 0;
    const size_t n = m_value.size() > guess.size() ? m_value.size() : guess.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < m_value.size() ? static_cast<unsigned char>(m_value[i]) : 0;
        const unsigned char b = i < guess.size() ? static_cast<unsigned char>(guess[i]) : 0;
        diff = static_cast<unsigned char>(diff | (a ^ b));
    }
    return diff == 0 && m_value.size() == guess.size() && !m_value.empty();
}

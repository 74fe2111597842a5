/*
 * Formats byte counts, rates, times and shares for a progress line, and cuts UTF-8 text to a
 * width. Each call works from its arguments alone. A rate, time or share that cannot be computed
 * comes out as dashes.
 */
#include "text/TextFormat.h"

#include <cmath>
#include <cstdio>

std::string TextFormat::Bytes(int64_t n) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (n < 1024) return std::to_string(n) + " B";
    double v = static_cast<double>(n);
    int unit = -1;
    // 1536 is divided once to 1.5 with unit 0, which gives "1.5 KiB". The bound on unit keeps the
    // index inside kUnits, so larger values stay in PiB.
    while (v >= 1024.0 && unit < 4) {
        v /= 1024.0;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
    return buf;
}

std::string TextFormat::Speed(double bytesPerSecond) {
    // Written as a negation so that NaN, which fails every ordered comparison, is caught too.
    if (!(bytesPerSecond > 0.0)) return "--";
    return Bytes(static_cast<int64_t>(bytesPerSecond)) + "/s";
}

std::string TextFormat::Duration(double seconds) {
    if (!(seconds >= 0.0) || seconds > 100.0 * 3600.0 * 24.0) return "--:--";
    // Rounding comes before the split, so 59.6 becomes 60 and prints as 1:00, not 0:60.
    const auto total = static_cast<long long>(std::llround(seconds));
    const long long h = total / 3600;
    const long long m = (total / 60) % 60;
    const long long s = total % 60;
    char buf[32];
    if (h > 0)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", m, s);
    return buf;
}

std::string TextFormat::Percent(int64_t part, int64_t whole) {
    if (whole <= 0) return "--.-%";
    double p = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    if (p < 0.0) p = 0.0;
    if (p > 100.0) p = 100.0;
    // Never show 100.0% for a file that is not all there.
    if (part < whole && p > 99.9) p = 99.9;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f%%", p);
    return buf;
}

size_t TextFormat::Columns(const std::string& utf8) {
    size_t n = 0;
    for (char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string TextFormat::Fit(const std::string& utf8, size_t nColumns) {
    if (Columns(utf8) <= nColumns) return utf8;
    if (nColumns == 0) return std::string();
    // Keep nColumns - 1 characters and mark the cut.
    size_t kept = 0;
    size_t i = 0;
    for (; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            // Stops at the lead byte of the first character that does not fit, so no multi-byte
            // character is split: "abcdef" at 4 keeps "abc" and adds the ellipsis.
            if (kept == nColumns - 1) break;
            ++kept;
        }
    }
    return utf8.substr(0, i) + "\xE2\x80\xA6";
}

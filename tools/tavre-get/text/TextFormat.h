// Numbers as people read them in a progress line.
#pragma once
#include <cstdint>
#include <string>

class TextFormat {
public:
    // "512 B", "1.5 KiB", "256.0 MiB", "1.2 GiB".
    static std::string Bytes(int64_t n);
    // "30.1 MiB/s"; "--" for no measurement.
    static std::string Speed(double bytesPerSecond);
    // "0:04", "12:34", "1:02:03"; "--:--" when unknown.
    static std::string Duration(double seconds);
    // "45.2%".
    static std::string Percent(int64_t part, int64_t whole);
    // At most nColumns characters (code points, an ellipsis at the end when cut).
    static std::string Fit(const std::string& utf8, size_t nColumns);
    // The number of characters (code points) of a UTF-8 text.
    static size_t Columns(const std::string& utf8);
};

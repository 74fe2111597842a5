// Calendar values for tests, with the day of week left at the zero point's.
#pragma once
#include "Platform/Time.h"

#include <cstdint>

inline SYSTEMTIME MakeTime(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s,
                           uint16_t ms = 0) {
    SYSTEMTIME st = Platform::FileTimeZero();
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

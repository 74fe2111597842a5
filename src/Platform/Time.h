// Calendar time and file-time arithmetic, as the task record keeps them.
#pragma once
#include <cstdint>

#ifdef _WIN32
#include <windows.h>  // SYSTEMTIME is the system's own there
#else
struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};
#endif

namespace Platform {

// 1601-01-01 00:00:00.000, a Monday: the zero point of the file time.
SYSTEMTIME FileTimeZero();

// Current local wall-clock time (through the services object, so tests can set the clock).
void GetLocalTime(SYSTEMTIME* pst);

// Calendar values to 100-ns units since 1601-01-01, with no time-zone step:
// both sides of a difference are local times. Fields are not range-checked.
int64_t SystemTimeToFileTime(const SYSTEMTIME& st);

}  // namespace Platform

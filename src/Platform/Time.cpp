/*
 * Turns calendar fields into a count of 100-ns units by way of a day number, and passes clock
 * reads on to the services object.
 */
#include "Platform/Time.h"

#include "Platform/Services.h"

namespace Platform {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day last, so month offsets never depend on it: 1
    // March gives doy 0, 1 April 31.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

SYSTEMTIME FileTimeZero() { return SYSTEMTIME{1601, 1, 1, 1, 0, 0, 0, 0}; }

void GetLocalTime(SYSTEMTIME* pst) { GetServices().GetLocalTime(pst); }

int64_t SystemTimeToFileTime(const SYSTEMTIME& st) {
    static const int64_t kDays1601 = DaysFromCivil(1601, 1, 1);
    const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDays1601;
    const int64_t seconds = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
    return (seconds * 1000 + st.wMilliseconds) * 10000;
}

}  // namespace Platform

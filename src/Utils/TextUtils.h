// Text and time conversions shared by the task record and the task list.
#pragma once
#include "Platform/Time.h"
#include "Platform/Utf8.h"

#include <cstdint>
#include <string>

struct TaskDuration {
    int32_t nHours;
    int32_t nMinutes;
    int32_t nSeconds;
};

// Compares as UTF-16 code units would (code points above U+FFFF sort as their
// surrogate pairs); <0, 0, >0.
int CompareUtf16(const std::wstring& a, const std::wstring& b);

// "%02d/%02d/%02d %02d:%02d:%02d" and "%02d:%02d:%02d".
std::wstring FormatDateTime(const SYSTEMTIME& st);
std::wstring FormatDuration(const TaskDuration& duration);
SYSTEMTIME ParseDateTime(const std::string& strText);
TaskDuration ParseDuration(const std::string& strText);

// _atoi64 rules: leading white space, optional sign, digits; saturates at the 64-bit limits.
int64_t AtoI64(const std::string& strText);
// _wtoi64 rules, the same on wide text.
int64_t WtoI64(const std::wstring& strText);

// Shared by the connection, reachability, probe and lifecycle tests: a logger writing
// into a capture, steerable services, and small text helpers.
#pragma once
#include "support/TestServices.h"
#include "Utils/Logger.h"
#include "Utils/TextUtils.h"

#include <gtest/gtest.h>

#include <string>

inline std::wstring W(const std::string& str) { return Utf8ToUtf16(str); }

// The composed line of a message: "[TAVRE][file][function]:message".
inline std::wstring LogLine(const std::wstring& strFile, const std::wstring& strFunction, const std::wstring& strMessage) {
    return L"[TAVRE][" + strFile + L"][" + strFunction + L"]:" + strMessage;
}

class LoggedNetworkTest : public ::testing::Test {
protected:
    void SetUp() override { InitLogger(L""); }
    void TearDown() override { ResetLoggerForTest(); }

    std::wstring AllLines() const {
        std::wstring str;
        for (const auto& line : log.Lines()) str += line;
        return str;
    }

    TestServices services;
    DebugCapture log;
};

// The Windows services where they differ from the POSIX ones: the final rename waits out a
// program that holds the file for a moment, and names come from the system's resolver.
#ifdef _WIN32
#include "Platform/Services.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

void WriteFile(const std::wstring& path, const char* text) {
    std::ofstream(path.c_str(), std::ios::binary) << text;
}

std::string ReadFile(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// As a virus scanner does: the target open without sharing delete for a moment.
TEST(Win32Services, TheRenameWaitsOutAProgramThatHoldsTheTarget) {
    TempDir dir;
    const std::wstring from = dir.wpath() + L"\\f.tmp", to = dir.wpath() + L"\\f.bin";
    WriteFile(from, "new");
    WriteFile(to, "old");
    HANDLE h = CreateFileW(to.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    const auto start = std::chrono::steady_clock::now();
    std::thread scanner([h] {
        Sleep(300);
        CloseHandle(h);
    });
    const int nError = Platform::GetServices().Rename(from, to);
    const auto waited = std::chrono::steady_clock::now() - start;
    scanner.join();
    EXPECT_EQ(nError, 0);
    EXPECT_EQ(ReadFile(to), "new");
    EXPECT_GE(waited, std::chrono::milliseconds(250)) << "the first attempt should have met the open file";

    // A rename that cannot work fails without the wait.
    const auto missingStart = std::chrono::steady_clock::now();
    EXPECT_NE(Platform::GetServices().Rename(dir.wpath() + L"\\missing", to), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - missingStart, std::chrono::milliseconds(250));
}

// The hosts file answers as it does for every other program; literals need no look-up.
TEST(Win32Services, TheResolverReadsTheHostsFile) {
    const char* name = std::getenv("TAVRE_TEST_HOSTS_NAME");
    ASSERT_TRUE(name && *name) << "TAVRE_TEST_HOSTS_NAME is not set: run scripts/test-windows.sh, which puts it "
                                  "into a private /etc/hosts";
    Platform::Services& services = Platform::GetServices();
    EXPECT_TRUE(services.ResolveHost(name));
    EXPECT_TRUE(services.ResolveIPv4(name));
    EXPECT_TRUE(services.ResolveHost("127.0.0.1"));
    EXPECT_TRUE(services.ResolveHost("::1"));
    EXPECT_FALSE(services.ResolveHost("no-such-host.invalid"));
    EXPECT_FALSE(services.ResolveIPv4(""));
}

}  // namespace
#endif

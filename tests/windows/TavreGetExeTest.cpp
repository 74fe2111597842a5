// tavre-get.exe as people run it on Windows: started with a UTF-16 command line, against
// the native loopback server (TAVRE_TEST_SERVER), interrupted and run again.
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/TestWait.h"

#include "os/Digest.h"
#include "os/Idna.h"
#include "os/Terminal.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::wstring Wide(const std::string& s) {
    const int cch = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(cch), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], cch);
    return out;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// "" when only the user running the test may open the file; else what is wrong.
std::string OwnerOnlyProblem(const std::wstring& path) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &acl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) return "GetNamedSecurityInfoW: " + std::to_string(rc);
    std::string problem;
    HANDLE token = nullptr;
    std::vector<unsigned char> user(256);
    DWORD size = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
        !GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size)) {
        problem = "no token user";
    } else if (acl == nullptr || acl->AceCount != 1) {
        problem = "entries: " + std::to_string(acl ? acl->AceCount : -1);
        for (DWORD k = 0; acl != nullptr && k < acl->AceCount; ++k) {
            void* a = nullptr;
            GetAce(acl, k, &a);
            LPWSTR text = nullptr;
            ConvertSidToStringSidW(reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(a)->SidStart), &text);
            problem += " " + std::to_string(static_cast<ACCESS_ALLOWED_ACE*>(a)->Header.AceType) + ":" + (text ? std::string(text, text + wcslen(text)) : std::string("?"));
            LocalFree(text);
        }
    } else {
        void* ace = nullptr;
        GetAce(acl, 0, &ace);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
            !EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)) {
            problem = "the one entry is not the user's";
        }
    }
    if (token) CloseHandle(token);
    LocalFree(descriptor);
    return problem;
}

// tavre-get.exe beside this program.
std::wstring TavreGetExe() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (fs::path(self).parent_path() / L"tavre-get.exe").wstring();
}

// One argument as CommandLineToArgvW reads it back.
std::wstring Quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// tavre-get.exe, its output in files.
class Child {
public:
    ~Child() {
        if (Running()) Kill();
    }

    // bConsoleGroup: in this process's group, which a Ctrl-C on the console reaches;
    // otherwise in a group of its own, as a program started in the background.
    bool Start(const std::vector<std::wstring>& args, bool bConsoleGroup = false) {
        std::wstring line = Quoted(TavreGetExe());
        for (const std::wstring& a : args) line += L" " + Quoted(a);
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        const HANDLE out = CreateFileW((m_out.wpath() + L"\\out").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                       CREATE_ALWAYS, 0, nullptr);
        const HANDLE err = CreateFileW((m_out.wpath() + L"\\err").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                       CREATE_ALWAYS, 0, nullptr);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = out;
        si.hStdError = err;
        const BOOL ok = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE,
                                       bConsoleGroup ? 0 : CREATE_NEW_PROCESS_GROUP, nullptr,
                                       nullptr, &si, &m_pi);
        CloseHandle(out);
        CloseHandle(err);
        return ok != 0;
    }
    // The exit code; -1 when it did not end in time.
    int Wait(std::chrono::milliseconds timeout) {
        if (WaitForSingleObject(m_pi.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(m_pi.hProcess, &code);
        return static_cast<int>(code);
    }
    bool Running() const { return m_pi.hProcess && WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT; }
    void Kill() {
        TerminateProcess(m_pi.hProcess, 9);
        WaitForSingleObject(m_pi.hProcess, INFINITE);
    }
    DWORD Pid() const { return m_pi.dwProcessId; }
    std::string Out() const { return ReadAll(m_out.wpath() + L"\\out"); }
    std::string Err() const { return ReadAll(m_out.wpath() + L"\\err"); }

private:
    TempDir m_out;
    PROCESS_INFORMATION m_pi{};
};

BOOL WINAPI IgnoreCtrlC(DWORD event) { return event == CTRL_C_EVENT; }

// A console of this test's own, so that a Ctrl-C on it reaches only this test and the
// programs it starts (this test ignores it). Empty when it works, else why not.
std::string OwnConsole() {
    static const std::string s_why = [] {
        FreeConsole();
        if (!AllocConsole()) return "AllocConsole failed (error " + std::to_string(GetLastError()) + ")";
        SetConsoleCtrlHandler(IgnoreCtrlC, TRUE);
        return std::string();
    }();
    return s_why;
}

struct Result {
    int code;
    std::string out;
    std::string err;
};

Result RunTavreGet(const std::vector<std::wstring>& args, std::chrono::milliseconds timeout = 120s) {
    Child child;
    if (!child.Start(args)) return {-2, "", "cannot start tavre-get.exe"};
    const int code = child.Wait(timeout);
    return {code, child.Out(), child.Err()};
}

std::string HexDigest(const std::string& algorithm, const std::string& data) {
    Digest digest(algorithm);
    digest.Update(data.data(), data.size());
    return digest.FinalHex();
}

// The bytes a saved task list says are on disk.
int64_t SavedBytes(const std::string& text) {
    Json::Value root;
    std::istringstream in(text);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr)) return -1;
    int64_t total = 0;
    for (const Json::Value& task : root) {
        total += std::stoll(task["CompleteBytes"].asString());
        for (const Json::Value& offset : task["WriteOffset"]) total += std::stoll(offset.asString());
    }
    return total;
}

// How many bytes of the file the requests asked for, each byte counted once (a range
// open at the end runs to the end). A takeover asks again for the end of a part that
// another request is still fetching.
int64_t FetchedRange(const std::vector<RequestRecord>& requests, int64_t nSize) {
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const RequestRecord& r : requests) {
        if (r.method != "GET" || r.status != 206 || r.rangeStart < 0) continue;
        ranges.emplace_back(r.rangeStart, r.rangeEnd < 0 ? nSize : std::min(r.rangeEnd + 1, nSize));
    }
    std::sort(ranges.begin(), ranges.end());
    int64_t total = 0;
    int64_t covered = 0;
    for (const auto& range : ranges) {
        const int64_t from = std::max(range.first, covered);
        if (range.second > from) total += range.second - from;
        covered = std::max(covered, range.second);
    }
    return total;
}

// The system services tavre-get.exe takes instead of OpenSSL and libcurl.
TEST(TavreGetExeSystem, DigestsAndIdnaComeFromTheSystem) {
    struct Case {
        const char* algorithm;
        const char* hex;
    };
    const Case digests[] = {
        {"md5", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha-1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha-256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha-512", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Case& c : digests) {
        SCOPED_TRACE(c.algorithm);
        Digest digest(c.algorithm);
        ASSERT_TRUE(digest.Ok());
        // In pieces, as files are read.
        EXPECT_TRUE(digest.Update("a", 1));
        EXPECT_TRUE(digest.Update("bc", 2));
        EXPECT_EQ(digest.FinalHex(), c.hex);
    }
    EXPECT_FALSE(Digest("sha-3").Ok());

    std::string ascii;
    ASSERT_TRUE(Idna::AsciiHost("http://b\xC3\xBC" "cher.example/", "b\xC3\xBC" "cher.example", ascii));
    EXPECT_EQ(ascii, "xn--bcher-kva.example");
    // U+FFFF is no character: it has no ASCII form.
    EXPECT_FALSE(Idna::AsciiHost("http://a\xEF\xBF\xBF.example/", "a\xEF\xBF\xBF.example", ascii));
}

// The live display goes to a console that takes terminal sequences; a file gets plain lines.
TEST(TavreGetExeSystem, OnlyAConsoleIsATerminal) {
    size_t nColumns = 0;
    size_t nRows = 0;
    TempDir temp;
    std::FILE* file = _wfopen((temp.wpath() + L"\\plain.txt").c_str(), L"w");
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(Terminal::IsTerminal(file));
    EXPECT_FALSE(Terminal::Size(file, nColumns, nRows));
    std::fclose(file);

    const std::string why = OwnConsole();
    if (!why.empty()) GTEST_SKIP() << "no console: " << why;
    // As a program's standard error on a console is: open for reading and writing.
    const HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) {
        const DWORD err = GetLastError();
        CloseHandle(h);
        GTEST_SKIP() << "the console's output answers no console call (GetConsoleMode: error " << err
                     << "), as Wine's console is without a display; Windows' console takes the live display";
    }
    std::FILE* console = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(h), 0), "w");
    ASSERT_NE(console, nullptr);
    EXPECT_TRUE(Terminal::IsTerminal(console));
    EXPECT_TRUE(Terminal::Size(console, nColumns, nRows));
    EXPECT_GT(nColumns, 0u);
    EXPECT_GT(nRows, 0u);
    std::fclose(console);
}

class TavreGetExe : public ::testing::Test {
protected:
    TestHttpServer server;
    TempDir dir;
};

constexpr uint64_t kFileSize = 24 * 1024 * 1024 + 12345;  // 6 full blocks and a short one

// The folder and the name hold characters outside the BMP (a surrogate pair in UTF-16)
// and '\' separates -o's folder, as Windows users write it.
TEST_F(TavreGetExe, DownloadsAMultiPartFileByteExactIntoAFolderWithAWideName) {
    server.AddFile("/file.bin", kFileSize, 7);
    const std::wstring folder = dir.wpath() + L"\\Downloads \u00FC \U0001F600";
    const Result r = RunTavreGet({L"-x", L"10", L"-d", folder, L"-o", L"sub\\Datei \u00E9.bin", L"--md5",
                          Wide(ContentMd5(7, kFileSize)), Wide(server.Url("/file.bin"))});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path target = fs::path(folder) / L"sub" / L"Datei \u00E9.bin";
    EXPECT_TRUE(ReadAll(target) == ContentBytes(7, 0, kFileSize));
    EXPECT_NE(r.err.find("Datei \xC3\xA9.bin"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MD5 verified"), std::string::npos) << r.err;
    // Nothing left beside the file: the control file went with its lock.
    std::vector<std::wstring> names;
    for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename().wstring());
    EXPECT_EQ(names, std::vector<std::wstring>{L"Datei \u00E9.bin"});
    std::set<int64_t> starts;
    for (const RequestRecord& q : server.Requests()) {
        if (q.method == "GET" && q.status == 206) starts.insert(q.rangeStart);
    }
    EXPECT_GE(starts.size(), 7u) << "one request per block at least";
}

// --checksum goes to the system's digests once the engine has the file.
TEST_F(TavreGetExe, TheChecksumOptionUsesTheSystemsDigests) {
    constexpr uint64_t kSize = 5 * 1024 * 1024 + 3;
    server.AddFile("/c.bin", kSize, 11);
    const std::string content = ContentBytes(11, 0, kSize);
    struct Case {
        std::string checksum;
        int code;
    };
    const Case cases[] = {
        {"sha-256=" + HexDigest("sha-256", content), 0},
        {"sha-512=" + std::string(128, '0'), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checksum);
        TempDir out;
        const Result r = RunTavreGet({L"-q", L"-d", out.wpath(), L"--checksum", Wide(c.checksum), Wide(server.Url("/c.bin"))});
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(fs::exists(fs::path(out.wpath()) / L"c.bin"), c.code == 0);
        if (c.code != 0) {
            EXPECT_NE(r.err.find("SHA-512 mismatch"), std::string::npos) << r.err;
        }
    }
}

// A session file can hold a URL with a password: only its user may open it.
TEST_F(TavreGetExe, SessionFilesAreTheirUsersOnly) {
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr)
        GTEST_SKIP() << "Wine does not keep a file's access list as set: it reads back SYSTEM, the user and "
                        "Everyone after SetSecurityInfo gave the user alone";
    server.AddFile("/p.bin", 100000, 3);
    TempDir out;
    const std::wstring session = out.wpath() + L"\\s.json";
    const Result r = RunTavreGet({L"-q", L"-d", out.wpath(), L"-s", session, Wide(server.Url("/p.bin"))});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(OwnerOnlyProblem(session), "");
}

// A run that is killed (only the last periodic save is there) or stopped with Ctrl-C
// (saved on the way out): the next run fetches only what is missing, byte-exact. While
// the first runs, a second run on the same session ends at once naming its process.
TEST_F(TavreGetExe, AnInterruptedSessionResumesWhereItStoppedByteExact) {
    server.AddFile("/slow.bin", kFileSize, 9);
    const std::string content = ContentBytes(9, 0, kFileSize);
    struct Case {
        const char* what;
        bool bCtrlC;
        bool bSession;  // else the download's own control file keeps the state
    };
    const Case cases[] = {{"TerminateProcess", false, true}, {"Ctrl-C", true, true},
                          {"TerminateProcess, control file", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fault slow;
        slow.kind = Fault::RateLimit;
        slow.n = 1000000;
        server.SetStandingFault("/slow.bin", slow);
        TempDir downloads;
        const std::wstring session = downloads.wpath() + L"\\session.json";
        const std::wstring state = c.bSession ? session : downloads.wpath() + L"\\slow.bin.tavre";
        std::vector<std::wstring> args = {L"-q", L"-x", L"4", L"-d", downloads.wpath()};
        if (c.bSession) args.insert(args.end(), {L"-s", session});
        std::vector<std::wstring> firstArgs = args;
        firstArgs.push_back(Wide(server.Url("/slow.bin")));
        if (!c.bSession) args = firstArgs;

        if (c.bCtrlC && !OwnConsole().empty()) GTEST_SKIP() << "no console for Ctrl-C: " << OwnConsole();
        Child first;
        ASSERT_TRUE(first.Start(firstArgs, c.bCtrlC));
        int64_t onDisk = 0;
        WaitUntil([&] {
            onDisk = SavedBytes(ReadAll(state));
            return onDisk >= 3 * 1024 * 1024 || !first.Running();
        }, 60s);
        ASSERT_TRUE(first.Running()) << first.Err();

        const Result second = RunTavreGet(args, 20s);
        EXPECT_EQ(second.code, 2) << second.err;
        EXPECT_NE(second.err.find("process " + std::to_string(first.Pid())), std::string::npos) << second.err;

        if (c.bCtrlC) {
            ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
            ASSERT_EQ(first.Wait(30s), 130) << first.Err();
            EXPECT_NE(ReadAll(state).find("\"Status\":\"Pause\""), std::string::npos);
        } else {
            first.Kill();
        }
        onDisk = SavedBytes(ReadAll(state));
        ASSERT_GT(onDisk, 0);
        ASSERT_LT(onDisk, static_cast<int64_t>(kFileSize));
        // The system removed the lock with the process's handle, killed or not.
        EXPECT_FALSE(fs::exists(state + L".lock"));

        server.SetStandingFault("/slow.bin", Fault());
        server.ClearRequests();
        const Result resumed = RunTavreGet(c.bSession ? std::vector<std::wstring>{L"-q", L"-s", session} : firstArgs, 60s);
        ASSERT_EQ(resumed.code, 0) << resumed.err;
        EXPECT_TRUE(ReadAll(fs::path(downloads.wpath()) / L"slow.bin") == content);
        EXPECT_FALSE(fs::exists(downloads.wpath() + L"\\slow.bin.tavre")) << "a finished download takes its control file";
        // Only the missing part again (plus the probe's bytes and what a takeover cut short).
        const int64_t fetched = FetchedRange(server.Requests(), kFileSize);
        EXPECT_GE(fetched, static_cast<int64_t>(kFileSize) - onDisk);
        // The probe's two bytes besides.
        EXPECT_LE(fetched, static_cast<int64_t>(kFileSize) - onDisk + 16) << "on disk " << onDisk;
    }
}


// The names of the files in a folder.
std::vector<std::wstring> Names(const std::wstring& folder) {
    std::vector<std::wstring> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().wstring());
    std::sort(names.begin(), names.end());
    return names;
}

// Names from the URL and Content-Disposition that Windows would refuse, take for a device
// or for an alternate data stream are saved under Windows' rule; a raw filename= reads as
// UTF-8 when it is valid UTF-8, else as ISO-8859-1.
TEST_F(TavreGetExe, ServerNamesBecomeNamesWindowsAccepts) {
    struct Case {
        const char* path;
        const char* disposition;  // nullptr: none
        std::wstring expected;
    };
    const Case cases[] = {
        {"/x%3F.bin", nullptr, L"x_.bin"},
        {"/%22q%22.bin", nullptr, L"_q_.bin"},
        {"/%3Cb%3E%7C.bin", nullptr, L"_b__.bin"},
        {"/s%2A.bin", nullptr, L"s_.bin"},
        {"/a%3Ab.bin", nullptr, L"a_b.bin"},
        {"/nul.bin", nullptr, L"_nul.bin"},
        {"/COM1.txt", nullptr, L"_COM1.txt"},
        {"/cd1", "attachment; filename=\"lpt9.log. . \"", L"_lpt9.log"},
        {"/cd2", "attachment; filename=\"cd2-\xC3\xA9\xF0\x9F\x98\x80.bin\"", L"cd2-\u00E9\U0001F600.bin"},
        {"/cd3", "attachment; filename=\"cd3-\xE9t\xE9.bin\"", L"cd3-\u00E9t\u00E9.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        server.AddFile(c.path, 1000, 3);
        if (c.disposition) server.SetFileHeader(c.path, std::string("Content-Disposition: ") + c.disposition);
        TempDir out;
        const Result r = RunTavreGet({L"-q", L"-d", out.wpath(), Wide(server.Url(c.path))}, 60s);
        ASSERT_EQ(r.code, 0) << r.err;
        // One file of that name and nothing else: no stream of a file "a", no device.
        EXPECT_EQ(Names(out.wpath()), std::vector<std::wstring>{c.expected});
        EXPECT_TRUE(ReadAll(fs::path(out.wpath()) / c.expected) == ContentBytes(3, 0, 1000));
    }
}

// A name the system's resolver finds in the hosts file downloads as on Linux (the
// reachability check asks the same resolver as every other program).
TEST_F(TavreGetExe, ANameFromTheHostsFileResolves) {
    const char* name = std::getenv("TAVRE_TEST_HOSTS_NAME");
    ASSERT_TRUE(name && *name) << "TAVRE_TEST_HOSTS_NAME is not set: run scripts/test-windows.sh, which puts it "
                                  "into a private /etc/hosts";
    server.AddFile("/h.bin", 5000, 4);
    const std::string url = "http://" + std::string(name) + ":" + std::to_string(server.port()) + "/h.bin";
    const Result r = RunTavreGet({L"-q", L"-d", dir.wpath(), Wide(url)}, 60s);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadAll(fs::path(dir.wpath()) / L"h.bin") == ContentBytes(4, 0, 5000));
}

// Every part has its own connection at the server at once: WinINet's own per-server
// limit (2 by default) does not queue the parts beyond it.
TEST_F(TavreGetExe, EveryPartGetsAConnectionOfItsOwn) {
    constexpr uint64_t kSize = 10ull * 4 * 1024 * 1024;
    server.AddFile("/many.bin", kSize, 9);
    Fault slow;
    slow.rate = 4 * 1024 * 1024;  // a second per block, so the parts overlap
    server.SetStandingFault("/many.bin", slow);
    const Result r = RunTavreGet({L"-q", L"-x", L"10", L"-d", dir.wpath(), Wide(server.Url("/many.bin"))}, 120s);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadAll(fs::path(dir.wpath()) / L"many.bin") == ContentBytes(9, 0, kSize));
    EXPECT_GE(server.ConnectionCount(), 10u);
}

// Each cause in the words Linux uses, quickly; a refused connection fails at once unless
// --retry-connrefused asks for more tries.
TEST_F(TavreGetExe, EachFailureHasTheCauseLinuxGives) {
    auto https = [](TestHttpServer::Cert cert) {
        TestHttpServer::Options o;
        o.https = true;
        o.cert = cert;
        auto p = std::make_unique<TestHttpServer>(o);
        p->AddFile("/f.bin", 1000, 3);
        return p;
    };
    const auto expired = https(TestHttpServer::Cert::Expired);
    const auto selfSigned = https(TestHttpServer::Cert::SelfSigned);
    const auto wrongHost = https(TestHttpServer::Cert::WrongHost);
    const auto unknownCa = https(TestHttpServer::Cert::UnknownCa);
    std::string closed;
    {
        TestHttpServer gone;
        closed = "http://127.0.0.1:" + std::to_string(gone.port()) + "/f.bin";
    }
    struct Case {
        const char* what;
        std::string url;
        const char* cause;
    };
    // Inside the test's private network the resolver has nobody to ask: no network, retried.
    ADDRINFOW* pFound = nullptr;
    const bool bResolverAnswers = GetAddrInfoW(L"no-such-host.invalid", nullptr, nullptr, &pFound) != WSATRY_AGAIN;
    if (pFound) FreeAddrInfoW(pFound);
    const Case cases[] = {
        {"a closed port", closed, "connection refused"},
        {"an unknown name", "http://no-such-host.invalid/f.bin", bResolverAnswers ? "name not resolved" : "no network connection"},
        {"an expired certificate", expired->Url("/f.bin"), "TLS: certificate has expired"},
        {"a certificate for another host", wrongHost->Url("/f.bin"), "TLS: host name mismatch"},
        {"an unknown issuer", unknownCa->Url("/f.bin"), "TLS: unknown issuer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        // No network is worth retrying; one try is enough to read its cause.
        const bool bOneTry = std::string(c.cause) == "no network connection";
        const Result r = bOneTry ? RunTavreGet({L"-d", dir.wpath(), L"--tries", L"1", Wide(c.url)}, 60s)
                                 : RunTavreGet({L"-d", dir.wpath(), Wide(c.url)}, 60s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << "[ measured ] " << c.what << ": exit " << r.code << " after " << seconds << " s\n";
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_LT(seconds, 10.0);
        EXPECT_NE(r.err.find("tavre-get: failed: " + c.url + ": " + c.cause), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("retrying"), std::string::npos) << r.err;
    }
    // Telling a self-signed certificate from one of an unknown issuer needs the certificate,
    // which Wine's WinINet no longer has once the handshake failed.
    const Result self = RunTavreGet({L"-d", dir.wpath(), Wide(selfSigned->Url("/f.bin"))}, 60s);
    EXPECT_EQ(self.code, 1) << self.err;
    EXPECT_TRUE(self.err.find(": TLS: self-signed certificate") != std::string::npos ||
                self.err.find(": TLS: unknown issuer") != std::string::npos)
        << self.err;
    const Result retried = RunTavreGet({L"--retry-connrefused", L"--tries", L"2", L"--retry-wait", L"0", L"-d",
                                        dir.wpath(), Wide(closed)}, 60s);
    EXPECT_EQ(retried.code, 1) << retried.err;
    EXPECT_NE(retried.err.find("retrying in 0 s (2/2): connection refused"), std::string::npos) << retried.err;
}

// A name given with -o or out= that would open a stream of another file is refused: by
// tavre-get for -o, by the engine for a name from an input file.
TEST_F(TavreGetExe, AGivenNameNeverReachesAnAlternateStream) {
    server.AddFile("/f.bin", 1000, 3);
    const Result r = RunTavreGet({L"-q", L"-d", dir.wpath(), L"-o", L"sub\\a:b.bin", Wide(server.Url("/f.bin"))}, 30s);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("-o names a file with ':'"), std::string::npos) << r.err;
    const std::wstring list = dir.wpath() + L"\\list.txt";
    std::ofstream(list.c_str()) << server.Url("/f.bin") << "\n  out=a:b.bin\n";
    TempDir out;
    const Result listed = RunTavreGet({L"-q", L"--tries", L"1", L"-d", out.wpath(), L"-i", list}, 30s);
    EXPECT_EQ(listed.code, 1) << listed.err;
    EXPECT_NE(listed.err.find("invalid argument"), std::string::npos) << listed.err;
    EXPECT_TRUE(Names(out.wpath()).empty());
}

// WinINet trusts the system's store only: a CA file is refused, never ignored.
TEST_F(TavreGetExe, ACaFileIsRefusedWithItsReason) {
    server.AddFile("/f.bin", 1000, 3);
    const Result r = RunTavreGet({L"--ca-certificate", L"ca.pem", L"-d", dir.wpath(), Wide(server.Url("/f.bin"))}, 30s);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("--ca-certificate is not available on Windows"), std::string::npos) << r.err;
    EXPECT_TRUE(Names(dir.wpath()).empty());
}

// This build reads no Metalink documents: each way to give one says so, before any download.
TEST_F(TavreGetExe, MetalinkIsRefusedWithItsReason) {
    server.AddFile("/f.meta4", 1000, 3);
    const std::wstring document = dir.wpath() + L"\\a.meta4";
    std::ofstream(document.c_str()) << "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"/>\n";
    const std::vector<std::vector<std::wstring>> cases = {
        {L"--metalink", document},
        {L"-i", document},
        {L"--follow-metalink", Wide(server.Url("/f.meta4"))},
    };
    for (const std::vector<std::wstring>& args : cases) {
        TempDir out;
        std::vector<std::wstring> all = {L"-d", out.wpath()};
        all.insert(all.end(), args.begin(), args.end());
        const Result r = RunTavreGet(all, 30s);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("Linux only"), std::string::npos) << r.err;
        EXPECT_TRUE(Names(out.wpath()).empty());
    }
}

// The daemon's server is not in the Windows build: it says so instead of listening.
TEST_F(TavreGetExe, TheDaemonIsNotAvailable) {
    const Result r = RunTavreGet({L"--daemon", L"-d", dir.wpath()}, 30s);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("--daemon is not available on Windows"), std::string::npos) << r.err;
}

}  // namespace

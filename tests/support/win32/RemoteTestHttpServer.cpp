// TestHttpServer for the Windows build: each instance is a server kept by the loopback
// test server that runs natively beside Wine (tests/windows/TestServerMain.cpp), reached
// at TAVRE_TEST_SERVER ("127.0.0.1:PORT"). The tests use it as they use the in-process one.
#include "support/TestCertificates.h"
#include "support/TestHttpServer.h"

#include "windows/RemoteProtocol.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace {

// Runs at the start of Command, the one place here that opens a socket. call_once makes concurrent
// first callers wait until WSAStartup has returned, and Winsock then stays up until the process
// ends.
void StartWinsock() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// Closes the handle on every way out of Command, the throws included; INVALID_SOCKET marks that
// there is nothing to close.
struct Socket {
    SOCKET s = INVALID_SOCKET;
    ~Socket() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

// One command; the reply's lines (the first without its "ok").
std::vector<std::vector<std::string>> Command(const std::vector<std::string>& words, bool bList = false) {
    // Has to come before inet_pton and socket, which need Winsock started.
    StartWinsock();
    const char* pszServer = std::getenv("TAVRE_TEST_SERVER");
    if (!pszServer || !*pszServer) throw std::runtime_error("TAVRE_TEST_SERVER is not set (scripts/test-windows.sh)");
    const std::string strServer = pszServer;
    const size_t nColon = strServer.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(std::atoi(strServer.c_str() + nColon + 1)));
    inet_pton(AF_INET, strServer.substr(0, nColon).c_str(), &addr.sin_addr);
    Socket sock;
    sock.s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock.s == INVALID_SOCKET || connect(sock.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot reach the test server at " + strServer);
    const std::string strLine = remote::EncodeLine(words);
    // send may take just part of the line, so the loop goes on from the first byte not yet
    // accepted.
    for (size_t sent = 0; sent < strLine.size();) {
        const int n = send(sock.s, strLine.data() + sent, static_cast<int>(strLine.size() - sent), 0);
        if (n <= 0) throw std::runtime_error("test server: send failed");
        sent += static_cast<size_t>(n);
    }
    std::string strReply;
    char buf[65536];
    for (;;) {
        // A list is complete when "." stands alone on the last line: ":ok\n.\n" ends it,
        // ":ok\n:a.\n" does not, because the character before the dot is no line feed. Encoded
        // words start with ':', so an item cannot look like the end mark. Other replies end at
        // their first line feed.
        const bool bComplete = bList ? strReply.size() >= 2 && strReply.compare(strReply.size() - 2, 2, ".\n") == 0 &&
                                           (strReply.size() == 2 || strReply[strReply.size() - 3] == '\n')
                                     : strReply.find('\n') != std::string::npos;
        if (bComplete) break;
        const int n = recv(sock.s, buf, sizeof buf, 0);
        // A closed connection or an error ends the reading too; what came so far is parsed, and an
        // empty reply becomes "no answer" below.
        if (n <= 0) break;
        strReply.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::vector<std::string>> lines;
    size_t nPos = 0;
    while (nPos < strReply.size()) {
        size_t nEnd = strReply.find('\n', nPos);
        // A last line without its line feed still counts; nPos then passes the end and stops the
        // loop.
        if (nEnd == std::string::npos) nEnd = strReply.size();
        const std::string strOne = strReply.substr(nPos, nEnd - nPos);
        nPos = nEnd + 1;
        if (strOne == ".") break;
        lines.push_back(remote::DecodeLine(strOne));
    }
    // The server's refusal becomes an exception that carries its second word as the reason, so
    // callers go on only after "ok".
    if (lines.empty() || lines[0].empty() || lines[0][0] != "ok") {
        const std::string strWhy = lines.empty() || lines[0].size() < 2 ? std::string("no answer") : lines[0][1];
        throw std::runtime_error("test server: " + strWhy);
    }
    // With "ok" gone, callers find the first value at lines[0][0]. A bare "ok" leaves lines[0]
    // empty, and a caller's at(0) then throws.
    lines[0].erase(lines[0].begin());
    return lines;
}

// The order of these six words is the wire format. The kind travels as its number, so both ends
// must be built with the same Fault::Kind values.
std::vector<std::string> FaultWords(const Fault& f) {
    return {std::to_string(static_cast<int>(f.kind)), std::to_string(f.n), std::to_string(f.status),
            std::to_string(f.stallMs), std::to_string(f.rate), f.location};
}

}  // namespace

// What the server said at creation, kept here so that port, BaseUrl and CaFile need no round trip;
// id names the server in the later commands.
struct TestHttpServer::Impl {
    std::string id;
    uint16_t port = 0;
    bool https = false;
    std::string host;
    std::string caFile;

    // Drops the reply's values, but a refused command still throws.
    void Do(std::vector<std::string> words) { Command(words); }
};

TestHttpServer::TestHttpServer() : TestHttpServer(Options()) {}

// Creates the server at the other end. If this throws, the destructor does not run and no "delete"
// is sent.
TestHttpServer::TestHttpServer(const Options& options) : m_pImpl(std::make_unique<Impl>()) {
    auto lines = Command({"new", options.https ? "1" : "0", std::to_string(static_cast<int>(options.cert)),
                          options.bindAddress, std::to_string(options.port)});
    m_pImpl->id = lines.at(0).at(0);
    // Taken from the reply, not from options.port: it is the port the server reports.
    m_pImpl->port = static_cast<uint16_t>(std::stoi(lines.at(0).at(1)));
    // The third word is optional; without it CaFile returns an empty string.
    m_pImpl->caFile = lines.at(0).size() > 2 ? lines.at(0).at(2) : std::string();
    m_pImpl->https = options.https;
    m_pImpl->host = options.bindAddress;
}

TestHttpServer::~TestHttpServer() {
    // A destructor is noexcept by default, so an exception that left it would end the whole test
    // program.
    try {
        Command({"delete", m_pImpl->id});
    } catch (const std::exception&) {
        // The server ends with the test run anyway.
    }
}

uint16_t TestHttpServer::port() const { return m_pImpl->port; }

std::string TestHttpServer::BaseUrl() const {
    const bool bIPv6 = m_pImpl->host.find(':') != std::string::npos;
    const std::string strHost = bIPv6 ? "[" + m_pImpl->host + "]" : m_pImpl->host;
    return std::string(m_pImpl->https ? "https://" : "http://") + strHost + ":" + std::to_string(m_pImpl->port);
}

std::string TestHttpServer::Url(const std::string& strPath) const { return BaseUrl() + strPath; }

void TestHttpServer::AddFile(const std::string& strPath, uint64_t nSize, uint32_t nSeed) {
    // Size and seed travel, the content does not, so a large file costs no more here than a small
    // one.
    m_pImpl->Do({"file", m_pImpl->id, strPath, std::to_string(nSize), std::to_string(nSeed)});
}

void TestHttpServer::SetFileHeader(const std::string& strPath, const std::string& strHeaderLine) {
    // The header line holds spaces, which separate words on the wire; percent-encoding keeps it
    // one word.
    m_pImpl->Do({"header", m_pImpl->id, strPath, strHeaderLine});
}

void TestHttpServer::SetBadByte(const std::string& strPath, int64_t nOffset) {
    m_pImpl->Do({"badbyte", m_pImpl->id, strPath, std::to_string(nOffset)});
}

void TestHttpServer::SetValidators(const std::string& strPath, const std::string& strETag,
                                   const std::string& strLastModified) {
    // An empty validator still arrives as a word (":"), so the positions after it do not shift.
    m_pImpl->Do({"validators", m_pImpl->id, strPath, strETag, strLastModified});
}

void TestHttpServer::PushFault(const std::string& strPath, const Fault& fault) {
    std::vector<std::string> w = {"fault", m_pImpl->id, strPath};
    // Six fault words follow the command, id and path, nine in all; SetStandingFault sends the
    // same layout under another command.
    for (auto& s : FaultWords(fault)) w.push_back(s);
    m_pImpl->Do(w);
}

void TestHttpServer::SetStandingFault(const std::string& strPath, const Fault& fault) {
    std::vector<std::string> w = {"standing", m_pImpl->id, strPath};
    for (auto& s : FaultWords(fault)) w.push_back(s);
    m_pImpl->Do(w);
}

std::vector<RequestRecord> TestHttpServer::Requests() const {
    std::vector<RequestRecord> records;
    // The list flag is needed: without it reading could stop after the status line and lose
    // records.
    auto lines = Command({"requests", m_pImpl->id}, true);
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto& w = lines[i];
        if (w.size() < 9) continue;
        RequestRecord r;
        r.method = w[0];
        r.target = w[1];
        r.hasRange = w[2] == "1";
        r.rangeStart = std::stoll(w[3]);
        r.rangeEnd = std::stoll(w[4]);
        r.rangeSuffix = std::stoll(w[5]);
        r.status = std::stoi(w[6]);
        r.connectionId = std::stoull(w[7]);
        r.fault = static_cast<Fault::Kind>(std::stoi(w[8]));
        // Headers follow the nine fixed words as name and value pairs. With 13 words k takes 9 and
        // 11; a name left without its value is dropped, and a repeated name keeps its last value.
        for (size_t k = 9; k + 1 < w.size(); k += 2) r.headers[w[k]] = w[k + 1];
        records.push_back(std::move(r));
    }
    return records;
}

void TestHttpServer::ClearRequests() { m_pImpl->Do({"clear", m_pImpl->id}); }

uint64_t TestHttpServer::ConnectionCount() const {
    return std::stoull(Command({"connections", m_pImpl->id}).at(0).at(0));
}

std::string TestHttpServer::CaFile() const { return m_pImpl->caFile; }

ScopedCaBundle::ScopedCaBundle(const std::string& strCaFile) {
    const char* pszCurl = std::getenv("CURL_CA_BUNDLE");
    const char* pszSsl = std::getenv("SSL_CERT_FILE");
    m_hadCurl = pszCurl != nullptr;
    m_hadSsl = pszSsl != nullptr;
    // Copied before _putenv_s runs, since a pointer from getenv may not outlive a change of the
    // environment.
    if (pszCurl) m_oldCurl = pszCurl;
    if (pszSsl) m_oldSsl = pszSsl;
    _putenv_s("CURL_CA_BUNDLE", strCaFile.c_str());
    _putenv_s("SSL_CERT_FILE", strCaFile.c_str());
    // WinINet trusts the system's store only; scripts/test-windows.sh puts the test CA
    // there before the tests run (tests/windows/TrustTestCa.cpp).
}

ScopedCaBundle::~ScopedCaBundle() {
    // _putenv_s with an empty value removes the variable, which is how one that was unset before
    // becomes unset again. Nested scopes must end in reverse order to restore the right values.
    _putenv_s("CURL_CA_BUNDLE", m_hadCurl ? m_oldCurl.c_str() : "");
    _putenv_s("SSL_CERT_FILE", m_hadSsl ? m_oldSsl.c_str() : "");
}

// The native server's test CA (a path that Wine reaches through its Z: drive).
const std::string& TestCaFile() {
    // Asked once per process; if the command throws, the static stays uninitialized and the next
    // call asks again.
    static const std::string s_strPath = Command({"cafile"}).at(0).at(0);
    return s_strPath;
}

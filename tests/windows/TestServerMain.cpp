// The loopback test server for the Windows tests, run natively beside Wine: it keeps
// TestHttpServer instances on behalf of the tests and answers their control commands
// (RemoteProtocol.h). Usage: tavre_test_server PORT_FILE. It writes its control port to
// the file and ends by itself after ten idle minutes.
#include "RemoteProtocol.h"
#include "support/TestCertificates.h"
#include "support/TestHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// A single loop does all the work: main accepts one control connection at a time, Serve reads one
// command line from it and sends back the reply, and Answer runs the command against this table. A
// server made by "new" outlives its connection and stays here until "delete" or the end of the
// process, so later commands find it by the id in the "new" reply. Since only this loop touches
// the table and the id counter, neither needs a lock.
std::map<int, std::unique_ptr<TestHttpServer>> g_servers;
// Incremented before use, so the first id is 1, and a deleted id is not handed out again.
int g_nLastId = 0;

// Consumes six consecutive words: with i = 3 these are words 3 to 8. A missing word or a
// non-number throws, which Serve turns into an error reply.
Fault ReadFault(const std::vector<std::string>& w, size_t i) {
    Fault f;
    f.kind = static_cast<Fault::Kind>(std::stoi(w.at(i)));
    f.n = std::stoll(w.at(i + 1));
    f.status = std::stoi(w.at(i + 2));
    f.stallMs = std::stoll(w.at(i + 3));
    f.rate = std::stoll(w.at(i + 4));
    f.location = w.at(i + 5);
    return f;
}

// Nine fixed words come first, then a name and a value per header, so a request with two headers
// gives 13 words.
std::string Record(const RequestRecord& r) {
    std::vector<std::string> w = {r.method,
                                  r.target,
                                  r.hasRange ? "1" : "0",
                                  std::to_string(r.rangeStart),
                                  std::to_string(r.rangeEnd),
                                  std::to_string(r.rangeSuffix),
                                  std::to_string(r.status),
                                  std::to_string(r.connectionId),
                                  std::to_string(static_cast<int>(r.fault))};
    for (const auto& h : r.headers) {
        w.push_back(h.first);
        w.push_back(h.second);
    }
    return remote::EncodeLine(w);
}

// The reply to one command line: "ok ..." or "error TEXT".
std::string Answer(const std::vector<std::string>& w) {
    const std::string& cmd = w.at(0);
    if (cmd == "new") {
        TestHttpServer::Options o;
        o.https = w.at(1) == "1";
        o.cert = static_cast<TestHttpServer::Cert>(std::stoi(w.at(2)));
        o.bindAddress = w.at(3);
        o.port = static_cast<uint16_t>(std::stoi(w.at(4)));
        auto p = std::make_unique<TestHttpServer>(o);
        const int id = ++g_nLastId;
        // Port and CA path must be read before the move into the table, which leaves p null.
        const std::string strPort = std::to_string(p->port());
        const std::string strCa = o.https ? p->CaFile() : std::string();
        g_servers[id] = std::move(p);
        return remote::EncodeLine({"ok", std::to_string(id), strPort, strCa});
    }
    // Answered before the lookup below, because this command carries no server id.
    if (cmd == "cafile") return remote::EncodeLine({"ok", TestCaFile()});
    // Throws for an unknown id, so no command below runs without a live server.
    TestHttpServer& s = *g_servers.at(std::stoi(w.at(1)));
    if (cmd == "delete") {
        // Destroys the server and leaves s dangling; only the plain "ok" reply may follow.
        g_servers.erase(std::stoi(w.at(1)));
    } else if (cmd == "file") {
        s.AddFile(w.at(2), std::stoull(w.at(3)), static_cast<uint32_t>(std::stoul(w.at(4))));
    } else if (cmd == "header") {
        s.SetFileHeader(w.at(2), w.at(3));
    } else if (cmd == "badbyte") {
        s.SetBadByte(w.at(2), std::stoll(w.at(3)));
    } else if (cmd == "validators") {
        s.SetValidators(w.at(2), w.at(3), w.at(4));
    } else if (cmd == "fault") {
        s.PushFault(w.at(2), ReadFault(w, 3));
    } else if (cmd == "standing") {
        s.SetStandingFault(w.at(2), ReadFault(w, 3));
    } else if (cmd == "requests") {
        // The one reply of several lines: "ok", a line per request, then a lone "." as end mark.
        std::string out = remote::EncodeLine({"ok"});
        for (const RequestRecord& r : s.Requests()) out += Record(r);
        return out + ".\n";
    } else if (cmd == "clear") {
        s.ClearRequests();
    } else if (cmd == "connections") {
        return remote::EncodeLine({"ok", std::to_string(s.ConnectionCount())});
    } else {
        return remote::EncodeLine({"error", "unknown command " + cmd});
    }
    return remote::EncodeLine({"ok"});
}

void Serve(int fd) {
    std::string strLine;
    char buf[4096];
    while (strLine.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The wait starts anew for each chunk; a client silent for five seconds is dropped without
        // a reply, so that others get their turn.
        if (poll(&p, 1, 5000) <= 0) return;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        strLine.append(buf, static_cast<size_t>(n));
    }
    // Cuts the newline and anything after it: one connection carries one command.
    strLine.erase(strLine.find('\n'));
    std::string strReply;
    try {
        strReply = Answer(remote::DecodeLine(strLine));
    } catch (const std::exception& e) {
        strReply = remote::EncodeLine({"error", e.what()});
    }
    // send may take only part of the reply, hence the loop; MSG_NOSIGNAL turns a vanished client
    // into an error instead of a fatal SIGPIPE.
    for (size_t sent = 0; sent < strReply.size();) {
        const ssize_t n = send(fd, strReply.data() + sent, strReply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT_FILE\n", argv[0]);
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t cb = sizeof addr;
    // The port in addr is still zero, so the kernel picks a free one and getsockname writes it
    // back.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), cb) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &cb) != 0) {
        std::perror("tavre_test_server: listen");
        return 1;
    }
    {
        // Written only once the socket listens; the temporary stream closes, and so flushes, at
        // the end of the statement.
        std::ofstream(argv[1]) << ntohs(addr.sin_port) << "\n";
    }
    constexpr int kIdleMs = 10 * 60 * 1000;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Each round starts a fresh ten minutes; a timeout (0) and a poll error (-1) both end the
        // loop.
        if (poll(&p, 1, kIdleMs) <= 0) break;
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        Serve(c);
        close(c);
    }
    close(fd);
    return 0;
}

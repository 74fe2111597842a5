// Serves /f.bin (6 MiB) on loopback with one fault of the hold-up table, for one run of
// one tool: bench_fault_server CASE PORT_FILE. Writes the port to the file, serves until
// killed.
#include "support/TestHttpServer.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Maps the case name to faults that are queued or left standing on the test server. Arming comes
// before the port file is written, so a client that takes the port from there finds the faults in
// place.
constexpr const char* kPath = "/f.bin";

bool Arm(TestHttpServer& s, const std::string& strCase) {
    // A default Fault takes the first place in the queue, so the fault armed after it meets the
    // request that follows the probe.
    auto probePasses = [&s] { s.PushFault(kPath, Fault()); };
    if (strCase == "hung-first-request") {
        s.PushFault(kPath, Fault::MakeStallBeforeHead(60000));
    } else if (strCase == "part-stalls") {
        probePasses();
        s.PushFault(kPath, Fault::MakeStallAfterBytes(64 * 1024, 60000));
    } else if (strCase == "part-trickles") {
        probePasses();
        s.PushFault(kPath, Fault::Make(Fault::RateLimit, 1));
    } else if (strCase == "ranges-ignored") {
        probePasses();
        s.SetStandingFault(kPath, Fault::Make(Fault::IgnoreRange));
    } else if (strCase == "garbage-status") {
        s.SetStandingFault(kPath, Fault::Make(Fault::GarbageStatus));
    } else if (strCase == "redirect-loop") {
        // The target is the path itself, so following the redirect leads back to the same standing
        // fault.
        s.SetStandingFault(kPath, Fault::MakeRedirect(302, kPath));
    } else if (strCase == "404-after-probe") {
        probePasses();
        s.SetStandingFault(kPath, Fault::MakeStatus(404));
    } else if (strCase != "none") {
        // "none" skips this branch and returns true with nothing armed.
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_fault_server CASE PORT_FILE\n");
        return 2;
    }
    TestHttpServer server;
    server.AddFile(kPath, 6 * 1024 * 1024, 7);
    server.SetValidators(kPath, "\"v1\"", "");
    if (!Arm(server, argv[1])) {
        std::fprintf(stderr, "bench_fault_server: unknown case %s\n", argv[1]);
        return 2;
    }
    // The temporary stream closes at the end of this statement, so the port is written out before
    // the endless wait.
    std::ofstream(argv[2]) << server.port() << "\n";
    for (;;) pause();
}

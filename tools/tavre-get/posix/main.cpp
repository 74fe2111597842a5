// tavre-get: downloads URLs through the tavre engine. See TavreGetApp.
#include "app/TavreGetApp.h"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A server that closes a connection must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return TavreGetApp::Run(args);
}

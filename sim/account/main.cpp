// KrSimAccountServer <ini>: the simulated remote account server until SIGINT or SIGTERM.
#include <csignal>
#include <clocale>
#include <cstdio>

#include "SimAccountServer.h"

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    if (argc != 2) {
        std::fprintf(stderr, "usage: KrSimAccountServer <ini>\n");
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the server's thread starts, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        simaccount::SimAccountServer server(simaccount::loadAccountConfig(argv[1]));
        server.start();
        std::printf("KrSimAccountServer listening on port %u\n", static_cast<unsigned>(server.port()));
        std::fflush(stdout);
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "KrSimAccountServer: %s\n", e.what());
        return 1;
    }
    return 0;
}

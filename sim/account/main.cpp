// KrSimAccountServer <ini>: the simulated remote account server until SIGINT or SIGTERM.
// KrSimAccountServer --hash: the crypt(3) SHA-512 hash of the password read from standard input,
// for the users of the INI file (read from a pipe, so no password shows in a process list).
#include <csignal>
#include <clocale>
#include <cstdio>
#include <iostream>
#include <string>

#include "SimAccountServer.h"

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    if (argc != 2) {
        std::fprintf(stderr, "usage: KrSimAccountServer <ini> | --hash\n");
        return 2;
    }
    if (std::string(argv[1]) == "--hash") {
        std::string password;
        std::getline(std::cin, password);
        const std::string hash = simaccount::hashPassword(password);
        if (password.empty() || hash.empty()) {
            std::fprintf(stderr, "KrSimAccountServer: no password on standard input, or no hash\n");
            return 1;
        }
        std::printf("%s\n", hash.c_str());
        return 0;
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

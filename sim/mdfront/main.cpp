// KrSimMdFront <ini>: a simulated market-data front serving the accounts of its INI file.
#include <csignal>
#include <cstdio>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "FrontServer.h"
#include "utils/LogCenter.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("Usage: KrSimMdFront <config file>\n");
        return 0;
    }
    utils::Configuration ini(argv[1]);
    // An unreadable file does not end the program here; loadFrontConfig still decides whether the
    // settings will do.
    if (!ini.load()) std::fprintf(stderr, "cannot read %s: defaults used\n", argv[1]);
    simmd::FrontConfig config;
    std::string error;
    if (!simmd::loadFrontConfig(ini, config, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    if (!config.logProperties.empty()) utils::CLogCenter::instance()->init(config.logProperties);

    auto source = simmd::makeTickSource(config, simmd::systemClock(), error);
    if (!source) {
        KR_LOG(utils::LOG_ERROR, "%s", error.c_str());
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The last colon splits host from port. Without a colon the port is -1, which the check inside
    // the try refuses, so it is reported like a failed listen.
    const size_t colon = config.listenAddress.rfind(':');
    const std::string host = config.listenAddress.substr(0, colon);
    const int port = colon == std::string::npos ? -1 : std::atoi(config.listenAddress.c_str() + colon + 1);
    boost::asio::io_context io;
    // Declared after io, so main's reference is released before io is destroyed.
    std::shared_ptr<simmd::FrontServer> server;
    try {
        if (port < 0 || port > 65535) throw std::runtime_error("bad port");
        server = std::make_shared<simmd::FrontServer>(io, host, static_cast<uint16_t>(port), config, std::move(source));
        server->start(true);
    } catch (const std::exception& e) {
        KR_LOG(utils::LOG_ERROR, "cannot listen on %s: %s", config.listenAddress.c_str(), e.what());
        std::fprintf(stderr, "cannot listen on %s: %s\n", config.listenAddress.c_str(), e.what());
        return 1;
    }
    // Port 0 passes the check and lets the system pick one, so the logged port comes from the
    // server.
    KR_LOG(utils::LOG_INFO, "front listening on %s:%u", host.c_str(), server->localPort());
    server->startTicks();

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // Runs on either I/O thread; io.stop() makes both run() calls return. The captured references
    // stay valid because main leaves only after both have ended.
    signals.async_wait([&](const boost::system::error_code&, int) {
        server->stop();
        io.stop();
    });
    std::thread second([&io] { io.run(); });
    io.run();
    // Destroying a thread that is still joinable would terminate the process.
    second.join();
    return 0;
}

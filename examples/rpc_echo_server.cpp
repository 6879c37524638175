// rpc_echo_server <ip> <port>: serves "echo", which answers with its params. Prints the address it
// listens on (the real port when 0 is given) and runs until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "net/RPCServer.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <ip> <port>\n", argv[0]);
        return 2;
    }
    boost::asio::io_context io;
    std::shared_ptr<net::RPCServer> server;
    try {
        net::HandlerTable handlers;
        // Answered through sendResponse, so an empty params document gets its (empty) answer too.
        handlers["echo"] = [](const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) {
            net::RPCServer::sendResponse(params, seq, conn, 0);
            return bson::BSONObj();
        };
        server = std::make_shared<net::RPCServer>(io, argv[1], static_cast<uint16_t>(std::atoi(argv[2])), handlers);
        server->start(true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot listen on %s:%s: %s\n", argv[1], argv[2], e.what());
        return 1;
    }
    std::printf("rpc_echo_server listening on %s:%u\n", argv[1], static_cast<unsigned>(server->localPort()));
    std::fflush(stdout);

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        server->stop();
        io.stop();
    });
    io.run();
    return 0;
}

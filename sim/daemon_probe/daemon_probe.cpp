// daemon_probe <host:port>: calls "loginClient" at a daemon, prints the answer and keeps the
// connection (the client sends heart-beats) until SIGINT or SIGTERM. Losing the connection makes the
// daemon kill its programs. Exits 1 when the login fails.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "net/RPCClient.h"
#include "utils/LoopThread.h"
#include "utils/StringUtils.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <host:port>\n", argv[0]);
        return 2;
    }
    std::string host;
    uint16_t port = 0;
    utils::splitHostPort(argv[1], host, port);

    // Taken by sigwait below, never by a handler, on every thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    utils::LoopThread loop("daemonProbe", utils::EOnThrow::EndProcess);
    boost::asio::io_context& io = loop.io();
    loop.start();
    auto client = std::make_shared<net::RPCClient>(io, host, port);

    int status = 0;
    try {
        bson::BSONObj answer;
        client->call("connect", bson::BSONObj(), answer);
        bson::BSONObjBuilder b;
        b.append("client_id", 0);
        client->call("loginClient", b.obj(), answer);
        std::printf("loginClient %s: %s\n", argv[1], answer.jsonString().c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stopSignals, &sig);
    } catch (const bson::BSONObj& error) {
        std::fprintf(stderr, "loginClient %s failed: %s\n", argv[1], error.jsonString().c_str());
        status = 1;
    }
    client->stop();
    loop.stop();
    return status;
}

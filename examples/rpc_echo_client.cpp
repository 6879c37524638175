// rpc_echo_client <ip> <port> [text]: connects to an echo server, calls "echo" once with the text
// and prints the answer. Exits 0 when the answer equals what was sent.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "net/RPCClient.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s <ip> <port> [text]\n", argv[0]);
        return 2;
    }
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread ioThread([&io] { io.run(); });
    auto client = std::make_shared<net::RPCClient>(io, argv[1], static_cast<uint16_t>(std::atoi(argv[2])));

    bson::BSONObjBuilder b;
    b.append("text", argc == 4 ? argv[3] : "hello");
    b.append("n", 42);
    const bson::BSONObj sent = b.obj();
    int status = 1;
    try {
        bson::BSONObj answer;
        client->call("connect", bson::BSONObj(), answer);
        client->call("echo", sent, answer);
        std::printf("%s\n", answer.jsonString().c_str());
        status = answer == sent ? 0 : 1;
    } catch (const bson::BSONObj& error) {
        std::fprintf(stderr, "call failed: %s\n", error.jsonString().c_str());
    }
    client->stop();
    work.reset();
    io.stop();
    ioThread.join();
    return status;
}

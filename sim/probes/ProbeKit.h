// Public header of kr_probe_kit.
// Shared by the command-line probes: the "host:port" argument, one RPC client on its own I/O
// thread, and masked JSON lines on standard output.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "net/RPCClient.h"
#include "utils/BsonUtils.h"
#include "utils/LoopThread.h"

namespace probe {

// Prints {kind: doc} as one JSON line, passwords masked; callbacks of any thread may print.
inline void printLine(const char* kind, const bson::BSONObj& doc) {
    static std::mutex lock;
    bson::BSONObjBuilder b;
    b.append(kind, doc);
    const std::string line = utils::bsonToJson(utils::maskPasswords(b.obj()));
    std::lock_guard<std::mutex> hold(lock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// "host:port" with a port of 1-65535.
struct Address {
    std::string text, host;
    uint16_t port = 0;
    bool parse(const std::string& address) {
        text = address;
        const size_t colon = address.rfind(':');
        const int n = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
        if (n <= 0 || n > 65535) return false;
        host = address.substr(0, colon);
        port = static_cast<uint16_t>(n);
        return true;
    }
};

// An RPC client of the address whose I/O runs on a thread of its own until the object goes.
class Client {
public:
    explicit Client(const Address& address) {
        m_loop.start();
        rpc = std::make_shared<net::RPCClient>(m_loop.io(), address.host, address.port);
        net::NetClientParam param;
        param.address = address.text;
        rpc->setParam(param);
    }
    ~Client() {
        rpc->stop();
        m_loop.stop();
        rpc.reset();  // before the I/O service it was made with
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::shared_ptr<net::RPCClient> rpc;

private:
    utils::LoopThread m_loop{"probeClient", utils::EOnThrow::EndProcess};
};

}  // namespace probe

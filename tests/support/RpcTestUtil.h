// Internal to tests/: shared by the suites.
// Loopback fixtures of the RPC client suites: a test server on the framework's own RPC server, and
// a recorder of call deliveries.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "NetTestUtil.h"
#include "net/RPCClient.h"
#include "net/RPCServer.h"
#include "utils/ErrorTable.h"

namespace rpctest {

using namespace nettest;

// Shortened timings; individual tests shorten further what they measure.
inline net::RPCClientTimings fastTimings(std::chrono::milliseconds callTimeout = 10s) {
    net::RPCClientTimings t;
    t.callTimeout = callTimeout;
    t.retryUnit = 50ms;
    t.net.reconnectDelay = 50ms;
    t.net.acceptRetry = 50ms;
    return t;
}

// Every delivery to a callback, with the thread it ran on.
class Recorder : public std::enable_shared_from_this<Recorder> {
public:
    struct Delivery {
        bson::BSONObj result;
        bson::BSONObj error;
        bool first = false;
        std::thread::id thread;
    };

    net::ResultCallback callback() {
        return [self = shared_from_this()](const bson::BSONObj& r, const bson::BSONObj& e, bool first) {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_deliveries.push_back({r, e, first, std::this_thread::get_id()});
        };
    }
    bool waitFor(size_t n, std::chrono::milliseconds limit = 10s) {
        return waitUntil([&] { return size() >= n; }, limit);
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deliveries.size();
    }
    Delivery at(size_t i) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deliveries.at(i);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Delivery> m_deliveries;
};

inline std::shared_ptr<Recorder> recorder() { return std::make_shared<Recorder>(); }

inline int errorId(const bson::BSONObj& error) { return error["ErrorID"].numberInt(); }

// An RPC server on 127.0.0.1 with its own I/O threads. Its functions:
//   "echo"   answers with its params (an empty document too)
//   "fail"   answers with the error {"ErrorID": 42, "ErrorMsg": "bad"}
//   "silent" never answers
//   "stream" answers {"n": 1}, {"n": 2}, {"n": 3} under the request's number, then the error 7
class TestServer {
public:
    explicit TestServer(uint16_t port = 0, net::HandlerTable extra = {}) {
        net::HandlerTable handlers = {
            {"echo", [](const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) {
                 net::RPCServer::sendResponse(params, seq, conn, 0);
                 return bson::BSONObj();
             }},
            {"fail", [](const bson::BSONObj&, int64_t, const net::NetConnectionPtr&) -> bson::BSONObj {
                 throw utils::makeErrorObject(42, "bad");
             }},
            {"silent", [](const bson::BSONObj&, int64_t, const net::NetConnectionPtr&) { return bson::BSONObj(); }},
            {"stream", [](const bson::BSONObj&, int64_t seq, const net::NetConnectionPtr& conn) {
                 for (int n = 1; n <= 3; ++n) {
                     bson::BSONObjBuilder b;
                     b.append("n", n);
                     net::RPCServer::sendResponse(b.obj(), seq, conn, 0);
                 }
                 net::RPCServer::sendResponse(utils::makeErrorObject(7, "end"), seq, conn, 1);
                 return bson::BSONObj();
             }},
        };
        for (auto& h : extra) handlers[h.first] = h.second;
        server = std::make_shared<net::RPCServer>(io.io, "127.0.0.1", port, handlers, fastTimings().net);
        server->start(true);
    }
    ~TestServer() { server->stop(); }
    uint16_t port() const { return server->localPort(); }

    IoThreads io;
    std::shared_ptr<net::RPCServer> server;
};

}  // namespace rpctest

// Internal to broker/: included by its own source files only.
// The broker host's RPC front end: one function, "request", plus the framework's connection events.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "net/NetParams.h"
#include "net/RPCServer.h"

namespace broker {

class BrokerCenter;

class BrokerServer : public std::enable_shared_from_this<BrokerServer> {
public:
    // Registers the handlers and opens the server on ip:port (socket errors are thrown). The
    // server's receive watchdog closes a connection silent for 30 s.
    void init(boost::asio::io_context& ioService, const std::string& ip, uint16_t port,
              const std::shared_ptr<BrokerCenter>& center, const net::NetTimings& timings = net::NetTimings());
    void stop();
    uint16_t port() const;

    bson::BSONObj onConnected(const bson::BSONObj& params, int64_t seq, const std::shared_ptr<net::NetConnection>& conn);
    bson::BSONObj onError(const bson::BSONObj& params, int64_t seq, const std::shared_ptr<net::NetConnection>& conn);

private:
    std::shared_ptr<net::RPCServer> m_server;
    // Weak: the center owns this server.
    std::weak_ptr<BrokerCenter> m_center;
};

}  // namespace broker

/*
 * Wires an RPC server to the broker's center and answers the connection events. init builds a
 * handler table and passes it to the RPC server it creates: "request" goes straight to the center,
 * while the two connection events come back to this object. A lost connection is logged here and
 * then passed on to the center. Until init has run there is no server, so stop does nothing and
 * port gives 0.
 */
#include "BrokerServer.h"

#include "BrokerCenter.h"
#include "BrokerLog.h"

namespace broker {

void BrokerServer::init(boost::asio::io_context& ioService, const std::string& ip, uint16_t port,
                        const std::shared_ptr<BrokerCenter>& center, const net::NetTimings& timings) {
    m_center = center;
    std::weak_ptr<BrokerCenter> weakCenter = center;
    net::HandlerTable handlers;
    std::weak_ptr<BrokerServer> self = weak_from_this();
    // The table goes to the server this object owns, so a strong pointer here could form a cycle.
    // weak_from_this needs the object to be held by a shared_ptr already; otherwise lock fails and
    // the handler returns an empty object.
    handlers["onConnected"] = [self](const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) {
        if (auto s = self.lock()) return s->onConnected(params, seq, conn);
        return bson::BSONObj();
    };
    handlers["onError"] = [self](const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) {
        if (auto s = self.lock()) return s->onError(params, seq, conn);
        return bson::BSONObj();
    };
    handlers["request"] = [weakCenter](const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) {
        if (auto c = weakCenter.lock()) return c->request(params, seq, conn);
        return bson::BSONObj();
    };
    BROKER_INFO((boost::format("init broker server listen, %s:%d") % ip % port).str());
    m_server = std::make_shared<net::RPCServer>(ioService, ip, port, handlers, timings);
    m_server->start(true);
}

void BrokerServer::stop() {
    if (m_server) m_server->stop();
}

uint16_t BrokerServer::port() const { return m_server ? m_server->localPort() : 0; }

bson::BSONObj BrokerServer::onConnected(const bson::BSONObj&, int64_t, const std::shared_ptr<net::NetConnection>& conn) {
    BROKER_INFO((boost::format("Client connected %1%: %2%") % conn->remoteAddress() % conn->remotePort()).str());
    return bson::BSONObj();
}

bson::BSONObj BrokerServer::onError(const bson::BSONObj& params, int64_t seq, const std::shared_ptr<net::NetConnection>& conn) {
    BROKER_WARN((boost::format("Client lost %1%: %2%, error: %3%") % conn->remoteAddress() % conn->remotePort() %
                 params["error"].str())
                    .str());
    if (auto center = m_center.lock()) center->onError(params, seq, conn);
    return bson::BSONObj();
}

}  // namespace broker

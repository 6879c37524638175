/*
 * Joins the TCP server to the request processor. Each new connection gets this server as its
 * processor, and connection events run through the same handler table as the peer's requests. The
 * static senders only wrap a document and pass it to the given connection.
 */
#include "net/RPCServer.h"

#include <boost/asio/strand.hpp>

#include "net/RPCMessage.h"
#include "utils/StringUtils.h"

namespace net {

RPCServer::RPCServer(boost::asio::io_context& io, const std::string& host, uint16_t port, const HandlerTable& handlers,
                     const NetTimings& timings)
    : NetServer(io, host, port, true, timings) {
    // start parses this text back into m_host and m_port, so an address edited through param() is
    // picked up there.
    m_param.address = host + ":" + std::to_string(port);
    setHandlers(handlers);
}

void RPCServer::onConnected(const NetConnectionPtr& conn) {
    // Sequence 0 keeps a table without this handler silent, as the processor reports an unknown
    // name only under another number.
    processRequest("onConnected", bson::BSONObj(), 0, conn, RequestOrigin::ConnectionEvent);
    if (m_param.timeout >= 1) conn->startWatchdog();
}

void RPCServer::onError(const ErrorCode& ec, const NetConnectionPtr& conn) {
    bson::BSONObjBuilder b;
    b.append("error", ec.message());
    processRequest("onError", b.obj(), 0, conn, RequestOrigin::ConnectionEvent);
}

NetConnectionPtr RPCServer::createConnection() {
    boost::asio::io_context& io = nextConnectionIo();
    auto conn = std::make_shared<RPCConnection>(io, boost::asio::make_strand(io), m_timings);
    // shared_from_this needs a server already owned by a shared_ptr, so connections cannot be
    // created from the constructor.
    conn->setProcessor(std::static_pointer_cast<RPCServer>(shared_from_this()));
    return conn;
}

int RPCServer::start(bool async) {
    utils::splitHostPort(m_param.address, m_host, m_port);
    return NetServer::start(async);
}

void RPCServer::stop() { NetServer::stop(); }

bool RPCServer::sendResponse(const bson::BSONObj& params, int64_t seq, const NetConnectionPtr& conn, int status) {
    return sendPacket(makeResponse(status, params), seq, conn, PACKET_RPC);
}

bool RPCServer::sendNotification(const std::string& method, const bson::BSONObj& params, const NetConnectionPtr& conn) {
    return sendPacket(makeNotification(method, params), 0, conn, PACKET_NOTIFICATION);
}

}  // namespace net

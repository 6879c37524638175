/*
 * Listening end of the hub: it supplies the connection object for a subscriber, reports
 * connections that come and go, and routes the protocol's requests to the manager. The manager
 * arrives after construction through setManager, so the code that reports a lost connection
 * fetches it under a mutex and copes with null.
 */
#include "HubServer.h"

#include <boost/asio/strand.hpp>

#include "HubConnection.h"
#include "QuoterLog.h"
#include "VssManager.h"

namespace mdquoter {

CHubServer::CHubServer(const std::string& host, uint16_t port, const std::shared_ptr<boost::asio::io_context>& io,
                       const std::shared_ptr<utils::Configuration>& configuration, const log4cxx::LoggerPtr& logger,
                       const net::NetTimings& timings)
    : net::RPCServer(*io, host, port, net::HandlerTable(), timings),
      m_configuration(configuration),
      m_logger(logger),
      m_writeStarter(std::make_shared<WriteStarter>(*io)) {}

void CHubServer::onConnected(const net::NetConnectionPtr& conn) {
    MDQ_INFO(m_logger, (boost::format("Calc connected %1%: %2%") % conn->remoteAddress() % conn->remotePort()).str());
}

// manager() returns its own reference and gives the lock back first, so the manager stays alive
// through onConnectionLost, which runs without the mutex held. Before setManager the loss is only
// logged.
void CHubServer::onError(const net::ErrorCode& ec, const net::NetConnectionPtr& conn) {
    MDQ_WARN(m_logger, (boost::format("Calc lost %1%: %2%, error: %3%") % conn->remoteAddress() % conn->remotePort() %
                        ec.message()).str());
    // The subscriber subscribes again after it reconnects: what the lost connection held would
    // otherwise stay in the book for good.
    if (auto manager = this->manager()) manager->onConnectionLost(conn);
}

net::NetConnectionPtr CHubServer::createConnection() {
    // A strand for each connection keeps its handlers from overlapping, however many threads run
    // the service.
    auto conn = std::make_shared<HubConnection>(m_io, boost::asio::make_strand(m_io), m_timings);
    conn->setProcessor(std::static_pointer_cast<net::RPCServer>(shared_from_this()));
    // Set before the connection is handed out, because queue() reads the starter without a lock.
    conn->setWriteStarter(m_writeStarter);
    return conn;
}

void CHubServer::setManager(const std::shared_ptr<CVssManager>& manager) {
    std::lock_guard<std::mutex> lock(m_managerLock);
    m_manager = manager;
}

std::shared_ptr<CVssManager> CHubServer::manager() const {
    std::lock_guard<std::mutex> lock(m_managerLock);
    return m_manager;
}

void CHubServer::registerFunctions(const std::shared_ptr<CVssManager>& manager) {
    using std::placeholders::_1;
    using std::placeholders::_2;
    using std::placeholders::_3;
    // Each bound function holds its own reference to this manager: a later setManager changes who
    // hears of lost connections, not who serves these requests.
    registerHandler("subscribeByCount", std::bind(&CVssManager::subscribeByCount, manager, _1, _2, _3));
    registerHandler("unsubscribe", std::bind(&CVssManager::unsubscribe, manager, _1, _2, _3));
    registerHandler("subscribeStatus", std::bind(&CVssManager::subscribeStatus, manager, _1, _2, _3));
    registerHandler("onError", std::bind(&CVssManager::onError, manager, _1, _2, _3));
    registerHandler("reloadConfig", std::bind(&CVssManager::reloadConfig, manager, _1, _2, _3));
}

}  // namespace mdquoter

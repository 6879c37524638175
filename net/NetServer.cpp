/*
 * Runs a TCP accept loop. start posts startAccept to the strand; that creates a connection and
 * waits for a client on its socket, and onAccept registers the connection, starts it and calls
 * startAccept again. An accept error goes through the retry timer instead. stop may come from
 * another thread, so m_acceptMutex guards the acceptor, the timer and the setting of m_stopped. A
 * shared_ptr must own the server before start, because the handlers keep it alive through
 * shared_from_this.
 */
#include "net/NetServer.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "utils/LogCenter.h"

namespace net {

NetServer::NetServer(boost::asio::io_context& io, const std::string& host, uint16_t port, bool reuseAddress,
                     const NetTimings& timings)
    : m_io(io),
      m_timings(timings),
      m_host(host),
      m_port(port),
      m_strand(boost::asio::make_strand(io)),
      m_acceptor(io),
      m_retryTimer(io) {
    using boost::asio::ip::tcp;
    const tcp::endpoint endpoint(boost::asio::ip::make_address(host), port);
    m_acceptor.open(endpoint.protocol());
    if (reuseAddress) m_acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_acceptor.set_option(boost::asio::socket_base::keep_alive(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen(boost::asio::socket_base::max_listen_connections);
}

NetServer::~NetServer() = default;

void NetServer::onConnected(const NetConnectionPtr&) {}

void NetServer::onError(const ErrorCode&, const NetConnectionPtr&) {}

void NetServer::onWrite(size_t, const NetConnectionPtr&) {}

NetConnectionPtr NetServer::createConnection() { return std::make_shared<NetConnection>(nextConnectionIo(), m_timings); }

void NetServer::spreadConnections(std::vector<boost::asio::io_context*> services) { m_connectionIos = std::move(services); }

boost::asio::io_context& NetServer::nextConnectionIo() {
    if (m_connectionIos.empty()) return m_io;
    // Round robin: with 3 services the counter values 0, 1, 2, 3 pick indexes 0, 1, 2, 0. Relaxed
    // order is enough because the list itself is fixed before start.
    return *m_connectionIos[m_nNextIo.fetch_add(1, std::memory_order_relaxed) % m_connectionIos.size()];
}

int NetServer::start(bool) {
    boost::asio::post(m_strand, [self = shared_from_this()] { self->startAccept(); });
    return 0;
}

void NetServer::stop() {
    {
        std::lock_guard<std::mutex> lock(m_acceptMutex);
        m_stopped = true;
        m_retryTimer.cancel();
        ErrorCode ignored;
        m_acceptor.close(ignored);
    }
    closeAll();
}

uint16_t NetServer::localPort() const {
    std::lock_guard<std::mutex> lock(m_acceptMutex);
    ErrorCode ec;
    const auto endpoint = m_acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void NetServer::startAccept() {
    NetConnectionPtr conn = createConnection();
    conn->setOwner(std::weak_ptr<NetManager>(shared_from_this()));
    std::lock_guard<std::mutex> lock(m_acceptMutex);
    if (m_stopped) return;
    // The handler holds conn as well as the server: the connection is not in the set yet, and its
    // socket must outlive the accept.
    m_acceptor.async_accept(conn->socket(),
                            boost::asio::bind_executor(m_strand, [self = shared_from_this(), conn](const ErrorCode& ec) {
                                self->onAccept(conn, ec);
                            }));
}

void NetServer::onAccept(const NetConnectionPtr& conn, const ErrorCode& ec) {
    if (ec) {
        std::lock_guard<std::mutex> lock(m_acceptMutex);
        if (m_stopped) return;
        KR_LOG(utils::LOG_WARN, "accept on %s:%u failed: %s", m_host.c_str(),
               static_cast<unsigned>(m_port), ec.message().c_str());
        m_retryTimer.expires_after(m_timings.acceptRetry);
        m_retryTimer.async_wait(boost::asio::bind_executor(m_strand, [self = shared_from_this()](const ErrorCode& e) {
            if (!e && !self->m_stopped) self->startAccept();
        }));
        return;
    }
    conn->readRemoteEndpoint();
    conn->prepareSocket();
    {
        // Checked and added under the lock that stop() sets the flag under, so a connection is
        // either refused here or closed by stop().
        std::lock_guard<std::mutex> lock(m_acceptMutex);
        // stop() ran after this accept had completed. The connection is not in the set, so
        // closeAll cannot reach it and its socket is closed here.
        if (m_stopped) {
            ErrorCode ignored;
            conn->socket().close(ignored);
            return;
        }
        addConnection(conn);
    }
    // Runs after the mutex is released: m_acceptMutex is not recursive, so code called from here
    // could not otherwise use stop() or localPort().
    conn->onStarted();
    startAccept();
}

}  // namespace net

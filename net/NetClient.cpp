/*
 * Keeps one outgoing TCP connection: it dials the host directly or through a proxy, and after an
 * error waits the reconnect delay and dials again. An attempt runs from beginConnect, which claims
 * it and makes the connection current, through the dial to onConnectDone, which starts the
 * connection or passes the error to onError. m_connecting keeps attempts from overlapping and
 * m_current tells whether a late result still matters; m_clientMutex guards both. A shared_ptr
 * must own the client, since its handlers hold it through shared_from_this.
 */
#include "net/NetClient.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "utils/LogCenter.h"

namespace net {

NetClient::NetClient(boost::asio::io_context& io, const std::string& host, uint16_t port, const NetTimings& timings)
    : m_io(io), m_timings(timings), m_host(host), m_port(port), m_reconnectTimer(io),
      m_control(boost::asio::make_strand(io)) {}

NetClient::~NetClient() = default;

// Errors from a connection that is no longer current are ignored, or they would set off a needless
// reconnect. A null conn means the attempt failed before a connection existed.
void NetClient::onError(const ErrorCode&, const NetConnectionPtr& conn) {
    if (conn && !isCurrent(conn)) return;
    scheduleReconnect();
}

NetConnectionPtr NetClient::createConnection() { return std::make_shared<NetConnection>(m_io, m_timings); }

int NetClient::start(bool async) {
    if (async) {
        boost::asio::post(m_control, [self = shared_from_this()] { self->connectAsync(); });
    } else {
        connect();
    }
    // The result is 1 in both modes and says nothing about the outcome; a failed connect shows up
    // in onError.
    return 1;
}

void NetClient::stop() {
    boost::asio::post(m_control, [self = shared_from_this()] {
        {
            std::lock_guard<std::mutex> lock(self->m_clientMutex);
            // A connect still in flight finds itself no longer current and closes its socket.
            self->m_current.reset();
            self->m_connecting = false;
        }
        self->closeAll();
    });
}

// Three outcomes: a new connection that the caller must dial; null with *open set when the current
// one is up; null alone when another attempt is under way.
NetConnectionPtr NetClient::beginConnect(NetConnectionPtr* open) {
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (m_connecting) return nullptr;
        if (m_current && m_current->isConnected()) {
            *open = m_current;
            return nullptr;
        }
        m_connecting = true;
    }
    NetConnectionPtr conn;
    try {
        conn = createConnection();
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        // Otherwise the flag would stay set and later attempts would return null at the check
        // above.
        m_connecting = false;
        throw;
    }
    // A weak pointer, because the client holds the connection in m_current and a strong one back
    // would be a cycle.
    conn->setOwner(std::weak_ptr<NetManager>(shared_from_this()));
    std::lock_guard<std::mutex> lock(m_clientMutex);
    m_current = conn;
    return conn;
}

NetConnectionPtr NetClient::beginOrReport() {
    NetConnectionPtr open;
    NetConnectionPtr conn = beginConnect(&open);
    // Called after beginConnect has released m_clientMutex, so the hook may use methods that lock
    // it.
    if (open) onAlreadyConnected(open);
    return conn;
}

void NetClient::onAlreadyConnected(const NetConnectionPtr&) {}

void NetClient::connectAsync() {
    NetConnectionPtr conn;
    try {
        conn = beginOrReport();
        if (!conn) return;
        const ProxySettings proxy = proxySettings();
        if (proxy.type != ProxySettings::DIRECT) {
            connectThroughProxy(conn, proxy);
            return;
        }
        // make_address takes only a numeric address; a host name makes it throw, and the attempt
        // then ends in failConnect.
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(m_host), m_port);
        conn->socket().async_connect(endpoint, [self = shared_from_this(), conn](const ErrorCode& ec) {
            self->onConnectDone(conn, ec, true);
        });
    } catch (const boost::system::system_error& e) {
        failConnect(conn, e.code());
    } catch (...) {
        failConnect(conn, errorAborted());
    }
}

void NetClient::connect() {
    NetConnectionPtr conn;
    try {
        conn = beginOrReport();
        // Here even DIRECT goes through proxyConnect, and the attempt is over when this returns.
        if (conn) connectThroughProxy(conn, proxySettings());
    } catch (const boost::system::system_error& e) {
        failConnect(conn, e.code());
    } catch (...) {
        failConnect(conn, errorAborted());
    }
}

void NetClient::connectThroughProxy(const NetConnectionPtr& conn, const ProxySettings& proxy) {
    ErrorCode ec;
    const int result = proxyConnect(proxy, ec, m_host + ":" + std::to_string(m_port), conn->socket());
    if (result == PROXY_TIMED_OUT) ec = errorTimedOut();
    onConnectDone(conn, result == PROXY_CONNECTED ? ErrorCode() : ec, false);
}

void NetClient::onConnectDone(const NetConnectionPtr& conn, const ErrorCode& ec_, bool readRemote) {
    ErrorCode ec = ec_;
    // Dialling a local port that nobody listens on can be handed that very port as the socket's own
    // and "connect" it to itself; such a socket would hold the port its server wants to listen on.
    // Closed at once without a linger, since a closed one would still hold it for a minute.
    if (!ec && conn->isConnectedToItself()) {
        ErrorCode ignored;
        conn->socket().set_option(boost::asio::socket_base::linger(true, 0), ignored);
        conn->socket().close(ignored);
        ec = boost::asio::error::connection_refused;
    }
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (m_current != conn) {
            // Stopped meanwhile: nobody wants this connection any more.
            ErrorCode ignored;
            conn->socket().close(ignored);
            return;
        }
        m_connecting = false;
    }
    // The lock is released by now: onError takes the same non-recursive mutex again through
    // isCurrent and scheduleReconnect.
    if (ec) {
        logConnectFailure(ec);
        onError(ec, conn);
        return;
    }
    // True only for the direct asynchronous dial; through a proxy the socket's remote end would be
    // the proxy, not the host.
    if (readRemote) conn->readRemoteEndpoint();
    conn->prepareSocket();
    addConnection(conn);
    conn->onStarted();
}

// With a connection, the failure takes the usual path, so an attempt stopped meanwhile is closed
// without a reconnect. Without one there is nothing to compare with m_current, and only the flag
// is reset.
void NetClient::failConnect(const NetConnectionPtr& conn, const ErrorCode& ec) {
    if (conn) {
        onConnectDone(conn, ec, false);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        m_connecting = false;
    }
    logConnectFailure(ec);
    onError(ec, nullptr);
}

void NetClient::logConnectFailure(const ErrorCode& ec) const {
    KR_LOG(utils::LOG_WARN, "connect to %s:%u failed: %s", m_host.c_str(), static_cast<unsigned>(m_port),
           ec.message().c_str());
}

void NetClient::scheduleReconnect() {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    // Setting a new expiry cancels a wait still pending, whose handler then gets an error and does
    // not connect; several errors in a row thus lead to one reconnect, timed from the last.
    m_reconnectTimer.expires_after(m_timings.reconnectDelay);
    m_reconnectTimer.async_wait(boost::asio::bind_executor(m_control, [self = shared_from_this()](const ErrorCode& ec) {
        if (!ec) self->connectAsync();
    }));
}

void NetClient::cancelReconnect() {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    m_reconnectTimer.cancel();
}

NetConnectionPtr NetClient::currentConnection() const {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    return m_current;
}

void NetClient::setProxySettings(const ProxySettings& settings) {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    m_proxy = settings;
}

// Returns a copy, so an attempt keeps the settings it began with and a change applies from the
// next one.
ProxySettings NetClient::proxySettings() const {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    return m_proxy;
}

bool NetClient::isCurrent(const NetConnectionPtr& conn) const {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    return m_current == conn;
}

}  // namespace net

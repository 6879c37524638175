#include "TraderClient/RPCClient.h"

#include <cstdlib>
#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "utils/ErrorTable.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

CRPCClient::CRPCClient(const std::string& address, const CRPCClientTimings& timings)
    : m_strAddress(address), m_runMutex(std::make_shared<std::mutex>()), m_timings(timings) {
    const auto colon = m_strAddress.find(':');
    if (colon == std::string::npos) return;
    m_strHost = m_strAddress.substr(0, colon);
    m_nPort = std::atoi(m_strAddress.c_str() + colon + 1);
    m_loop.emplace("krRpcClient", utils::EOnThrow::EndProcess);
    m_loop->setRunLock(m_runMutex);
    m_ioService = m_loop->sharedIo();
    m_rpcClient = std::make_shared<net::RPCClient>(*m_ioService, m_strHost, static_cast<uint16_t>(m_nPort),
                                                   m_timings.client);
    m_reconnectTimer = std::make_unique<boost::asio::steady_timer>(*m_ioService);
}

CRPCClient::~CRPCClient() {
    shutdown();
    // The timer and the net client live on the I/O service: they go before it.
    m_reconnectTimer.reset();
    m_rpcClient.reset();
    m_loop.reset();
    m_ioService.reset();
}

void CRPCClient::startThread() {
    if (!m_ioService) return;
    // Completions find the object through weak pointers: without an owning shared pointer none runs.
    if (weak_from_this().expired()) throw std::logic_error("CRPCClient must be held by a shared pointer");
    std::lock_guard<std::mutex> lock(m_clientMutex);
    if (m_bShutdown) return;
    // The thread holds what it runs, so it may end after the object is gone (see shutdown).
    m_loop->start();
}

void CRPCClient::run() {
    // Under m_runMutex, as the I/O thread runs it.
    if (m_loop) m_loop->runHere();
}

void CRPCClient::shutdown() {
    if (!m_ioService) return;
    std::shared_ptr<net::RPCConnection> conn;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (m_bShutdown) return;
        m_bShutdown = true;
        ++m_generation;
        m_reconnectTimer->cancel();
        conn = m_rpcClient->currentConnection();
        m_rpcClient->stop();
    }
    const bool ownThread = m_loop->runsHere();
    if (conn && m_loop->started() && !ownThread) {
        // Closed on its strand before the I/O service stops, so the peer sees the close now.
        auto closed = std::make_shared<std::promise<void>>();
        std::future<void> done = closed->get_future();
        boost::asio::post(conn->strand(), [conn, closed] {
            conn->close();
            closed->set_value();
        });
        done.wait();
    }
    // The last owner may let go inside one of our own completions: that thread cannot join
    // itself, and ends once the completion returns.
    m_loop->stop();
    m_bConnected = false;
}

void CRPCClient::connect(ConnectCallback callback) {
    KR_LOG(utils::LOG_DEBUG, "CRPCClient (%p) try to connect to %s.", static_cast<const void*>(this),
           m_strAddress.c_str());
    if (!m_rpcClient) return;
    std::lock_guard<std::mutex> lock(m_clientMutex);
    if (m_bShutdown) return;
    const uint64_t generation = ++m_generation;
    const std::weak_ptr<CRPCClient> weak = weak_from_this();
    // Posted, so the registration stays open: it hears every later outcome of the connection.
    m_rpcClient->post("connect", bson::BSONObj(),
                      [weak, callback, generation](const bson::BSONObj& r, const bson::BSONObj& e, bool first) {
                          if (const auto self = weak.lock()) self->onConnectResult(r, e, first, callback, generation);
                      });
}

void CRPCClient::onConnectResult(const bson::BSONObj& result, const bson::BSONObj& error, bool first,
                                 const ConnectCallback& callback, uint64_t generation) {
    if (!m_ioService) return;
    boost::asio::post(*m_ioService, [weak = weak_from_this(), result, error, first, callback, generation] {
        if (const auto self = weak.lock()) self->onConnected(result, error, first, callback, generation);
    });
}

void CRPCClient::onConnected(const bson::BSONObj&, const bson::BSONObj& error, bool, const ConnectCallback& callback,
                             uint64_t generation) {
    bool connected = false;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        // A later connect, a disconnect or the shutdown has taken over from this registration.
        if (m_bShutdown || generation != m_generation) return;
        connected = error.isEmpty();
        m_bConnected = connected;
        if (!connected) {
            // Re-arming cancels a wait still pending, so failures in quick succession leave one retry.
            m_reconnectTimer->expires_after(m_timings.reconnect);
            m_reconnectTimer->async_wait(
                [weak = weak_from_this(), callback, generation](const boost::system::error_code& ec) {
                    if (const auto self = weak.lock()) self->onReconnectTimer(ec, callback, generation);
                });
        }
    }
    if (callback) callback(connected);
    if (connected) {
        KR_LOG(utils::LOG_INFO, "RPC client (%p) connected to %s.", static_cast<const void*>(this),
               m_strAddress.c_str());
    } else {
        KR_LOG(utils::LOG_INFO, "RPC client (%p) connected to %s failed.", static_cast<const void*>(this),
               m_strAddress.c_str());
    }
}

void CRPCClient::onReconnectTimer(const boost::system::error_code& ec, const ConnectCallback& callback,
                                  uint64_t generation) {
    if (ec) return;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        // The timer may have fired just before a disconnect cancelled it.
        if (m_bShutdown || generation != m_generation) return;
    }
    connect(callback);
}

void CRPCClient::disconnect(ConnectCallback callback) {
    if (!m_rpcClient) return;
    std::lock_guard<std::mutex> lock(m_clientMutex);
    if (m_bShutdown) return;
    // A disconnect ends the reconnect cycle: no retry pending or already due may connect again.
    ++m_generation;
    m_reconnectTimer->cancel();
    m_rpcClient->post("disconnect", bson::BSONObj(),
                      [weak = weak_from_this(), callback](const bson::BSONObj& r, const bson::BSONObj& e, bool first) {
                          if (const auto self = weak.lock()) self->onDisconnectResult(r, e, first, callback);
                      });
}

void CRPCClient::onDisconnectResult(const bson::BSONObj& result, const bson::BSONObj& error, bool first,
                                    const ConnectCallback& callback) {
    if (!m_ioService) return;
    boost::asio::post(*m_ioService, [weak = weak_from_this(), result, error, first, callback] {
        if (const auto self = weak.lock()) self->onDisconnected(result, error, first, callback);
    });
}

void CRPCClient::onDisconnected(const bson::BSONObj&, const bson::BSONObj& error, bool,
                                const ConnectCallback& callback) {
    const bool connected = !error.isEmpty();
    m_bConnected = connected;
    if (callback) callback(connected);
    if (!connected)
        KR_LOG(utils::LOG_INFO, "RPC client (%p) disconnected from %s.", static_cast<const void*>(this),
               m_strAddress.c_str());
}

void CRPCClient::sendRequest(const std::string& func, const bson::BSONObj& params, ReplyCallback callback) {
    if (!m_rpcClient) return;
    std::lock_guard<std::mutex> lock(m_clientMutex);
    if (m_bShutdown) return;
    if (m_bConnected) {
        KR_LOG(utils::LOG_INFO, "RPC client (%p) send REQUEST \"%s\" to %s.",
               static_cast<const void*>(this), func.c_str(), m_strAddress.c_str());
        m_rpcClient->callAsync(func, params, std::move(callback));
        return;
    }
    if (!callback) return;
    // Code 1, not the net client's 200000, with the same text.
    const bson::BSONObj error = utils::makeErrorObject(1, "未建立连接");
    boost::asio::post(*m_ioService, [callback = std::move(callback), error] { callback(bson::BSONObj(), error, true); });
}

}  // namespace zaduviriv

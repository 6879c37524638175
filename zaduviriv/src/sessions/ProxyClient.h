// Public header of sessions.
// One client connection's link to the remote account server: its own thread and RPC client,
// the connection state, the login kept for re-sending after a reconnect, and the relay of
// replies and notifications back through the proxy manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/NetManager.h"
#include "net/RPCClient.h"
#include "net/bson/bson.h"
#include "records/AccountInfo.h"
#include "sessions/ServiceTimings.h"
#include "utils/LoopThread.h"

namespace zaduviriv {

class CProxyManager;

// The proxy's own refusals: {"errmsg": text}, answered with status 1.
bson::BSONObj proxyError(const char* text);

class CProxyClient : public std::enable_shared_from_this<CProxyClient> {
public:
    CProxyClient(const std::string& hosts, uint16_t port, int clientId, const std::string& userName,
                 const CServiceTimings& timings = CServiceTimings());
    ~CProxyClient();

    // Chooses the remote host and creates the RPC client.
    void init();
    // Starts the client's thread, which holds the client until its I/O service runs dry after
    // disconnect.
    void startThread();
    void setManager(CProxyManager* manager) { m_pManager = manager; }
    void setConnection(const net::NetConnectionPtr& connection) { m_pConnection = connection; }
    // Posts the request to the client's thread.
    void requestFunc(const std::string& function, const bson::BSONObj& params, int64_t seq,
                     const net::NetConnectionPtr& connection);
    // Ends the remote connection, the retries and the client's thread.
    void disconnect();

    net::NetConnectionPtr getConnection() const { return m_pConnection; }
    // The manager reads and changes these only under its exclusive lock (reads: shared).
    ClientInfo getClientInfo() const { return m_clientInfo; }
    void setClientInfo(const ClientInfo& info) { m_clientInfo = info; }
    bool isLogined() const { return m_bLogined; }
    void setLogined() { m_bLogined = true; }

    // The hosts of a ";"-separated text; adjacent separators count as one.
    static std::vector<std::string> splitHosts(const std::string& hosts);
    // The remote host chosen last (tests).
    std::string remoteHost() const;

protected:
    // Client thread.
    void do_requestFunc(const std::string& function, const bson::BSONObj& params, int64_t seq,
                        const net::NetConnectionPtr& connection);
    void onConnectState(const bson::BSONObj& error, const std::string& function, const bson::BSONObj& params,
                        int64_t seq);
    void onReconnectTimer(const boost::system::error_code& ec, int64_t seq);
    void onRequestFunc(const bson::BSONObj& reply, const bson::BSONObj& error, const std::string& function,
                       int64_t seq, const std::optional<ClientInfo>& login);
    void onReloginResult(const bson::BSONObj& reply, const bson::BSONObj& error);
    void onNotify(const std::string& method, const bson::BSONObj& params);
    // Answers the request with the error document {"errmsg": text}.
    void answer(const std::string& function, const char* text, int64_t seq);
    // (Re)creates the RPC client for the current host.
    void createRpcClient();
    // Posts "connect" with onConnectState bound to the request.
    void connect(const std::string& function, const bson::BSONObj& params, int64_t seq);
    void forward(const std::string& function, const bson::BSONObj& params, int64_t seq);

    // The client's thread ("krProxyCli"); disconnect releases its work guard on the thread.
    utils::LoopThread m_loop;
    boost::asio::io_context& m_ioService;
    std::shared_ptr<net::RPCClient> m_pRpcClient;
    boost::asio::steady_timer m_timerReconnect;
    bson::BSONObj m_loginParams;
    CProxyManager* m_pManager = nullptr;
    std::atomic<bool> m_bLogined{false};
    int m_nState = 0;
    net::NetConnectionPtr m_pConnection;
    ClientInfo m_clientInfo;
    std::vector<std::string> m_vHosts;
    int m_nHostIndex = 0;
    uint16_t m_nPort;
    std::string m_strHost;  // client thread (and init)
    bool m_bClosed = false;  // client thread
    const CServiceTimings m_timings;
    // Set by the thread once it has finished and let go of the client; outlives the client.
    const std::shared_ptr<std::atomic<bool>> m_ended = std::make_shared<std::atomic<bool>>(false);

public:
    // True once the thread has ended and let go of the client.
    std::shared_ptr<const std::atomic<bool>> endedFlag() const { return m_ended; }
};

}  // namespace zaduviriv

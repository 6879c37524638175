// Public header of sessions.
// The account-server proxy: one remote-account client per client connection; it relays the
// "proxy" entry point, admits connections whose login the account server accepted and tells the
// service center to add their users.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "net/NetManager.h"
#include "net/bson/bson.h"
#include "records/AccountInfo.h"
#include "sessions/ServiceTimings.h"
#include "utils/LoopThread.h"

namespace zaduviriv {

class CProxyClient;
class CServiceCenter;

class CProxyManager {
public:
    using ReadyCallback = std::function<void(bool)>;

    // The center's calls are virtual so that its tests can record them in place of a proxy.
    explicit CProxyManager(CServiceCenter* center, const CServiceTimings& timings = CServiceTimings());
    virtual ~CProxyManager();

    // The remote account servers ("proxyip": hosts separated by ";") and their port.
    virtual void setRemote(const std::string& hosts, int port);
    // The value appended as "user_auth" to every accepted login; never logged.
    void setUserAuth(const std::string& auth);
    // Starts the manager's thread and calls ready(true) at once, on the caller's thread.
    virtual void start(ReadyCallback ready);
    // Copies the request and posts it to the manager's thread; answered later on the connection.
    virtual void onRequest(const std::string& function, const bson::BSONObj& params, int64_t seq,
                   const net::NetConnectionPtr& connection);
    // Drops the connection's remote-account client with its login.
    virtual void onConnectionClosed(const net::NetConnectionPtr& connection);
    // By connection address ("ip:port"), under the shared lock: the login flag (false for an
    // unknown address), the identity of the accepted login (client id 2147483647 and no user name
    // for an unknown address) and the client connection (null for an unknown address).
    virtual bool isClientLogined(const std::string& address);
    virtual ClientInfo getClientInfo(const std::string& address);
    net::NetConnectionPtr getClientConnection(const std::string& address);

    // Any thread: posted to the manager's thread.
    void sendResponse(const std::string& function, const bson::BSONObj& reply, const bson::BSONObj& error,
                      int64_t seq, const net::NetConnectionPtr& connection);
    void postNotification(const std::string& method, const bson::BSONObj& params,
                          const net::NetConnectionPtr& connection);

    // The client's thread, on an accepted "login" of the identity: the client is admitted as it,
    // under the exclusive lock. The answer then goes through the manager's thread with the
    // identity it replaced (when admitted before as another one).
    void onLoginAccepted(const std::shared_ptr<CProxyClient>& client, const ClientInfo& identity,
                         const bson::BSONObj& reply, int64_t seq);

    const CServiceTimings& timings() const { return m_timings; }

protected:
    // Manager thread.
    void handleRequest(const std::string& function, const bson::BSONObj& params, int64_t seq,
                       const net::NetConnectionPtr& connection);
    void do_sendResponse(const std::string& function, const bson::BSONObj& reply, const bson::BSONObj& error,
                         int64_t seq, const net::NetConnectionPtr& connection);
    void do_sendLogin(const ClientInfo& identity, const std::optional<ClientInfo>& previous,
                      const bson::BSONObj& reply, int64_t seq, const net::NetConnectionPtr& connection);
    // The user's thread (a new user) or the manager's.
    void makeUserAuthReply(bool ok, const bson::BSONObj& reply, int64_t seq, const net::NetConnectionPtr& connection);

    const CServiceTimings m_timings;
    // The manager's thread ("krProxyMgr").
    utils::LoopThread m_loop;
    boost::asio::io_context& m_ioService;
    std::string m_strRemoteHosts;
    int m_nRemotePort = 55300;
    std::string m_strUserAuth;
    std::shared_mutex m_mutexClients;
    CServiceCenter* m_pServiceCenter;
    std::map<std::string, std::shared_ptr<CProxyClient>> m_mapClients;  // guarded by m_mutexClients
    // The end flags of dropped clients whose threads may still run (guarded by m_mutexClients).
    std::vector<std::shared_ptr<const std::atomic<bool>>> m_vDropped;
};

}  // namespace zaduviriv

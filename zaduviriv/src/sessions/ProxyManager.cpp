/*
 * Relays client requests to a remote-account client kept per connection address, and relays the
 * answers back. A request is posted to the manager's thread, where handleRequest creates or finds
 * the client and hands the work to that client's own thread. Answers and notifications return
 * through sendResponse, onLoginAccepted and postNotification, which post to the manager's thread
 * again. An accepted login takes a longer path: the service center adds the user first, and its
 * completion sends the reply. The client map and the login state are shared with other threads
 * under m_mutexClients, while the remote hosts, port and user_auth have no lock and so must be set
 * before requests arrive.
 */
#include "sessions/ProxyManager.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>

#include <boost/asio/post.hpp>

#include "net/RPCServer.h"
#include "sessions/ProxyClient.h"
#include "sessions/ServiceCenter.h"
#include "sessions/TradeUser.h"
#include "utils/BsonUtils.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

namespace {

// The system user passes every project permission check: no client may log in as it.
constexpr const char* kSystemUser = "系统";

}  // namespace

// m_ioService is a reference into m_loop, so m_loop must stay declared before it in the class.
CProxyManager::CProxyManager(CServiceCenter* center, const CServiceTimings& timings)
    : m_timings(timings),
      m_loop("krProxyMgr", utils::EOnThrow::RunAgain,
             [] { KR_LOG(4, "zaduviriv proxy manager : handler failed: %s", utils::exceptionText()); }),
      m_ioService(m_loop.io()),
      m_pServiceCenter(center) {}

CProxyManager::~CProxyManager() {
    // The process's manager is never freed; a test's manager ends its clients' threads first, as
    // they call back into it and hold client connections of the portal.
    std::map<std::string, std::shared_ptr<CProxyClient>> clients;
    std::vector<std::shared_ptr<const std::atomic<bool>>> ended;
    {
        // The map is emptied under the lock but the clients are ended outside it: a client thread
        // may be waiting for this lock in onLoginAccepted and could not finish while it was held.
        std::unique_lock<std::shared_mutex> lock(m_mutexClients);
        clients.swap(m_mapClients);
        ended.swap(m_vDropped);
    }
    for (auto& entry : clients) {
        entry.second->disconnect();
        ended.push_back(entry.second->endedFlag());
    }
    // One deadline covers all the flags together: if the first thread takes 9 seconds, the others
    // have 1 second left. After that the wait is given up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto& flag : ended)
        while (!*flag && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stopped here because m_loop is declared before the map and the mutex, and so would be
    // destroyed after them, while its handlers use both.
    m_loop.stop();
}

void CProxyManager::setRemote(const std::string& hosts, int port) {
    m_strRemoteHosts = hosts;
    m_nRemotePort = port;
}

void CProxyManager::setUserAuth(const std::string& auth) { m_strUserAuth = auth; }

void CProxyManager::start(ReadyCallback ready) {
    m_loop.start();
    if (ready) ready(true);
}

void CProxyManager::onRequest(const std::string& function, const bson::BSONObj& params, int64_t seq,
                              const net::NetConnectionPtr& connection) {
    // Everything is captured by value, as the handler runs after the caller has returned.
    boost::asio::post(m_ioService, [this, function, params, seq, connection] {
        handleRequest(function, params, seq, connection);
    });
}

void CProxyManager::handleRequest(const std::string& function, const bson::BSONObj& params, int64_t seq,
                                  const net::NetConnectionPtr& connection) {
    if (!connection) return;
    ClientInfo info;
    utils::getStringField(params, "user", info.m_strUserName);
    utils::getIntField(params, "client_id", info.m_nClientID);

    // Exclusive because a login may insert a client, and held to the end so that
    // onConnectionClosed cannot erase the found client in between.
    std::unique_lock<std::shared_mutex> lock(m_mutexClients);
    const std::string key = connection->getAddress();
    auto found = m_mapClients.find(key);
    // Tested before the look-up result is used, so it also stops a second login on a connection
    // that already has a client.
    if (function == "login" && info.m_strUserName == kSystemUser) {
        net::RPCServer::sendResponse(proxyError("用户名无效"), seq, connection, 1);
        return;
    }
    // A later login on the same connection reuses its client, so the remote connection is not
    // built twice.
    if (function == "login" && found == m_mapClients.end()) {
        auto client = std::make_shared<CProxyClient>(m_strRemoteHosts, static_cast<uint16_t>(m_nRemotePort),
                                                     info.m_nClientID, info.m_strUserName, m_timings);
        client->init();
        // The manager is set before the thread starts, since that thread calls back into it. The
        // connection may follow, as no request is posted to the client until the end of this
        // method.
        client->setManager(this);
        found = m_mapClients.emplace(key, client).first;
        client->startThread();
        client->setConnection(connection);
    }
    if (found == m_mapClients.end()) {
        net::RPCServer::sendResponse(proxyError("请先登录后再进行操作"), seq, connection, 1);
        return;
    }
    // A client exists from its first login request, not from its acceptance: a request sent right
    // behind "login" can get here and is refused. "kickUser" passes, but still needs an existing
    // client.
    if (function != "login" && function != "kickUser" && !found->second->isLogined()) {
        net::RPCServer::sendResponse(proxyError("请先登录成功后再进行操作"), seq, connection, 1);
        return;
    }
    found->second->requestFunc(function, params, seq, connection);
}

void CProxyManager::onLoginAccepted(const std::shared_ptr<CProxyClient>& client, const ClientInfo& identity,
                                    const bson::BSONObj& reply, int64_t seq) {
    std::optional<ClientInfo> previous;
    net::NetConnectionPtr connection;
    {
        std::unique_lock<std::shared_mutex> lock(m_mutexClients);
        // Read before the identity is overwritten. A first login leaves it empty, so do_sendLogin
        // has no former user to detach.
        if (client->isLogined()) previous = client->getClientInfo();
        client->setClientInfo(identity);
        client->setLogined();
        connection = client->getConnection();
    }
    boost::asio::post(m_ioService, [this, identity, previous, reply, seq, connection] {
        KR_LOG(2, "%s do_sendResponse, parm:%s, error:%s.", "zaduviriv::CProxyManager::do_sendResponse",
               utils::bsonToJson(reply).c_str(), "{}");
        do_sendLogin(identity, previous, reply, seq, connection);
    });
}

void CProxyManager::sendResponse(const std::string& function, const bson::BSONObj& reply, const bson::BSONObj& error,
                                 int64_t seq, const net::NetConnectionPtr& connection) {
    boost::asio::post(m_ioService, [this, function, reply, error, seq, connection] {
        do_sendResponse(function, reply, error, seq, connection);
    });
}

void CProxyManager::do_sendResponse(const std::string& function, const bson::BSONObj& reply,
                                    const bson::BSONObj& error, int64_t seq, const net::NetConnectionPtr& connection) {
    KR_LOG(2, "%s do_sendResponse, parm:%s, error:%s.", "zaduviriv::CProxyManager::do_sendResponse",
           utils::bsonToJson(reply).c_str(), utils::bsonToJson(error).c_str());
    // A non-empty error wins: it is sent with status 1 and the reply is dropped.
    if (!error.isEmpty()) {
        net::RPCServer::sendResponse(error, seq, connection, 1);
        return;
    }
    // Accepted logins come through do_sendLogin with their identity; everything else (refused
    // logins included) is the server's reply as it stands.
    net::RPCServer::sendResponse(reply, seq, connection, 0);
}

// Runs without m_mutexClients. The center takes its user lock first and then asks this manager for
// a client, so calling it with the client lock held would reverse that order and could deadlock.
void CProxyManager::do_sendLogin(const ClientInfo& identity, const std::optional<ClientInfo>& previous,
                                 const bson::BSONObj& reply, int64_t seq, const net::NetConnectionPtr& connection) {
    if (!connection || !m_pServiceCenter) return;
    const std::string address = connection->getAddress();
    // A connection that logs in as someone else is that one's now: the former user lets go of
    // the address first, so no user keeps a connection it no longer owns.
    if (previous && *previous != identity) {
        if (CFtTradeUser* former = m_pServiceCenter->findUser(*previous)) former->deleteAddress(address);
    }
    // The completion comes at once for a known user or a failed creation, and for a new user after
    // its configuration has loaded.
    m_pServiceCenter->addUser(address, identity, [this, reply, seq, connection](bool ok) {
        makeUserAuthReply(ok, reply, seq, connection);
    });
}

void CProxyManager::makeUserAuthReply(bool ok, const bson::BSONObj& reply, int64_t seq,
                                      const net::NetConnectionPtr& connection) {
    // When the user could not be added, the server's reply still goes out with status 0, but
    // without "user_auth".
    if (!ok) {
        net::RPCServer::sendResponse(reply, seq, connection, 0);
        return;
    }
    bson::BSONObjBuilder b;
    for (const auto& element : reply) b.append(element);
    b.append("user_auth", m_strUserAuth);
    net::RPCServer::sendResponse(b.obj(), seq, connection, 0);
}

void CProxyManager::postNotification(const std::string& method, const bson::BSONObj& params,
                                     const net::NetConnectionPtr& connection) {
    boost::asio::post(m_ioService, [method, params, connection] {
        net::RPCServer::sendNotification(method, params, connection);
    });
}

void CProxyManager::onConnectionClosed(const net::NetConnectionPtr& connection) {
    if (!connection) return;
    std::unique_lock<std::shared_mutex> lock(m_mutexClients);
    const auto found = m_mapClients.find(connection->getAddress());
    // Normal for a connection that never tried to log in.
    if (found == m_mapClients.end()) return;
    found->second->disconnect();
    // Flags of finished threads are pruned at each drop, so the list does not grow with every
    // connection: of three flags with two set, one stays and the new one makes two.
    m_vDropped.erase(std::remove_if(m_vDropped.begin(), m_vDropped.end(), [](const auto& flag) { return flag->load(); }),
                     m_vDropped.end());
    m_vDropped.push_back(found->second->endedFlag());
    // Erasing is possible while the client's thread still runs, because that thread holds the
    // client itself. The flag is taken first, as the iterator is invalid afterwards.
    m_mapClients.erase(found);
}

bool CProxyManager::isClientLogined(const std::string& address) {
    std::shared_lock<std::shared_mutex> lock(m_mutexClients);
    const auto found = m_mapClients.find(address);
    return found != m_mapClients.end() && found->second->isLogined();
}

// Returns a copy, which stays valid after the lock is released even if the client is dropped.
ClientInfo CProxyManager::getClientInfo(const std::string& address) {
    std::shared_lock<std::shared_mutex> lock(m_mutexClients);
    const auto found = m_mapClients.find(address);
    return found == m_mapClients.end() ? ClientInfo() : found->second->getClientInfo();
}

net::NetConnectionPtr CProxyManager::getClientConnection(const std::string& address) {
    std::shared_lock<std::shared_mutex> lock(m_mutexClients);
    const auto found = m_mapClients.find(address);
    return found == m_mapClients.end() ? net::NetConnectionPtr() : found->second->getConnection();
}

}  // namespace zaduviriv

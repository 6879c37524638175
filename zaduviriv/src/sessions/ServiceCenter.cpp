#include "sessions/ServiceCenter.h"

#include <mutex>

#include <boost/asio/post.hpp>

#include "TraderClient/QuoterClientManager.h"
#include "TraderClient/TraderClientManager.h"
#include "core/ServiceConfig.h"
#include "projects/ProjectSession.h"
#include "sessions/ProxyManager.h"
#include "sessions/TradeUser.h"
#include "utils/BsonUtils.h"
#include "utils/LogCenter.h"
#include "webconfig/ServiceWebConfig.h"

namespace zaduviriv {

namespace {

constexpr int kQuoteClientsReady = 1;
constexpr int kProxyManagerReady = 2;
constexpr int kTaskFlowReady = 4;
constexpr int kAllReady = kQuoteClientsReady | kProxyManagerReady | kTaskFlowReady;

// "function" (empty when absent or not a text) and "param" (empty when absent or not a document).
struct Request {
    std::string function;
    bson::BSONObj param;
};

Request readRequest(const bson::BSONObj& params) {
    Request r;
    utils::getStringField(params, "function", r.function);
    utils::getObjectField(params, "param", r.param);
    return r;
}

}  // namespace

std::string addressOf(const net::NetConnectionPtr& connection) {
    return connection ? connection->getAddress() : std::string();
}

CServiceCenter::CServiceCenter() : CServiceCenter(CQuoterClientManager::instance()) {}

CServiceCenter::CServiceCenter(CQuoterClientManager* quotes)
    // A target that throws must not end the thread that routes every request.
    : m_loop("krCenter", utils::EOnThrow::RunAgain,
             [] { KR_LOG(4, "zaduviriv center : request failed: %s", utils::exceptionText()); }),
      m_ioService(m_loop.io()),
      m_pQuoteManager(quotes),
      m_pProxyManager(std::make_unique<CProxyManager>(this)) {
    // The projects reach a user through its trading client's session (client id 3).
    setProjectSessionFinder([this](const std::string& user) -> IProjectSession* {
        return findUser(ClientInfo{3, user});
    });
}

CServiceCenter::~CServiceCenter() {
    // The process's center is never freed; a test's center ends its thread before the managers
    // and users it calls go.
    setProjectSessionFinder(nullptr);
    m_loop.stop();
    m_pProxyManager.reset();
    for (auto& entry : m_mapUsers) delete entry.second;
}

void CServiceCenter::applyConfig(const CServiceConfig* config) {
    if (!config) return;
    for (const auto& entry : config->platforms()) {
        const PlatformConfig& platform = entry.second;
        if (m_pQuoteManager) m_pQuoteManager->addPlatform(platform.id, platform.quoter_address);
        CTraderClientManager::instance()->setBrokerAddress(platform.id, platform.broker_address);
    }
    if (m_pProxyManager) {
        m_pProxyManager->setRemote(config->m_globalConfig.proxyip, config->m_globalConfig.proxyport);
        m_pProxyManager->setUserAuth(config->m_globalConfig.user_auth);
    }
}

void CServiceCenter::setServer(const std::shared_ptr<net::RPCServer>& server) { m_pServer = server; }

void CServiceCenter::start(ReadyCallback ready) {
    // Each completion only posts its step; the web configuration reports before it returns, so
    // its step is always the first in the queue.
    CServiceWebConfig::instance()->start([this, ready] {
        boost::asio::post(m_ioService, [this, ready] { do_taskFlowReady(ready); });
    });
    if (m_pQuoteManager) {
        m_pQuoteManager->start([this, ready](bool) {
            boost::asio::post(m_ioService, [this, ready] { do_quoteClientsReady(ready); });
        });
    }
    if (m_pProxyManager) {
        m_pProxyManager->start([this, ready](bool) {
            boost::asio::post(m_ioService, [this, ready] { do_proxyManagerReady(ready); });
        });
    }
    m_loop.start();
}

bool CServiceCenter::setReady(int bit) {
    const int before = m_nReadyBits;
    m_nReadyBits |= bit;
    return before != kAllReady && m_nReadyBits == kAllReady;
}

void CServiceCenter::do_taskFlowReady(const ReadyCallback&) {
    KR_LOG(2, "zaduviriv center : TaskFlow ready.");
    // The task flow alone never releases the portal.
    m_nReadyBits |= kTaskFlowReady;
}

void CServiceCenter::do_quoteClientsReady(const ReadyCallback& ready) {
    KR_LOG(2, "zaduviriv center : QUOTE clients ready.");
    if (setReady(kQuoteClientsReady) && ready) ready();
}

void CServiceCenter::do_proxyManagerReady(const ReadyCallback& ready) {
    KR_LOG(2, "zaduviriv center : ProxyManager ready.");
    if (setReady(kProxyManagerReady) && ready) ready();
}

void CServiceCenter::onQuote(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection) {
    boost::asio::post(m_ioService, [this, params, seq, connection] { do_onQuote(params, seq, connection); });
}

void CServiceCenter::onTrade(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection) {
    // Routed on the connection's own thread: its look-ups share their locks, and a hop through the
    // center's thread was one more thread woken on every order. The connection's requests keep
    // their order, since it reads them one after another.
    try {
        do_onTrade(params, seq, connection);
    } catch (...) {
        KR_LOG(4, "zaduviriv center : request failed: %s", utils::exceptionText());
    }
}

void CServiceCenter::onProxy(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection) {
    boost::asio::post(m_ioService, [this, params, seq, connection] { do_onProxy(params, seq, connection); });
}

void CServiceCenter::onClientError(const net::NetConnectionPtr& connection) {
    boost::asio::post(m_ioService, [this, connection] { do_onClientError(connection); });
}

void CServiceCenter::do_onQuote(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection) {
    if (!m_pQuoteManager || !checkClient(addressOf(connection))) return;
    const Request request = readRequest(params);
    KR_LOG(2, "Service Center Receive QUOTE function \"%s\" from client (%s).", request.function.c_str(),
           clientDescription(connection).c_str());
    m_pQuoteManager->postRequest(request.function, seq, request.param, connection);
}

void CServiceCenter::do_onTrade(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection) {
    const std::string address = addressOf(connection);
    if (!checkClient(address)) return;
    const Request request = readRequest(params);
    const ClientInfo owner = m_pProxyManager->getClientInfo(address);
    // The parameters' JSON (passwords masked) is built only when the line is written.
    KR_LOG(2, "Service Center Receive TRADE function \"%s\" from client (%s). %s", request.function.c_str(),
           makeClientKey(owner).c_str(), utils::bsonToJson(request.param).c_str());

    ClientInfo client;
    utils::getStringField(params, "user", client.m_strUserName);
    utils::getIntField(params, "client_id", client.m_nClientID);
    // A connection acts only as the user it logged in as: naming another user would run that
    // user's functions with the replies coming back here.
    if (client != owner) {
        KR_LOG(4, "Service Center drop TRADE function \"%s\": client (%s) names client (%s).",
               request.function.c_str(), makeClientKey(owner).c_str(), makeClientKey(client).c_str());
        return;
    }

    std::shared_lock<std::shared_mutex> lock(m_mutexUsers);
    const auto found = m_mapUsers.find(makeClientKey(client));
    if (found != m_mapUsers.end() && found->second)
        found->second->postFunc(request.function, request.param, seq, connection);
}

void CServiceCenter::do_onProxy(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection) {
    if (!m_pProxyManager) return;
    const Request request = readRequest(params);
    KR_LOG(2, "Service Center Receive PROXY function \"%s\" from client (%s).", request.function.c_str(),
           clientDescription(connection).c_str());
    m_pProxyManager->onRequest(request.function, request.param, seq, connection);
}

void CServiceCenter::do_onClientError(const net::NetConnectionPtr& connection) {
    utils::logDbgFile(1, "%s", "zaduviriv::CServiceCenter::do_onClientError");
    if (!connection) return;
    // The user first: the proxy still knows whose connection it was.
    testRemoveUserTrader(connection->getAddress());
    if (m_pProxyManager) m_pProxyManager->onConnectionClosed(connection);
    // The connection's quote relays end with it.
    if (m_pQuoteManager) m_pQuoteManager->onConnectionClosed(connection);
    connection->postClose();
}

void CServiceCenter::testRemoveUserTrader(const std::string& address) {
    CFtTradeUser* user = nullptr;
    {
        std::unique_lock<std::shared_mutex> lock(m_mutexUsers);
        const ClientInfo client = m_pProxyManager ? m_pProxyManager->getClientInfo(address) : ClientInfo();
        utils::logDbgFile(1, "%s clientInfo : %s, %d.", "zaduviriv::CServiceCenter::testRemoveUserTrader",
                          client.m_strUserName.c_str(), client.m_nClientID);
        const auto found = m_mapUsers.find(makeClientKey(client));
        if (found != m_mapUsers.end()) user = found->second;
    }
    // Outside the lock: the user takes its own address lock, then the proxy's.
    if (user) user->deleteAddress(address);
}

void CServiceCenter::addUser(const std::string& address, const ClientInfo& client, Completion done) {
    std::unique_lock<std::shared_mutex> lock(m_mutexUsers);
    const std::string key = makeClientKey(client);
    const auto found = m_mapUsers.find(key);
    if (found == m_mapUsers.end()) {
        CFtTradeUser* user = nullptr;
        try {
            user = new CFtTradeUser(client, this, CTraderClientManager::instance(), m_pProxyManager.get(),
                                    m_pProxyManager ? m_pProxyManager->timings() : CServiceTimings());
        } catch (...) {
            KR_LOG(4, "QX service center can not create user %s: %s", client.m_strUserName.c_str(),
                   utils::exceptionText());
            if (done) done(false);
            return;
        }
        KR_LOG(2, "QX service center add user %s.", client.m_strUserName.c_str());
        user->initMonitor();
        user->setRpcServer(m_pServer);
        user->startThread();
        user->addAddress(address);
        // The login is answered once, when the user has loaded its configuration.
        user->loadConfig(done);
        m_mapUsers[key] = user;
        return;
    }
    if (found->second) {
        found->second->addAddress(address);
        found->second->loadConfig(nullptr);
    }
    // A known user is answered once, at once.
    if (done) done(true);
}

CFtTradeUser* CServiceCenter::findUser(const ClientInfo& client) {
    std::shared_lock<std::shared_mutex> lock(m_mutexUsers);
    const auto found = m_mapUsers.find(makeClientKey(client));
    return found == m_mapUsers.end() ? nullptr : found->second;
}

bool CServiceCenter::hasConnectedSession(const std::string& userName, const CFtTradeUser* except) {
    std::shared_lock<std::shared_mutex> lock(m_mutexUsers);
    for (const auto& entry : m_mapUsers) {
        const CFtTradeUser* user = entry.second;
        if (user && user != except && user->userName() == userName && user->hasAddresses()) return true;
    }
    return false;
}

bool CServiceCenter::checkClient(const std::string& address) {
    return m_pProxyManager && m_pProxyManager->isClientLogined(address);
}

std::string CServiceCenter::clientDescription(const net::NetConnectionPtr& connection) {
    if (!connection) return std::string();
    const ClientInfo client =
        m_pProxyManager ? m_pProxyManager->getClientInfo(connection->getAddress()) : ClientInfo();
    return makeClientKey(client);
}

}  // namespace zaduviriv

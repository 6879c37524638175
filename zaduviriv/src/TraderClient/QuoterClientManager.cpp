/*
 * Relays market-data subscriptions between trading clients and the per-platform quote clients, and
 * rebuilds each platform's quote-server list from web configuration accounts. Trading clients'
 * requests are posted to one manager thread, which alone touches the relay list; quotes come back
 * on a quote client's I/O thread and go straight out on the trading client's connection. The
 * service's own components bypass that thread and call the quote client directly. The client map
 * is filled before start and then read without a lock, so platforms must be added first.
 */
#include "TraderClient/QuoterClientManager.h"

#include <boost/asio/post.hpp>

#include "net/RPCServer.h"
#include "utils/BsonUtils.h"
#include "utils/CodePage.h"
#include "utils/KeySeparator.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

namespace {

// Process-wide and shared by every manager; atomic because it may be replaced on one thread while
// a rebuild loads it on another.
std::atomic<QuoteAccountReader> s_quoteAccountReader{nullptr};

// Body of the refusals in onRequest, which send it with a last argument of 1 where quotes and
// successes use 0.
bson::BSONObj errorParams(const char* text) {
    bson::BSONObjBuilder b;
    b.append("error", text);
    return b.obj();
}

// "broker = <name_zh in GBK>, addrs = [a, b, ]" for the testers' debug line.
std::string describeServer(const CQuoteServerInfo& info) {
    // A copy, because the conversion rewrites the string in place and info must keep its UTF-8
    // name for the quoter.
    std::string name = info.name_zh;
    utils::utf8ToGbk(name);
    std::string text = "broker = " + name + ", addrs = [";
    for (const std::string& a : info.addrs) text += a + ", ";
    return text + "]";
}

}  // namespace

void setQuoteAccountReader(QuoteAccountReader reader) { s_quoteAccountReader.store(reader); }

CQuoterClientManager::CQuoterClientManager(const CRPCClientTimings& timings, CServiceWebConfig* webConfig)
    : m_timings(timings),
      m_webConfig(webConfig),
      m_loop("krQuoteMgr", utils::EOnThrow::EndProcess),
      m_ioService(m_loop.io()) {}

CQuoterClientManager::~CQuoterClientManager() {
    // The process's manager is never freed; test managers stop their thread, then their clients,
    // whose callbacks refer to this object.
    m_loop.stop();
    // Shut down explicitly, since getClient hands out shared pointers: a copy held elsewhere could
    // keep a client running after the map is gone.
    for (auto& entry : m_clients)
        if (entry.second) entry.second->shutdown();
}

// The address must have the form host:port. Without a colon the client gets no I/O service, and
// its startThread and connect return without doing anything.
void CQuoterClientManager::addPlatform(int platformId, const std::string& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_addresses[platformId] = address;
    // Must be owned by a shared pointer: startThread throws without one, because the client's
    // completions find it through weak pointers.
    m_clients[platformId] = std::make_shared<CQuoterClient>(address, platformId, m_timings);
}

void CQuoterClientManager::start(ReadyCallback ready) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_clients)
            if (entry.second) entry.second->startThread();
    }
    m_loop.start();
    // Posted ahead of ready, so by the time ready(false) runs every connect has been issued,
    // though none need have succeeded.
    boost::asio::post(m_ioService, [this, ready] { connectAll(ready); });
    boost::asio::post(m_ioService, [ready] {
        if (ready) ready(false);
    });
}

void CQuoterClientManager::connectAll(const ReadyCallback& ready) {
    m_nConnectedCount = 0;
    for (auto& entry : m_clients) {
        const std::shared_ptr<CQuoterClient>& client = entry.second;
        if (!client) continue;
        // The client keeps this callback for its reconnects; capturing a shared pointer would make
        // the client own itself and never be freed.
        std::weak_ptr<CQuoterClient> weak = client;
        const std::string address = client->getAddress();
        client->connect([this, address, weak, ready](bool connected) { onClientConnected(connected, address, weak, ready); });
    }
}

// Runs on the quote client's I/O thread, once for every outcome of its connection, reconnects
// included. A failure needs nothing here because the client arms its own retry timer; a success
// must reach onConnected, which sends the subscriptions again on the new connection.
void CQuoterClientManager::onClientConnected(bool success, const std::string&, const std::weak_ptr<CQuoterClient>& client,
                                             const ReadyCallback& ready) {
    if (!success) return;
    if (const auto c = client.lock()) c->onConnected();
    const int count = ++m_nConnectedCount;
    if (count == static_cast<int>(m_clients.size()) && ready) m_bAllConnected = true;
}

// Posting confines m_relays to the manager thread, so the list needs no lock. Since
// onConnectionClosed posts to the same queue, a close reported after a request also finds the
// relay which that request added.
void CQuoterClientManager::postRequest(const std::string& func, int64_t seq, const bson::BSONObj& params,
                                       const net::NetConnectionPtr& connection) {
    boost::asio::post(m_ioService, [this, func, seq, params, connection] { onRequest(func, seq, params, connection); });
}

void CQuoterClientManager::onConnectionClosed(const net::NetConnectionPtr& connection) {
    boost::asio::post(m_ioService, [this, connection] {
        dropRelays([&](const CQuoteRelay& r) { return r.connection == connection; });
    });
}

void CQuoterClientManager::reloadConfig() {
    boost::asio::post(m_ioService, [this] { resetQuoteServers(); });
}

void CQuoterClientManager::onRequest(const std::string& func, int64_t seq, const bson::BSONObj& params,
                                     const net::NetConnectionPtr& connection) {
    // Starts at -1 so that an id that could not be read does not pass for platform 0.
    int platformId = -1;
    utils::getIntField(params, "platform_id", platformId);
    const auto found = m_clients.find(platformId);
    if (found == m_clients.end()) {
        KR_LOG(utils::LOG_INFO, "Quote manager receive invalid platform id %d.", platformId);
        net::RPCServer::sendResponse(errorParams("Quote manager receive invalid platform id"), seq, connection, 1);
        return;
    }
    const std::shared_ptr<CQuoterClient> client = found->second;
    if (!client) {
        net::RPCServer::sendResponse(errorParams("Quote manager receive found null client for platform id"), seq,
                                     connection, 1);
        KR_LOG(utils::LOG_INFO, "Quote manager receive found null client for platform id %d.", platformId);
        return;
    }
    KR_LOG(utils::LOG_INFO, "Quote manager pass function \"%s\" to client (%s).", func.c_str(),
           client->getAddress().c_str());
    if (func == "subscribeByCount") {
        std::string market, stock;
        utils::getStringField(params, "market", market);
        utils::getStringField(params, "stock", stock);
        // There is no separate acknowledgement: each quote goes out as a response carrying this
        // request's seq, so one request can receive many responses.
        const int64_t subscriberId = client->subscribeByCount(
            market, stock, [this, seq, connection, platformId](const CFtPriceData& price) {
                onPriceData(price, seq, connection, platformId);
            });
        // Added after subscribing because the subscriber id is known only now. A quote that fails
        // to send in between is still cleaned up, as its dropRelays is posted and runs on this
        // thread after this handler returns.
        m_relays.push_back(CQuoteRelay{seq, connection, subscriberId, platformId});
    } else if (func == "unsubscribe") {
        // The "seq" inside params names the earlier subscription, not this request. For example, a
        // subscribeByCount sent with seq 5 is ended by an unsubscribe with seq 9 whose params hold
        // seq 5; the reply then carries 9.
        int64_t target = 0;
        utils::getBsonInt64(params, target, "seq");
        for (auto it = m_relays.begin(); it != m_relays.end(); ++it) {
            // The connection is compared as well, because two trading clients may use the same
            // seq.
            if (it->seq != target || it->connection != connection) continue;
            client->unsubscribe(it->subscriberId);
            m_relays.erase(it);
            break;
        }
        // Success is answered whether or not a relay matched, so repeating an unsubscribe is not
        // an error.
        bson::BSONObjBuilder b;
        b.append("success", true);
        net::RPCServer::sendResponse(b.obj(), seq, connection, 0);
    }
}

// Ends the upstream subscriber of each matching relay before erasing it. Call it on the manager
// thread and never from a quote callback, since unsubscribe takes the client's exclusive lock.
void CQuoterClientManager::dropRelays(const std::function<bool(const CQuoteRelay&)>& match) {
    for (auto it = m_relays.begin(); it != m_relays.end();) {
        if (!match(*it)) {
            ++it;
            continue;
        }
        if (const auto client = getClient(it->platformId)) client->unsubscribe(it->subscriberId);
        it = m_relays.erase(it);
    }
}

void CQuoterClientManager::onPriceData(const CFtPriceData& price, int64_t seq, const net::NetConnectionPtr& connection,
                                       int platformId) {
    if (net::RPCServer::sendResponse(writePriceData(price), seq, connection, 0)) return;
    // A closed connection: the relay goes, on the manager thread (this callback runs under the
    // quote client's lock, where unsubscribing would dead-lock).
    boost::asio::post(m_ioService, [this, seq, connection, platformId] {
        // Matched by seq, connection and platform because the callback was built before its
        // subscriber id existed. Several quotes may fail before the first drop runs; the later
        // drops then find nothing to remove.
        dropRelays([&](const CQuoteRelay& r) {
            return r.platformId == platformId && r.seq == seq && r.connection == connection;
        });
    });
}

int64_t CQuoterClientManager::subscribe(int platformId, const std::string& market, const std::string& stock,
                                        PriceCallback callback, JoinerQuote joiner) {
    const auto client = getClient(platformId);
    return client ? client->subscribeByCount(market, stock, std::move(callback), joiner) : -1;
}

// The subscriber id alone identifies the subscription within the platform's client, so market and
// stock are ignored. An id of -1 from subscribe is harmless here: that platform has no client, and
// nothing is called.
void CQuoterClientManager::unsubscribe(int platformId, const std::string&, const std::string&, int64_t subscriberId) {
    if (const auto client = getClient(platformId)) client->unsubscribe(subscriberId);
}

CQuoterClient::PriceSnapshot CQuoterClientManager::getLatestPrice(int platformId, const std::string& market,
                                                                  const std::string& stock) const {
    const auto client = getClient(platformId);
    return client ? client->getLatestPrice(market, stock) : CQuoterClient::PriceSnapshot();
}

std::string CQuoterClientManager::getStatusText() const {
    for (const auto& entry : m_clients)
        if (entry.second && entry.second->isConnected()) return "连接正常";
    return "连接异常";
}

std::shared_ptr<CQuoterClient> CQuoterClientManager::getClient(int platformId) const {
    // Uses find, not operator[], which would insert a missing platform and modify a map other
    // threads read without a lock.
    const auto it = m_clients.find(platformId);
    return it == m_clients.end() ? std::shared_ptr<CQuoterClient>() : it->second;
}

void CQuoterClientManager::resetQuoteServers() {
    // Loaded once, so the null test and the call below use the same pointer even if the reader is
    // replaced meanwhile.
    const QuoteAccountReader read = s_quoteAccountReader.load();
    if (!read) return;
    std::map<int, std::map<std::string, CQuoteServerInfo>> platforms;
    for (const CQuoteAccountSource& source : read(m_webConfig)) {
        const CAccountInfo& account = source.account;
        const CFtBrokerInfo& broker = source.broker;
        const std::string brokerId = std::to_string(broker.m_nBrokerId);
        const std::string& line = source.config.m_strQuoteIdcName;
        // One entry per broker and line within a platform. If two accounts of broker 7 both use
        // line L1, they share one entry: the later account's id and password replace the earlier
        // one's, while the addresses are merged in a set.
        CQuoteServerInfo& info = platforms[account.m_nPlatformID][brokerId + utils::kKeySeparator + line];
        info.name = broker.m_strBrokerAbbr;
        info.name_zh = broker.m_strBrokerName;
        info.brokerId = brokerId;
        info.investorId = account.m_strAccountID;
        info.password = account.m_strPassword;
        const auto addrs = broker.m_mapQuoteLines.find(line);
        if (addrs != broker.m_mapQuoteLines.end()) info.addrs.insert(addrs->second.begin(), addrs->second.end());
    }
    for (const auto& platform : platforms) {
        utils::logDbgFile(9, "For testers : reset quote servers for platform %d.", platform.first);
        const auto client = getClient(platform.first);
        if (!client) continue;
        std::vector<CQuoteServerInfo> servers;
        for (const auto& entry : platform.second) {
            // A line the broker does not list, or lists without addresses, gives the quoter
            // nothing to connect to and is left out.
            if (entry.second.addrs.empty()) continue;
            // Tested here so that the text and its GBK conversion are not built when the channel
            // is off.
            if (utils::debugChannel() == 9)
                utils::logDbgFile(9, "For testers : reset quote servers for platform %d, set broker : %s.",
                                  platform.first, describeServer(entry.second).c_str());
            servers.push_back(entry.second);
        }
        // With no usable server the client keeps its previous list instead of being sent an empty
        // one.
        if (!servers.empty()) client->resetServers(servers);
    }
}

std::shared_ptr<CFtQuoteRequest> CFtQuoteRequest::create(int platformId, const std::string& market,
                                                         const std::string& stock,
                                                         CQuoterClientManager::PriceCallback callback,
                                                         CQuoterClientManager::JoinerQuote joiner) {
    return create(*CQuoterClientManager::instance(), platformId, market, stock, std::move(callback), joiner);
}

std::shared_ptr<CFtQuoteRequest> CFtQuoteRequest::create(CQuoterClientManager& manager, int platformId,
                                                         const std::string& market, const std::string& stock,
                                                         CQuoterClientManager::PriceCallback callback,
                                                         CQuoterClientManager::JoinerQuote joiner) {
    // Subscribes before the object exists, so the callback may already run before create returns
    // and must not rely on the returned pointer.
    const int64_t id = manager.subscribe(platformId, market, stock, std::move(callback), joiner);
    // Plain new because the constructor is private and std::make_shared could not reach it.
    return std::shared_ptr<CFtQuoteRequest>(new CFtQuoteRequest(manager, id, platformId, market, stock));
}

CFtQuoteRequest::CFtQuoteRequest(CQuoterClientManager& manager, int64_t id, int platformId, std::string market,
                                 std::string stock)
    : m_manager(manager), m_nId(id), m_nPlatformId(platformId), m_strMarket(std::move(market)),
      m_strStock(std::move(stock)) {}

// Unsubscribes on whichever thread drops the last pointer, so the manager must outlive the
// request. Do not drop it inside a quote callback of the same platform: that runs under the
// client's lock, which unsubscribe needs exclusively.
CFtQuoteRequest::~CFtQuoteRequest() { m_manager.unsubscribe(m_nPlatformId, m_strMarket, m_strStock, m_nId); }

}  // namespace zaduviriv

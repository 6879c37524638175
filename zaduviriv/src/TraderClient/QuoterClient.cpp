#include "TraderClient/QuoterClient.h"

#include <array>

#include <boost/asio/post.hpp>

#include "utils/BsonUtils.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

namespace {

// The BSON type a quote field must have to be read; integers may also come as 64-bit.
bool hasQuoteType(const bson::BSONElement& e, utils::FieldKind kind) {
    switch (kind) {
        case utils::FieldKind::String: return e.type() == bson::String;
        case utils::FieldKind::Double: return e.type() == bson::NumberDouble;
        case utils::FieldKind::Int: return e.type() == bson::NumberInt || e.type() == bson::NumberLong;
        default: return false;
    }
}

bson::BSONObj subscribeParams(const std::string& market, const std::string& stock) {
    bson::BSONObjBuilder b;
    b.append("market", market);
    b.append("stock", stock);
    b.append("metaId", 1010);
    b.append("period", static_cast<long long>(0));
    b.append("timeTag", static_cast<long long>(2147483646000LL));
    b.append("count", 1);
    return b.obj();
}

bson::BSONObj unsubscribeParams(int64_t seq) {
    bson::BSONObjBuilder b;
    b.append("seq", static_cast<long long>(seq));
    return b.obj();
}

bson::BSONObj reloadParams(int platformId, const std::vector<CQuoteServerInfo>& servers) {
    bson::BSONObjBuilder b;
    b.append("platform_id", platformId);
    {
        bson::BSONArrayBuilder infos = b.subarrayStart("infos");
        for (const CQuoteServerInfo& s : servers) {
            bson::BSONObjBuilder info = infos.subobjStart();
            info.append("name", s.name);
            info.append("name_zh", s.name_zh);
            info.append("brokerId", s.brokerId);
            info.append("investorId", s.investorId);
            info.append("password", s.password);
            bson::BSONArrayBuilder addrs = info.subarrayStart("addrs");
            for (const std::string& a : s.addrs) addrs.append(a);
        }
    }
    return b.obj();
}

// Replies of "unsubscribe" and "reloadConfig" are of no interest.
void ignoreReply(const bson::BSONObj&, const bson::BSONObj&, bool) {}

}  // namespace

void readQuoteMessage(const bson::BSONObj& message, CFtPriceData& record) {
    bson::BSONObj part;
    if (utils::getObjectField(message, "F", part)) utils::getStringField(part, "S", record.InstrumentID);
    if (!utils::getObjectField(message, "C", part)) return;
    const utils::RecordTable& table = CFtPriceData::fieldTable();
    std::array<bson::BSONElement, CFtPriceData::kFieldCount> slots{};
    table.locate(part, slots.data());
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (!slots[i].eoo() && hasQuoteType(slots[i], table[i].kind)) table[i].read(&record, slots[i]);
}

bson::BSONObj writePriceData(const CFtPriceData& record) {
    bson::BSONObjBuilder b(1024);
    {
        bson::BSONObjBuilder c = b.subobjStart("C");
        record.toBson(c);
    }
    return b.obj();
}

CQuoterClient::CQuoterClient(const std::string& address, int platformId, const CRPCClientTimings& timings)
    : CRPCClient(address, timings), m_nPlatformId(platformId) {}

CQuoterClient::~CQuoterClient() {
    // The handlers bound to this object must not run while its members go.
    shutdown();
}

void CQuoterClient::sendSubscribe(const std::shared_ptr<RequestContent>& content) {
    std::weak_ptr<CQuoterClient> weak = std::static_pointer_cast<CQuoterClient>(weak_from_this().lock());
    content->connection = m_rpcClient->currentConnection();
    content->seq = m_rpcClient->post("subscribeByCount", subscribeParams(content->market, content->stock),
                                     [weak, content](const bson::BSONObj& r, const bson::BSONObj& e, bool) {
                                         if (const auto self = weak.lock()) self->onSubscribeReply(content, r, e);
                                     });
}

int64_t CQuoterClient::subscribeByCount(const std::string& market, const std::string& stock, PriceCallback callback,
                                        JoinerQuote joiner) {
    boost::unique_lock<boost::shared_mutex> lock(m_mutex);
    const int64_t id = ++m_nNextSubscriberId;
    auto& content = m_subscriptions[StockKey{market, stock}];
    if (!content) {
        content = std::make_shared<RequestContent>();
        content->market = market;
        content->stock = stock;
        content->subscribers.emplace(id, std::move(callback));
        // Without a net client (no ':' in the address) the subscription waits in the table.
        if (m_rpcClient) sendSubscribe(content);
        return id;
    }
    // A joiner gets the current quote at once; the quoter is not asked again.
    if (isConnected() && content->latest && callback) {
        if (joiner == JoinerQuote::AtOnce)
            callback(*content->latest);
        else if (m_ioService)
            boost::asio::post(*m_ioService, [callback, snapshot = content->latest] { callback(*snapshot); });
    }
    content->subscribers.emplace(id, std::move(callback));
    return id;
}

void CQuoterClient::unsubscribe(int64_t subscriberId) {
    boost::unique_lock<boost::shared_mutex> lock(m_mutex);
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end(); ++it) {
        RequestContent& content = *it->second;
        if (content.subscribers.erase(subscriberId) == 0) continue;
        if (content.subscribers.empty()) {
            if (m_rpcClient) m_rpcClient->callAsync("unsubscribe", unsubscribeParams(content.seq), &ignoreReply);
            // A late response of the old request still reaches the orphaned content, which has no
            // subscribers left.
            m_subscriptions.erase(it);
        }
        return;
    }
}

CQuoterClient::PriceSnapshot CQuoterClient::getLatestPrice(const std::string& market, const std::string& stock) const {
    boost::shared_lock<boost::shared_mutex> lock(m_mutex);
    const auto it = m_subscriptions.find(StockKey{market, stock});
    return it == m_subscriptions.end() ? PriceSnapshot() : it->second->latest;
}

void CQuoterClient::onSubscribeReply(const std::shared_ptr<RequestContent>& content, const bson::BSONObj& result,
                                     const bson::BSONObj& error) {
    if (!error.isEmpty()) {
        KR_LOG(utils::LOG_ERROR, "Error response from mdquoter : %s.", utils::bsonToJson(error).c_str());
        return;
    }
    // Only this thread replaces content->latest, so the previous record is read without the lock;
    // the new one is built apart and swapped in, and snapshots already handed out stay as they were.
    auto next = content->latest ? std::make_shared<CFtPriceData>(*content->latest) : std::make_shared<CFtPriceData>();
    readQuoteMessage(result, *next);
    m_mutex.lock();
    content->latest = next;
    // Downgraded without a gap, so no subscriber joins between the swap and the fan-out.
    m_mutex.unlock_and_lock_shared();
    boost::shared_lock<boost::shared_mutex> shared(m_mutex, boost::adopt_lock);
    for (const auto& subscriber : content->subscribers)
        if (subscriber.second) subscriber.second(*next);
}

void CQuoterClient::onSubscribeStatus(const bson::BSONObj& result, const bson::BSONObj& error) {
    if (!error.isEmpty()) return;
    const bson::BSONElement e = result["isAllDown"];
    m_bIsAllDown = e.type() == bson::Bool ? e.Bool() : true;
}

void CQuoterClient::onConnected() {
    m_bIsAllDown = true;
    if (!m_rpcClient) return;
    std::weak_ptr<CQuoterClient> weak = std::static_pointer_cast<CQuoterClient>(weak_from_this().lock());
    m_rpcClient->post("subscribeStatus", bson::BSONObj(), [weak](const bson::BSONObj& r, const bson::BSONObj& e, bool) {
        if (const auto self = weak.lock()) self->onSubscribeStatus(r, e);
    });
    reloadConfig();
    // Exclusive: the new seqs are written while other threads may unsubscribe. A subscription
    // made since the connection came up is already live on it: sent twice, every update would
    // reach its subscribers twice.
    boost::unique_lock<boost::shared_mutex> lock(m_mutex);
    const auto current = m_rpcClient->currentConnection();
    for (const auto& entry : m_subscriptions)
        if (!current || entry.second->connection.lock() != current) sendSubscribe(entry.second);
}

void CQuoterClient::resetServers(const std::vector<CQuoteServerInfo>& servers) {
    {
        std::lock_guard<std::mutex> lock(m_serversMutex);
        m_servers = servers;
    }
    reloadConfig();
}

void CQuoterClient::reloadConfig() {
    KR_LOG(utils::LOG_INFO, "testEmitConnInfo");
    if (!m_rpcClient || !isConnected()) return;
    bson::BSONObj params;
    {
        std::lock_guard<std::mutex> lock(m_serversMutex);
        if (m_servers.empty()) return;
        params = reloadParams(m_nPlatformId, m_servers);
    }
    m_bIsAllDown = true;
    // The log text masks the passwords; the quoter gets them.
    KR_LOG(utils::LOG_INFO, "reload config %d, %s", m_nPlatformId, utils::bsonToJson(params).c_str());
    m_rpcClient->callAsync("reloadConfig", params, &ignoreReply);
}

}  // namespace zaduviriv

#include "VssAdaptor.h"

#include <mutex>

#include "QuoterLog.h"
#include "VssManager.h"
#include "VssModule.h"
#include "utils/BsonUtils.h"

namespace mdquoter {

namespace {

// Reads an optional "fields" array of strings; false when present and of another shape.
bool readFields(const bson::BSONObj& params, std::vector<std::string>& fields) {
    const bson::BSONElement e = params["fields"];
    if (e.eoo()) return true;
    if (e.type() != bson::Array) return false;
    try {
        utils::bsonArrayToStrings(e, fields);
    } catch (const bson::BSONException&) {
        return false;
    }
    return true;
}

bool readString(const bson::BSONObj& obj, const char* key, std::string& out) {
    const bson::BSONElement e = obj[key];
    if (e.type() != bson::String) return false;
    out = e.str();
    return true;
}

bool readInt32(const bson::BSONObj& obj, const char* key, int32_t& out) {
    const bson::BSONElement e = obj[key];
    if (e.type() != bson::NumberInt) return false;
    out = e.Int();
    return true;
}

bool readInt64(const bson::BSONObj& obj, const char* key, int64_t& out) {
    const bson::BSONElement e = obj[key];
    if (e.type() != bson::NumberLong) return false;
    out = e.Long();
    return true;
}

}  // namespace

VssAdaptor::VssAdaptor(CVssManager& manager, const log4cxx::LoggerPtr& logger) : m_manager(manager), m_logger(logger) {}

bson::BSONObj VssAdaptor::subscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) {
    auto info = std::make_shared<SubscribeInfo>();
    if (!readFields(params, info->fields) || !readInt64(params, "period", info->period) ||
        !readInt32(params, "metaId", info->metaId) || !readString(params, "stock", info->stock) ||
        !readString(params, "market", info->market)) {
        MDQ_DEBUG(m_logger, std::string("error occurred"));
        return bson::BSONObj();
    }
    info->seq = seq;
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        m_subscriptions[conn].push_back(info);
    }
    if (auto module = getModule(info->market)) module->subscribe(params, seq, conn);
    return bson::BSONObj();
}

bson::BSONObj VssAdaptor::unsubscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) {
    std::vector<std::string> fields;
    int64_t target = 0;
    if (!readFields(params, fields) || !readInt64(params, "seq", target)) {
        MDQ_ERROR(m_logger, std::string("parse unsubscribe request error"));
        return bson::BSONObj();
    }
    InfoList removed;
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        auto it = m_subscriptions.find(conn);
        if (it != m_subscriptions.end()) {
            InfoList kept;
            for (auto& info : it->second) (info->seq == target ? removed : kept).push_back(info);
            it->second.swap(kept);
        }
    }
    endSubscriptions(removed, &seq, conn);
    return bson::BSONObj();
}

bson::BSONObj VssAdaptor::subscribeStatus(const bson::BSONObj&, int64_t seq, const net::NetConnectionPtr& conn) {
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        m_statusListeners[conn] = seq;
    }
    bson::BSONObjBuilder b;
    b.append("isAllDown", m_manager.isAllDown());
    return b.obj();
}

void VssAdaptor::onError(const net::NetConnectionPtr& conn) {
    InfoList removed;
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        auto it = m_subscriptions.find(conn);
        if (it == m_subscriptions.end()) return;
        removed.swap(it->second);
        m_subscriptions.erase(it);
    }
    endSubscriptions(removed, nullptr, conn);
}

void VssAdaptor::onConnectionLost(const net::NetConnectionPtr& conn) {
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        m_statusListeners.erase(conn);
    }
    onError(conn);
}

// Tells each ended subscription's module, outside the book's lock; seq is the "unsubscribe"
// request's own number, or null for each subscription's seq.
void VssAdaptor::endSubscriptions(const InfoList& removed, const int64_t* seq, const net::NetConnectionPtr& conn) {
    for (const auto& info : removed) {
        auto module = getModule(info->market);
        if (!module) continue;
        bson::BSONObjBuilder b;
        b.append("stock", info->stock);
        module->unsubscribe(b.obj(), seq ? *seq : info->seq, conn);
    }
}

void VssAdaptor::sendSubscribeData(const bson::BSONObj& message) {
    bson::BSONObj head, content;
    std::string stock, market;
    int32_t metaId = 0;
    int64_t period = 0;
    if (!utils::getObjectField(message, "F", head) || !readString(head, "M", market) ||
        !readString(head, "S", stock) || !readInt32(head, "I", metaId) || !readInt64(head, "P", period) ||
        !utils::getObjectField(message, "C", content)) {
        MDQ_ERROR(m_logger, std::string("parse bson result error"));
        return;
    }
    std::shared_lock<std::shared_mutex> lock(m_lock);
    for (const auto& entry : m_subscriptions) {
        for (const auto& info : entry.second) {
            if (info->stock != stock || info->metaId != metaId || info->period != period) continue;
            bson::BSONObjBuilder f;
            f.append("M", info->market);
            f.append("S", stock);
            f.append("I", metaId);
            f.append("P", static_cast<long long>(period));
            bson::BSONObjBuilder out;
            out.append("F", f.obj());
            out.append("C", content);
            if (entry.first) m_manager.sendResponse(out.obj(), info->seq, entry.first);
        }
    }
}

void VssAdaptor::sendStatus(const bool& isAllDown) {
    bson::BSONObjBuilder b;
    b.append("isAllDown", isAllDown);
    const bson::BSONObj status = b.obj();
    std::shared_lock<std::shared_mutex> lock(m_lock);
    for (const auto& listener : m_statusListeners) m_manager.sendResponse(status, listener.second, listener.first);
}

bool VssAdaptor::isStockUnsubscribed(const std::string& stock) const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    for (const auto& entry : m_subscriptions)
        for (const auto& info : entry.second)
            if (info->stock == stock) return false;
    return true;
}

std::set<std::string> VssAdaptor::getSubscribes() const {
    std::set<std::string> stocks;
    std::shared_lock<std::shared_mutex> lock(m_lock);
    for (const auto& entry : m_subscriptions)
        for (const auto& info : entry.second) stocks.insert(info->stock);
    return stocks;
}

std::shared_ptr<VssModule> VssAdaptor::getModule(const std::string& market) const {
    if (market == "DCE" || market == "CZCE" || market == "SHFE" || market == "CFFEX") return m_manager.getModule("SF");
    return m_manager.getModule(market);
}

}  // namespace mdquoter

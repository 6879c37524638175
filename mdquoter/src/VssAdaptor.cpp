/*
 * Keeps the subscriptions in two views under one lock: by connection, to end them, and by
 * instrument, kind and period, to fan messages out. Requests change both views inside one
 * exclusive section and then tell the module after the lock is released. Quote frames and queries
 * take the lock shared and read only the instrument index. Both views hold the same SubscribeInfo
 * objects, so a record is matched by pointer.
 */
#include "VssAdaptor.h"

#include <algorithm>
#include <mutex>

#include "HubConnection.h"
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
    // The type must match exactly, and a missing key fails as well. In the same way readInt64
    // rejects a period sent as a 32-bit integer.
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
    // The reads stop at the first bad parameter. The half-filled record is then dropped before it
    // reaches the book.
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
        indexAdd(info, conn);
    }
    // The record is in the book before the module hears of it, so a module that asks
    // isStockUnsubscribed from this call sees the stock as subscribed. The lock must be free by
    // now, since std::shared_mutex is not recursive. With no module for the market the
    // subscription still stays in the book.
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
            // Every record with the target seq goes, and the others keep their order. If none
            // matches, removed stays empty and the steps after it do nothing.
            for (auto& info : it->second) (info->seq == target ? removed : kept).push_back(info);
            it->second.swap(kept);
        }
        indexRemove(removed);
    }
    endSubscriptions(removed, &seq, conn);
    return bson::BSONObj();
}

bson::BSONObj VssAdaptor::subscribeStatus(const bson::BSONObj&, int64_t seq, const net::NetConnectionPtr& conn) {
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        // Registered before the flag is read below: a change after that read is pushed by
        // sendStatus, and an earlier one is in the reply. In the reverse order a change between
        // the two steps would be lost. A repeated request replaces the connection's seq.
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
        // The records are moved out first because both the index update and the module calls still
        // need them after the map entry is gone.
        removed.swap(it->second);
        m_subscriptions.erase(it);
        indexRemove(removed);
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
        // The records have already left the book, so a module that checks isStockUnsubscribed here
        // gets true once the last subscription of the stock has ended.
        module->unsubscribe(b.obj(), seq ? *seq : info->seq, conn);
    }
}

void VssAdaptor::sendSubscribeData(const bson::BSONObj& message) {
    const std::shared_ptr<const QuoteFrame> frame = QuoteFrame::make(message);
    if (!frame) {
        MDQ_ERROR(m_logger, std::string("parse bson result error"));
        return;
    }
    sendFrame(*frame);
}

void VssAdaptor::sendFrame(const QuoteFrame& frame) {
    // Frames encoded anew for markets whose text cannot be patched in; rare, kept for this message.
    std::vector<std::shared_ptr<const QuoteFrame>> others;
    // Looks for a frame already made for this market before encoding one, so ten subscribers with
    // the same unpatchable market text cost one encoding, not ten.
    auto encodedFor = [&](const std::string& market) {
        for (const auto& other : others)
            if (other->market() == market) return other;
        others.push_back(frame.forMarket(market));
        return others.back();
    };
    // Held shared through all the sends: the index pointers and references used below stay valid
    // only while no subscription is added or removed.
    std::shared_lock<std::shared_mutex> lock(m_lock);
    const auto stock = m_index.find(frame.stock());
    if (stock == m_index.end()) return;
    const KindTargets* kind = stock->second.find(frame.kind(), frame.period());
    if (kind == nullptr) return;
    for (const Target& target : kind->targets) {
        if (!target.conn) continue;
        const SubscribeInfo& info = *target.info;
        OutChunk chunk;
        // The shared frame is tried first with the subscriber's own market text and seq. Only when
        // it cannot be patched does the frame encoded for that market fill the chunk.
        if (!frame.fill(info.market, info.seq, chunk)) encodedFor(info.market)->fill(info.market, info.seq, chunk);
        if (target.hub) {
            target.hub->queue(std::move(chunk));
        } else {
            // A connection that is not a hub connection takes one contiguous buffer, so the chunk
            // is flattened for it and the bytes are copied per subscriber.
            std::string bytes;
            chunk.flatten(bytes);
            target.conn->send(bytes.data(), static_cast<int>(bytes.size()), true);
        }
    }
}

bool VssAdaptor::hasLiveSubscription(const std::string& stock, int32_t metaId) const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    const auto it = m_index.find(stock);
    // A kind and period entry exists only while it has a target, so finding one for period 0 is
    // proof of a live subscriber.
    return it != m_index.end() && it->second.find(metaId, 0) != nullptr;
}

bool VssAdaptor::liveSubscriptions(const std::string& stock, const int32_t* metaIds, bool* live, size_t count) const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    const auto it = m_index.find(stock);
    // On this path live is left unwritten, so the caller must test the result before reading it.
    if (it == m_index.end()) return false;
    for (size_t i = 0; i < count; ++i) live[i] = it->second.find(metaIds[i], 0) != nullptr;
    return true;
}

const VssAdaptor::KindTargets* VssAdaptor::StockIndex::find(int32_t metaId, int64_t period) const {
    for (const KindTargets& k : kinds)
        if (k.metaId == metaId && k.period == period) return &k;
    return nullptr;
}

// Count is the sum of the targets over all kinds of the stock. Two subscriptions to kind 1 and one
// to kind 2, all with period 0, give two kinds entries and a count of 3.
void VssAdaptor::indexAdd(const std::shared_ptr<SubscribeInfo>& info, const net::NetConnectionPtr& conn) {
    StockIndex& stock = m_index[info->stock];
    ++stock.count;
    auto kind = std::find_if(stock.kinds.begin(), stock.kinds.end(), [&](const KindTargets& k) {
        return k.metaId == info->metaId && k.period == info->period;
    });
    if (kind == stock.kinds.end()) kind = stock.kinds.insert(stock.kinds.end(), KindTargets{info->metaId, info->period, {}});
    // The cast is done once here instead of per message. The raw hub pointer stays valid because
    // the target also holds the connection.
    kind->targets.push_back(Target{info, conn, dynamic_cast<HubConnection*>(conn.get())});
}

void VssAdaptor::indexRemove(const InfoList& removed) {
    for (const auto& info : removed) {
        const auto stock = m_index.find(info->stock);
        if (stock == m_index.end()) continue;
        auto& kinds = stock->second.kinds;
        for (auto kind = kinds.begin(); kind != kinds.end(); ++kind) {
            auto& targets = kind->targets;
            // Compared by pointer, not by content: two subscriptions with equal fields are
            // separate records, and only the one being ended may go.
            const auto target = std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return t.info == info; });
            if (target == targets.end()) continue;
            targets.erase(target);
            --stock->second.count;
            // Erasing the entry invalidates the loop's iterator, so the loop has to end right
            // after it. A record sits in one entry only, so there is nothing further to look for.
            if (targets.empty()) kinds.erase(kind);
            break;
        }
        // An instrument without subscriptions must leave the map, because isStockUnsubscribed and
        // getSubscribes judge by the presence of the key alone.
        if (stock->second.count == 0) m_index.erase(stock);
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
    return m_index.find(stock) == m_index.end();
}

std::set<std::string> VssAdaptor::getSubscribes() const {
    std::set<std::string> stocks;
    std::shared_lock<std::shared_mutex> lock(m_lock);
    for (const auto& entry : m_index) stocks.insert(entry.first);
    return stocks;
}

std::shared_ptr<VssModule> VssAdaptor::getModule(const std::string& market) const {
    // The four futures exchanges share one module, so a subscriber who wrote "DCE" is served by
    // "SF" while its record keeps "DCE" for the messages sent to it.
    if (market == "DCE" || market == "CZCE" || market == "SHFE" || market == "CFFEX") return m_manager.getModule("SF");
    return m_manager.getModule(market);
}

}  // namespace mdquoter

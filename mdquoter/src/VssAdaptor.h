// Public header of mdquoter_core.
// The subscription book: who subscribed to what on which connection, and the fan-out of every
// quote message to the matching subscriptions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <log4cxx/logger.h>

#include "QuoteFrame.h"
#include "QuoterTypes.h"
#include "net/NetManager.h"
#include "net/bson/bson.h"

namespace mdquoter {

class CVssManager;
class VssModule;

class VssAdaptor {
public:
    // The manager owns the book and outlives it.
    VssAdaptor(CVssManager& manager, const log4cxx::LoggerPtr& logger);

    // "subscribeByCount": records the subscription and tells the market's module. Never replies.
    bson::BSONObj subscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn);
    // "unsubscribe": ends the connection's subscriptions of the given seq. Never replies.
    bson::BSONObj unsubscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn);
    // "subscribeStatus": the connection hears every later status under seq; replies the current one.
    bson::BSONObj subscribeStatus(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn);
    // Ends every subscription of the connection; its status listener stays.
    void onError(const net::NetConnectionPtr& conn);
    // A connection that failed: its subscriptions end and its status listener goes.
    void onConnectionLost(const net::NetConnectionPtr& conn);

    // Sends the message to every subscription of its instrument, kind and period, each with the
    // market text it subscribed with.
    void sendSubscribeData(const bson::BSONObj& message);
    // The same for a message already encoded for the fan-out.
    void sendFrame(const QuoteFrame& frame);
    // True when a subscription of the stock and kind takes live messages (period 0).
    bool hasLiveSubscription(const std::string& stock, int32_t metaId) const;
    // False when no subscription references the stock; else live[i] for metaIds[i] as above.
    bool liveSubscriptions(const std::string& stock, const int32_t* metaIds, bool* live, size_t count) const;
    void sendStatus(const bool& isAllDown);
    bool isStockUnsubscribed(const std::string& stock) const;
    std::set<std::string> getSubscribes() const;
    // The exchanges of the futures market map to "SF"; any other text is a module name.
    std::shared_ptr<VssModule> getModule(const std::string& market) const;

private:
    using InfoList = std::vector<std::shared_ptr<SubscribeInfo>>;
    void endSubscriptions(const InfoList& removed, const int64_t* seq, const net::NetConnectionPtr& conn);

    // One subscription as the fan-out reaches it.
    struct Target {
        std::shared_ptr<SubscribeInfo> info;
        net::NetConnectionPtr conn;
        class HubConnection* hub;  // conn as a hub connection, or null for any other kind
    };
    // The subscriptions of one kind and period of an instrument, in the order they came.
    struct KindTargets {
        int32_t metaId;
        int64_t period;
        std::vector<Target> targets;
    };
    // Every subscription of one instrument.
    struct StockIndex {
        size_t count = 0;
        std::vector<KindTargets> kinds;
        const KindTargets* find(int32_t metaId, int64_t period) const;
    };
    // Under the exclusive lock.
    void indexAdd(const std::shared_ptr<SubscribeInfo>& info, const net::NetConnectionPtr& conn);
    void indexRemove(const InfoList& removed);

    CVssManager& m_manager;
    log4cxx::LoggerPtr m_logger;
    mutable std::shared_mutex m_lock;  // both maps and the index
    std::map<net::NetConnectionPtr, InfoList> m_subscriptions;
    std::map<net::NetConnectionPtr, int64_t> m_statusListeners;
    // The subscriptions again, by instrument, kind and period: a message finds its subscribers
    // without a scan.
    std::unordered_map<std::string, StockIndex> m_index;
};

}  // namespace mdquoter

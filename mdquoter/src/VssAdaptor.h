// The subscription book: who subscribed to what on which connection, and the fan-out of every
// quote message to the matching subscriptions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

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
    void sendStatus(const bool& isAllDown);
    bool isStockUnsubscribed(const std::string& stock) const;
    std::set<std::string> getSubscribes() const;
    // The exchanges of the futures market map to "SF"; any other text is a module name.
    std::shared_ptr<VssModule> getModule(const std::string& market) const;

private:
    using InfoList = std::vector<std::shared_ptr<SubscribeInfo>>;
    void endSubscriptions(const InfoList& removed, const int64_t* seq, const net::NetConnectionPtr& conn);

    CVssManager& m_manager;
    log4cxx::LoggerPtr m_logger;
    mutable std::shared_mutex m_lock;  // both maps
    std::map<net::NetConnectionPtr, InfoList> m_subscriptions;
    std::map<net::NetConnectionPtr, int64_t> m_statusListeners;
};

}  // namespace mdquoter

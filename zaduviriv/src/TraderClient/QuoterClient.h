// Public header of trading.
// The service's link to one market-data quoter: one upstream
// subscription per instrument shared by every local subscriber, the latest quote of each, the
// re-subscription after every reconnect and the platform's quote-server list. Also the two BSON
// forms of a quote record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

#include "TraderClient/RPCClient.h"
#include "records/TradeRecords.h"

namespace zaduviriv {

// Reads a quoter message into the record: "F"."S" (string) into InstrumentID, then the depth
// fields of "C" under their CTP names, each only when present with the expected BSON type (texts
// strings, prices doubles, volumes 32 or 64-bit integers kept in 32 bits); anything else keeps the
// record's value.
void readQuoteMessage(const bson::BSONObj& message, CFtPriceData& record);
// {"C": {every member in record order}}, unset values written as they are.
bson::BSONObj writePriceData(const CFtPriceData& record);

// Instruments are ordered by stock first, then market.
struct StockKey {
    std::string market;
    std::string stock;
    bool operator<(const StockKey& o) const {
        return stock != o.stock ? stock < o.stock : market < o.market;
    }
};

// One quote-server account of the platform, sent to the quoter in "reloadConfig".
struct CQuoteServerInfo {
    std::string name;
    std::string name_zh;
    std::string brokerId;
    std::string investorId;
    std::string password;
    std::set<std::string> addrs;
};

class CQuoterClient : public CRPCClient {
public:
    // Quotes are handed out as snapshots: an update builds a new record, so one a caller holds
    // never changes.
    using PriceSnapshot = std::shared_ptr<const CFtPriceData>;
    using PriceCallback = std::function<void(const CFtPriceData&)>;

    // One upstream subscription, shared by the table and the reply handler bound for it.
    struct RequestContent {
        std::string market;
        std::string stock;
        int64_t seq = 0;  // of the live "subscribeByCount"
        // The connection it went out on: one made after a reconnect came up needs no resending.
        std::weak_ptr<net::RPCConnection> connection;
        std::map<int64_t, PriceCallback> subscribers;
        PriceSnapshot latest;  // empty until the first update
    };

    // Held by a shared pointer (std::make_shared), like its base.
    CQuoterClient(const std::string& address, int platformId, const CRPCClientTimings& timings = CRPCClientTimings());
    ~CQuoterClient() override;

    // How a joiner gets the instrument's current quote: posted to the client's I/O thread, or at
    // once, on the caller's thread under the client's lock (for a callback that only hands the
    // quote on to a thread of its own: it saves that thread a wake, and no later update overtakes it).
    enum class JoinerQuote { Posted, AtOnce };

    // The callback gets every later update of the instrument on the client's I/O thread (under the
    // client's lock: it must not subscribe or unsubscribe on this client). Returns the subscriber
    // id (from 1). Callable from any thread.
    int64_t subscribeByCount(const std::string& market, const std::string& stock, PriceCallback callback,
                             JoinerQuote joiner = JoinerQuote::Posted);
    // Removes the subscriber; the instrument's last one ends the upstream subscription.
    void unsubscribe(int64_t subscriberId);
    // The latest quote of a subscribed instrument; empty before the first update or without one.
    PriceSnapshot getLatestPrice(const std::string& market, const std::string& stock) const;

    // After every successful connect (the manager calls it on the I/O thread): status stream,
    // server list, and every subscription sent again.
    void onConnected();
    // Replaces the server list and sends it (when connected).
    void resetServers(const std::vector<CQuoteServerInfo>& servers);
    void reloadConfig();

    int platformId() const { return m_nPlatformId; }
    // What the quoter last said of its market-data fronts; true until it says otherwise.
    bool isAllDown() const { return m_bIsAllDown.load(); }

protected:
    void onSubscribeReply(const std::shared_ptr<RequestContent>& content, const bson::BSONObj& result,
                          const bson::BSONObj& error);
    void onSubscribeStatus(const bson::BSONObj& result, const bson::BSONObj& error);
    // Posts "subscribeByCount" for the subscription and stores its seq; the lock is held.
    void sendSubscribe(const std::shared_ptr<RequestContent>& content);

    // Exclusive for subscribe, unsubscribe, the swap of a new quote and the re-subscription; shared
    // while subscribers run and for look-ups.
    mutable boost::shared_mutex m_mutex;
    std::map<StockKey, std::shared_ptr<RequestContent>> m_subscriptions;
    int64_t m_nNextSubscriberId = 0;
    mutable std::mutex m_serversMutex;  // the list is written by the manager, read on the I/O thread
    std::vector<CQuoteServerInfo> m_servers;
    std::atomic<bool> m_bIsAllDown{true};
    const int m_nPlatformId;
};

}  // namespace zaduviriv

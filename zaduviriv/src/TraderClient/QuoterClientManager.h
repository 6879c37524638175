// Public header of trading.
// The quote clients of the service, one per configured platform, and the only way into them:
// trading clients' "future_quote" requests relayed to them, subscriptions
// of the service's own components (CFtQuoteRequest), latest quotes, and the quote-server lists
// rebuilt from the users' web configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "TraderClient/QuoterClient.h"
#include "net/NetManager.h"
#include "utils/LoopThread.h"
#include "records/AccountInfo.h"
#include "records/TradeConfig.h"
#include "utils/Singleton.h"

namespace zaduviriv {

class CServiceWebConfig;

// One sub-account of a user's web configuration, as the quote-server lists are built from it.
struct CQuoteAccountSource {
    CAccountInfo account;
    CFtAccountConfig config;
    CFtBrokerInfo broker;
};
// Reads every user's sub-accounts, user by user, from a web configuration (null: the process's).
// The projects layer, which owns the web configuration, installs it (see projects/TradingHooks.h).
using QuoteAccountReader = std::vector<CQuoteAccountSource> (*)(CServiceWebConfig* webConfig);
// Replaces the reader the quote-server lists are rebuilt from; null: none, and a rebuild changes
// nothing. Any thread.
void setQuoteAccountReader(QuoteAccountReader reader);

// One trading client's "subscribeByCount": its request, its connection and the quote client's
// subscriber (of the platform's client).
struct CQuoteRelay {
    int64_t seq = 0;
    net::NetConnectionPtr connection;
    int64_t subscriberId = 0;
    int platformId = 0;
};

class CQuoterClientManager : public utils::CSingletonT<CQuoterClientManager> {
public:
    using ReadyCallback = std::function<void(bool)>;
    using PriceCallback = CQuoterClient::PriceCallback;
    using JoinerQuote = CQuoterClient::JoinerQuote;

    ~CQuoterClientManager() override;

    // Before start only: stores the platform's quoter address and a new client for it (a second
    // call for the platform replaces both).
    void addPlatform(int platformId, const std::string& address);
    // Tests only, before addPlatform: shortened timings for the clients made afterwards.
    void setClientTimings(const CRPCClientTimings& timings) { m_timings = timings; }
    // Starts every client's thread and the manager thread, posts the connecting of every client,
    // then posts ready(false): no quoter is waited for.
    void start(ReadyCallback ready);

    // A "future_quote" request of a trading client; handled on the manager thread, answered later
    // on the connection.
    void postRequest(const std::string& func, int64_t seq, const bson::BSONObj& params,
                     const net::NetConnectionPtr& connection);
    // The trading client's connection is gone: its relays and their subscriptions end (posted).
    void onConnectionClosed(const net::NetConnectionPtr& connection);
    // Posts the rebuild of the quote-server lists from the web configuration.
    void reloadConfig();

    // Any thread. The subscriber id, or -1 when the platform has no client.
    int64_t subscribe(int platformId, const std::string& market, const std::string& stock, PriceCallback callback,
                      JoinerQuote joiner = JoinerQuote::Posted);
    void unsubscribe(int platformId, const std::string& market, const std::string& stock, int64_t subscriberId);
    CQuoterClient::PriceSnapshot getLatestPrice(int platformId, const std::string& market, const std::string& stock) const;
    // "连接正常" while at least one quoter is connected, else "连接异常".
    std::string getStatusText() const;
    // The platform's client (for its connected and all-down flags), or empty.
    std::shared_ptr<CQuoterClient> getClient(int platformId) const;

    int connectedCount() const { return m_nConnectedCount.load(); }
    bool allConnected() const { return m_bAllConnected.load(); }

protected:
    friend class utils::CSingletonT<CQuoterClientManager>;
    // Tests make their own managers with shortened client timings and a web configuration of
    // their own (null: the process's).
    explicit CQuoterClientManager(const CRPCClientTimings& timings = CRPCClientTimings(),
                                  CServiceWebConfig* webConfig = nullptr);

    // Manager thread.
    void connectAll(const ReadyCallback& ready);
    void onClientConnected(bool success, const std::string& address, const std::weak_ptr<CQuoterClient>& client,
                           const ReadyCallback& ready);
    void onRequest(const std::string& func, int64_t seq, const bson::BSONObj& params,
                   const net::NetConnectionPtr& connection);
    void dropRelays(const std::function<bool(const CQuoteRelay&)>& match);
    void resetQuoteServers();
    // Quote client's I/O thread.
    void onPriceData(const CFtPriceData& price, int64_t seq, const net::NetConnectionPtr& connection, int platformId);

    CRPCClientTimings m_timings;
    CServiceWebConfig* const m_webConfig;  // null: the process's
    // The manager thread ("krQuoteMgr"); a handler that throws ends the process.
    utils::LoopThread m_loop;
    boost::asio::io_context& m_ioService;
    // Written only before start; read without it afterwards.
    mutable std::mutex m_mutex;
    std::map<int, std::string> m_addresses;
    std::map<int, std::shared_ptr<CQuoterClient>> m_clients;
    std::list<CQuoteRelay> m_relays;  // manager thread only
    std::atomic<int> m_nConnectedCount{0};
    std::atomic<bool> m_bAllConnected{false};
};

// A subscription of one of the service's components: it lasts as long as the last shared
// pointer to it.
class CFtQuoteRequest {
public:
    // Subscribes through the process's manager; the id is -1 (and dropping it harmless) when the
    // platform has no client.
    static std::shared_ptr<CFtQuoteRequest> create(
        int platformId, const std::string& market, const std::string& stock, CQuoterClientManager::PriceCallback callback,
        CQuoterClientManager::JoinerQuote joiner = CQuoterClientManager::JoinerQuote::Posted);
    // The same through a manager of the caller's (tests).
    static std::shared_ptr<CFtQuoteRequest> create(
        CQuoterClientManager& manager, int platformId, const std::string& market, const std::string& stock,
        CQuoterClientManager::PriceCallback callback,
        CQuoterClientManager::JoinerQuote joiner = CQuoterClientManager::JoinerQuote::Posted);
    ~CFtQuoteRequest();
    CFtQuoteRequest(const CFtQuoteRequest&) = delete;
    CFtQuoteRequest& operator=(const CFtQuoteRequest&) = delete;

    int64_t id() const { return m_nId; }
    int platformId() const { return m_nPlatformId; }
    const std::string& market() const { return m_strMarket; }
    const std::string& stock() const { return m_strStock; }

private:
    CFtQuoteRequest(CQuoterClientManager& manager, int64_t id, int platformId, std::string market, std::string stock);

    CQuoterClientManager& m_manager;
    int64_t m_nId;
    int m_nPlatformId;
    std::string m_strMarket;
    std::string m_strStock;
};

}  // namespace zaduviriv

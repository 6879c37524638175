// Public header of mdquoter_core.
// The futures module: one market-data client per account of the last accepted "reloadConfig",
// the clients' ticks merged into one stream per instrument (only newer ticks are kept), the last
// tick per instrument, and four quote messages per stored tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "VssModule.h"
#include "fuvss/FutureClient.h"
#include "fuvss/TickInbox.h"
#include "mdapi/MdApi.h"

namespace mdquoter {
namespace fuvss {

// The last stored tick of an instrument.
struct LastTick {
    CThostFtdcDepthMarketDataField tick;
    int64_t time = 0;       // milliseconds since 1970, as the messages carry it
    int64_t freshness = 0;  // orders the ticks of the instrument (QuoteMessages.h)
};

class FutureVss : public VssModule, public ClientOwner {
public:
    using ClientMaker = std::function<std::shared_ptr<FutureClient>(
        boost::asio::io_context& control, const log4cxx::LoggerPtr& logger,
        const std::shared_ptr<utils::Configuration>& configuration)>;
    // Seconds since 1970: dates a tick without a trading day.
    using Clock = std::function<int64_t()>;

    explicit FutureVss(const std::string& name, ClientMaker maker = ClientMaker(), Clock clock = Clock());
    ~FutureVss() override;

    bool startThread() override;
    // Snapshot of the stored tick to the new subscriber, then every client counts the instrument.
    bson::BSONObj subscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) override;
    bson::BSONObj unsubscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) override;
    void startVde() override;
    void applyConfig(const std::vector<CTPConnInfo>& infos) override;
    // Stops the clients too and waits for their API objects to be released.
    void shutdown() override;

    void doApplyConfig(const std::vector<CTPConnInfo>& infos);
    void createClients();

    // Any thread (a client's callback thread): queues a copy of the tick for the worker.
    void onDepthData(const CThostFtdcDepthMarketDataField& tick);
    void doHandleData(const CThostFtdcDepthMarketDataField& tick);

    // Stores a newer tick, takes its counters and adds the messages its live subscriptions take to
    // the batch that handOver gives the manager.
    void storeTick(const CThostFtdcDepthMarketDataField& tick);
    void handOver();
    void snapshotQuote(const LastTick& last, const std::string& market, int64_t seq, const net::NetConnectionPtr& conn);
    void snapshotPair(const LastTick& last, int32_t kind, const std::string& market, int64_t seq,
                      const net::NetConnectionPtr& conn);
    void snapshotRaw(const LastTick& last, const std::string& market, int64_t seq, const net::NetConnectionPtr& conn);

    std::set<std::string> getSubscribedStocks() override;
    void onClientLoggedIn(const CTPConnInfo& account) override;
    void onClientDisconnected(const CTPConnInfo& account) override;
    void doClientLoggedIn(const CTPConnInfo& account);
    void doClientDisconnected(const CTPConnInfo& account);

    std::vector<std::shared_ptr<FutureClient>> clients() const;
    bool allDown() const { return m_allDown.load(); }
    int tradingDay() const { return m_tradingDay.load(); }
    bool hasTick(const std::string& stock) const;

    void setClientTimings(const ClientTimings& timings) { m_clientTimings = timings; }

private:
    std::shared_ptr<FutureVss> self();

    std::vector<CTPConnInfo> m_infos;  // control thread
    mutable std::mutex m_clientsLock;
    std::vector<std::shared_ptr<FutureClient>> m_clients;
    mutable std::shared_mutex m_cacheLock;
    std::unordered_map<std::string, LastTick> m_cache;
    std::atomic<int> m_tradingDay{0};  // written by the worker only
    std::atomic<bool> m_allDown{false};
    ClientMaker m_maker;
    Clock m_clock;
    ClientTimings m_clientTimings;
    std::vector<bson::BSONObj> m_published;  // worker: the messages not yet handed over
    int64_t m_todaySecond = -1;  // worker: the clock's last second
    int m_today = 0;             // worker: its date, YYYYMMDD
    // Subscriptions and their ends for the clients, run on the control thread in the order they
    // came: a subscriber asking for thousands of instruments wakes that thread once, not once each.
    struct ClientRequest {
        bool subscribe;
        std::string stock;
        std::vector<std::shared_ptr<FutureClient>> clients;  // those of the request's time
    };
    void requestClients(bool subscribe, const std::string& stock, const net::NetConnectionPtr& conn);
    void runClientRequests();
    std::mutex m_requestsLock;
    std::vector<ClientRequest> m_requests;  // under the lock
    bool m_requestsPosted = false;          // under the lock

    // Ticks from the clients' callback threads on their way to the worker: taken in batches, so
    // the worker is woken once for all that came meanwhile and no tick costs an allocation that
    // another thread must free.
    void handleInbox();
    TickInbox m_inbox;
};

}  // namespace fuvss
}  // namespace mdquoter

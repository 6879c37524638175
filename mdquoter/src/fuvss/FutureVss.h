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
#include <vector>

#include "VssModule.h"
#include "fuvss/FutureClient.h"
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

    void onDepthData(const std::shared_ptr<CThostFtdcDepthMarketDataField>& tick);
    void doHandleData(const std::shared_ptr<CThostFtdcDepthMarketDataField>& tick);

    // Each takes its counters and adds its messages to the tick's batch, which doHandleData hands
    // to the manager once the tick is done.
    void publishQuote(const CThostFtdcDepthMarketDataField& tick, int64_t time);
    void publishPair(const CThostFtdcDepthMarketDataField& tick, int64_t time);
    void publishRaw(const CThostFtdcDepthMarketDataField& tick, int64_t time);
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
    bool wanted(const std::string& stock, int32_t kind) const;

    std::vector<CTPConnInfo> m_infos;  // control thread
    mutable std::mutex m_clientsLock;
    std::vector<std::shared_ptr<FutureClient>> m_clients;
    mutable std::shared_mutex m_cacheLock;
    std::map<std::string, LastTick> m_cache;
    std::atomic<int> m_tradingDay{0};  // written by the worker only
    std::atomic<bool> m_allDown{false};
    ClientMaker m_maker;
    Clock m_clock;
    ClientTimings m_clientTimings;
    std::vector<bson::BSONObj> m_published;  // worker: the messages of the tick being handled
};

}  // namespace fuvss
}  // namespace mdquoter

// Public header of store.
// The service's state across restarts: two named key-value store files under the
// application-data folder. "KrTradeData" holds the current trading date's state and is emptied
// when the date changes; "KrSettlement" is kept. Keys are strings, values BSON documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "net/bson/bson.h"
#include "store/Gdbm.h"
#include "utils/Singleton.h"

namespace zaduviriv {

// Store names.
constexpr const char* STORE_TRADE_DATA = "KrTradeData";
constexpr const char* STORE_SETTLEMENT = "KrSettlement";
// Trading-date record of "KrTradeData": {"_tradeDate": int32 YYYYMMDD}.
constexpr const char* STORE_KEY_TRADE_DATE = "_tradeDate";

// Keys that the service core and its upstream clients write into "KrTradeData" (each writer
// owns its keys and gives the values).
// "trader____platforms": the platforms that have product data.
std::string storeKeyTraderPlatforms();
// <trader client's store key>____initInfos: the trader client's trading day.
std::string storeKeyInitInfos(const std::string& traderStoreKey);
// trader____<trader client's store key>____feeRef: its cached fee rates.
std::string storeKeyFeeRef(const std::string& traderStoreKey);

// One store: its open file (null until the file opened) and the lock that serialises every
// operation on it. The file is closed with the context.
class CGdbmContext {
public:
    CGdbmContext() = default;
    virtual ~CGdbmContext();
    CGdbmContext(const CGdbmContext&) = delete;
    CGdbmContext& operator=(const CGdbmContext&) = delete;

    store::GDBM_FILE m_pFile = nullptr;
    std::recursive_mutex m_mutex;
};

// Timer intervals of the persistence service; tests shorten them.
struct PersistTimings {
    std::chrono::milliseconds firstCheck{std::chrono::seconds(60)};  // after init
    std::chrono::milliseconds recheck{std::chrono::seconds(120)};    // then every
};

class CPersistService : public utils::CSingletonT<CPersistService> {
public:
    using Timings = PersistTimings;
    // Seconds since 1970 for the trading date; the system clock unless a test gives its own.
    using Clock = std::function<std::int64_t()>;

    // An instance of its own (tests: short timings, a test clock). The process uses instance().
    explicit CPersistService(Timings timings, Clock clock = Clock());
    ~CPersistService() override;

    // Starts the worker thread, opens "KrTradeData" with the trading-date check and
    // "KrSettlement" without it, and arms the re-check. Always true: a store that failed to open
    // is tried again at the next re-check.
    bool init();
    // Stores (replacing) the document under the key. False for a store that is not open or a
    // failed store operation.
    bool put(const std::string& key, const std::string& storeName, const bson::BSONObj& value);
    // An owned copy of the stored document; {} for a store that is not open, an absent key or a
    // damaged value (which is logged).
    bson::BSONObj get(const std::string& key, const std::string& storeName);

    // Runs fn with the lock of every open store held (in name order), so that no store update is
    // under way while fn runs; fn may end the process.
    void runWithStoresLocked(const std::function<void()>& fn);

    // The steps behind init and the re-check.
    void openStore(const std::string& storeName, bool bDateCheck);
    void clearStore(const std::string& storeName);
    void reorganizeStore(const std::string& storeName);
    CGdbmContext* getContext(const std::string& storeName);
    void onTimer(const boost::system::error_code& ec);

    // Application-data folder + "/DuDizirArevov/data/"; empty when the application-data folder
    // is unknown.
    static std::string storeFolder();

private:
    friend class utils::CSingletonT<CPersistService>;
    CPersistService();

    CGdbmContext* findContext(const std::string& storeName);
    void checkTradeDate(const std::string& storeName);
    void armTimer(std::chrono::milliseconds delay);

    Timings m_timings;
    Clock m_clock;
    std::mutex m_storesMutex;  // guards the map; each context has its own lock
    std::map<std::string, std::unique_ptr<CGdbmContext>> m_mapStores;
    boost::asio::io_context m_ioService;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::steady_timer m_timer;
    std::thread m_thread;
};

}  // namespace zaduviriv

// Public header of core.
// Reference data of each trading platform: the trading date, the exchanges, the instruments with
// their maps by instrument and product id, the exchange states and the instruments near expiry.
// A platform starts from the local store or the configuration and is then fed by the trader
// clients with the broker host's lists; changes are announced through three signals.
//
// Readers run on many threads while a trader client applies a new list, so records are handed out
// as copies and lists and maps as immutable snapshots: an update builds new containers and swaps
// the pointers under the lock, and a snapshot in a reader's hand never changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "records/ExchangeRecords.h"
#include "utils/Singleton.h"

namespace zaduviriv {

class CServiceConfig;

class CFtPlatformExchangeProduct {
public:
    // Seconds since 1970 (UTC); trading dates are taken from it in UTC+8.
    using Clock = std::function<std::int64_t()>;

    using ExchangeList = std::vector<ExchangeDetail>;
    using InstrumentList = std::vector<InstrumentDetail>;
    using InstrumentMap = std::map<std::string, InstrumentDetail>;
    using ExchangeListPtr = std::shared_ptr<const ExchangeList>;
    using InstrumentListPtr = std::shared_ptr<const InstrumentList>;
    using InstrumentMapPtr = std::shared_ptr<const InstrumentMap>;

    using TradeDateSignal = boost::signals2::signal<void(const std::string&)>;
    using ExchangeListSignal = boost::signals2::signal<void(const ExchangeList&)>;
    using InstrumentListSignal = boost::signals2::signal<void(const InstrumentList&)>;

    // Signals run on the updating thread, after the new state is in place and outside the lock.
    TradeDateSignal m_sigTradeDate;            // the trading date changed (not its first setting)
    ExchangeListSignal m_sigExchangeList;      // exchanges were added
    InstrumentListSignal m_sigInstrumentList;  // instruments were added or removed

    // Resumes from the store "KrTradeData", else from the configuration.
    explicit CFtPlatformExchangeProduct(int platformId);
    CFtPlatformExchangeProduct(int platformId, CServiceConfig& config, Clock clock);
    virtual ~CFtPlatformExchangeProduct();

    CFtPlatformExchangeProduct(const CFtPlatformExchangeProduct&) = delete;
    CFtPlatformExchangeProduct& operator=(const CFtPlatformExchangeProduct&) = delete;

    void resume();

    // The trader clients' entries: apply the broker host's lists, write what changed back into
    // the configuration and fire the signals.
    void updateExchangeList(const std::string& tradeDate, const ExchangeList& exchanges);
    void updateInstrumentList(const std::string& tradeDate, const InstrumentList& instruments);

    // True (and the trade-date signal fired, with the new date already stored) when a set date
    // changed; the first date after start stores silently.
    bool setTradeDate(const std::string& date);
    // Appends the exchanges not known yet; true when any was appended.
    bool mergeExchangeList(const ExchangeList& exchanges);
    // Appends unknown instruments, drops those expired before the trading date; true when the
    // list changed. Fires nothing.
    bool setInstrumentList(const InstrumentList& instruments);
    void updateExchangeStatus(const InstrumentList& instruments);

    int platformId() const { return m_nPlatformID; }
    ExchangeListPtr getExchangeList() const;
    InstrumentListPtr getInstrumentList() const;
    InstrumentMapPtr getInstrumentMap() const;
    // The default record (empty texts, unset numbers) for an unknown id.
    InstrumentDetail getInstrument(const std::string& instrumentId) const;
    CFtProductInfo findProduct(const std::string& productId) const;
    CFtProductInfo getProductInfo(const std::string& instrumentId) const;
    std::string getProductId(const std::string& instrumentId) const;
    bool hasInstrument(const std::string& instrumentId) const;
    std::string getTradeDate() const;
    std::vector<CFtExchangeStatus> getExchangeStatus() const;
    // Instruments expiring 0 to 5 days from today (UTC+8), in list order.
    std::vector<InstrumentExpireDetail> getInstrumentExpires() const;

private:
    using ProductMap = std::map<std::string, CFtProductInfo>;

    enum class DateChange { None, First, Changed };
    DateChange storeTradeDateLocked(const std::string& date);
    bool mergeExchangeListLocked(const ExchangeList& exchanges);
    bool setInstrumentListLocked(const InstrumentList& instruments);
    void updateExchangeStatusLocked(const InstrumentList& instruments);
    // Both list updates: the date first; then, under the lock, the date and the list that
    // mergeLocked returns (null when nothing changed) written back to the configuration; the
    // signal last, outside the lock.
    template <class MergeLocked, class Signal>
    void updateList(const std::string& tradeDate, MergeLocked mergeLocked, Signal& signal);
    std::string storeKey(const char* name) const;

    mutable std::mutex m_mutex;  // guards everything below but the id, the config and the clock
    const int m_nPlatformID;
    std::string m_strTradeDate;
    ExchangeListPtr m_spExchanges;
    std::vector<CFtExchangeStatus> m_vExchangeStatus;
    InstrumentListPtr m_spInstruments;
    std::shared_ptr<const ProductMap> m_spProducts;
    const CFtProductInfo m_defaultProduct;
    InstrumentMapPtr m_spInstrumentMap;
    const InstrumentDetail m_defaultInstrument;
    CServiceConfig& m_config;
    const Clock m_clock;
};

class CFtExchangeProductCenter : public utils::CSingletonT<CFtExchangeProductCenter> {
public:
    using Clock = CFtPlatformExchangeProduct::Clock;
    using ProductPtr = std::shared_ptr<CFtPlatformExchangeProduct>;

    // Forwarded from every platform; they carry no platform id: receivers ask again.
    CFtPlatformExchangeProduct::TradeDateSignal m_sigTradeDate;
    CFtPlatformExchangeProduct::ExchangeListSignal m_sigExchangeList;
    CFtPlatformExchangeProduct::InstrumentListSignal m_sigInstrumentList;

    ~CFtExchangeProductCenter() override;

    // Creates the product of every configured platform, once per process.
    void init();

    void onExchangeList(int platformId, const std::string& tradeDate,
                        const CFtPlatformExchangeProduct::ExchangeList& exchanges);
    void onInstrumentList(int platformId, const std::string& tradeDate,
                          const CFtPlatformExchangeProduct::InstrumentList& instruments);

    ProductPtr getOrCreatePlatformProduct(int platformId);
    // Empty when unknown.
    ProductPtr getPlatformProduct(int platformId);
    // The platform's product; for an unknown id the one with the lowest id; empty when none.
    ProductPtr findPlatformProduct(int platformId = 0);

    // Unknown platforms and instruments give defaults, never errors.
    InstrumentDetail getInstrument(int platformId, const std::string& instrumentId);
    CFtPlatformExchangeProduct::InstrumentListPtr getInstrumentList(int platformId);
    CFtPlatformExchangeProduct::InstrumentMapPtr getInstrumentMap(int platformId);
    std::string getProductId(int platformId, const std::string& instrumentId);
    std::string getTradeDate(int platformId);
    std::vector<InstrumentExpireDetail> getInstrumentExpires(int platformId);

protected:
    // Tests build their own centers (configuration and clock of their own) through a subclass.
    CFtExchangeProductCenter();
    CFtExchangeProductCenter(CServiceConfig& config, Clock clock);

private:
    friend class utils::CSingletonT<CFtExchangeProductCenter>;

    void writePlatformIds();

    CServiceConfig& m_config;
    const Clock m_clock;
    std::recursive_mutex m_mutex;  // guards the two below
    bool m_bInitialised = false;
    std::map<int, ProductPtr> m_mapPlatforms;
    // Declared last so the forwarding is cut before the signals go.
    std::vector<boost::signals2::scoped_connection> m_vForwards;
};

}  // namespace zaduviriv

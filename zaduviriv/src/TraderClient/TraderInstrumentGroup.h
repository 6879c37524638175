// Public header of trading.
// The instruments of a trader client with the broker's margin and commission rates: fetched at
// one query per rate interval, stamped with the trading day, cached in the trade-data store, and
// the per-exchange trading flags of the instrument-status pushes.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "records/BrokerRecords.h"
#include "records/ExchangeRecords.h"
#include "records/TraderInstrument.h"

namespace zaduviriv {

class CTraderClient;

// Held by its client (they hold each other until the client's shutdown lets go of it); runs on
// the client's thread under the client lock, except the constructor, which runs inside
// CTraderClient::init. Its timer and reply handlers hold it weakly: once let go, none runs.
class CTraderInstrumentGroup : public std::enable_shared_from_this<CTraderInstrumentGroup> {
public:
    // A rate still to ask for: kind 0 the commission, 49-51 the margin of hedge flag '1'-'3'.
    struct RateItem {
        std::string instrumentId;
        int kind = 0;
        bool operator==(const RateItem& other) const {
            return kind == other.kind && instrumentId == other.instrumentId;
        }
    };

    // Creates both timers, then loads the cached rates for the product center's instrument list
    // of the client's platform.
    explicit CTraderInstrumentGroup(const std::shared_ptr<CTraderClient>& client);

    void loadFeeRates(const std::vector<InstrumentDetail>& instruments);
    void start();
    void stop();
    // Moves the instrument's pending rates to the front of the pending list.
    void selectInstruments(const std::string& instrument);
    std::shared_ptr<CTraderInstrument> findInstrument(const std::string& instrument) const;
    // False only when the instrument is held and its exchange's flag is false.
    bool isTrading(const std::string& instrument) const;
    void onInstrumentStatus(const InstrumentStatusDetail& status);
    // Copies of the commission records of the held instruments, in instrument-id order.
    std::vector<CommissionRateDetail> getCommissionRates() const;

private:
    friend struct TraderTestAccess;

    std::vector<RateItem> makeRateItems(const std::string& instrument) const;
    void scheduleRateQuery();
    void onRateTimer(const boost::system::error_code& ec);
    void onMarginRate(const MarginRateDetail& reply, const RateItem& item, const bson::BSONObj& error);
    void onCommissionRate(const CommissionRateDetail& reply, const RateItem& item, const bson::BSONObj& error);
    void onSaveTimer(const boost::system::error_code& ec);
    void saveFeeRates();

    std::map<std::string, std::shared_ptr<CTraderInstrument>> m_instruments;
    std::shared_ptr<CTraderClient> m_client;
    std::list<RateItem> m_pendingRates;
    bool m_bStarted = false;
    std::shared_ptr<boost::asio::steady_timer> m_rateTimer;
    std::shared_ptr<boost::asio::steady_timer> m_saveTimer;
    std::map<std::string, bool> m_exchangeTrading;
};

}  // namespace zaduviriv

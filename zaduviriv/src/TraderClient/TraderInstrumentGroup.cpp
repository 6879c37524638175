/*
 * Keeps margin and commission rates for the platform's instruments and a trading flag per
 * exchange. Rates are first read from the stored cache; stale ones form a queue, and a timer sends
 * the front item to the broker. The reply stores the rate, takes the item off the queue and
 * schedules the next query, while a second timer writes the rates back to the cache. The
 * instruments must be loaded before start, since stop empties them along with the queue.
 */
#include "TraderClient/TraderInstrumentGroup.h"

#include <algorithm>

#include "TraderClient/TraderClient.h"
#include "core/ExchangeProductCenter.h"
#include "records/FeeRates.h"
#include "store/PersistService.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

namespace {

// An item's kind is 0 for the commission or the hedge flag character of a margin rate. Subtracting
// kMarginFirst gives the row in m_vMargins: '1' is row 0, '3' is row 2.
constexpr int kCommission = 0;
constexpr int kMarginFirst = '1';
constexpr int kMarginLast = '3';

// The instrument-status codes of continuous trading, auction ordering and auction balance.
bool isTradingStatus(int status) { return status == '2' || status == '3' || status == '4'; }

// The instrument id and trading date of an item's rate; both null when the rate is missing.
struct RateStamp {
    // Both point into the rate record itself, so a stamp is good only while the instrument still
    // holds that record.
    const std::string* instrumentId = nullptr;
    const std::string* tradeDate = nullptr;
};

// The kind must be kCommission or one of the three margin kinds: the row is computed from it
// without a range check.
RateStamp stampOf(const CTraderInstrument& instrument, int kind) {
    if (kind == kCommission) {
        const auto& rate = instrument.m_spCommission;
        return rate ? RateStamp{&rate->InstrumentID, &rate->TradeDate} : RateStamp{};
    }
    const auto& rate = instrument.m_vMargins[size_t(kind - kMarginFirst)];
    return rate ? RateStamp{&rate->InstrumentID, &rate->TradeDate} : RateStamp{};
}

// The asking order of an instrument's four rates.
constexpr int kItemKinds[] = {kMarginFirst, kCommission, kMarginFirst + 1, kMarginLast};

// The items of the held instruments whose rate the test picks, in the order of the product
// center's list of the platform and, per instrument, in the asking order.
template <class Instruments, class Stale>
std::list<CTraderInstrumentGroup::RateItem> staleItems(const Instruments& instruments, int platformId, Stale stale) {
    std::list<CTraderInstrumentGroup::RateItem> items;
    auto list = CFtExchangeProductCenter::instance()->getInstrumentList(platformId);
    for (const InstrumentDetail& detail : *list) {
        auto it = instruments.find(detail.InstrumentID);
        // Only instruments found in both places yield items; one that is held but absent from the
        // product center's list is not queued.
        if (it == instruments.end()) continue;
        for (int kind : kItemKinds)
            if (stale(stampOf(*it->second, kind))) items.push_back({detail.InstrumentID, kind});
    }
    return items;
}

}  // namespace

CTraderInstrumentGroup::CTraderInstrumentGroup(const std::shared_ptr<CTraderClient>& client)
    : m_client(client),
      m_rateTimer(client ? client->makeTimer() : nullptr),
      m_saveTimer(client ? client->makeTimer() : nullptr) {
    // Without a client both timers stay null and nothing is loaded; the null checks in start, stop
    // and loadFeeRates rely on this.
    if (!m_client) return;
    auto list = CFtExchangeProductCenter::instance()->getInstrumentList(m_client->getAccountInfo().m_nPlatformID);
    loadFeeRates(*list);
}

void CTraderInstrumentGroup::loadFeeRates(const std::vector<InstrumentDetail>& instruments) {
    if (!m_client) return;
    for (const InstrumentDetail& detail : instruments) {
        // An instrument already held keeps its object, so pointers handed out by findInstrument
        // still refer to the live one after a second load.
        if (m_instruments.count(detail.InstrumentID) != 0) continue;
        auto instrument = std::make_shared<CTraderInstrument>(detail.InstrumentID);
        instrument->m_spDetail = std::make_shared<InstrumentDetail>(detail);
        m_instruments.emplace(detail.InstrumentID, std::move(instrument));
    }

    // A missing or unreadable cache leaves the rates the instruments have.
    bson::BSONObj cache = CPersistService::instance()->get(storeKeyFeeRef(m_client->getStoreKey()), STORE_TRADE_DATA);
    std::vector<MarginRateDetail> margins;
    std::vector<CommissionRateDetail> commissions;
    utils::readField(cache, "margins", margins);
    utils::readField(cache, "commissions", commissions);
    for (const MarginRateDetail& margin : margins) {
        auto it = m_instruments.find(margin.InstrumentID);
        if (it == m_instruments.end()) continue;
        // The flag is stored data, so its row is checked before indexing: '2' gives row 1, while a
        // flag outside '1' to '3' is skipped.
        int row = margin.HedgeFlag - kMarginFirst;
        if (row < 0 || row > 2) continue;
        it->second->m_vMargins[size_t(row)] = std::make_shared<MarginRateDetail>(margin);
    }
    for (const CommissionRateDetail& commission : commissions) {
        auto it = m_instruments.find(commission.InstrumentID);
        if (it != m_instruments.end()) it->second->m_spCommission = std::make_shared<CommissionRateDetail>(commission);
    }

    // Queue what is missing, never answered or of another trading day.
    const std::string& tradingDay = m_client->m_loginResponse.TradingDay;
    // The tests run in this order because an absent rate has two null pointers, and the date may
    // be dereferenced only after the first test. While the trading day is still empty, dates are
    // not compared and an answered cached rate is accepted.
    m_pendingRates = staleItems(m_instruments, m_client->getAccountInfo().m_nPlatformID, [&](const RateStamp& rate) {
        return !rate.instrumentId || rate.instrumentId->empty() ||
               (!tradingDay.empty() && tradingDay != *rate.tradeDate);
    });
}

void CTraderInstrumentGroup::start() {
    if (m_bStarted || !m_client) return;
    m_bStarted = true;

    // Every rate not stamped with the current trading day is asked again.
    const std::string& tradingDay = m_client->m_loginResponse.TradingDay;
    // Replaces the queue that loadFeeRates built. The null test guards the dereference, as an
    // absent rate has no date to compare.
    m_pendingRates = staleItems(m_instruments, m_client->getAccountInfo().m_nPlatformID,
                                [&](const RateStamp& rate) { return rate.tradeDate && *rate.tradeDate != tradingDay; });

    if (!m_pendingRates.empty()) {
        // The callbacks hold the group weakly, so a waiting timer does not keep it alive. This
        // needs the group to be owned by a shared_ptr; otherwise lock fails and the timers do
        // nothing.
        const std::weak_ptr<CTraderInstrumentGroup> weak = weak_from_this();
        m_client->startTimerMs(m_client->timings().save.count(),
                               [weak](const boost::system::error_code& ec) {
                                   if (const auto self = weak.lock()) self->onSaveTimer(ec);
                               }, m_saveTimer);
    }
    // With an empty queue this call clears m_bStarted again, so a later start is not turned away.
    scheduleRateQuery();
}

void CTraderInstrumentGroup::stop() {
    if (m_rateTimer) m_rateTimer->cancel();
    if (m_saveTimer) m_saveTimer->cancel();
    // A rate timer that had already expired when it was cancelled finds the queue empty and sends
    // no query. The cleared flag below likewise keeps a late margin reply from scheduling another
    // one.
    m_pendingRates.clear();
    m_bStarted = false;
    m_instruments.clear();
}

std::vector<CTraderInstrumentGroup::RateItem> CTraderInstrumentGroup::makeRateItems(const std::string& instrument) const {
    std::vector<RateItem> items;
    if (m_instruments.count(instrument) == 0) return items;
    for (int kind : kItemKinds) items.push_back(RateItem{instrument, kind});
    return items;
}

void CTraderInstrumentGroup::selectInstruments(const std::string& instrument) {
    // Each pending item moves to the front in turn, so the last of the four is asked first.
    for (const RateItem& item : makeRateItems(instrument)) {
        auto it = std::find(m_pendingRates.begin(), m_pendingRates.end(), item);
        // With all four items pending, the asking order '1', commission, '2', '3' becomes '3',
        // '2', commission, '1' at the front. Items no longer pending are not added again.
        if (it != m_pendingRates.end()) m_pendingRates.splice(m_pendingRates.begin(), m_pendingRates, it);
    }
}

std::shared_ptr<CTraderInstrument> CTraderInstrumentGroup::findInstrument(const std::string& instrument) const {
    auto it = m_instruments.find(instrument);
    return it == m_instruments.end() ? nullptr : it->second;
}

bool CTraderInstrumentGroup::isTrading(const std::string& instrument) const {
    auto held = m_instruments.find(instrument);
    // Trading is assumed when nothing is known: for an instrument not held, and for an exchange
    // with no recorded status.
    if (held == m_instruments.end()) return true;
    auto flag = m_exchangeTrading.find(held->second->m_spDetail->ExchangeID);
    return flag == m_exchangeTrading.end() || flag->second;
}

void CTraderInstrumentGroup::onInstrumentStatus(const InstrumentStatusDetail& status) {
    auto held = m_instruments.find(status.InstrumentID);
    if (held == m_instruments.end() || !m_client) return;
    // An instrument expiring today says nothing about its exchange.
    if (held->second->m_spDetail->ExpireDate == m_client->m_loginResponse.TradingDay) return;
    // One instrument's status stands for its whole exchange and the latest push wins: '3' sets the
    // flag, a code outside '2' to '4' clears it.
    m_exchangeTrading[status.ExchangeID] = isTradingStatus(status.InstrumentStatus);
}

std::vector<CommissionRateDetail> CTraderInstrumentGroup::getCommissionRates() const {
    std::vector<CommissionRateDetail> rates;
    // Returns copies, which later replies do not change. Unlike saveFeeRates, it does not leave
    // out records with an empty instrument id.
    for (const auto& entry : m_instruments)
        if (entry.second->m_spCommission) rates.push_back(*entry.second->m_spCommission);
    return rates;
}

void CTraderInstrumentGroup::scheduleRateQuery() {
    if (!m_bStarted) return;
    if (m_pendingRates.empty()) {
        // The queue has run dry; clearing the flag lets start build a new one.
        m_bStarted = false;
        return;
    }
    // Counted from the previous reply: at most one query per interval.
    const std::weak_ptr<CTraderInstrumentGroup> weak = weak_from_this();
    m_client->startTimerMs(m_client->timings().rate.count(),
                           [weak](const boost::system::error_code& ec) {
                               if (const auto self = weak.lock()) self->onRateTimer(ec);
                           }, m_rateTimer);
}

void CTraderInstrumentGroup::onRateTimer(const boost::system::error_code& ec) {
    if (ec || m_pendingRates.empty()) return;
    // The item is copied and stays queued until its reply. selectInstruments may reorder the queue
    // in between, so the reply handlers remove it by value instead of popping the front. The next
    // query is scheduled only from the reply.
    RateItem item = m_pendingRates.front();
    const std::weak_ptr<CTraderInstrumentGroup> weak = weak_from_this();
    if (item.kind == kCommission) {
        m_client->queryInstrumentCommissionRateAsync(
            item.instrumentId, [weak, item](const CommissionRateDetail& reply, const bson::BSONObj& error) {
                if (const auto self = weak.lock()) self->onCommissionRate(reply, item, error);
            });
    } else {
        m_client->queryInstrumentMarginRateAsync(
            item.instrumentId, item.kind, [weak, item](const MarginRateDetail& reply, const bson::BSONObj& error) {
                if (const auto self = weak.lock()) self->onMarginRate(reply, item, error);
            });
    }
}

void CTraderInstrumentGroup::onMarginRate(const MarginRateDetail& reply, const RateItem& item,
                                          const bson::BSONObj& error) {
    const bool ok = error.isEmpty();
    if (ok) {
        // Not found once stop has emptied the group; the reply is then discarded.
        auto held = m_instruments.find(item.instrumentId);
        if (held != m_instruments.end()) {
            int row = item.kind - kMarginFirst;
            if (row >= 0 && row <= 2) {
                auto rate = std::make_shared<MarginRateDetail>(reply);
                // Day, id and flag come from the client and the question, not from the reply, so
                // the record matches its row, passes the staleness test for this day and is put
                // back in the same row when loaded from the cache.
                rate->TradeDate = m_client->m_loginResponse.TradingDay;
                rate->InstrumentID = item.instrumentId;
                rate->HedgeFlag = item.kind;
                held->second->m_vMargins[size_t(row)] = std::move(rate);
            }
            m_client->onMarginRateUpdated(item.instrumentId);
        }
    }
    // A failed query is asked again after every other pending item.
    m_pendingRates.remove(item);
    // Removed first and then appended, so the item is queued once: with A, B, C pending, a failure
    // of A leaves B, C, A.
    if (!ok) m_pendingRates.push_back(item);
    scheduleRateQuery();
}

void CTraderInstrumentGroup::onCommissionRate(const CommissionRateDetail& reply, const RateItem& item,
                                              const bson::BSONObj& error) {
    auto asked = m_instruments.find(item.instrumentId);
    // Stopped meanwhile: the pump rests until the next start.
    if (asked == m_instruments.end()) return;

    if (error.isEmpty()) {
        CommissionRateDetail rate = reply;
        // The broker has no commission for it: the whole product trades free.
        if (rate.InstrumentID.empty()) {
            // The zero rates are stored like any other answer: the loop below fills in the
            // instrument id and the trading day is stamped, so they are cached and not asked again
            // that day.
            rate.OpenRatioByMoney = rate.OpenRatioByVolume = 0;
            rate.CloseRatioByMoney = rate.CloseRatioByVolume = 0;
            rate.CloseTodayRatioByMoney = rate.CloseTodayRatioByVolume = 0;
        }
        rate.TradeDate = m_client->m_loginResponse.TradingDay;

        // One answer serves every instrument of the product. The product id is copied: the
        // notifications below may reach code that changes the group.
        const std::string product = asked->second->m_spDetail->ProductID;
        // The ids are gathered before any notification, because a change to m_instruments during
        // the loop could invalidate an iterator over it. Each id is looked up again for the same
        // reason.
        std::vector<std::string> members;
        for (const auto& entry : m_instruments)
            if (entry.second->m_spDetail->ProductID == product) members.push_back(entry.first);
        for (const std::string& id : members) {
            auto it = m_instruments.find(id);
            if (it == m_instruments.end()) continue;
            // Each member needs its own record, since the instrument id differs.
            auto copy = std::make_shared<CommissionRateDetail>(rate);
            copy->InstrumentID = id;
            it->second->m_spCommission = copy;
            // Drops the members' own commission items too: a product with ten instruments queued
            // costs one query instead of ten. The notification comes last, when rate and queue
            // already agree.
            m_pendingRates.remove(RateItem{id, item.kind});
            m_client->onCommissionRateUpdated(id, copy);
        }
    } else {
        // Asked again after the others, as a failed margin query is: one instrument the broker
        // always refuses must not hold back every rate behind it.
        m_pendingRates.remove(item);
        m_pendingRates.push_back(item);
    }
    scheduleRateQuery();
}

void CTraderInstrumentGroup::onSaveTimer(const boost::system::error_code& ec) {
    // A cancelled timer arrives here with an error set, so stop ends the chain without saving.
    if (ec) return;
    saveFeeRates();
    // Checked after saving, so rates that arrived since the previous tick are written even when
    // they emptied the queue. While a refused item keeps returning to the queue, the saves go on
    // as well.
    if (m_pendingRates.empty()) return;
    const std::weak_ptr<CTraderInstrumentGroup> weak = weak_from_this();
    m_client->startTimerMs(m_client->timings().save.count(),
                           [weak](const boost::system::error_code& e) {
                               if (const auto self = weak.lock()) self->onSaveTimer(e);
                           }, m_saveTimer);
}

void CTraderInstrumentGroup::saveFeeRates() {
    if (!m_client) return;
    // Rows never answered (empty instrument id) are left out.
    std::vector<MarginRateDetail> margins;
    std::vector<CommissionRateDetail> commissions;
    for (const auto& entry : m_instruments) {
        for (const auto& margin : entry.second->m_vMargins)
            if (margin && !margin->InstrumentID.empty()) margins.push_back(*margin);
        const auto& commission = entry.second->m_spCommission;
        if (commission && !commission->InstrumentID.empty()) commissions.push_back(*commission);
    }
    // The key and both field names must match those loadFeeRates reads, or the cache is not found
    // at the next load.
    bson::BSONObjBuilder b;
    marginRatesToBson(b, "margins", margins);
    commissionRatesToBson(b, "commissions", commissions);
    const std::string key = storeKeyFeeRef(m_client->getStoreKey());
    // A failed write is only logged; the rates stay in memory, and the next tick, if one is due,
    // writes them all again.
    if (!CPersistService::instance()->put(key, STORE_TRADE_DATA, b.obj()))
        KR_LOG(utils::LOG_ERROR, "Trader instrument group: fee rates not saved under %s", key.c_str());
}

}  // namespace zaduviriv

// Internal to tests/books/booking/: one instrument book on an inert trader client (an address without
// ':'), in its account book, with the booking kit's instrument; builders of broker trades and
// positions; the client's record signals captured in order.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BookingKit.h"
#include "TraderTestAccess.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"

namespace booking {

using namespace zaduviriv;

constexpr const char* kInstrument = "rb2405";
constexpr const char* kToday = "20240105";
constexpr const char* kYesterday = "20240104";
constexpr int kBuy = '0';
constexpr int kSell = '1';
constexpr int kSpeculation = '1';

inline CAccountInfo mainAccount() {
    CAccountInfo a;
    a.m_nPlatformID = 1;
    a.m_nBrokerID = 9999;
    a.m_nAccountType = 0;
    a.m_strAccountID = "10086";
    a.m_strSubAccount = "";
    return a;
}

// An opening (offset '0') or closing trade of the instrument on today's trading day.
inline DealDetail trade(const std::string& tradeId, int direction, int offset, int volume, double price,
                        const std::string& tradeDate = kToday) {
    return bookingkit::brokerTrade(kInstrument, tradeId, "sys" + tradeId, direction, offset, volume, price, tradeDate,
                                   kToday);
}

// A broker position detail: opened on openDate at openPrice, nothing closed yet, margin 0.
inline PositionDetail heldPosition(const std::string& tradeId, int direction, int volume, const std::string& openDate,
                                   double openPrice, double lastSettlement = 100) {
    PositionDetail p = bookingkit::brokerPosition(kInstrument, tradeId, direction, volume, openDate, openPrice, kToday,
                                                  lastSettlement);
    p.Margin = 0;
    return p;
}

inline std::shared_ptr<CTraderInstrument> rebar(bool withRates = true) {
    return bookingkit::tenPercentInstrument(kInstrument, withRates);
}

inline CFtPriceData quoteAt(double last, double preSettlement = 100, double settlement = 0) {
    CFtPriceData q;
    q.InstrumentID = kInstrument;
    q.LastPrice = last;
    q.PreSettlementPrice = preSettlement;
    if (settlement != 0) q.SettlementPrice = settlement;
    return q;
}

struct BookFixture : ::testing::Test {
    std::shared_ptr<CTraderClient> client = std::make_shared<CTraderClient>(mainAccount(), "inert");
    std::shared_ptr<CTraderSubAccount> owner;
    std::shared_ptr<CTraderInstrument> instrument = rebar();
    std::shared_ptr<CTraderInstrumentRef> book;

    // Signal names in firing order, and the last record of each kind by tag key.
    std::vector<std::string> fired;
    std::map<std::string, CFtDealDetail> dealsOut;
    std::map<std::string, CFtDealStatics> dealStaticsOut;
    std::map<std::string, CFtPositionDetail> positionsOut;
    std::map<std::string, CFtPositionStatics> positionStaticsOut;
    std::vector<CFtAccountDetail> accountsOut;

    void SetUp() override {
        owner = TraderTestAccess::makeBook(client, CFtAccountConfig());
        makeInstrumentBook(instrument);
        capture(client->sigDealDetail, "deal", dealsOut);
        capture(client->sigDealStatics, "dealStatics", dealStaticsOut);
        capture(client->sigPositionDetail, "position", positionsOut);
        capture(client->sigPositionStatics, "positionStatics", positionStaticsOut);
        client->sigAccountDetail.connect([this](std::shared_ptr<CFtAccountDetail> a) {
            fired.push_back("account");
            accountsOut.push_back(*a);
        });
    }

    template <class Record, class Signal>
    void capture(Signal& signal, const char* name, std::map<std::string, Record>& out) {
        signal.connect([this, name, &out](std::shared_ptr<Record> record) {
            fired.push_back(name);
            out[record->m_strTagKey] = *record;
        });
    }

    // The client, its account books and their instrument books hold each other.
    void TearDown() override {
        TraderTestAccess::instrumentRefs(*owner).clear();
        TraderTestAccess::books(client).clear();
    }

    void makeInstrumentBook(const std::shared_ptr<CTraderInstrument>& withInstrument) {
        book = std::make_shared<CTraderInstrumentRef>(kInstrument, withInstrument, client, owner);
        TraderTestAccess::instrumentRefs(*owner)[kInstrument] = book;
    }

    void clearFired() {
        fired.clear();
        dealsOut.clear();
        dealStaticsOut.clear();
        positionsOut.clear();
        positionStaticsOut.clear();
        accountsOut.clear();
    }

    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const auto& f : fired) n += f == name;
        return n;
    }

    // The book's position detail of a trade id (opened on the date), or a failure.
    std::shared_ptr<CFtPositionDetail> position(const std::string& tradeId, int direction = kBuy,
                                                const std::string& openDate = kToday) const {
        const std::string key = std::string(kInstrument) + "____" + openDate + "____" + tradeId + "____" +
                                std::to_string(direction);
        const auto found = book->getPositions().find(key);
        return found == book->getPositions().end() ? nullptr : found->second;
    }

    // The position statistic of a side, looked up (never created).
    std::shared_ptr<CFtPositionStatics> side(int direction) const {
        const auto found = book->getPositionStaticsMap().find(std::make_pair(direction, kSpeculation));
        return found == book->getPositionStaticsMap().end() ? nullptr : found->second;
    }

    const CFtAccountDynamics& dynamics() const { return *book->getAccountDynamics(); }
};

}  // namespace booking

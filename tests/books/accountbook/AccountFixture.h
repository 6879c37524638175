// Internal to tests/books/accountbook/: account books on an inert trader client made by its
// construction-time init (instruments from the product center, the stores in a temporary folder),
// with rates set on the client's instrument, scripted tasks, builders of broker orders, trades and
// positions, and the client's messages, orders, deals and funds captured.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BookingKit.h"
#include "FakeScriptedTask.h"
#include "StoreTestUtil.h"
#include "TraderTestAccess.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"
#include "core/ExchangeProductCenter.h"
#include "store/PersistService.h"

namespace accountbook {

using namespace zaduviriv;

inline ::testing::Environment* const s_storeEnvironment =
    ::testing::AddGlobalTestEnvironment(new storetest::PersistEnvironment);

constexpr const char* kUser = "u1";
constexpr const char* kDay = "20240105";
constexpr const char* kInstrument = "rb2405";
constexpr int kBuy = '0';
constexpr int kSell = '1';
constexpr int kHedge = '1';

// A platform no other test of the process uses: its instrument list and its clients' store keys
// are the test's own.
inline int newPlatform() { return storetest::uniquePlatform(300); }

inline CAccountInfo mainAccount(int platform) {
    CAccountInfo a;
    a.m_nPlatformID = platform;
    a.m_nBrokerID = 9999;
    a.m_nAccountType = 0;
    a.m_strAccountID = "10086";
    a.m_strPassword = "secret-pw";
    return a;
}

// An order task that also answers the pending volumes and crossing checks the test gives it.
class ResolveTask : public fakes::ScriptedTask {
public:
    using ScriptedTask::ScriptedTask;
    // (direction, hedge flag, offset flag) to the volume a sent order still waits for.
    std::map<std::tuple<int, int, int>, int> pending;
    bool crossing = false;

    int getPendingVolume(int direction, int hedgeFlag, int offsetFlag) override {
        const auto found = pending.find(std::make_tuple(direction, hedgeFlag, offsetFlag));
        return found == pending.end() ? 0 : found->second;
    }
    bool hasCrossingOrder(int, double) override { return crossing; }
};

// A broker order of the instrument: front 1, session 2, order ref = request id + 100.
inline OrderDetail brokerOrder(int requestId, int direction, double price, const std::string& source = "lmqv_pc",
                               const std::string& instrument = kInstrument) {
    OrderDetail o = bookingkit::brokerOrder(instrument, requestId, direction, "0", 1, price);
    o.UserProductInfo = source;
    return o;
}

// The tag a task keeps when it sends the order of request id (the broker's ids not known yet).
inline OrderTag sentTag(int requestId) {
    OrderTag t;
    t.frontId = 1;
    t.sessionId = 2;
    t.orderRef = 100 + requestId;
    return t;
}

// A trade of the instrument on the day, of the order "sys<orderId>".
inline DealDetail trade(const std::string& tradeId, int direction, int offset, int volume, int orderId = 1,
                        double price = 100) {
    return bookingkit::brokerTrade(kInstrument, tradeId, "sys" + std::to_string(orderId), direction, offset, volume,
                                   price, kDay, kDay);
}

// A position held since yesterday.
inline PositionDetail heldPosition(const std::string& tradeId, int direction, int volume) {
    return bookingkit::brokerPosition(kInstrument, tradeId, direction, volume, "20240104", 100, kDay, 100);
}

class AccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform = choosePlatform();
        InstrumentDetail detail;
        detail.InstrumentID = kInstrument;
        detail.ProductID = "rb";
        detail.ExchangeID = "SHFE";
        detail.VolumeMultiple = 10;
        detail.MaxLimitOrderVolume = 500;
        detail.MinLimitOrderVolume = 1;
        CFtExchangeProductCenter::instance()->getOrCreatePlatformProduct(platform)->setInstrumentList({detail});
        client = makeClient();
        main = TraderTestAccess::books(client).at("");
        sub = addSub(client);
    }

    void TearDown() override { release(client); }

    // The platform of the test's client; suites that need one shared platform (a quoter's) pick it.
    virtual int choosePlatform() { return newPlatform(); }

    // An inert client (no broker address) of user u1 on the platform after its init, logged in
    // and initialised on the day.
    std::shared_ptr<CTraderClient> makeClient() {
        auto c = std::make_shared<CTraderClient>(mainAccount(platform), "");
        c->setUserName(kUser);
        LoginResponse response;
        response.TradingDay = kDay;
        TraderTestAccess::setLoginResponse(c, response);
        c->init();
        TraderTestAccess::setLoginResponse(c, response);
        TraderTestAccess::setReady(c);
        TraderTestAccess::setTaskFactory(c, [this](const std::shared_ptr<CTraderClient>&,
                                                   const std::shared_ptr<CFtTaskDetail>& detail,
                                                   const std::shared_ptr<CTraderInstrumentRef>&) {
            auto task = std::make_shared<ResolveTask>(detail);
            tasks[detail->m_nTaskId] = task;
            return std::static_pointer_cast<Task>(task);
        });
        setRates(*c->getInstrument(kInstrument));
        c->sigMessage.connect([this](const CAccountInfo& a, const std::string& text) {
            messages.push_back(a.getAccountName() + ": " + text);
        });
        c->sigDealDetail.connect([this](std::shared_ptr<CFtDealDetail> d) {
            dealsOut.push_back(d->m_accountInfo.getAccountName() + " " + d->m_strTradeID);
        });
        return c;
    }

    // Sub-account "s1" (alias "alias1") or another of the client, loaded from the store as the
    // client does.
    std::shared_ptr<CTraderSubAccount> addSub(const std::shared_ptr<CTraderClient>& c, const std::string& id = "s1",
                                              const std::string& alias = "alias1") {
        CFtAccountConfig config;
        config.m_strSubAccountID = id;
        config.m_strAlias = alias;
        auto book = TraderTestAccess::makeBook(c, config);
        book->load();
        return book;
    }

    // Margin 10% by money on both sides; commission 1/10000 by money on every offset.
    static void setRates(CTraderInstrument& instrument) {
        for (const auto& row : instrument.m_vMargins) {
            row->InstrumentID = kInstrument;
            row->LongMarginRatioByMoney = row->ShortMarginRatioByMoney = 0.1;
            row->LongMarginRatioByVolume = row->ShortMarginRatioByVolume = 0;
        }
        CommissionRateDetail& c = *instrument.m_spCommission;
        c.OpenRatioByMoney = c.CloseRatioByMoney = c.CloseTodayRatioByMoney = 0.0001;
        c.OpenRatioByVolume = c.CloseRatioByVolume = c.CloseTodayRatioByVolume = 0;
    }

    // The books, their instrument books and the client hold each other until the shutdown.
    static void release(std::shared_ptr<CTraderClient>& c) {
        if (!c) return;
        c->shutdown();
        c.reset();
    }

    bson::BSONObj stored(const CTraderSubAccount& book) const {
        return CPersistService::instance()->get(book.getInfoKey(), STORE_TRADE_DATA);
    }

    static std::vector<std::string> dealKeys(CTraderSubAccount& book) {
        std::vector<std::string> out;
        for (const auto& d : book.getDeals()) out.push_back(d->m_strTradeID);
        return out;
    }

    int platform = 0;
    std::shared_ptr<CTraderClient> client;
    std::shared_ptr<CTraderSubAccount> main;
    std::shared_ptr<CTraderSubAccount> sub;
    std::map<int, std::shared_ptr<ResolveTask>> tasks;
    std::vector<std::string> messages;
    std::vector<std::string> dealsOut;
};

}  // namespace accountbook

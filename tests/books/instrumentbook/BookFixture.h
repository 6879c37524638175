// Internal to tests/books/instrumentbook/: included by its own suites only.
// The instrument-book suites' fixture: a trader client after its construction-time init, with
// instruments from the product center and their rates from the store's fee-rate cache and a test
// clock; its main book and one sub-account book, instrument books from getInstrumentRef,
// scripted tasks and every signal captured as an ordered list of events.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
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
#include "records/FeeRates.h"
#include "store/PersistService.h"

namespace booktest {

using namespace zaduviriv;

inline ::testing::Environment* const s_storeEnvironment =
    ::testing::AddGlobalTestEnvironment(new storetest::PersistEnvironment);

constexpr const char* kInstrument = "IF2412";
constexpr const char* kUser = "trader1";
constexpr const char* kDay = "20241212";
constexpr int kMultiple = 10;
// Margin ratios by money (by volume 0): long 0.1, short 0.12; commission by money: open 0.0001,
// close 0.0002, close today 0.0003.
constexpr double kLongMargin = 0.1, kShortMargin = 0.12;
constexpr double kOpenFee = 0.0001, kCloseFee = 0.0002, kCloseTodayFee = 0.0003;

// A platform of its own per client: the product center's list and the store keys are the test's.
inline int newPlatform() { return storetest::uniquePlatform(300); }

inline CAccountInfo mainAccount(int platform = 3) {
    CAccountInfo a;
    a.m_nPlatformID = platform;
    a.m_nBrokerID = 1;
    a.m_nAccountType = 0;
    a.m_strAccountID = "8001";
    return a;
}

// An instrument of the product on "CFFEX" with volume multiple 10.
inline InstrumentDetail instrumentDetail(const std::string& id, const std::string& product) {
    InstrumentDetail d;
    d.InstrumentID = id;
    d.ExchangeID = "CFFEX";
    d.ProductID = product;
    d.VolumeMultiple = kMultiple;
    d.ExpireDate = "20991231";
    return d;
}

// The instruments of the suites: two of product "IF", one of "IC".
inline std::vector<InstrumentDetail> instrumentList() {
    return {instrumentDetail(kInstrument, "IF"), instrumentDetail("IC2412", "IC"), instrumentDetail("IF2501", "IF")};
}

// The fee-rate cache of the client's store key with the rates above for every instrument of the
// list and every hedge flag, stamped with the trading day.
inline void storeFeeRates(const std::string& storeKey) {
    std::vector<MarginRateDetail> margins;
    std::vector<CommissionRateDetail> commissions;
    for (const InstrumentDetail& d : instrumentList()) {
        for (int hedge = '1'; hedge <= '3'; ++hedge) {
            MarginRateDetail m;
            m.InstrumentID = d.InstrumentID;
            m.HedgeFlag = hedge;
            m.LongMarginRatioByMoney = kLongMargin;
            m.ShortMarginRatioByMoney = kShortMargin;
            m.LongMarginRatioByVolume = m.ShortMarginRatioByVolume = 0;
            m.TradeDate = kDay;
            margins.push_back(m);
        }
        CommissionRateDetail c;
        c.InstrumentID = d.InstrumentID;
        c.OpenRatioByMoney = kOpenFee;
        c.CloseRatioByMoney = kCloseFee;
        c.CloseTodayRatioByMoney = kCloseTodayFee;
        c.OpenRatioByVolume = c.CloseRatioByVolume = c.CloseTodayRatioByVolume = 0;
        c.TradeDate = kDay;
        commissions.push_back(c);
    }
    bson::BSONObjBuilder b;
    marginRatesToBson(b, "margins", margins);
    commissionRatesToBson(b, "commissions", commissions);
    CPersistService::instance()->put(storeKeyFeeRef(storeKey), STORE_TRADE_DATA, b.obj());
}

// A client of user trader1 on a new platform after its construction-time init: the product
// center lists the suites' instruments and the store holds their rates. address: the broker
// host's, or "" for an inert client.
inline std::shared_ptr<CTraderClient> initClient(const std::string& address, CTraderClientTimings timings,
                                                 int platform = newPlatform()) {
    CFtExchangeProductCenter::instance()->getOrCreatePlatformProduct(platform)->setInstrumentList(instrumentList());
    auto client = std::make_shared<CTraderClient>(mainAccount(platform), address, timings);
    client->setUserName(kUser);
    LoginResponse login;
    login.TradingDay = kDay;
    TraderTestAccess::setLoginResponse(client, login);
    storeFeeRates(client->getStoreKey());
    client->init();
    return client;
}

// The shutdown lets go of what ties books, instrument books, checkers and the client to each other.
inline void releaseClient(std::shared_ptr<CTraderClient>& client) {
    if (!client) return;
    client->shutdown();
    client.reset();
}

// A broker order of the instrument: the key (request id, front 1, session 2), order ref "ref".
inline OrderDetail brokerOrder(int requestId, int direction, const std::string& offset, int volume, int traded = 0,
                               int status = '3') {
    OrderDetail o = bookingkit::brokerOrder(kInstrument, requestId, direction, offset, volume, 4000, traded, status);
    o.ExchangeID = "CFFEX";
    return o;
}

inline OrderTag tagOf(const OrderDetail& order) { return getOrderTag(order); }

// A task record of the main account: fixed price 4000, hedge flag '1', status running.
inline std::shared_ptr<CFtTaskDetail> taskRecord(int taskId, int operation, double volume,
                                                 ETaskStatus status = TASK_RUNNING) {
    auto t = std::make_shared<CFtTaskDetail>();
    t->m_nTaskId = taskId;
    t->m_nGroupId = 1;
    t->m_eStatus = status;
    t->m_param.m_eOperationType = static_cast<EOperationType>(operation);
    t->m_param.m_ePriceType = PRICE_FIXED;
    t->m_param.m_dPrice = 4000;
    t->m_param.m_nHedgeFlag = '1';
    t->m_param.m_strStockCode = kInstrument;
    t->m_param.m_dTotalNum = volume;
    return t;
}

class BookTest : public ::testing::Test {
protected:
    void SetUp() override {
        CTraderClientTimings timings;
        timings.clock = [this] { return m_now; };
        client = initClient("", timings);
        TraderTestAccess::setTaskFactory(client, tasks.factory());
        main = TraderTestAccess::books(client).at("");
        CFtAccountConfig sub;
        sub.m_strSubAccountID = "s1";
        sub.m_strAlias = "alias1";
        account = TraderTestAccess::makeBook(client, sub);
        capture();
    }

    void TearDown() override { releaseClient(client); }

    // The book's instrument book of the id (made on first use).
    std::shared_ptr<CTraderInstrumentRef> addInstrumentBook(const std::shared_ptr<CTraderSubAccount>& book,
                                                            const std::string& id = kInstrument) {
        auto ref = book->getInstrumentRef(id);
        EXPECT_TRUE(ref) << id;
        return ref;
    }

    void capture() {
        client->sigOrderDetail.connect([this](std::shared_ptr<CFtOrderDetail> o) {
            events.push_back("order " + o->m_strOrderSysID);
        });
        client->sigAccountDetail.connect([this](std::shared_ptr<CFtAccountDetail> a) {
            accounts.push_back(a);
            events.push_back("account");
        });
        client->sigMessage.connect([this](const CAccountInfo&, const std::string& text) {
            messages.push_back(text);
            events.push_back("message " + text);
        });
        client->sigTaskDetail.connect([this](std::shared_ptr<CFtTaskDetail> t) {
            events.push_back("task " + std::to_string(t->m_nTaskId));
        });
    }

    void clearEvents() {
        events.clear();
        accounts.clear();
        messages.clear();
    }

    double m_now = 2000000000.0;
    fakes::ScriptedTaskFactory tasks;
    std::shared_ptr<CTraderClient> client;
    std::shared_ptr<CTraderSubAccount> main;
    std::shared_ptr<CTraderSubAccount> account;
    std::vector<std::string> events;
    std::vector<std::shared_ptr<CFtAccountDetail>> accounts;
    std::vector<std::string> messages;
};

}  // namespace booktest

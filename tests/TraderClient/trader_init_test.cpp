// The trader client's construction-time init, the funds record it hands out, what a sub-account's
// book brings back from the store, and the rate arrivals handed to every book.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "InstrumentTestKit.h"
#include "LogCapture.h"
#include "books/TraderSubAccount.h"
#include "utils/KeySeparator.h"

namespace {

using namespace instrumentkit;
using zaduviriv::CFtAccountConfig;
using zaduviriv::CFtAccountDetail;
using zaduviriv::CommissionRateDetail;
using zaduviriv::CPersistService;
using zaduviriv::OrderTag;
using zaduviriv::PositionDetail;
using zaduviriv::STORE_TRADE_DATA;

// ASSERT_TRUE returns from this helper only. A failed put marks the test as failed, but the caller
// carries on with its next statement.
void store(const std::string& key, const bson::BSONObj& doc) {
    ASSERT_TRUE(CPersistService::instance()->put(key, STORE_TRADE_DATA, doc));
}

// Each case takes its own platform, so a record stored for one case is not under the key of the
// next. The day given to makeClient is the fallback: with "20260107" stored the client reports
// 20260107, while a record lacking tradeDate, or no record at all, leaves 20260101.
TEST(TraderInitTest, TradingDayComesFromTheLastInitialisation) {
    struct Case {
        const char* name;
        const char* stored;  // JSON of the initInfos record; null: none
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"stored day", R"({"tradeDate": "20260107"})", "20260107"},
        {"record without the field", R"({"other": 1})", "20260101"},
        {"no record", nullptr, "20260101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int platform = newPlatform();
        if (c.stored) {
            // The probe exists to compute the store key, which depends on the user name and the
            // account. Both must match those of the client made below, or that client would look
            // under another key.
            auto probe = std::make_shared<CTraderClient>(account(platform), "");
            probe->setUserName(kUser);
            store(zaduviriv::storeKeyInitInfos(probe->getStoreKey()), bson::BSONObj::fromJson(c.stored));
        }
        // The record has to be in the store by now, because the trading day is read while the
        // client is being set up.
        ClientPtr client = makeClient(platform, "20260101");
        EXPECT_EQ(client->getTradingDay(), c.expect);
        finish(client);
    }
}

TEST(TraderInitTest, MainBookFundsRecordCarriesTheLoginStatus) {
    logtest::folder();
    ClientPtr client = makeClient(newPlatform());
    // The user name set here is the one the error line at the end of the test shows as "Trade
    // client trader7".
    zaduviriv::LoginParam param;
    param.userName = "trader7";
    Access::setLoginParam(client, param);

    auto& books = Access::books(client);
    ASSERT_EQ(books.size(), 1u);
    ASSERT_EQ(books.count(""), 1u);
    EXPECT_EQ(books.at("")->getAccountInfo(), client->getAccountInfo());
    EXPECT_TRUE(Access::requestControl(client));
    EXPECT_FALSE(Access::requestControl(client)->m_bBusy);

    // The empty id selects the main book. No login has taken place, so the returned copy carries
    // the status for "not connected".
    auto detail = client->getAccountDetail("");
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->m_strStatus, "未连接");
    EXPECT_EQ(detail->m_accountInfo, client->getAccountInfo());
    EXPECT_FALSE(detail->m_bStoped);
    // A copy each time: the book's record keeps its own status.
    EXPECT_NE(detail, books.at("")->getAccountDetail());
    EXPECT_EQ(books.at("")->getAccountDetail()->m_strStatus, "");

    logtest::Tail log("std.log");
    // An unknown id yields a null record and an error line, not a new book.
    EXPECT_FALSE(client->getAccountDetail("nobody"));
    EXPECT_NE(log.next().find("Trade client trader7 func(zaduviriv::CTraderClient::getAccountDetail) ERROR : "
                              "sub-account nobody NOT exist."),
              std::string::npos);
    finish(client);
}

class SubAccountLoadTest : public ::testing::Test {
protected:
    void SetUp() override { client = makeClient(newPlatform()); }
    void TearDown() override { finish(client); }

    std::shared_ptr<zaduviriv::CTraderSubAccount> book(const std::string& id, const std::string& alias) {
        CFtAccountConfig config;
        config.m_strSubAccountID = id;
        config.m_strAlias = alias;
        return Access::makeBook(client, config);
    }

    // The init record of the sub-account id as a previous run saved it.
    void storeInitRecord(const std::string& id) {
        PositionDetail position;
        position.InstrumentID = "rb2501";
        position.Volume = 3;
        CFtAccountDetail funds;
        funds.m_dBalance = 123.5;
        // A foreign account id in the saved funds, so that the test can tell whether loading keeps
        // the book's own identity.
        funds.m_accountInfo.m_strAccountID = "someone else";
        zaduviriv::InverstorDetail investor;
        investor.InvestorName = "Zhang";
        OrderTag first;
        first.frontId = 1;
        first.sessionId = 2;
        first.orderRef = 3;
        // Same front and session as the first, differing in orderRef alone: both tags must survive
        // the round trip as separate entries.
        OrderTag second = first;
        second.orderRef = 4;

        bson::BSONObjBuilder b;
        utils::writeField(b, "initPositions", std::vector<PositionDetail>{position});
        utils::writeField(b, "account", funds);
        utils::writeField(b, "inverstor", investor);
        utils::writeField(b, "orderTags", std::vector<OrderTag>{first, second});
        // The deal tags are written as arrays and come back as sets.
        utils::writeField(b, "selfDealTags", std::vector<std::string>{"d1"});
        utils::writeField(b, "receivedDealTags", std::vector<std::string>{"d1", "d2"});
        // A sub-account's record lies under the client's own init key, followed by the separator
        // and the id. For id "" the key ends in the separator.
        store(zaduviriv::storeKeyInitInfos(client->getStoreKey()) + utils::kKeySeparator + id, b.obj());
    }

    ClientPtr client;
};

TEST_F(SubAccountLoadTest, SubAccountTakesBackItsStoredRecord) {
    struct Case {
        const char* name;
        std::string alias;
        std::string expectName;
    };
    for (const Case& c : {Case{"no alias: the investor's name", "", "Zhang"}, Case{"alias kept", "Desk", "Desk"}}) {
        SCOPED_TRACE(c.name);
        // One id per case, so the second book neither shares the first one's record nor replaces
        // it in the client.
        const std::string id = c.alias.empty() ? "s1" : "s2";
        storeInitRecord(id);
        auto sub = book(id, c.alias);
        onClient(client, [&] { sub->load(); });

        // Stops here on an empty list, as the next line indexes element 0.
        ASSERT_EQ(Access::initPositions(*sub).size(), 1u);
        EXPECT_EQ(Access::initPositions(*sub)[0].Volume, 3);
        EXPECT_EQ(sub->getAccountDetail()->m_dBalance, 123.5);
        // The balance comes from the store, but the account identity does not: the sub-account id
        // and 8001 replace the saved "someone else".
        EXPECT_EQ(sub->getAccountDetail()->m_accountInfo.m_strSubAccount, id);
        EXPECT_EQ(sub->getAccountDetail()->m_accountInfo.m_strAccountID, "8001");
        EXPECT_EQ(sub->getInvestor().InvestorName, "Zhang");
        // The alias wins over the stored investor name: "" gives Zhang, "Desk" stays Desk, though
        // the investor record reads Zhang in both cases.
        EXPECT_EQ(sub->getAccountInfo().m_strAccountName, c.expectName);
        EXPECT_EQ(Access::orderTags(*sub).size(), 2u);
        EXPECT_EQ(Access::selfDealTags(*sub), (std::set<std::string>{"d1"}));
        EXPECT_EQ(Access::receivedDealTags(*sub), (std::set<std::string>{"d1", "d2"}));
    }
}

TEST_F(SubAccountLoadTest, MainAccountAndAnEmptyStoreReadNothing) {
    // Gives the main account a record under the empty id, so its empty book after load() shows
    // that the record is not taken, rather than that none was there.
    storeInitRecord("");
    auto main = Access::books(client).at("");
    auto fresh = book("s9", "Nine");
    onClient(client, [&] {
        main->load();
        fresh->load();
    });
    for (const auto& b : {main, fresh}) {
        EXPECT_TRUE(Access::initPositions(*b).empty());
        EXPECT_TRUE(Access::orderTags(*b).empty());
        EXPECT_EQ(b->getAccountDetail()->m_dBalance, 0.0);
    }
    // With no stored investor, the name is the alias from the configuration.
    EXPECT_EQ(fresh->getInvestor().InvestorName, "Nine");
}

TEST(RateNotificationTest, EveryBookInMapOrderThenTheCommissionSignal) {
    ClientPtr client = makeClient(newPlatform());
    // Created in reverse, so the expected order "", "a", "b" can only come from the sorted map and
    // not from the order of creation.
    for (const char* id : {"b", "a"}) {
        CFtAccountConfig config;
        config.m_strSubAccountID = id;
        Access::makeBook(client, config);
    }
    std::vector<std::string> fired;
    auto rate = std::make_shared<CommissionRateDetail>();
    client->sigCommissionRate.connect([&](const CAccountInfo& a, std::shared_ptr<CommissionRateDetail> r) {
        fired.push_back(a.m_strSubAccount);
        // Every book passes on the same shared rate object, compared here by pointer.
        EXPECT_EQ(r, rate);
    });
    onClient(client, [&] {
        client->onMarginRateUpdated("rb2501");
        client->onCommissionRateUpdated("rb2501", rate);
    });
    // Three entries for two notifications: the margin rate update does not fire the commission
    // signal.
    EXPECT_EQ(fired, (std::vector<std::string>{"", "a", "b"}));
    // No book holds the instrument: nothing is valued again.
    finish(client);
}

}  // namespace

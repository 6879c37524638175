// The initialisation after a login: the paced queue of eight queries, failed steps, the final
// position check, the balancing of the sub-accounts and the new trading day; then an order and a
// trade pushed to the ready client.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "LoginKit.h"

namespace {

using namespace loginkit;
using Lines = std::vector<std::string>;

std::chrono::steady_clock::time_point sentAt(const FakeBrokerHost& host, const std::string& func, size_t nth = 0) {
    for (const auto& r : host.requests())
        if (r.func == func && nth-- == 0) return r.time;
    ADD_FAILURE() << func << " not sent";
    return {};
}

// Pacing of 300 ms in units of 200 ms: a fast reply waits one unit, a reply 0.7 units after its
// send goes on at once.
zaduviriv::CTraderClientTimings paced(const TestClock& clock) {
    zaduviriv::CTraderClientTimings t = loginTimings(clock);
    t.pacingThreshold = 300ms;
    t.pacingUnit = 200ms;
    return t;
}

TEST_F(LoginTest, QueriesArePacedFromTheirSendTime) {
    makeLive(kDay, paced(clock));
    host.script("queryInstrument", Script::reply(contentList(dayInstruments()), 200ms));
    client->login(loginParam(platform), recorder.answer());
    ASSERT_TRUE(waitForCount(host, "queryInstrument", 1));
    clock.advance(0.14);
    ASSERT_TRUE(recorder.waitFor("status s2 0 成功"));
    // Fast reply: one unit; slow reply (the 200 ms of the host's delay): no wait after it.
    EXPECT_GE(sentAt(host, "queryInstrument") - sentAt(host, "queryExchange"), 190ms);
    EXPECT_LT(sentAt(host, "queryOrder") - sentAt(host, "queryInstrument"), 380ms);
    EXPECT_GE(sentAt(host, "queryInvestor") - sentAt(host, "queryOrder"), 190ms);
}

TEST_F(LoginTest, FailedStepIsSentAgainAndTheQueueGoesOn) {
    makeLive();
    bson::BSONObjBuilder error;
    error.append("ErrorID", 1);
    error.append("ErrorMsg", "busy");
    host.script("queryInvestor", Script::fail(error.obj()));
    client->login(loginParam(platform), recorder.answer());
    ASSERT_TRUE(waitForCount(host, "queryInvestor", 2));
    zaduviriv::InverstorDetail investor;
    investor.InvestorID = "8001";
    host.script("queryInvestor", Script::reply(contentRecord(investor)));
    ASSERT_TRUE(recorder.waitFor("status s2 0 成功"));
    Lines sent = funcs(host);
    sent.erase(std::unique(sent.begin(), sent.end()), sent.end());
    Lines expected = {"login"};
    expected.insert(expected.end(), initQueries().begin(), initQueries().end());
    ASSERT_GE(sent.size(), expected.size());
    EXPECT_EQ(expected, Lines(sent.begin(), sent.begin() + expected.size()));
    EXPECT_EQ("8001", client->getAccountDetail("")->m_accountInfo.m_strAccountID);
}

TEST_F(LoginTest, FailedFinalPositionQueryIsAskedAgainAfterThePacingWait) {
    makeLive(kDay, paced(clock));
    client->login(loginParam(platform), recorder.answer());
    // The queue's own position query, then the final check's.
    ASSERT_TRUE(waitForCount(host, "queryPositionDetail", 1));
    bson::BSONObjBuilder error;
    error.append("ErrorID", 90);
    error.append("ErrorMsg", "flow limit");
    host.script("queryPositionDetail", Script::fail(error.obj()));
    ASSERT_TRUE(waitForCount(host, "queryPositionDetail", 2));
    host.script("queryPositionDetail", Script::reply(contentList(std::vector<zaduviriv::PositionDetail>{dayPosition("T1", 3)})));
    ASSERT_TRUE(recorder.waitFor("status s2 0 成功"));
    EXPECT_EQ(3u, countOf(host, "queryPositionDetail"));
    EXPECT_GE(sentAt(host, "queryPositionDetail", 2) - sentAt(host, "queryPositionDetail", 1), 190ms);
}

TEST_F(LoginTest, OrderAndTradePushedDuringTheFinalCheckReachTheMainBookOnce) {
    // While the final position query is out the broker fills a sell-close of 1 against the day's
    // long 3 (T1): it pushes the order and the trade, T2. Its reply holds the close (it was
    // answered after the fill) or not (answered before; the next query's reply holds it).
    using zaduviriv::PositionDetail;
    const std::vector<PositionDetail> before = {dayPosition("T1", 3)};
    const std::vector<PositionDetail> after = {dayPosition("T1", 2)};
    zaduviriv::OrderDetail order = dayOrder("rb2501", "sysT2", 1, 2);
    order.OrderRef = "43";
    order.Direction = '1';
    order.CombOffsetFlag = "3";
    const zaduviriv::DealDetail trade = bookingkit::brokerTrade("rb2501", "T2", "sysT2", '1', '3', 1, 3510, kDay, kDay);
    struct Row {
        const char* name;
        bool replyHoldsTheClose;
        size_t positionQueries;  // the queue's, then the final check's
    };
    for (const Row row : {Row{"reply after the fill", true, 2}, Row{"reply before the fill", false, 4}}) {
        SCOPED_TRACE(row.name);
        makeLive();
        // Every reply late, so the test sets the next one's script while a query is out: the
        // queue's, then the final check's, during which the broker pushes.
        host.script("queryPositionDetail", Script::reply(contentList(before), 500ms));
        client->login(loginParam(platform), recorder.answer());
        ASSERT_TRUE(waitForCount(host, "queryPositionDetail", 1));
        host.script("queryPositionDetail", Script::reply(contentList(row.replyHoldsTheClose ? after : before), 500ms));
        ASSERT_TRUE(waitForCount(host, "queryPositionDetail", 2));
        host.script("queryPositionDetail", Script::reply(contentList(after)));
        bson::BSONObjBuilder o, d;
        order.toBson(o);
        trade.toBson(d);
        ASSERT_EQ(1u, host.push(1, o.obj()));
        ASSERT_EQ(1u, host.push(2, d.obj()));
        ASSERT_TRUE(recorder.waitFor("status s2 0 成功")) << ::testing::PrintToString(recorder.lines());

        // When the login completes the main book is the broker's: its position, both trades once,
        // the filled order.
        EXPECT_EQ(row.positionQueries, countOf(host, "queryPositionDetail"));
        int volume = 0;
        for (const auto& p : client->getPositions("")) volume += p->m_nVolume;
        EXPECT_EQ(2, volume);
        Lines trades;
        for (const auto& deal : client->getDeals("")) trades.push_back(deal->m_strTradeID);
        std::sort(trades.begin(), trades.end());
        EXPECT_EQ((Lines{"T1", "T2"}), trades);
        bool filled = false;
        for (const auto& o : client->getOrders(""))
            filled |= o->m_strOrderSysID == "sysT2" && o->m_nVolumeTraded == 1;
        EXPECT_TRUE(filled);
        // No sub-account sent the order.
        EXPECT_TRUE(client->getDeals("s1").empty());

        release(client);
        recorder.clear();
        host.clearRequests();
        ASSERT_TRUE(nettest::waitUntil([&] { return host.subscriptions() == 0; }));
    }
}

TEST_F(LoginTest, ReloginWithMoreTradesInitialisesTheMainBookAgain) {
    makeLive();
    // Every position reply comes 600 ms late. While the final check's query is out, a failure
    // that keeps the connection (-100) and a new login whose business query has a second trade.
    host.script("queryPositionDetail",
                Script::reply(contentList(std::vector<zaduviriv::PositionDetail>{dayPosition("T1", 3), dayPosition("T2", 1)}),
                              600ms));
    client->login(loginParam(platform), recorder.answer());
    ASSERT_TRUE(waitForCount(host, "queryPositionDetail", 2));
    host.script("queryBusiness",
                Script::reply(contentList(std::vector<zaduviriv::DealDetail>{dayTrade("T1", 3), dayTrade("T2", 1)})));
    bson::BSONObjBuilder push;
    push.append("ErrorMsg", "kept");
    push.append("ErrorID", -100);
    host.push(7, push.obj());
    ASSERT_TRUE(recorder.waitFor("status s2 3 kept"));
    client->login(loginParam(platform), recorder.answer());
    ASSERT_TRUE(recorder.waitFor("status s2 0 成功"));
    // Queue and final check (expecting 1 trade), the new queue; the late reply meets two trades:
    // the main book is initialised again and asks again; then the new queue's own final check.
    EXPECT_EQ(5u, countOf(host, "queryPositionDetail")) << ::testing::PrintToString(funcs(host));
    int volume = 0;
    for (const auto& p : client->getPositions("")) volume += p->m_nVolume;
    EXPECT_EQ(4, volume);
    EXPECT_EQ(2u, client->getDeals("").size());
}

TEST_F(LoginTest, NewTradingDayClearsTheBooksBeforeTheInitialisation) {
    struct Row {
        const char* storedDay;
        bool newDay;
    };
    for (const Row row : {Row{kDay, false}, Row{"20260102", true}}) {
        SCOPED_TRACE(row.storedDay);
        bson::BSONObjBuilder infos;
        infos.append("tradeDate", row.storedDay);
        zaduviriv::CPersistService::instance()->put(
            zaduviriv::storeKeyInitInfos(std::string(kUser) + "____" + account(platform).toBaseKey()),
            zaduviriv::STORE_TRADE_DATA, infos.obj());
        makeLive("20250101");
        EXPECT_EQ(row.storedDay, client->getTradingDay());
        loginReady();
        const Lines day = {"day 8001 " + std::string(kDay), "day s1 " + std::string(kDay), "day s2 " + std::string(kDay)};
        EXPECT_EQ(row.newDay ? day : Lines{}, recorder.with("day"));
        EXPECT_EQ(kDay, client->getTradingDay());
        release(client);
        recorder.clear();
        ASSERT_TRUE(nettest::waitUntil([&] { return host.subscriptions() == 0; }));
    }
}

TEST_F(LoginTest, OrderAndTradePushedToTheReadyClientReachTheBooks) {
    makeLive();
    loginReady();
    // The fixture's recorder outlives the client: its thread may still emit after the last check.
    client->sigOrderDetail.connect([&](std::shared_ptr<zaduviriv::CFtOrderDetail> o) {
        recorder.add("order " + o->m_accountInfo.getAccountName() + " " + o->m_strInstrumentID);
    });
    client->sigDealDetail.connect([&](std::shared_ptr<zaduviriv::CFtDealDetail> d) {
        recorder.add("deal " + d->m_accountInfo.getAccountName() + " " + d->m_strTradeID);
    });
    client->sigPositionDetail.connect([&](std::shared_ptr<zaduviriv::CFtPositionDetail> p) {
        recorder.add("position " + p->m_accountInfo.getAccountName() + " " + std::to_string(p->m_nVolume));
    });
    client->sigAccountDetail.connect([&](std::shared_ptr<zaduviriv::CFtAccountDetail> a) {
        recorder.add("account " + a->m_accountInfo.getAccountName());
    });
    const zaduviriv::CFtAccountDetail fundsBefore = *client->getAccountDetail("");
    const zaduviriv::OrderDetail order = dayOrder("rb2505", "sysT3", 2, 2);
    bson::BSONObjBuilder o;
    order.toBson(o);
    host.push(1, o.obj());
    zaduviriv::DealDetail deal = dayTrade("T3", 2);
    deal.InstrumentID = "rb2505";
    deal.OrderSysID = "sysT3";
    deal.OrderRef = "42";
    bson::BSONObjBuilder d;
    deal.toBson(d);
    host.push(2, d.obj());
    ASSERT_TRUE(recorder.waitFor("deal 8001 T3"));
    ASSERT_TRUE(nettest::waitUntil([&] { return !recorder.with("position 8001 2").empty(); }));
    EXPECT_FALSE(recorder.with("order 8001 rb2505").empty());
    // The funds are signalled when they moved (a repeat of the last signal is left out).
    if (!(*client->getAccountDetail("") == fundsBefore)) {
        EXPECT_TRUE(nettest::waitUntil([&] { return !recorder.with("account 8001").empty(); }));
    }
    // The sub-accounts did not take them.
    EXPECT_TRUE(client->getDeals("s1").empty());
    const auto deals = client->getDeals("");
    EXPECT_TRUE(std::any_of(deals.begin(), deals.end(), [](const auto& d) { return d->m_strTradeID == "T3"; }));
}

TEST_F(LoginTest, SubAccountsGiveBackWhatTheMainAccountDoesNotHold) {
    // Inert client: the balancing alone.
    client = makeClient(platform, kDay, "", loginTimings(clock));
    client->addSubAccount(subConfig("s1"));
    client->addSubAccount(subConfig("s2"));
    onClient(client, [&] {
        auto& books = Access::books(client);
        Access::bookPositions(*books.at(""), {dayPosition("M1", 3)});
        Access::bookPositions(*books.at("s1"), {dayPosition("A1", 5), dayPosition("A2", 2, "m2505", "20260104")});
        Access::bookPositions(*books.at("s2"), {dayPosition("B1", 1)});
    });
    Access::checkSubAccountPositions(client);
    auto volumes = [&](const std::string& name) {
        std::map<std::string, int> out;
        for (const auto& s : client->getPositionStatics(name))
            if (s->m_nTodayPosition + s->m_nHistoryPosition != 0)
                out[s->m_strInstrumentID] += s->m_nTodayPosition + s->m_nHistoryPosition;
        return out;
    };
    // Main 3 today; s1 5 and s2 1: s1, first in name order, gives back 3; its m2505, which the
    // main account does not hold at all, goes.
    EXPECT_EQ((std::map<std::string, int>{{"rb2501", 2}}), volumes("s1"));
    EXPECT_EQ((std::map<std::string, int>{{"rb2501", 1}}), volumes("s2"));
    EXPECT_EQ((std::map<std::string, int>{{"rb2501", 3}}), volumes(""));
}

}  // namespace

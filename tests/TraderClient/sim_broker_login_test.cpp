// End to end against the real broker host program with the paper-trading plug-in: a trader client
// logs in, initialises its books from the plug-in's day, and an order it places comes back on the
// "subscribe" stream as order, trade, position and funds signals of the main account's book.
#include <gtest/gtest.h>

#include "LoginKit.h"
#include "SimBrokerLayout.h"

namespace {

using namespace loginkit;

TEST(SimBrokerLoginTest, LoginInitialisesTheBooksAndAnOrderComesBackAsSignals) {
    krtest::TempDir dir;
    const uint16_t port = simbrokertest::freePort();
    simbrokertest::layOut(dir, port, KR_SIMBROKER, KR_CONFIG_DIR);
    std::unique_ptr<krtest::ProgramRun> host;
    ASSERT_TRUE(simbrokertest::startHost(host, dir, KR_BROKER, port)) << host->err();

    // The sample account of platform 0 (KrSimBroker.ini): yesterday's 2 lots of rb2501.
    CAccountInfo account;
    account.m_nPlatformID = 0;
    account.m_nBrokerID = 9999;
    account.m_nAccountType = 0;
    account.m_strAccountID = "10001";
    TestClock clock;
    // Declared before the client, which may still emit while a failed check ends the test.
    Recorder recorder;
    auto client = std::make_shared<CTraderClient>(account, "127.0.0.1:" + std::to_string(port), loginTimings(clock));
    client->setUserName(kUser);
    client->init();
    client->addSubAccount(subConfig("s1"));
    recorder.watch(*client);
    client->sigOrderDetail.connect([&](std::shared_ptr<zaduviriv::CFtOrderDetail> o) {
        recorder.add("order " + o->m_accountInfo.getAccountName() + " " + o->m_strInstrumentID);
    });
    client->sigDealDetail.connect([&](std::shared_ptr<zaduviriv::CFtDealDetail> d) {
        recorder.add("deal " + d->m_accountInfo.getAccountName() + " " + d->m_strInstrumentID);
    });
    client->sigPositionDetail.connect([&](std::shared_ptr<zaduviriv::CFtPositionDetail> p) {
        recorder.add("position " + p->m_accountInfo.getAccountName() + " " + p->m_strInstrumentID);
    });
    client->sigAccountDetail.connect([&](std::shared_ptr<zaduviriv::CFtAccountDetail> a) {
        recorder.add("account " + a->m_accountInfo.getAccountName());
    });
    client->startThread();

    LoginParam param = loginParam(0, "test10001");
    param.brokerId = 9999;
    param.userName = "10001";
    client->login(param, recorder.answer());
    ASSERT_TRUE(recorder.waitFor("status s1 0 成功", 20s)) << ::testing::PrintToString(recorder.lines())
                                                           << host->err();
    EXPECT_EQ("answer 0 2 登录成功", recorder.with("answer").front());
    int held = 0;
    for (const auto& p : client->getPositions("")) held += p->m_nVolume;
    EXPECT_EQ(2, held);
    EXPECT_TRUE(client->getPositions("s1").empty());

    // Buy-open 1 lot at the limit: the plug-in fills it at once.
    recorder.clear();
    int requestId = 0;
    bson::BSONObj error;
    client->order("rb2501", '0', '1', '0', 3500, 1, '2', client->nextOrderRef(), requestId, &error);
    EXPECT_TRUE(error.isEmpty()) << utils::bsonToJson(error);
    EXPECT_TRUE(recorder.waitFor("deal 10001 rb2501"));
    EXPECT_TRUE(recorder.waitFor("position 10001 rb2501"));
    EXPECT_TRUE(recorder.waitFor("order 10001 rb2501"));
    EXPECT_TRUE(recorder.waitFor("account 10001"));
    EXPECT_TRUE(recorder.with("deal s1").empty());
    held = 0;
    for (const auto& p : client->getPositions("")) held += p->m_nVolume;
    EXPECT_EQ(3, held);

    release(client);
}

}  // namespace

// The broker host's pushes through the trader client into its books: the dispatch by push type,
// trades matched across sub-accounts with the unmatched-trade alarm and the forced close, status,
// error, bank-transfer and notice pushes, and the locked getters' copies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AccountFixture.h"
#include "LogCapture.h"
#include "TraderClient/TraderInitData.h"
#include "utils/TrafficWatch.h"

namespace accountbook {
namespace {

using Strings = std::vector<std::string>;

// A push document: "push_type" then the record's keys.
template <class Record>
bson::BSONObj push(int type, const Record& record) {
    // The push type and the record's keys lie side by side at the top level, so the client can
    // pick the type first and then read the record from the same document. A record needs just a
    // toBson that appends to a builder.
    bson::BSONObjBuilder b;
    b.append("push_type", type);
    record.toBson(b);
    return b.obj();
}

// Sets up one client with a main account and two sub-accounts, s1 and s2, and feeds it documents
// the way the broker host would. send() has dealt with a push by the time it returns, so tests
// look at the books, the collected messages and the signal count right after it. The client offers
// trades to the sub-accounts in name order, which several expected lists depend on.
class PushTest : public AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        sub2 = addSub(client, "s2", "alias2");
        for (auto& book : {main, sub, sub2}) book->getAccountDetail()->m_dPreBalance = 1000000;  // no risk alarm
        // Connected last, so that the count starts after the setup. The handler belongs to the
        // current client and has to be connected again when a test calls SetUp anew.
        client->sigAccountDetail.connect([this](std::shared_ptr<CFtAccountDetail>) { ++accountSignals; });
    }

    void send(const bson::BSONObj& doc) { TraderTestAccess::onPush(client, doc); }

    // The alarm and forced-close texts among the messages.
    Strings alarms() const {
        // Keeps the order in which the messages came and leaves out other texts, such as status
        // notices, so a test can compare the whole list.
        Strings out;
        for (const auto& m : messages)
            if (m.find("[异常]") != std::string::npos || m.find("[强平]") != std::string::npos) out.push_back(m);
        return out;
    }

    std::shared_ptr<CTraderSubAccount> sub2;
    int accountSignals = 0;
};

TEST_F(PushTest, AnOrderPushWaitsInTheInitDataDuringAnInitAndLaterReachesEveryBook) {
    // Init data being present is what marks a running init: the order is collected there and no
    // book sees it yet.
    TraderTestAccess::initData(client) = std::make_shared<CTraderInitData>();
    send(push(1, brokerOrder(1, kBuy, 100)));
    EXPECT_EQ(TraderTestAccess::initData(client)->orders().size(), 1u);
    EXPECT_TRUE(main->getOrders().empty());

    // Without init data the client passes pushes straight to the books again.
    TraderTestAccess::initData(client).reset();
    // The counters belong to a single instance shared by the whole process, and other tests may
    // have moved them, so the difference is checked and not the total.
    const auto before = utils::CTrafficWatch::instance()->counters()["on_pushOrder"];
    sub->addOrderTag(sentTag(2));
    send(push(1, brokerOrder(2, kBuy, 100)));
    const auto after = utils::CTrafficWatch::instance()->counters()["on_pushOrder"];
    EXPECT_EQ(after.totalMessages - before.totalMessages, 1);
    // The byte counter also goes up by 1 for this push, not by the size of the document.
    EXPECT_EQ(after.totalBytes - before.totalBytes, 1);
    // Every book was offered it: the main account books every order, s1 its own.
    EXPECT_EQ(main->getOrders().size(), 1u);
    // The tag sent as order 2 makes the order s1's own; s2 has no tag for it and leaves it alone.
    EXPECT_EQ(sub->getOrders().size(), 1u);
    EXPECT_TRUE(sub2->getOrders().empty());
}

TEST_F(PushTest, ATradeTakenByTheFirstSubAccountIsNotOfferedToTheSecond) {
    // Both sub-accounts claim the order: only the first in name order may book the trade.
    for (auto& book : {sub, sub2}) {
        book->addOrderTag(sentTag(1));
        book->onOrder(brokerOrder(1, kBuy, 100));
    }
    send(push(2, trade("t1", kBuy, '0', 2, 1)));
    EXPECT_EQ(dealKeys(*sub), Strings{"t1"});
    EXPECT_TRUE(dealKeys(*sub2).empty());
    // The main account books the trade whichever sub-account takes it, so one trade stands in two
    // books but in one sub-account.
    EXPECT_EQ(dealKeys(*main), Strings{"t1"});
    EXPECT_TRUE(alarms().empty());
}

TEST_F(PushTest, AClosingTradeNoSubAccountTakesForcesTheVolumeTheMainAccountCannotCover) {
    const std::string alarm = "[异常] 账号10086出现无法匹配的成交记录: 合约rb2405, 平多5手, 成交价100.00！";
    struct Case {
        const char* name;
        int mainVolume;
        Strings expected;
    };
    // Sub-account closables 1 and 6 (owned 7): free 3 of 10 forces 2, the first closes 1 and
    // the second gets the other; free 5 of 12 forces nothing.
    const std::vector<Case> cases = {
        {"main 10", 10,
         {"s1: " + alarm, "s2: " + alarm, "s1: [强平]　账号s1,平多1手！", "s2: [强平]　账号s2,平多1手！"}},
        {"main 12", 12, {"s1: " + alarm, "s2: " + alarm}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs new books, as the trade of the case before has changed the positions.
        // The messages are cleared between the two calls, and the normal teardown at the end then
        // matches the last SetUp.
        TearDown();
        messages.clear();
        SetUp();
        main->initPositions({heldPosition("p1", kBuy, c.mainVolume)});
        sub->initPositions({heldPosition("p1", kBuy, 1)});
        sub2->initPositions({heldPosition("p2", kBuy, 6)});
        // Opened before the push, so that next() returns the lines this push writes and none from
        // the case before.
        logtest::Tail log("std.log");
        // No sub-account has sent order 9, so neither takes the trade and the client falls back to
        // the alarm and the volume check.
        send(push(2, trade("f1", kSell, '1', 5, 9)));
        EXPECT_EQ(alarms(), c.expected);
        // Two alarms are expected in both cases; more than two texts mean a forced close, and then
        // the log line must be there too.
        const bool forced = c.expected.size() > 2;
        EXPECT_EQ(log.next().find("sub account 10086, force close tradeID(f1), orderID(sys9), num(5)") !=
                      std::string::npos,
                  forced);
        // The main account books the trade in every case.
        EXPECT_EQ(dealKeys(*main), Strings{"f1"});
    }
}

TEST_F(PushTest, AnUnmatchedOpeningTradeAlarmsEverySubAccountAndForcesNothing) {
    const std::string alarm = "[异常] 账号10086出现无法匹配的成交记录: 合约rb2405, 开多3手, 成交价100.46！";
    // The alarm shows the price with two decimals, so 100.456 appears as 100.46. An opening trade
    // takes nothing from the sub-accounts' positions, so there is nothing to force.
    send(push(2, trade("t1", kBuy, '0', 3, 7, 100.456)));
    EXPECT_EQ(alarms(), (Strings{"s1: " + alarm, "s2: " + alarm}));
    EXPECT_EQ(dealKeys(*main), Strings{"t1"});

    // Without sub-accounts nobody is told.
    messages.clear();
    // This takes the books out of the client's map; the fixture's own pointers still keep the
    // objects alive.
    TraderTestAccess::books(client).erase("s1");
    TraderTestAccess::books(client).erase("s2");
    send(push(2, trade("t2", kBuy, '0', 3, 7)));
    EXPECT_TRUE(alarms().empty());
    EXPECT_EQ(dealKeys(*main), (Strings{"t1", "t2"}));
}

TEST_F(PushTest, InstrumentStatusIsToldToEveryBookUnlessTheInstrumentExpiresTodayOrIsUnknown) {
    InstrumentStatusDetail status;
    status.ExchangeID = "SHFE";
    status.InstrumentID = kInstrument;
    status.InstrumentStatus = '2';
    // The client's own record of the instrument, so a new expiry date set here is what the next
    // push is checked against.
    auto detail = client->getInstrument(kInstrument)->m_spDetail;

    // The instrument expires on the current trading day, so its status is ignored; with a later
    // date the same push reaches all three books.
    detail->ExpireDate = kDay;
    send(push(3, status));
    EXPECT_TRUE(messages.empty());

    detail->ExpireDate = "20240515";
    send(push(3, status));
    EXPECT_EQ(messages, (Strings{"10086: 10086, 交易所SHFE状态切换为:连续交易！",
                                 "s1: s1, 交易所SHFE状态切换为:连续交易！",
                                 "s2: s2, 交易所SHFE状态切换为:连续交易！"}));

    messages.clear();
    // The exchange is still SHFE, so it is the unknown instrument that silences the push.
    status.InstrumentID = "zz999";
    send(push(3, status));
    EXPECT_TRUE(messages.empty());
}

TEST_F(PushTest, ErrorPushesReadTheOrderKeyWithTheLowerCaseKeysWinning) {
    auto detail = std::make_shared<CFtTaskDetail>();
    detail->m_nTaskId = 1;
    detail->m_eStatus = TASK_RUNNING;
    detail->m_param.m_eOperationType = OPT_OPEN_LONG;
    detail->m_param.m_ePriceType = PRICE_FIXED;
    detail->m_param.m_dPrice = 100;
    detail->m_param.m_nHedgeFlag = kHedge;
    detail->m_param.m_strStockCode = kInstrument;
    detail->m_param.m_dTotalNum = 1;
    // Errors are handed on to the tasks of a book, so at least one has to exist. It sits in a
    // single book, which is why each push leaves exactly one entry in seen.
    ASSERT_TRUE(main->getInstrumentRef(kInstrument)->createTask(detail));
    std::vector<std::string> seen;
    auto claim = [&](const char* kind) {
        return [&seen, kind](const OrderTag& t, int id, const std::string& text) {
            // Writes down the order key as the task received it: front, session, order reference
            // and request, then the error id and text.
            seen.push_back(std::string(kind) + " " + std::to_string(t.frontId) + "/" + std::to_string(t.sessionId) +
                           "/" + std::to_string(t.orderRef) + "/" + std::to_string(t.requestId) + " " +
                           std::to_string(id) + " " + text);
            // False leaves the error unclaimed, so the task goes on as if it were not meant for
            // it, and the same task can serve every case.
            return false;
        };
    };
    tasks.at(1)->claimInsertError = claim("insert");
    tasks.at(1)->claimActionError = claim("action");

    // A key missing from the push must arrive as the unset marker and not as 0, which could be
    // mistaken for a real number.
    const std::string unset = std::to_string(utils::kUnsetInt);
    struct Case {
        const char* name;
        int type;
        bson::BSONObj fields;
        std::string expected;
    };
    auto doc = [](auto build) {
        bson::BSONObjBuilder b;
        build(b);
        return b.obj();
    };
    // Type 4 reports a failed insert and type 5 a failed action. A frontId of 1 beats a FrontID of
    // 2; the text "  12" is read as the number 12; a missing error id becomes 0 and a missing text
    // stays empty, hence the space at the end of some expected lines.
    const std::vector<Case> cases = {
        {"lower case wins", 4, doc([](bson::BSONObjBuilder& b) { b.append("frontId", 1); b.append("FrontID", 2); }),
         "insert 1/" + unset + "/" + unset + "/" + unset + " 0 "},
        {"upper case alone", 4, doc([](bson::BSONObjBuilder& b) { b.append("FrontID", 2); b.append("ErrorID", 7); b.append("ErrorMsg", "bad"); }),
         "insert 2/" + unset + "/" + unset + "/" + unset + " 7 bad"},
        {"OrderRef as text", 5, doc([](bson::BSONObjBuilder& b) { b.append("OrderRef", "  12"); b.append("SessionID", 3); b.append("RequestID", 4); }),
         "action " + unset + "/3/12/4 0 "},
        {"no key at all", 5, bson::BSONObj(), "action " + unset + "/" + unset + "/" + unset + "/" + unset + " 0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        bson::BSONObjBuilder b;
        b.append("push_type", c.type);
        // Adds the fields of the case at the top level behind the push type, the same flat form
        // that push() builds for records.
        b.appendElements(c.fields);
        send(b.obj());
        EXPECT_EQ(seen, Strings{c.expected});
    }
}

TEST_F(PushTest, ABankTransferWithdrawsFromTheMainAccountAndSignalsItsFunds) {
    BankTransferResult result;
    result.success = true;
    result.transDirect = '1';
    result.tradeAmount = 100;
    struct Case {
        const char* name;
        bool hasErrorId;
        bool hasAmount;
        double withdrawn;
        int signals;
    };
    const std::vector<Case> cases = {
        {"without errorID", false, true, 0, 0},
        {"with an unset amount", true, false, 0, 0},
        {"withdrawal of 100", true, true, 100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BankTransferResult r = result;
        // A present errorID of 0 means success. Without the key the result is not acted on, even
        // though its success flag is true.
        if (c.hasErrorId) r.errorID = 0;
        if (!c.hasAmount) r.tradeAmount = utils::kUnsetDouble;
        // Withdrawals add up on the same account from case to case, so the change is compared and
        // not the sum.
        const double before = main->getAccountDetail()->m_dWithdraw;
        accountSignals = 0;
        send(push(8, r));
        EXPECT_EQ(main->getAccountDetail()->m_dWithdraw - before, c.withdrawn);
        EXPECT_EQ(accountSignals, c.signals);
    }
}

// The clients hear of the funds when they change: a recomputation that leaves them as last
// signalled (an order's status moving on, a repeated push) signals nothing.
TEST_F(PushTest, AnAccountSignalRepeatingTheLastOneIsLeftOut) {
    std::vector<CFtAccountDetail> seen;
    // The detail is copied because the shared object may change later; keeping pointers could make
    // all entries look alike.
    client->sigAccountDetail.connect([&](std::shared_ptr<CFtAccountDetail> a) { seen.push_back(*a); });
    // Whatever was signalled before, this call makes the present funds the last signalled ones, so
    // that the next one has nothing new to tell.
    main->postAccountUpdate();
    const size_t first = seen.size();
    main->postAccountUpdate();
    send(push(1, brokerOrder(1, kBuy, 100)));
    send(push(1, brokerOrder(1, kBuy, 100)));
    const size_t afterOrder = seen.size();
    EXPECT_LE(afterOrder, first + 1);  // the order's frozen funds, once

    BankTransferResult deposit;
    deposit.success = true;
    deposit.errorID = 0;
    deposit.transDirect = '0';
    deposit.tradeAmount = 50;
    send(push(8, deposit));
    // The deposit of 50 moves the funds, so exactly one signal follows, and it carries the same
    // values as the main account's detail.
    ASSERT_EQ(seen.size(), afterOrder + 1);
    EXPECT_EQ(seen.back(), *main->getAccountDetail());
    main->postAccountUpdate();
    EXPECT_EQ(seen.size(), afterOrder + 1);
    send(push(8, deposit));  // a second deposit moves the funds again
    EXPECT_EQ(seen.size(), afterOrder + 2);
    // No two neighbouring signals may be equal, the rule behind all the counts above.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << i;
}

TEST_F(PushTest, ATradingNoticeIsSentForTheMainAccountUnlessEmpty) {
    TradingNoticeDetail notice;
    notice.SendTime = "10:00:00";
    send(push(9, notice));
    EXPECT_TRUE(messages.empty());
    // The text sent joins time and content with a comma; the time alone was not enough to send
    // anything.
    notice.FieldContent = "abc";
    send(push(9, notice));
    EXPECT_EQ(messages, Strings{"10086: 10:00:00,abc"});
}

TEST_F(PushTest, GettersCopyUnderTheLockAndThrowForAnUnknownName) {
    send(push(1, brokerOrder(1, kBuy, 100)));
    // The empty name stands for the main account.
    const auto orders = client->getOrders("");
    ASSERT_EQ(orders.size(), 1u);
    // This compares pointers: the getter must return new objects, not those of the book, since the
    // book goes on changing its own.
    EXPECT_NE(orders[0], main->getOrders()[0]);
    OrderDetail traded = brokerOrder(1, kBuy, 100);
    traded.OrderStatus = '0';
    // The second push changes the booked order's status to '0', while the copy taken earlier keeps
    // '3'.
    send(push(1, traded));
    EXPECT_EQ(main->getOrders()[0]->m_nOrderStatus, '0');
    EXPECT_EQ(orders[0]->m_nOrderStatus, '3');

    logtest::Tail log("std.log");
    // An unknown name is answered with an exception that is itself a document holding an error id
    // and a text, and not with an empty list that would look like an account without trades.
    try {
        client->getDeals("nobody");
        FAIL() << "no throw";
    } catch (const bson::BSONObj& error) {
        EXPECT_EQ(error.getField("ErrorID").numberInt(), 1);
        EXPECT_EQ(error.getField("ErrorMsg").String(), std::string("未找到相应的子账户"));
    }
    EXPECT_NE(log.next().find("Trade client  func(zaduviriv::CTraderClient::getDeals) ERROR : sub-account nobody NOT exist."),
              std::string::npos);
}

TEST_F(PushTest, APushWithAWrongTypedKeyIsDroppedAndTheNextIsHandled) {
    bson::BSONObjBuilder b;
    b.append("push_type", 9);
    // SendTime is text in this record; the number makes reading it fail, and the push is then
    // logged with its type and not handled in part.
    b.append("SendTime", 5);
    b.append("FieldContent", "abc");
    logtest::Tail log("std.log");
    send(b.obj());
    EXPECT_TRUE(messages.empty());
    EXPECT_NE(log.next().find("push(9) dropped"), std::string::npos);

    // The same notice in its right form gets through, so the failed one has not stopped the client
    // from handling pushes.
    TradingNoticeDetail notice;
    notice.SendTime = "10:00:00";
    notice.FieldContent = "abc";
    send(push(9, notice));
    EXPECT_EQ(messages, Strings{"10086: 10:00:00,abc"});
}

}  // namespace
}  // namespace accountbook

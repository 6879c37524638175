/*
 * Takes a task group from its creation to its stored result against a fake broker host: the order
 * request is read back from the host and the broker's order and trade records are pushed in
 * return. The fixture readies one client with books for the main account and s1, subscribes it to
 * the host, enters it in the directory and then configures the project over s1. Order records are
 * built from the request that the host received, and trade records from those orders, so their
 * references match. Client, project and host work asynchronously, so the tests wait for a
 * condition or drain the project before they read state.
 */
#include <algorithm>
#include <future>

#include "FakeBrokerHost.h"
#include "LiveTraderClient.h"
#include "ProjectFixture.h"

using namespace projecttest;

namespace {

constexpr const char* kDay = "20260105";
constexpr int kFront = 1;
constexpr int kSession = 2;

// The broker's order for an "order" the host received: order sys id "sys<ref>".
OrderDetail brokerOrder(const bson::BSONObj& sent, int traded, int status) {
    OrderDetail o;
    o.InstrumentID = kInstrument;
    o.ExchangeID = "SHFE";
    o.FrontID = kFront;
    o.SessionID = kSession;
    o.OrderRef = std::to_string(sent["OrderRef"].numberInt());
    o.RequestID = sent["OrderRef"].numberInt();
    o.OrderSysID = "sys" + o.OrderRef;
    o.Direction = sent["Direction"].numberInt();
    // The request carries the flag as a character code and the order record as a one-character
    // string: a code of 48 becomes "0".
    o.CombOffsetFlag = std::string(1, static_cast<char>(sent["OffsetFlag"].numberInt()));
    o.CombHedgeFlag = std::string(1, static_cast<char>(sent["HedgeFlag"].numberInt()));
    o.LimitPrice = sent["Price"].numberDouble();
    o.VolumeTotalOriginal = static_cast<int>(sent["Volume"].numberDouble());
    o.VolumeTraded = traded;
    // What is still open: a request for 2 with 2 traded leaves 0, with none traded it leaves 2.
    o.VolumeTotal = o.VolumeTotalOriginal - traded;
    o.OrderStatus = status;
    o.OrderSubmitStatus = '3';
    o.TradingDay = kDay;
    return o;
}

DealDetail brokerTrade(const OrderDetail& o) {
    DealDetail d;
    d.InstrumentID = o.InstrumentID;
    d.ExchangeID = o.ExchangeID;
    d.TradeID = "t" + o.OrderRef;
    d.OrderSysID = o.OrderSysID;
    d.OrderRef = o.OrderRef;
    d.Direction = o.Direction;
    // Taking the first character needs a non-empty flag string, which brokerOrder() provides.
    d.OffsetFlag = o.CombOffsetFlag[0];
    d.HedgeFlag = o.CombHedgeFlag[0];
    d.Price = o.LimitPrice;
    // One trade stands for the whole fill, so its volume is all that the order has traded.
    d.Volume = o.VolumeTraded;
    d.TradeDate = kDay;
    d.TradingDay = kDay;
    d.SettlementID = 1;
    return d;
}

template <class Record>
bson::BSONObj fields(const Record& record) {
    bson::BSONObjBuilder b;
    record.toBson(b);
    return b.obj();
}

}  // namespace

// A project over sub-account s1 of a logged-in trader client on the fake broker host, whose
// production tasks send their orders to the host; the quote client of the platform is up.
class ProjectEndToEndTest : public ProjectTest {
protected:
    static void SetUpTestSuite() { quoteInstruments(); }

    void SetUp() override {
        ProjectTest::SetUp();
        s1 = quotedAccount("s1");
        CAccountInfo main = s1;
        // The client logs in for the account as a whole, so the sub-account is cleared in this
        // copy; s1 keeps it for the directory and the orders.
        main.m_strSubAccount.clear();
        client = std::make_shared<CTraderClient>(main, host.address());
        client->setUserName(owner);
        LoginResponse response;
        response.TradingDay = kDay;
        response.FrontID = kFront;
        response.SessionID = kSession;
        TraderTestAccess::setLoginResponse(client, response);
        client->init();
        // The same response is given on both sides of init(), so the front and session ids that
        // brokerOrder() writes are the client's own whatever init() does to them.
        TraderTestAccess::setLoginResponse(client, response);
        brokertest::goLive(client);
        TraderTestAccess::setReady(client);
        onClient([&] {
            for (const char* sub : {"", "s1"}) {
                CFtAccountConfig config;
                config.m_strSubAccountID = sub;
                TraderTestAccess::makeBook(client, config)->load();
            }
            openBooks(client, {"", "s1"});
        });
        TraderTestAccess::subscribe(client);
        // A record pushed before the client has subscribed could be missed, so no test starts
        // earlier.
        ASSERT_TRUE(host.waitForSubscriptions(1));
        directory.setClient(owner, s1, client);
        clients.push_back(client);
        project = configure({s1});
        ASSERT_TRUE(project);
    }

    template <class F>
    void onClient(F f) {
        // Runs f on the client's io service and blocks until it has ended, which keeps the
        // references captured here valid. Called from the thread that runs that service, it could
        // wait for itself.
        std::promise<void> done;
        boost::asio::post(*client->getIoService(), [&] {
            {
                // The inner block gives the lock back before the promise wakes the caller, who may
                // then use the client at once.
                std::lock_guard lock(client->clientLock());
                f();
            }
            done.set_value();
        });
        done.get_future().wait();
    }

    // A group of one task given by the owner and handed over at once, as the trade user does.
    int createAndTransmit() {
        std::promise<int> created;
        project->createTaskGroup({onAccount(s1, fixedPriceOrder(2))}, 0, owner, "",
                                 [&](int id) { created.set_value(id); });
        const int id = created.get_future().get();
        // The hand-over needs the id from the answer, hence the wait above. An id of 0 or less
        // means that no group was made; it is returned without a hand-over.
        if (id > 0) project->transmitTask(id);
        ProjectTestAccess::drain(*project);
        return id;
    }

    std::vector<bson::BSONObj> sent(const std::string& func) const {
        std::vector<bson::BSONObj> out;
        for (const auto& r : host.requests())
            if (r.func == func) out.push_back(r.content);
        return out;
    }
    // Waits for at least n requests, so a test that allows no more than n must also check the
    // exact count.
    bool waitSent(const std::string& func, size_t n) const {
        return nettest::waitUntil([&] { return sent(func).size() >= n; });
    }

    // The group as stored once it reached the status.
    bool waitStored(int id, ETaskStatus status) {
        // The store is read afresh on each poll; a group not stored yet counts as not there, not
        // as a failure.
        return nettest::waitUntil([&] {
            const auto groups = storedGroups(*project);
            const auto it = groups.find(id);
            return it != groups.end() && it->second.m_eStatus == status;
        });
    }

    brokertest::FakeBrokerHost host;
    CAccountInfo s1;
    std::shared_ptr<CTraderClient> client;
    std::shared_ptr<CFtProject> project;
};

TEST_F(ProjectEndToEndTest, AGroupRunBySystemFillsAtTheHostAndEndsFinished) {
    const int id = createAndTransmit();
    ASSERT_GT(id, 0);
    ASSERT_TRUE(waitSent("order", 1));
    const auto group = project->getTaskGroups().at(0);
    // The owner called transmitTask(), yet the run is recorded under the system user.
    EXPECT_EQ(group->m_vOpRecords.at(0).m_strUser, CFtProject::kSystemUser);
    EXPECT_EQ(sent("order")[0]["Volume"].numberDouble(), 2.0);

    const OrderDetail filled = brokerOrder(sent("order")[0], 2, '0');
    // Order records are pushed under 1 and trade records under 2. The order comes first, with 2 of
    // 2 traded, and the trade of 2 follows it.
    host.push(1, fields(filled));
    host.push(2, fields(brokerTrade(filled)));
    ASSERT_TRUE(waitStored(id, TASK_FINISHED));
    // The finished group can be in the store before the project has done the rest of its work, so
    // the pushes are read after a drain.
    ProjectTestAccess::drain(*project);
    const CFtTaskGroupDetail saved = storedGroups(*project).at(id);
    EXPECT_EQ(saved.m_strMsg, "已完成");
    EXPECT_EQ(saved.m_nBusinessNum, 2);
    const auto pushed = session.groups();
    ASSERT_FALSE(pushed.empty());
    EXPECT_EQ(pushed.back().m_eStatus, TASK_FINISHED);
    EXPECT_EQ(pushed.back().m_strMsg, "已完成");
}

// The trade user's creation: the hand-over is made with the creation, and the answer comes
// before its order leaves; the transmitTask that follows the answer adds nothing.
TEST_F(ProjectEndToEndTest, AGroupHandedOverWithItsCreationIsAnsweredBeforeItsOrderLeaves) {
    struct Answer {
        int id = -1;
        std::size_t ordersSent = 0;
        int status = -1;
    };
    std::promise<Answer> answered;
    project->createTaskGroup({onAccount(s1, fixedPriceOrder(2))}, 0, owner, "",
                             [&](int id) {
                                 Answer a;
                                 a.id = id;
                                 // Counted inside the answer's callback: after it returns, the
                                 // order may leave at any moment and the count would prove
                                 // nothing.
                                 a.ordersSent = sent("order").size();
                                 const auto groups = project->getTaskGroups();
                                 if (!groups.empty()) a.status = groups[0]->m_eStatus;
                                 answered.set_value(a);
                             },
                             true);
    const Answer answer = answered.get_future().get();
    ASSERT_GT(answer.id, 0);
    EXPECT_EQ(answer.ordersSent, 0u);
    EXPECT_EQ(answer.status, TASK_RUNNING);
    project->transmitTask(answer.id);
    ProjectTestAccess::drain(*project);
    ASSERT_TRUE(waitSent("order", 1));
    ProjectTestAccess::drain(*project);
    // waitSent() is content with one or more; the exact count shows that the second hand-over sent
    // no further order.
    EXPECT_EQ(sent("order").size(), 1u);
    const auto group = project->getTaskGroups().at(0);
    ASSERT_EQ(group->m_vOpRecords.size(), 1u);
    EXPECT_EQ(group->m_vOpRecords[0].m_strUser, CFtProject::kSystemUser);
    EXPECT_TRUE(waitStored(answer.id, TASK_RUNNING));
}

TEST_F(ProjectEndToEndTest, CancellingARunningGroupEndsItCancelled) {
    const int id = createAndTransmit();
    ASSERT_GT(id, 0);
    ASSERT_TRUE(waitSent("order", 1));
    const bson::BSONObj order = sent("order")[0];
    // This report tells the client the broker's order id, by which the cancel request names the
    // order. Nothing is traded, so the whole volume is still open to cancel.
    host.push(1, fields(brokerOrder(order, 0, '3')));
    ASSERT_TRUE(nettest::waitUntil([&] {
        const auto groups = project->getTaskGroups();
        return !groups.empty() && !groups[0]->m_vTasks[0].m_vOpRecords.empty() &&
               groups[0]->m_vTasks[0].m_eStatus == TASK_RUNNING;
    }));

    project->updateTaskGroup(id, TASK_OP_CANCEL, owner, "");
    ProjectTestAccess::drain(*project);
    ASSERT_TRUE(waitSent("cancel", 1));
    EXPECT_EQ(sent("cancel")[0]["OrderSysID"].str(), "sys" + std::to_string(order["OrderRef"].numberInt()));
    // The cancel request alone does not end the group; the broker's report with status '5' does.
    host.push(1, fields(brokerOrder(order, 0, '5')));
    ASSERT_TRUE(waitStored(id, TASK_CANCELLED));
    ProjectTestAccess::drain(*project);
    const auto pushed = session.groups();
    ASSERT_FALSE(pushed.empty());
    EXPECT_EQ(pushed.back().m_eStatus, TASK_CANCELLED);
    EXPECT_EQ(storedGroups(*project).at(id).m_strTerminator, owner);
}

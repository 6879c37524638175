// A cancel error 25 or 26 that a task claims: the instrument book asks the broker for the order
// again (the fake broker host) and books the first returned record of the same order.
#include <gtest/gtest.h>

#include "BookFixture.h"
#include "FakeBrokerHost.h"
#include "LinkTimings.h"
#include "LiveTraderClient.h"
#include "NetTestUtil.h"
#include "records/FieldIO.h"
#include "utils/BsonUtils.h"

namespace booktest {
namespace {

using brokertest::Script;

// Raises cancel errors on an instrument ref and checks which queryOrder requests reach the fake
// broker and which returned record lands in the ref's orders. The fixture brings a client live
// against the host and gives it a book, a ref and one scripted task. The test then scripts a
// reply, raises the error under the client's lock and polls until the effect shows. Each reply
// must be scripted before the error that triggers the query.
bson::BSONObj replyOf(const std::vector<OrderDetail>& orders) {
    bson::BSONObjBuilder b;
    utils::writeField(b, "content", orders);
    return b.obj();
}

class RequeryTest : public ::testing::Test {
protected:
    void SetUp() override {
        CTraderClientTimings timings;
        timings.link = rpctest::fastLink();
        client = initClient(host.address(), timings);
        brokertest::goLive(client);
        // A fatal failure inside goLive only returns from that helper, so SetUp has to stop here
        // itself.
        if (HasFatalFailure()) return;

        std::lock_guard lock(client->clientLock());
        TraderTestAccess::setTaskFactory(client, tasks.factory());
        CFtAccountConfig config;
        config.m_strSubAccountID = "s1";
        book = TraderTestAccess::makeBook(client, config);
        ref = book->getInstrumentRef(kInstrument);
        ASSERT_TRUE(ref);
        // Set before createTask, so the task made below already has the hook. It claims every
        // action error, which leaves the error id alone to decide whether a query goes out.
        tasks.onCreate = [](fakes::ScriptedTask& t) {
            t.claimActionError = [](const OrderTag&, int, const std::string&) { return true; };
        };
        ref->createTask(taskRecord(1, OPT_OPEN_LONG, 1));
    }

    void TearDown() override {
        ref.reset();
        book.reset();
        releaseClient(client);
    }

    void cancelError(const OrderTag& tag, int errorId) {
        std::lock_guard lock(client->clientLock());
        ref->onOrderActionError(tag, errorId, "text");
    }

    // Counts by func, so other requests the host has received do not disturb the number; each
    // comparison adds 0 or 1.
    size_t queries() const {
        size_t n = 0;
        for (const auto& r : host.requests()) n += r.func == "queryOrder";
        return n;
    }

    // Declared first and so destroyed last: the host outlives the factory, client, book and ref
    // below it.
    brokertest::FakeBrokerHost host;
    fakes::ScriptedTaskFactory tasks;
    std::shared_ptr<CTraderClient> client;
    std::shared_ptr<CTraderSubAccount> book;
    std::shared_ptr<CTraderInstrumentRef> ref;
};

TEST_F(RequeryTest, Codes25And26AskOnceForTheOrderAndBookTheFirstMatchingRecord) {
    const OrderDetail mine = brokerOrder(1, '0', "0", 2);
    const OrderTag tag = tagOf(mine);
    OrderDetail stranger = brokerOrder(5, '0', "0", 2);
    stranger.OrderRef = "999";
    stranger.OrderSysID = "stranger";

    // Another error id asks nothing; 25 with a reply that holds only another order books nothing.
    host.script("queryOrder", Script::reply(replyOf({stranger})));
    // 31 goes first, so a query it caused would come on top of the one for 25. The total of 2
    // checked further down would also catch one that arrived late.
    cancelError(tag, 31);
    cancelError(tag, 25);
    ASSERT_TRUE(nettest::waitUntil([&] { return queries() >= 1; }));
    EXPECT_EQ(queries(), 1u);
    const brokertest::Request request = host.lastRequest();
    EXPECT_EQ(request.func, "queryOrder");
    std::string instrument, sysId;
    EXPECT_TRUE(utils::readField(request.content, "InstrumentID", instrument));
    EXPECT_TRUE(utils::readField(request.content, "OrderSysID", sysId));
    EXPECT_EQ(instrument, kInstrument);
    EXPECT_EQ(sysId, "sys1");

    // 26: the first record of the same front, session and order ref is booked, once.
    OrderDetail first = mine, second = mine;
    first.OrderSysID = "first";
    first.OrderStatus = '0';
    second.RequestID = 2;
    second.OrderSysID = "second";
    // The stranger must be skipped and first booked. second carries the same front, session and
    // order ref, so it matches too and must neither be added nor replace first.
    host.script("queryOrder", Script::reply(replyOf({stranger, first, second})));
    cancelError(tag, 26);
    // Each poll takes the lock and drops it again, so the reply can be booked between two polls.
    ASSERT_TRUE(nettest::waitUntil([&] {
        std::lock_guard lock(client->clientLock());
        return !ref->getOrders().empty();
    }));
    EXPECT_EQ(queries(), 2u);
    std::lock_guard lock(client->clientLock());
    ASSERT_EQ(ref->getOrders().size(), 1u) << "the reply without a match was handled before and booked nothing";
    EXPECT_EQ(ref->getOrders().begin()->second->m_strOrderSysID, "first");
    EXPECT_EQ(ref->getOrders().begin()->second->m_nTaskId, -1) << "the order is not claimed (claimOrder unset)";
}

}  // namespace
}  // namespace booktest

// The trader client's transport: the envelope, replies on the I/O thread under the client lock,
// the level-1 log without passwords, and the client's lifetime with a reply pending.
#include <future>

#include "LogCapture.h"
#include "TraderLinkFixture.h"
#include "utils/BsonUtils.h"

using namespace traderlink;
using brokertest::Script;
using zaduviriv::CTraderClient;

namespace {

using O = bson::BSONObj;

TEST(TraderEnvelope, ExactBytes) {
    bson::BSONObjBuilder fields;
    fields.append("InstrumentID", "IF2412").append("OrderSysID", "");
    const O envelope = CTraderClient::makeRequest("queryOrder", fields.obj());

    bson::BSONObjBuilder expected;
    expected.append("encryption", 0);
    {
        bson::BSONObjBuilder content = expected.subobjStart("content");
        content.append("func", "queryOrder").append("InstrumentID", "IF2412").append("OrderSysID", "");
    }
    EXPECT_EQ(envelope.toBytes(), expected.obj().toBytes());
    EXPECT_EQ(envelope["encryption"].type(), bson::NumberInt);
    // No fields: the content is "func" alone.
    EXPECT_EQ(CTraderClient::makeRequest("queryAccount", O()),
              O::fromJson(R"({"encryption": {"$numberInt": "0"}, "content": {"func": "queryAccount"}})"));
}

class TraderTransportTest : public TraderLinkTest {};

TEST_F(TraderTransportTest, RepliesRunOnTheIoThreadUnderTheClientLock) {
    host.script("queryAccount", Script::reply(brokertest::FakeBrokerHost::sampleReply("queryAccount")));
    std::promise<std::thread::id> inside;
    std::promise<void> tried;
    auto triedFuture = tried.get_future().share();
    client->queryAccountAsync([&, triedFuture](const zaduviriv::AccountDetail&, const O&) {
        inside.set_value(std::this_thread::get_id());
        triedFuture.wait();
    });
    auto insideFuture = inside.get_future();
    ASSERT_EQ(insideFuture.wait_for(10s), std::future_status::ready);
    const std::thread::id ioThread = insideFuture.get();
    EXPECT_NE(ioThread, std::this_thread::get_id());
    // Held by the callback's thread: this thread cannot have it.
    EXPECT_FALSE(client->clientLock().try_lock());
    tried.set_value();

    // A second reply on the same thread; a blocking form called there is refused by the net
    // client, and the stub lets the refusal through.
    std::promise<std::pair<std::thread::id, bool>> second;
    client->queryAccountAsync([&](const zaduviriv::AccountDetail&, const O&) {
        bool refused = false;
        try {
            zaduviriv::AccountDetail detail;
            client->queryAccount(detail, nullptr);
        } catch (const std::logic_error&) {
            refused = true;
        }
        second.set_value({std::this_thread::get_id(), refused});
    });
    auto secondFuture = second.get_future();
    ASSERT_EQ(secondFuture.wait_for(10s), std::future_status::ready);
    const auto [thread, refused] = secondFuture.get();
    EXPECT_EQ(thread, ioThread);
    EXPECT_TRUE(refused);
    // Released after the callback.
    ASSERT_TRUE(nettest::waitUntil([&] {
        if (!client->clientLock().try_lock()) return false;
        client->clientLock().unlock();
        return true;
    }));
}

TEST_F(TraderTransportTest, DebugLogMasksPasswords) {
    logtest::folder();
    logtest::Tail stdFile("std.log");
    auto done = std::make_shared<std::atomic<int>>(0);
    client->loginAsync(3, 1, 0, "8001", "SecretLogin1", {"tcp://1.2.3.4:5"}, "",
                       [done](bool, int, std::string, const zaduviriv::LoginResponse&, const O&) { ++*done; });
    client->bankTransferAsync(1, "1", "0001", "6222", "SecretBank2", "SecretFund3", 10.0,
                              [done](bool, const O&) { ++*done; });
    client->updateUserPasswordAsync("SecretOld4", "SecretNew5", [done](const zaduviriv::ErrorResponse&, const O&) { ++*done; });
    ASSERT_TRUE(nettest::waitUntil([&] { return done->load() == 3; }));
    const std::string log = stdFile.next();
    EXPECT_NE(log.find("\"password\" : \"***\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"bankPassword\" : \"***\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"NewPassword\" : \"***\""), std::string::npos) << log;
    EXPECT_NE(log.find("updateUserPassword"), std::string::npos) << log;
    EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
}

TEST_F(TraderTransportTest, PendingReplyKeepsTheClientAlive) {
    host.script("queryAccount", Script::reply(O(), 100ms));
    std::weak_ptr<CTraderClient> weak = client;
    auto called = std::make_shared<std::atomic<bool>>(false);
    client->queryAccountAsync([called](const zaduviriv::AccountDetail&, const O&) { *called = true; });
    client.reset();
    // The binding's shared pointer carries the client to its reply.
    ASSERT_TRUE(nettest::waitUntil([&] { return called->load(); }));
    EXPECT_TRUE(nettest::waitUntil([&] { return weak.expired(); }));
}

}  // namespace

namespace {

TEST_F(TraderTransportTest, ShutdownReleasesAnOpenSubscription) {
    auto pushes = rpctest::recorder();
    client->post("subscribe", O(), pushes->callback());
    ASSERT_TRUE(host.waitForSubscriptions(1));
    std::weak_ptr<CTraderClient> weak = client;
    // The registration would keep the client for as long as the connection lives.
    client->shutdown();
    client.reset();
    EXPECT_TRUE(weak.expired());
}

}  // namespace

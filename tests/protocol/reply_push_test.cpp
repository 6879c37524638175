// The reply senders and the pushes over a loopback server and a client that records what arrives.
#include <gtest/gtest.h>

#include <functional>

#include "ProtocolKit.h"
#include "RpcTestUtil.h"

using namespace protocolkit;
using rpctest::IoThreads;
using rpctest::waitUntil;
using Server = zaduviriv::rpc_ClientTrader_server;

namespace {

bson::BSONObj replyJson(const char* text) { return bson::BSONObj::fromJson(text); }

// How the client hands over a response of status 1: its params under "error".
bson::BSONObj wrapped(const bson::BSONObj& error) {
    // The error document is nested whole, so {"ErrorID": 5} becomes {"error": {"ErrorID": 5}}. The
    // tests compare this with the delivery's error, not with its result.
    bson::BSONObjBuilder b;
    b.append("error", error);
    return b.obj();
}

// An expected document: the keys of the protocol, the values as their records write them.
struct Expect {
    bson::BSONObjBuilder b;
    template <class T>
    Expect& add(const char* key, const T& value) {
        // No secrets mode is passed, so the field is written the way writeField does by default.
        // The samples hold kSecret, and the tests require both equality with this document and the
        // absence of kSecret, which hold together only if that default leaves passwords out.
        utils::writeField(b, key, value);
        // Returning a reference lets calls chain on a temporary Expect(). The temporary lives
        // until the end of the full expression, and doc() returns by value, so the result outlives
        // it.
        return *this;
    }
    bson::BSONObj doc() { return b.obj(); }
};

// A server whose function "go" hands its sequence number and connection to the test's action
// and answers nothing itself; a client that records every response and notification.
class LoopbackTest : public ::testing::Test {
protected:
    using Action = std::function<void(int64_t seq, const net::NetConnectionPtr& conn)>;

    struct Notification {
        std::string method;
        bson::BSONObj params;
    };

    void SetUp() override {
        server = std::make_unique<rpctest::TestServer>(
            0, net::HandlerTable{{"go", [this](const bson::BSONObj&, int64_t seq, const net::NetConnectionPtr& conn) {
                                      action(seq, conn);
                                      // The empty document means the handler itself sends no
                                      // reply. The action has to send one with this sequence
                                      // number and connection, or run() waits in vain for its
                                      // delivery.
                                      return bson::BSONObj();
                                  }}});
        client = std::make_shared<net::RPCClient>(clientIo.io, "127.0.0.1", server->port(), rpctest::fastTimings());
        // Set before the first call, so no notification can arrive without a receiver. The
        // callback works on the client's side while the test body reads the same list, hence the
        // lock around the append.
        client->setNotificationCallback([this](const std::string& method, const bson::BSONObj& params) {
            std::lock_guard<std::mutex> lock(mutex);
            notifications.push_back({method, params});
        });
        bson::BSONObj ignored;
        // Both the returned value and the output document are dropped, so a failed call does not
        // end the test here; it could only show in a later run().
        client->call("connect", bson::BSONObj(), ignored);
    }
    // The notification callback uses mutex and notifications, which are declared after client and
    // therefore destroyed before it. Stopping the client here comes ahead of that destruction.
    void TearDown() override { client->stop(); }

    // Pushes on the connection of a call of "go", then ends the call.
    void pushThenReply(const std::function<void(const net::NetConnectionPtr&)>& push) {
        run([&](int64_t seq, const net::NetConnectionPtr& conn) {
            // The push goes out before the response on the same connection. The response only ends
            // the call and its delivery is not looked at; tests collect the push through
            // waitNotifications().
            push(conn);
            net::RPCServer::sendResponse(replyJson(R"({"done": 1})"), seq, conn, 0);
        });
    }
    // Runs the action on the server for one call of "go" and returns the client's delivery.
    rpctest::Recorder::Delivery run(Action a) {
        // The action is stored before the call is sent, because the handler reads it without a
        // lock when "go" arrives. Calls must therefore run one at a time: replacing the action
        // while an earlier call is still being handled would be a data race.
        action = std::move(a);
        auto rec = rpctest::recorder();
        client->callAsync("go", bson::BSONObj(), rec->callback());
        // An EXPECT is used because the ASSERT macros return without a value and so cannot stand
        // in a function that returns a delivery.
        EXPECT_TRUE(rec->waitFor(1));
        return rec->at(0);
    }
    std::vector<Notification> waitNotifications(std::size_t n) {
        // The condition takes the lock itself at each check, so the caller must not hold the mutex
        // here: std::mutex is not recursive. The lock below is taken only once the wait is over.
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return notifications.size() >= n;
        }));
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Notification> out;
        // Swapping hands over everything received so far, which may be more than n, and leaves the
        // shared list empty. The next wait thus counts from zero and sees no notifications of an
        // earlier case.
        out.swap(notifications);
        return out;
    }

    Action action;
    std::unique_ptr<rpctest::TestServer> server;
    IoThreads clientIo;
    std::shared_ptr<net::RPCClient> client;
    std::mutex mutex;
    std::vector<Notification> notifications;
};

}  // namespace

TEST_F(LoopbackTest, ReplySendersSendTheFieldsInOrderOrTheErrorUnchanged) {
    struct Case {
        const char* function;
        // The error argument selects the outcome: each sender is run once with an empty document,
        // which must give the normal reply, and once with a filled one, which must reach the
        // client in place of the fields.
        std::function<void(const bson::BSONObj& error, int64_t, const net::NetConnectionPtr&)> send;
        bson::BSONObj expected;
    };
    // The sample has kSecret planted under its password keys, so the carriesSecret check below has
    // something to find if a reply writes the record unblanked.
    const LoginResponse response = sampleRecord<LoginResponse>(2);
    const std::vector<SettlementDetail> settlements = {sampleRecord<SettlementDetail>(3)};
    auto with = [](const char* key, const auto& value) {
        bson::BSONObjBuilder b;
        utils::writeField(b, key, value);
        return b.obj();
    };
    bson::BSONObjBuilder loginReply;
    loginReply.append("success", true).append("nStatus", 4).append("ErrorMsg", "登录成功");
    // The helper returns a document with the single key "response". Copying its elements puts that
    // key at the top level, after success, nStatus and ErrorMsg, instead of nesting it one level
    // deeper.
    loginReply.appendElements(with("response", response));
    const Case cases[] = {
        {"login",
         [&](auto& e, int64_t s, auto& c) { Server::reply_login(true, 4, "登录成功", response, e, s, c); },
         loginReply.obj()},
        {"queryBankAmount",
         [](auto& e, int64_t s, auto& c) { Server::reply_queryBankAmount("6222", 10.5, 2.25, e, s, c); },
         replyJson(R"({"BankAccount": "6222", "UseAmount": 10.5, "FetchAmount": 2.25})")},
        {"bankTransfer", [](auto& e, int64_t s, auto& c) { Server::reply_bankTransfer(true, e, s, c); },
         replyJson(R"({"success": true})")},
        {"querySettlementInfo",
         [&](auto& e, int64_t s, auto& c) { Server::reply_querySettlementInfo(settlements, e, s, c); },
         with("content", settlements)},
        {"updateUserPassword",
         [](auto& e, int64_t s, auto& c) { Server::reply_updateUserPassword(false, e, s, c); },
         replyJson(R"({"success": false})")},
        {"updateTradingAccountPassword",
         [](auto& e, int64_t s, auto& c) { Server::reply_updateTradingAccountPassword(true, e, s, c); },
         replyJson(R"({"success": true})")},
        {"createTaskGroup",
         [](auto& e, int64_t s, auto& c) { Server::reply_createTaskGroup(true, 17, e, s, c); },
         replyJson(R"({"success": true, "groupId": 17})")},
        {"logintest",
         [](auto& e, int64_t s, auto& c) { Server::reply_logintest(false, 3, "bad", e, s, c); },
         replyJson(R"({"success": false, "ErrorID": 3, "ErrorMsg": "bad"})")},
    };
    const bson::BSONObj error = replyJson(R"({"ErrorID": 5, "ErrorMsg": "refused"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // The counters belong to one shared instance and keep growing across cases and tests, so
        // only the difference from this reading means anything.
        auto before = traffic(c.function);
        auto delivery = run([&](int64_t seq, const net::NetConnectionPtr& conn) { c.send(bson::BSONObj(), seq, conn); });
        EXPECT_EQ(c.expected, delivery.result);
        EXPECT_TRUE(delivery.error.isEmpty());
        EXPECT_FALSE(carriesSecret(delivery.result));
        // Counted after the send, so possibly after the client has the reply.
        EXPECT_TRUE(waitUntil([&] { return traffic(c.function).first == before.first + 1; }));
        // Bytes are the BSON size of the reply's document alone. For {"success": true} that is 4
        // for the length, 1 for the type, 8 for the key with its terminator, 1 for the value and 1
        // for the end, so the total grows by 15.
        EXPECT_EQ(before.second + c.expected.objsize(), traffic(c.function).second);

        // The successful send has already raised the counters, so the baseline is read again. An
        // error response must leave both the message and the byte count at these values.
        before = traffic(c.function);
        delivery = run([&](int64_t seq, const net::NetConnectionPtr& conn) { c.send(error, seq, conn); });
        EXPECT_EQ(wrapped(error), delivery.error);
        EXPECT_EQ(before, traffic(c.function));
    }
}

TEST_F(LoopbackTest, PasswordCallbackTurnsTheResultIntoSuccessOrError) {
    bson::BSONObjBuilder refusal;
    refusal.append("ErrorID", 5).append("ErrorMsg", "旧密码错误");
    const bson::BSONObj error = refusal.obj();
    // The two results cover both branches: an empty document means the password change succeeded,
    // and any content is the error to pass on.
    for (const bson::BSONObj& result : {bson::BSONObj(), error}) {
        SCOPED_TRACE(result.jsonString());
        const auto delivery = run([&](int64_t seq, const net::NetConnectionPtr& conn) {
            // passwordResultCallback adapts a sender taking a success flag and an error into a
            // callback taking only the result document. The sequence number and connection are
            // captured by value, so the stored sender does not depend on the handler's locals.
            auto done = Server::passwordResultCallback([seq, conn](bool success, const bson::BSONObj& e) {
                Server::reply_updateUserPassword(success, e, seq, conn);
            });
            done(result);
        });
        if (result.isEmpty()) {
            EXPECT_EQ(replyJson(R"({"success": true})"), delivery.result);
        } else {
            // The success flag cannot be seen by the client in this branch, since the error
            // replaces the reply's fields.
            EXPECT_EQ(wrapped(error), delivery.error);
        }
    }
    // Without a bound sender the result goes nowhere.
    EXPECT_NO_THROW(Server::passwordResultCallback(nullptr)(error));
}

TEST_F(LoopbackTest, EachPushSendsItsFieldsInOrder) {
    const CAccountInfo account = sampleRecord<CAccountInfo>(1);
    const auto exchanges = std::vector<ExchangeDetail>{sampleRecord<ExchangeDetail>(2)};
    const auto instruments = std::vector<InstrumentDetail>{sampleRecord<InstrumentDetail>(3)};
    const auto order = sampleRecord<CFtOrderDetail>(4);
    const auto deal = sampleRecord<CFtDealDetail>(5);
    const auto dealStatics = sampleRecord<CFtDealStatics>(6);
    const auto position = sampleRecord<CFtPositionDetail>(7);
    const auto positionStatics = sampleRecord<CFtPositionStatics>(8);
    const auto funds = sampleRecord<CFtAccountDetail>(9);
    const auto group = sampleRecord<CFtTaskGroupDetail>(10);
    const auto expiries = std::vector<InstrumentExpireDetail>{sampleRecord<InstrumentExpireDetail>(11)};
    const auto rate = sampleRecord<CommissionRateDetail>(12);

    struct Case {
        const char* method;
        std::function<void(const net::NetConnectionPtr&)> push;
        bson::BSONObj expected;
    };
    // Method names and keys are compared exactly as spelled, "pushInstumentCommissionRate" and
    // "commisstion" included, so a respelling on one side alone fails. Some keys are shared by
    // different records: "deal" carries both a deal and its statics, and "account" holds funds in
    // pushAccountInfo but an account elsewhere. Empty lists must still be sent as empty arrays,
    // not left out.
    const Case cases[] = {
        {"pushExchangeList", [&](auto& c) { Server::pushExchangeList(exchanges, c); },
         Expect().add("exchanges", exchanges).doc()},
        {"pushInstrumentList", [&](auto& c) { Server::pushInstrumentList(instruments, c); },
         Expect().add("instruments", instruments).doc()},
        {"pushOrder", [&](auto& c) { Server::pushOrder(order, c); }, Expect().add("order", order).doc()},
        {"pushDeal", [&](auto& c) { Server::pushDeal(deal, c); }, Expect().add("deal", deal).doc()},
        {"pushDealStatics", [&](auto& c) { Server::pushDealStatics(dealStatics, c); },
         Expect().add("deal", dealStatics).doc()},
        {"pushPosition", [&](auto& c) { Server::pushPosition(position, c); },
         Expect().add("position", position).doc()},
        {"pushPositions", [&](auto& c) { Server::pushPositions(account, {position, position}, c); },
         Expect().add("account", account).add("position", std::vector<CFtPositionDetail>{position, position}).doc()},
        {"pushPositions", [&](auto& c) { Server::pushPositions(account, {}, c); },
         Expect().add("account", account).add("position", std::vector<CFtPositionDetail>()).doc()},
        {"pushPositionStatics", [&](auto& c) { Server::pushPositionStatics(positionStatics, c); },
         Expect().add("position", positionStatics).doc()},
        {"pushAccountInfo", [&](auto& c) { Server::pushAccountInfo(funds, c); }, Expect().add("account", funds).doc()},
        {"pushTaskGroup", [&](auto& c) { Server::pushTaskGroup(group, c); }, Expect().add("taskGroup", group).doc()},
        {"pushDateChange", [&](auto& c) { Server::pushDateChange("20240105", c); },
         replyJson(R"({"date": "20240105"})")},
        {"pushInitComplete", [&](auto& c) { Server::pushInitComplete(account, c); },
         Expect().add("accountInfo", account).doc()},
        {"pushLoginStatus", [&](auto& c) { Server::pushLoginStatus(account, 2, "", c); },
         Expect().add("accountInfo", account).add("status", 2).add("errorMsg", std::string()).doc()},
        {"pushInstrumentExpire", [&](auto& c) { Server::pushInstrumentExpire(expiries, c); },
         Expect().add("content", expiries).doc()},
        {"pushInstrumentExpire", [&](auto& c) { Server::pushInstrumentExpire({}, c); }, replyJson(R"({"content": []})")},
        {"pushInstumentCommissionRate", [&](auto& c) { Server::pushInstumentCommissionRate(account, "rb2405", rate, c); },
         Expect().add("account", account).add("instrument", std::string("rb2405")).add("commisstion", rate).doc()},
        {"pushAccountEnable", [&](auto& c) { Server::pushAccountEnable(account, true, c); },
         Expect().add("account", account).add("enable", true).doc()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Read anew for each case, because pushPositions and pushInstrumentExpire occur twice and
        // add to the same counter.
        const auto before = traffic(c.method);
        pushThenReply(c.push);
        const auto got = waitNotifications(1);
        // Must be an ASSERT, since got[0] is read next. Exactly one is expected: the previous case
        // emptied the list, so a second entry would mean a duplicate push.
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.method, got[0].method);
        EXPECT_EQ(c.expected, got[0].params);
        EXPECT_FALSE(carriesSecret(got[0].params));
        // Unlike for replies, no wait is needed: a push is counted before it is sent, so a client
        // that has it implies a finished count.
        EXPECT_EQ(before.first + 1, traffic(c.method).first);
        // For {"date": "20240105"} the size is 4 for the length, 1 for the type, 5 for the key, 4
        // for the text length, 9 for the text and 1 for the end: 24 bytes.
        EXPECT_EQ(before.second + c.expected.objsize(), traffic(c.method).second);
    }
}

TEST_F(LoopbackTest, PushesAreCountedBeforeTheyAreSent) {
    const CFtOrderDetail order = sampleRecord<CFtOrderDetail>(1);
    auto before = traffic("pushOrder");
    pushThenReply([&](const net::NetConnectionPtr& conn) {
        // All 16 pushes leave within a single call of "go", so they follow each other without a
        // round trip between them.
        for (int i = 0; i < 16; ++i) Server::pushOrder(order, conn);
    });
    EXPECT_EQ(16u, waitNotifications(16).size());
    // Read at once, without waitUntil, on purpose: counting after the send could leave the last
    // push uncounted at this point.
    EXPECT_EQ(before.first + 16, traffic("pushOrder").first);

    // No connection: counted, nothing sent, nothing thrown.
    before = traffic("pushDateChange");
    Server::pushDateChange("20240105", nullptr);
    EXPECT_EQ(before.first + 1, traffic("pushDateChange").first);
}

// The simulated account server on loopback, called through the framework's RPC client.
#include <gtest/gtest.h>

#include <memory>

#include "NetTestUtil.h"
#include "RpcTestUtil.h"
#include "SimAccountServer.h"

namespace {

using namespace rpctest;
using namespace nettest;

struct Answer {
    bool error = false;
    bson::BSONObj doc;
};

bson::BSONObj doc(const std::string& json) { return bson::BSONObj::fromJson(json); }

class SimAccountTest : public ::testing::Test {
protected:
    SimAccountTest() {
        simaccount::AccountConfig config;
        config.users["alice"] = simaccount::hashPassword("pw-a");
        config.users["bob"] = simaccount::hashPassword("pw-b");
        server = std::make_unique<simaccount::SimAccountServer>(config, fastTimings().net);
        server->start();
    }
    ~SimAccountTest() override {
        io.join();
        server.reset();
    }

    std::shared_ptr<net::RPCClient> connect() {
        auto client = std::make_shared<net::RPCClient>(io.io, "127.0.0.1", server->port(), fastTimings());
        bson::BSONObj result;
        client->call("connect", bson::BSONObj(), result);
        return client;
    }
    static Answer call(const std::shared_ptr<net::RPCClient>& client, const std::string& func, const bson::BSONObj& params) {
        Answer a;
        try {
            client->call(func, params, a.doc);
        } catch (const bson::BSONObj& error) {
            // The framework hands a status-1 answer over as {"error": params}.
            a.error = true;
            a.doc = error["error"].isABSONObj() ? error["error"].Obj() : error;
        }
        return a;
    }

    IoThreads io;
    std::unique_ptr<simaccount::SimAccountServer> server;
};

TEST_F(SimAccountTest, LoginAnswers) {
    struct Case {
        const char* params;
        bool error;
        const char* reply;
    } cases[] = {
        {R"({"user": "alice", "password": "pw-a", "client_id": 7, "cmd": 0})", false, R"({"result": 0, "cmd": 0})"},
        {R"({"user": "alice", "password": "pw-a"})", false, R"({"result": 0, "cmd": 0})"},
        {R"({"user": "alice", "password": "wrong", "client_id": 7, "cmd": 0})", false, nullptr},
        {R"({"user": "nobody", "password": "", "client_id": 7, "cmd": 0})", false, nullptr},
        {R"({"user": "alice", "password": "wrong", "client_id": 7, "cmd": 3})", false, R"({"result": 0, "cmd": 3})"},
        {R"({"user": 5, "password": "pw-a", "client_id": 7, "cmd": 0})", true, R"({"ErrorID": 2, "ErrorMsg": "x"})"},
        {R"({"user": "alice", "password": "pw-a", "client_id": "7", "cmd": 0})", true, nullptr},
        {R"({"user": "alice", "password": "pw-a", "client_id": 7, "cmd": "0"})", true, nullptr},
    };
    auto client = connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const Answer a = call(client, "login", doc(c.params));
        EXPECT_EQ(c.error, a.error);
        if (c.error) {
            EXPECT_EQ(2, a.doc["ErrorID"].numberInt()) << a.doc.jsonString();
        } else if (c.reply) {
            EXPECT_EQ(doc(c.reply), a.doc);
        } else {
            EXPECT_EQ(1, a.doc["result"].numberInt());
            EXPECT_EQ(0, a.doc["cmd"].numberInt());
            EXPECT_EQ("用户名或密码错误", a.doc["msg"].str());
        }
    }
    // Only the two good cmd-0 logins count; the cmd-3 one admitted nothing new.
    EXPECT_EQ(2, server->loginCount("alice"));
}

TEST_F(SimAccountTest, PasswordChangeThenLogin) {
    auto alice = connect();
    // Not the connection's own user before a login.
    EXPECT_TRUE(call(alice, "updateQXUserPassword", doc(R"({"user": "alice", "oldPass": "pw-a", "newPass": "n"})")).error);
    ASSERT_EQ(0, call(alice, "login", doc(R"({"user": "alice", "password": "pw-a"})")).doc["result"].numberInt());
    // Someone else's password, a wrong old password and a mistyped one change nothing.
    const std::string bobHash = server->hashOf("bob");
    EXPECT_TRUE(call(alice, "updateQXUserPassword", doc(R"({"user": "bob", "oldPass": "pw-b", "newPass": "n"})")).error);
    EXPECT_TRUE(call(alice, "updateQXUserPassword", doc(R"({"user": "alice", "oldPass": "bad", "newPass": "n"})")).error);
    EXPECT_TRUE(call(alice, "updateQXUserPassword", doc(R"({"user": "alice", "oldPass": "pw-a", "newPass": 1})")).error);
    EXPECT_EQ(bobHash, server->hashOf("bob"));
    const Answer changed = call(alice, "updateQXUserPassword", doc(R"({"user": "alice", "oldPass": "pw-a", "newPass": "pw-new"})"));
    EXPECT_FALSE(changed.error);
    EXPECT_TRUE(changed.doc["success"].Bool());

    auto again = connect();
    EXPECT_EQ(1, call(again, "login", doc(R"({"user": "alice", "password": "pw-a"})")).doc["result"].numberInt());
    EXPECT_EQ(0, call(again, "login", doc(R"({"user": "alice", "password": "pw-new"})")).doc["result"].numberInt());
}

TEST_F(SimAccountTest, NotificationsAndKick) {
    auto first = connect();
    auto second = connect();
    auto events = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    first->setNotificationCallback([=](const std::string& method, const bson::BSONObj& params) {
        std::lock_guard<std::mutex> lock(*mutex);
        events->push_back(method + " " + params.jsonString());
    });
    // The callback is copied into new connections: reconnect the first client.
    bson::BSONObj ignored;
    first->call("disconnect", bson::BSONObj(), ignored);
    first->call("connect", bson::BSONObj(), ignored);
    ASSERT_EQ(0, call(first, "login", doc(R"({"user": "alice", "password": "pw-a"})")).doc["result"].numberInt());
    ASSERT_EQ(0, call(second, "login", doc(R"({"user": "alice", "password": "pw-a"})")).doc["result"].numberInt());
    ASSERT_TRUE(waitUntil([&] { return server->sessionCount("alice") == 2; }));

    EXPECT_EQ(2, server->notifyUser("alice", "serverNotice", doc(R"({"text": "hi"})")));
    const Answer kicked = call(second, "kickUser", doc(R"({"user": "alice", "password": "pw-a"})"));
    EXPECT_FALSE(kicked.error);
    EXPECT_TRUE(kicked.doc["success"].Bool());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(*mutex);
        return events->size() == 2;
    }));
    std::lock_guard<std::mutex> lock(*mutex);
    EXPECT_EQ(0u, (*events)[0].find("serverNotice"));
    EXPECT_EQ(0u, (*events)[1].find("kickUser"));
}

TEST_F(SimAccountTest, UnknownMalformedAndHooks) {
    auto client = connect();
    const Answer unknown = call(client, "whatever", bson::BSONObj());
    EXPECT_TRUE(unknown.error);
    EXPECT_EQ(1, unknown.doc["ErrorID"].numberInt());
    EXPECT_EQ("未知功能", unknown.doc["ErrorMsg"].str());
    EXPECT_TRUE(call(client, "kickUser", doc(R"({"user": "alice"})")).error);
    EXPECT_TRUE(call(client, "kickUser", doc(R"({"user": "alice", "password": "bad"})")).error);

    server->refuseUser("alice");
    EXPECT_EQ(1, call(client, "login", doc(R"({"user": "alice", "password": "pw-a"})")).doc["result"].numberInt());
    server->refuseUser("alice", false);

    // A dropped connection ends the remote session.
    ASSERT_EQ(0, call(client, "login", doc(R"({"user": "alice", "password": "pw-a"})")).doc["result"].numberInt());
    server->dropConnections();
    EXPECT_TRUE(waitUntil([&] { return server->sessionCount("alice") == 0; }));

    // Silent: the request is taken and never answered.
    auto quiet = std::make_shared<net::RPCClient>(io.io, "127.0.0.1", server->port(), fastTimings(std::chrono::milliseconds(200)));
    bson::BSONObj result;
    quiet->call("connect", bson::BSONObj(), result);
    server->setSilent(true);
    EXPECT_TRUE(call(quiet, "login", doc(R"({"user": "alice", "password": "pw-a"})")).error);
    EXPECT_EQ(1, server->loginCount("alice"));
}

}  // namespace

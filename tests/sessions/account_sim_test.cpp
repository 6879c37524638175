// The simulated account server on loopback, called through the framework's RPC client.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "NetTestUtil.h"
#include "RpcTestUtil.h"
#include "SimAccountServer.h"
#include "TempDir.h"

namespace {

using namespace rpctest;
using namespace nettest;

// Drives a simulated account server over loopback with the framework's own RPC client, then checks
// how its INI configuration loads. Each fixture test starts a server that knows alice and bob;
// connect() gives it a client, and call() turns either a reply or a thrown error into one Answer.
// The tests compare those answers with the server's own counters, sessions and password hashes. A
// connection has to log in before it may change a password.
struct Answer {
    // Set only when the call threw. A refused login is an ordinary reply with result 1, so it
    // leaves this false.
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
        // Members are destroyed in reverse order, which would take the server before the I/O
        // threads. Joining first means the clients' threads have ended by the time the server
        // goes.
        io.join();
        server.reset();
    }

    std::shared_ptr<net::RPCClient> connect() {
        auto client = std::make_shared<net::RPCClient>(io.io, "127.0.0.1", server->port(), fastTimings());
        bson::BSONObj result;
        // Not wrapped in a try: a failed connect throws out of the test instead of becoming an
        // Answer.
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
            // For {"error": {"ErrorID": 2}} the inner object is kept, so tests read doc["ErrorID"]
            // directly. If "error" is not an object, the whole thrown document is kept.
            a.doc = error["error"].isABSONObj() ? error["error"].Obj() : error;
        }
        return a;
    }

    IoThreads io;
    std::unique_ptr<simaccount::SimAccountServer> server;
};

// Each row has one of three outcomes: a thrown error, an exact reply, or, with error false and no
// reply text, a refused login. All rows share one connection, so the refusals also show that an
// earlier good login does not carry over to a later wrong password.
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
            // A wrong password and an unknown user get the same answer, so the reply does not tell
            // which of the two was wrong.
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
    // Accepting "pw-a" as the old password also shows that the refused attempts above left alice's
    // hash alone.
    const Answer changed = call(alice, "updateQXUserPassword", doc(R"({"user": "alice", "oldPass": "pw-a", "newPass": "pw-new"})"));
    EXPECT_FALSE(changed.error);
    EXPECT_TRUE(changed.doc["success"].Bool());

    // A new connection has no login of its own, so its answers depend on the stored hash: the old
    // password is refused and the new one accepted.
    auto again = connect();
    EXPECT_EQ(1, call(again, "login", doc(R"({"user": "alice", "password": "pw-a"})")).doc["result"].numberInt());
    EXPECT_EQ(0, call(again, "login", doc(R"({"user": "alice", "password": "pw-new"})")).doc["result"].numberInt());
}

TEST_F(SimAccountTest, NotificationsAndKick) {
    auto first = connect();
    auto second = connect();
    auto events = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    // The list and its mutex are captured as shared pointers because the callback may still be
    // held after the test body returns; the I/O threads are joined only in the fixture's
    // destructor.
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
    // Both sessions must be counted before notifying, since the next check expects exactly two
    // recipients.
    ASSERT_TRUE(waitUntil([&] { return server->sessionCount("alice") == 2; }));

    EXPECT_EQ(2, server->notifyUser("alice", "serverNotice", doc(R"({"text": "hi"})")));
    const Answer kicked = call(second, "kickUser", doc(R"({"user": "alice", "password": "pw-a"})"));
    EXPECT_FALSE(kicked.error);
    EXPECT_TRUE(kicked.doc["success"].Bool());
    // Notifications arrive on another thread, so the list is polled, with the lock held only for
    // each look. Only the first client records: one notice and one kick make two events.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(*mutex);
        return events->size() == 2;
    }));
    std::lock_guard<std::mutex> lock(*mutex);
    // Position 0 means the entry starts with the method name, so these two checks also fix the
    // order of arrival.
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

    // While refused, even the right password gets result 1, as a reply and not an error. The login
    // that succeeds below shows the refusal was lifted.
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
    // Just the login before the drop counts: the refused one and the silent one add nothing.
    EXPECT_EQ(1, server->loginCount("alice"));
}

// The sample configuration, and its copy with a fresh hash in place of the sample's as the run
// script writes it: the hash's "$" signs survive the INI reader.
TEST(SimAccountConfig, SampleAndItsRunCopyLoad) {
    const std::string sample = KR_CONFIG_DIR "/KrSimAccountServer.ini";
    const simaccount::AccountConfig config = simaccount::loadAccountConfig(sample);
    EXPECT_EQ("127.0.0.1", config.host);
    EXPECT_EQ(55300, config.port);
    ASSERT_EQ(1u, config.users.size());
    EXPECT_EQ(0u, config.users.at("demo").rfind("$6$", 0));

    std::ifstream in(sample);
    std::stringstream text;
    text << in.rdbuf();
    const std::string hash = simaccount::hashPassword("pw-d");
    std::string copy = text.str();
    // If no line starts with "demo=", find gives npos and adding 1 wraps it to 0, which the
    // assertion below catches.
    const size_t line = copy.find("\ndemo=") + 1;
    ASSERT_NE(0u, line);
    // The length stops short of the next newline, so the line break and the rest of the file stay
    // as they were.
    copy.replace(line, copy.find('\n', line) - line, "demo=" + hash);
    krtest::TempDir dir;
    const simaccount::AccountConfig run = simaccount::loadAccountConfig(dir.write("run.ini", copy));
    EXPECT_EQ(hash, run.users.at("demo"));
    EXPECT_TRUE(simaccount::checkPassword("pw-d", run.users.at("demo")));
    EXPECT_FALSE(simaccount::checkPassword("pw-D", run.users.at("demo")));

    EXPECT_THROW(simaccount::loadAccountConfig(dir.file("absent.ini")), std::runtime_error);
}

}  // namespace

// The account-server proxy between trading clients (raw sockets) and the simulated account server,
// behind the real portal and center with recording trade users.
#include <algorithm>
#include <sstream>
#include <filesystem>
#include <thread>

#include "SessionFixture.h"
#include "SimAccountServer.h"
#include "sessions/ProxyClient.h"

namespace sessiontest {
namespace {

const std::string kAuth = "0123456789abcdef0123456789abcdef01234567";

bson::BSONObj json(const std::string& text) { return bson::BSONObj::fromJson(text); }

bson::BSONObj proxyRequest(const std::string& function, const bson::BSONObj& param) {
    bson::BSONObjBuilder b;
    b.append("function", function).append("param", param);
    return b.obj();
}

bson::BSONObj loginParams(int id, const std::string& user, const std::string& password, int cmd = 0) {
    bson::BSONObjBuilder b;
    b.append("user", user).append("password", password).append("client_id", id).append("cmd", cmd);
    return b.obj();
}

struct Reply {
    int status = -1;
    bson::BSONObj params;
    std::string errmsg() const { return params["errmsg"].type() == bson::String ? params["errmsg"].str() : ""; }
};

class ProxyTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        simaccount::AccountConfig accounts;
        accounts.users["alice"] = simaccount::hashPassword("pw-a");
        accounts.users["bob"] = simaccount::hashPassword("pw-b");
        sim = std::make_unique<simaccount::SimAccountServer>(accounts, fastTimings().net);
        sim->start();
        realProxy = true;
        proxyAttributes = "proxyip=\"127.0.0.1\" proxyport=\"" + std::to_string(sim->port()) +
                          "\" user_auth=\"" + kAuth + "\"";
        startService();
    }

    // Sends the proxy request and returns the response under its number (notifications skipped).
    Reply call(Client& client, const std::string& function, const bson::BSONObj& param, int64_t seq) {
        client.send("proxy", proxyRequest(function, param), seq);
        return replyTo(client, seq);
    }
    Reply replyTo(Client& client, int64_t seq) {
        for (;;) {
            const Received r = client.next();
            if (r.header.length == 0) return Reply();
            if (r.header.seq != seq) continue;
            const bson::BSONObj doc = r.doc();
            return Reply{doc["status"].numberInt(), doc["params"].isABSONObj() ? doc["params"].Obj() : bson::BSONObj()};
        }
    }
    // The trade users' own lines since the test began: creations, addresses and reloads.
    std::vector<std::string> userCalls() {
        m_userLines += m_userLog.next();
        std::vector<std::string> out;
        std::istringstream in(m_userLines);
        for (std::string line; std::getline(in, line);) {
            for (const char* mark : {"Create new user ", "User ", "Web service reload user inner "}) {
                const size_t at = line.find(mark);
                if (at != std::string::npos) {
                    out.push_back(line.substr(at));
                    break;
                }
            }
        }
        return out;
    }
    // A new portal and center whose proxy has the Global attributes.
    void restartWith(const std::string& attributes) {
        portal->stop();
        quotes->stopThread();
        center.reset();
        quotes.reset();
        portal.reset();
        proxyAttributes = attributes;
        startService();
    }
    std::string admitted(Client& client) { return makeClientKey(center->proxy().getClientInfo(client.address())); }
    bool called(const std::string& line) {
        const auto lines = userCalls();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    logtest::Tail m_userLog{"std.log"};
    std::string m_userLines;

    std::unique_ptr<simaccount::SimAccountServer> sim;
};

TEST(ProxyHosts, SplitSkipsEmptyParts) {
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), CProxyClient::splitHosts("a;;b"));
    EXPECT_EQ((std::vector<std::string>{"a"}), CProxyClient::splitHosts(";a;"));
    EXPECT_TRUE(CProxyClient::splitHosts("").empty());
}

// The gate: nothing before a login, only login and kickUser before a successful one; a refused
// login is relayed as it stands and creates no user; the system user is refused here.
TEST_F(ProxyTest, GateBeforeAndAfterLogin) {
    Client c(port());
    Reply r = call(c, "updateQXUserPassword", json("{}"), 1);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("请先登录后再进行操作", r.errmsg());

    r = call(c, "login", loginParams(7, "系统", "x"), 2);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("用户名无效", r.errmsg());
    EXPECT_EQ(0, sim->connectionCount());

    r = call(c, "login", loginParams(7, "alice", "wrong"), 3);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(1, r.params["result"].numberInt());
    EXPECT_FALSE(r.params.hasField("user_auth"));
    EXPECT_TRUE(userCalls().empty());
    EXPECT_FALSE(center->checkClient(c.address()));

    r = call(c, "updateQXUserPassword", json(R"({"user": "alice", "oldPass": "pw-a", "newPass": "n"})"), 4);
    EXPECT_EQ("请先登录成功后再进行操作", r.errmsg());
    // kickUser passes the gate and reaches the server.
    r = call(c, "kickUser", json(R"({"user": "alice", "password": "pw-a"})"), 5);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(r.params["success"].Bool());

    r = call(c, "login", loginParams(7, "alice", "pw-a"), 6);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0, r.params["result"].numberInt());
    EXPECT_EQ(kAuth, r.params["user_auth"].str());
    EXPECT_TRUE(called("Web service reload user inner alice."));
    EXPECT_TRUE(center->checkClient(c.address()));

    // A cmd-1 login is relayed as it stands.
    r = call(c, "login", loginParams(7, "alice", "", 1), 7);
    EXPECT_EQ(json(R"({"result": 0, "cmd": 1})"), r.params);
    // An unknown function's error document comes back as an error, as the RPC client gives it.
    r = call(c, "whatever", json("{}"), 8);
    EXPECT_EQ(1, r.status);
    ASSERT_TRUE(r.params["error"].isABSONObj());
    EXPECT_EQ(1, r.params["error"].Obj()["ErrorID"].numberInt());
}

// The identity admitted is the one of the accepted login; a connection that logs in as another
// user moves to it, and the former user lets go of the address first.
TEST_F(ProxyTest, AdmittedIdentityIsTheAcceptedLogin) {
    Client c(port());
    EXPECT_EQ(1, call(c, "login", loginParams(7, "alice", "bad"), 1).params["result"].numberInt());
    EXPECT_EQ(0, call(c, "login", loginParams(8, "bob", "pw-b"), 2).params["result"].numberInt());
    EXPECT_NE(nullptr, center->findUser(ClientInfo{8, "bob"}));
    EXPECT_EQ(nullptr, center->findUser(ClientInfo{7, "alice"}));
    EXPECT_EQ("8____bob", admitted(c));

    EXPECT_EQ(0, call(c, "login", loginParams(7, "alice", "pw-a"), 3).params["result"].numberInt());
    const auto calls = userCalls();
    const auto dropped = std::find(calls.begin(), calls.end(), "User bob delete address " + c.address() + ".");
    const auto added = std::find(calls.begin(), calls.end(), "Create new user alice.");
    ASSERT_NE(calls.end(), dropped);
    ASSERT_NE(calls.end(), added);
    EXPECT_LT(dropped, added);
    EXPECT_EQ("7____alice", admitted(c));
}

// Two connections of one user have two remote sessions; notifications of the server reach each
// client under their method; a closed connection ends its remote session.
TEST_F(ProxyTest, SessionsNotificationsAndClose) {
    auto first = std::make_unique<Client>(port());
    Client second(port());
    ASSERT_EQ(0, call(*first, "login", loginParams(7, "alice", "pw-a"), 1).params["result"].numberInt());
    ASSERT_EQ(0, call(second, "login", loginParams(7, "alice", "pw-a"), 1).params["result"].numberInt());
    ASSERT_TRUE(waitUntil([&] { return sim->sessionCount("alice") == 2; }));

    EXPECT_EQ(2, sim->notifyUser("alice", "serverNotice", json(R"({"n": 1})")));
    const Received note = second.next();
    ASSERT_NE(0u, note.header.length);
    EXPECT_EQ("serverNotice", note.doc()["method"].str());

    first.reset();
    EXPECT_TRUE(waitUntil([&] { return sim->sessionCount("alice") == 1; }));
    EXPECT_EQ(2, sim->loginCount("alice"));
}

// A trading client on the framework's own RPC client: the gate's refusal comes as an error
// document, the accepted login with user_auth, and the server's notification under its method.
TEST_F(ProxyTest, FrameworkClientThroughTheProxy) {
    nettest::IoThreads io;
    auto client = std::make_shared<net::RPCClient>(io.io, "127.0.0.1", port(), fastTimings());
    auto notes = std::make_shared<std::atomic<int>>(0);
    client->setNotificationCallback([notes](const std::string& method, const bson::BSONObj& params) {
        if (method == "serverNotice" && params["n"].numberInt() == 1) ++*notes;
    });
    bson::BSONObj result;
    client->call("connect", bson::BSONObj(), result);
    try {
        client->call("proxy", proxyRequest("logout", json("{}")), result);
        ADD_FAILURE() << "answered " << result.jsonString();
    } catch (const bson::BSONObj& error) {
        ASSERT_TRUE(error["error"].isABSONObj()) << error.jsonString();
        EXPECT_EQ("请先登录后再进行操作", error["error"].Obj()["errmsg"].str());
    }
    client->call("proxy", proxyRequest("login", loginParams(7, "alice", "pw-a")), result);
    EXPECT_EQ(kAuth, result["user_auth"].str());
    ASSERT_TRUE(waitUntil([&] { return sim->sessionCount("alice") == 1; }));
    EXPECT_EQ(1, sim->notifyUser("alice", "serverNotice", json(R"({"n": 1})")));
    EXPECT_TRUE(waitUntil([&] { return *notes == 1; }));
    client->call("disconnect", bson::BSONObj(), result);
}

// After a lost remote connection the stored login is sent again without a message to the
// client; a refusal on reconnect answers later requests with the failure and the admission stays.
TEST_F(ProxyTest, ReconnectSendsTheStoredLoginAgain) {
    Client c(port());
    ASSERT_EQ(0, call(c, "login", loginParams(7, "alice", "pw-a"), 1).params["result"].numberInt());
    // A cmd-1 login is relayed and not kept: the login sent again is the accepted one.
    ASSERT_EQ(1, call(c, "login", loginParams(7, "alice", "", 1), 2).params["cmd"].numberInt());
    sim->dropConnections();
    ASSERT_TRUE(waitUntil([&] { return sim->loginCount("alice") == 2; }));
    EXPECT_TRUE(c.quietFor(std::chrono::milliseconds(50)));
    EXPECT_EQ(0, call(c, "login", loginParams(7, "alice", "", 1), 3).status);

    sim->refuseUser("alice");
    sim->stop();
    // While the server is away (once the client has seen the loss).
    int64_t seq = 100;
    EXPECT_TRUE(waitUntil([&] { return call(c, "kickUser", json("{}"), ++seq).errmsg() == "后台服务正在自动重新连接服务器"; }));
    sim->start();
    ASSERT_TRUE(waitUntil([&] {
        return call(c, "kickUser", json("{}"), ++seq).errmsg() == "连接PROXY服务器失败";
    }));
    EXPECT_TRUE(center->checkClient(c.address()));
}

}  // namespace
}  // namespace sessiontest

namespace sessiontest {
namespace {

int threadCount() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
    return n;
}

// Hostile logins: clear answers, nothing admitted; then many requests before a login completes.
TEST_F(ProxyTest, HostileInput) {
    struct Case {
        const char* name;
        bson::BSONObj request;  // the whole "proxy" request
        int status;
    };
    bson::BSONObjBuilder longName;
    longName.append("user", std::string(64 * 1024, 'u')).append("password", "pw-a");
    const std::vector<Case> cases = {
        {"user as an int", proxyRequest("login", json(R"({"user": 5, "password": "pw-a", "client_id": 7})")), 1},
        {"client_id as a string", proxyRequest("login", json(R"({"user": "alice", "password": "pw-a", "client_id": "7"})")), 1},
        {"cmd as a string", proxyRequest("login", json(R"({"user": "alice", "password": "pw-a", "client_id": 7, "cmd": "1"})")), 1},
        {"param not a document", json(R"({"function": "login", "param": 5})"), 1},
        {"64 KiB user name", proxyRequest("login", longName.obj()), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port());
        client.send("proxy", c.request, 1);
        const Reply r = replyTo(client, 1);
        EXPECT_EQ(c.status, r.status);
        EXPECT_FALSE(center->checkClient(client.address()));
    }
    EXPECT_TRUE(userCalls().empty());

    Client burst(port());
    for (int64_t seq = 1; seq <= 1000; ++seq) burst.send("proxy", proxyRequest("login", loginParams(7, "alice", "bad")), seq);
    // Each is answered: refused by the server, or told the remote connection is still coming up.
    for (int i = 0; i < 1000; ++i) {
        const Received r = burst.next();
        ASSERT_NE(0u, r.header.length);
        const bson::BSONObj doc = r.doc();
        const bson::BSONObj params = doc["params"].Obj();
        if (doc["status"].numberInt() == 1)
            EXPECT_EQ("正在连接PROXY服务器", params["errmsg"].str());
        else
            EXPECT_EQ(1, params["result"].numberInt());
    }
    EXPECT_FALSE(center->checkClient(burst.address()));
    EXPECT_TRUE(userCalls().empty());
}

// Neither printed output nor any log file holds a password or the user_auth value.
TEST_F(ProxyTest, OutputAndLogsHoldNoSecret) {
    logtest::Tail logs[] = {logtest::Tail("std.log"), logtest::Tail("debug.log"), logtest::Tail("console.log")};
    testing::internal::CaptureStdout();
    Client c(port());
    ASSERT_EQ(kAuth, call(c, "login", loginParams(7, "alice", "pw-a"), 1).params["user_auth"].str());
    const Reply changed =
        call(c, "updateQXUserPassword", json(R"({"user": "alice", "oldPass": "pw-a", "newPass": "pw-new"})"), 2);
    EXPECT_TRUE(changed.params["success"].Bool());
    std::string all = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, all.find("do_requestFunc, updateQXUserPassword"));
    for (auto& log : logs) all += log.next();
    EXPECT_NE(std::string::npos, all.find("do_sendResponse, parm:"));
    for (const char* secret : {"pw-a", "pw-new", kAuth.c_str()}) EXPECT_EQ(std::string::npos, all.find(secret)) << secret;
}

// A server that never takes the connection leaves the first login connecting; meanwhile the
// connection's requests are told so, and nothing is admitted.
TEST_F(ProxyTest, SilentServerLeavesTheLoginConnecting) {
    // Backlog 0 with one connection waiting: the kernel drops later connects' handshakes.
    nettest::RawListener silent(0);
    nettest::RawPeer filler;
    filler.connect(silent.port());
    restartWith("proxyip=\"127.0.0.1\" proxyport=\"" + std::to_string(silent.port()) + "\"");
    Client c(port());
    c.send("proxy", proxyRequest("login", loginParams(7, "alice", "pw-a")), 1);
    const Reply r = call(c, "kickUser", json(R"({"user": "alice", "password": "pw-a"})"), 2);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("正在连接PROXY服务器", r.errmsg());
    EXPECT_EQ("请先登录成功后再进行操作", call(c, "logout", json("{}"), 3).errmsg());
    EXPECT_FALSE(center->checkClient(c.address()));
}

// Each closed connection ends its proxy client's thread and remote session.
TEST_F(ProxyTest, CloseCyclesEndTheirThreads) {
    // The first cycle creates the user and its thread, which stay.
    {
        Client c(port());
        ASSERT_EQ(0, call(c, "login", loginParams(7, "alice", "pw-a"), 1).status);
    }
    ASSERT_TRUE(waitUntil([&] { return sim->sessionCount("alice") == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int before = threadCount();
    for (int i = 0; i < 200; ++i) {
        Client c(port());
        ASSERT_EQ(0, call(c, "login", loginParams(7, "alice", "pw-a"), 1).status);
    }
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= before; }, std::chrono::seconds(20))) << threadCount() - before;
    EXPECT_TRUE(waitUntil([&] { return sim->sessionCount("alice") == 0; }));
    const int logins = sim->loginCount("alice");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no re-sent login comes
    EXPECT_EQ(logins, sim->loginCount("alice"));
}

// A host that refuses moves the next connect to the next host of the list; the first login is
// answered once that one accepts it.
TEST_F(ProxyTest, RefusingFirstHostMovesToTheSecond) {
    restartWith("proxyip=\"127.0.0.2;127.0.0.1\" proxyport=\"" + std::to_string(sim->port()) + "\"");
    Client c(port());
    const Reply r = call(c, "login", loginParams(7, "alice", "pw-a"), 1);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0, r.params["result"].numberInt());
}

TEST(ProxyHosts, UnresolvableHostFallsBackToLoopback) {
    logtest::Tail log("std.log");
    auto client = std::make_shared<CProxyClient>("nonexistent.invalid", 1, 7, "alice");
    client->init();
    EXPECT_EQ("127.0.0.1", client->remoteHost());
    const std::string lines = log.next();
    EXPECT_NE(std::string::npos, lines.find("host \"nonexistent.invalid\" does not resolve, account server 127.0.0.1 used"))
        << lines;
}

}  // namespace
}  // namespace sessiontest

#include <algorithm>
#include <regex>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SessionFixture.h"
#include "utils/BsonUtils.h"

namespace {

using namespace sessiontest;

bool recorded(const std::string& call) {
    return waitUntil([&] {
        const auto calls = sessionrec::calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
}

// The client's next reply: its sequence number, or -1 when none comes.
int64_t nextReplySeq(Client& client) {
    const Received r = client.next();
    return r.header.length ? r.header.seq : -1;
}

// Sends the request under seq, then alice's own "probe" under seq + 1: the center handles one
// connection's requests in order, so the first reply tells whether the request was answered.
bool answered(Client& alice, const bson::BSONObj& params, int64_t seq) {
    alice.send("future_trade", params, seq);
    alice.send("future_trade", trade(7, "alice", "probe"), seq + 1);
    const int64_t first = nextReplySeq(alice);
    if (first == seq) EXPECT_EQ(seq + 1, nextReplySeq(alice));
    else EXPECT_EQ(seq + 1, first);
    return first == seq;
}

// One function that reached a trade user, as its "receive func" line shows it.
struct Posted {
    std::string user;
    std::string function;
    std::string param;  // JSON text; cut where the log line was cut
};

class CenterTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        startService();
        alice = std::make_unique<Client>(port());
        ASSERT_TRUE(login(*alice, 7, "alice"));
    }

    // What the log gained since the test began.
    const std::string& userLines() {
        m_userLines += m_userLog.next();
        return m_userLines;
    }

    // Every function that reached a trade user since the test began, in order.
    std::vector<Posted> posted() {
        userLines();
        static const std::regex line(R"(Trader user (\S+) receive func '([^']*)' with param : (.*))");
        std::vector<Posted> out;
        std::istringstream in(m_userLines);
        std::smatch m;
        for (std::string text; std::getline(in, text);) {
            if (!std::regex_search(text, m, line)) continue;
            std::string param = m[3];
            if (!param.empty() && param.back() == '.') param.pop_back();
            out.push_back({m[1], m[2], param});
        }
        return out;
    }

    std::unique_ptr<Client> alice;

private:
    logtest::Tail m_userLog{"std.log"};
    std::string m_userLines;
};

// Only a logged-in connection's trade requests reach a user, and only the user it logged in as;
// everything else is dropped without a reply while the connection stays open.
TEST_F(CenterTest, TradeRequestsReachOnlyTheConnectionsOwnUser) {
    logtest::Tail log("std.log");
    Client bob(port()), carol(port());
    ASSERT_TRUE(login(bob, 8, "bob"));
    // Carol's login was accepted, but she has no user.
    sessionrec::setClient(carol.address(), ClientInfo{9, "carol"});

    bson::BSONObjBuilder noId;
    noId.append("function", "f").append("param", bson::BSONObj()).append("user", "alice");
    struct Case {
        const char* name;
        bson::BSONObj params;
        const char* refusal;  // the level-4 line's identities, when one is written
    } cases[] = {
        {"another user's id", trade(8, "alice", "f"), "client (7____alice) names client (8____alice)."},
        {"another user's name", trade(7, "bob", "f"), "client (7____alice) names client (7____bob)."},
        {"another user", trade(8, "bob", "f"), "client (7____alice) names client (8____bob)."},
        {"a user that does not exist", trade(9, "carol", "f"), "names client (9____carol)."},
        {"no client id", noId.obj(), "names client (2147483647____alice)."},
    };
    int64_t seq = 10;
    for (const auto& c : cases) {
        EXPECT_FALSE(answered(*alice, c.params, seq)) << c.name;
        seq += 2;
        const std::string lines = log.next();
        EXPECT_NE(std::string::npos, lines.find(c.refusal)) << c.name << "\n" << lines;
    }
    bson::BSONObjBuilder param;
    param.append("volume", 3);
    EXPECT_TRUE(answered(*alice, trade(7, "alice", "queryOrders", param.obj()), 100));

    // Carol's own request: no user, no reply; her connection is still served (the proxy step).
    carol.send("future_trade", trade(9, "carol", "f"), 1);
    carol.send("proxy", json(R"({"function": "kickUser", "param": {}})"), 2);
    ASSERT_TRUE(recorded("proxy.onRequest(kickUser, 2)"));
    EXPECT_TRUE(carol.quietFor(std::chrono::milliseconds(100)));

    // Every posted function is alice's own (her replies came on her connection); bob's user saw
    // nothing.
    const auto posted = this->posted();
    ASSERT_FALSE(posted.empty());
    for (const auto& p : posted) {
        EXPECT_EQ("alice", p.user);
        EXPECT_TRUE(p.function == "probe" || p.function == "queryOrders") << p.function;
    }
    const auto query = std::find_if(posted.begin(), posted.end(), [](const auto& p) { return p.function == "queryOrders"; });
    ASSERT_NE(posted.end(), query);
    EXPECT_EQ(utils::bsonToJson(json(R"({"volume": 3})")), query->param);
}

// Before its login is accepted a connection's quote and trade requests are dropped; its proxy
// requests pass.
TEST_F(CenterTest, UnadmittedConnectionReachesOnlyTheProxy) {
    Client stranger(port());
    stranger.send("future_quote",
                  json(R"({"function": "subscribeByCount", "param": {"platform_id": 1, "market": "SHFE", "stock": "rb2405"}})"), 1);
    stranger.send("future_trade", trade(7, "alice", "f"), 2);
    stranger.send("proxy", json(R"({"function": "login", "param": {}})"), 3);
    ASSERT_TRUE(recorded("proxy.onRequest(login, 3)"));
    EXPECT_TRUE(stranger.quietFor(std::chrono::milliseconds(100)));
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(quoter.requests("subscribeByCount").empty());
}

TEST_F(CenterTest, RequestsOfOneConnectionKeepTheirOrder) {
    for (int64_t seq = 1; seq <= 50; ++seq) alice->send("future_trade", trade(7, "alice", "f"), seq);
    for (int64_t seq = 1; seq <= 50; ++seq) ASSERT_EQ(seq, nextReplySeq(*alice));
    EXPECT_EQ(50u, posted().size());
}

// A new user is set up in order and answered once its configuration is loaded; a known one gets
// the address and a reload, and is answered once, at once; a failed creation answers false.
TEST_F(CenterTest, AddUserCreatesOnceAndAnswersOnce) {
    // The user's own lines: created, given the address, then its configuration loaded.
    const std::string created = userLines();
    const size_t create = created.find("Create new user alice.");
    const size_t add = created.find("User alice add address " + alice->address() + ".");
    const size_t load = created.find("Web service reload user inner alice.");
    ASSERT_NE(std::string::npos, create);
    ASSERT_NE(std::string::npos, add);
    ASSERT_NE(std::string::npos, load);
    EXPECT_LT(create, add);
    EXPECT_LT(add, load);
    CFtTradeUser* const user = center->findUser(ClientInfo{7, "alice"});
    ASSERT_NE(nullptr, user);

    std::atomic<int> answers{0};
    bool answer = false;
    center->addUser("127.0.0.1:1002", ClientInfo{7, "alice"}, [&](bool ok) {
        ++answers;
        answer = ok;
    });
    EXPECT_EQ(1, answers.load());
    EXPECT_TRUE(answer);
    ASSERT_TRUE(waitUntil([&] {
        const std::string lines = userLines();
        return lines.find("Web service reload user inner alice.", load + 1) != std::string::npos;
    }));
    const std::string again = userLines().substr(load + 1);
    EXPECT_NE(std::string::npos, again.find("User alice add address 127.0.0.1:1002."));
    EXPECT_EQ(std::string::npos, again.find("Create new user alice."));
    EXPECT_EQ(user, center->findUser(ClientInfo{7, "alice"}));
    // The same name under another client id is another user.
    EXPECT_EQ(nullptr, center->findUser(ClientInfo{8, "alice"}));
    EXPECT_TRUE(addUser("127.0.0.1:1003", ClientInfo{8, "alice"}));
    EXPECT_NE(nullptr, center->findUser(ClientInfo{8, "alice"}));
    EXPECT_NE(user, center->findUser(ClientInfo{8, "alice"}));
    // The reload's late run answers nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, answers.load());
}

// A lost connection: the user loses that address, then the proxy and
// the quote manager forget the connection, then it is closed; the user stays. A wire "onError"
// is its sender's own loss.
TEST_F(CenterTest, ConnectionLossReachesUserProxyAndQuotesInOrder) {
    Client second(port());
    ASSERT_TRUE(login(second, 7, "alice"));
    ASSERT_TRUE(waitUntil([&] { return quotes->connectedCount() == 1; }));
    alice->send("future_quote",
                json(R"({"function": "subscribeByCount", "param": {"platform_id": 1, "market": "SHFE", "stock": "rb2405"}})"), 5);
    ASSERT_TRUE(quoter.waitFor("subscribeByCount", 1));

    const std::string lost = alice->address();
    const size_t before = sessionrec::calls().size();
    alice->peer.socket().close();
    ASSERT_TRUE(recorded("proxy.onConnectionClosed(" + lost + ")"));
    auto calls = sessionrec::calls();
    calls.erase(calls.begin(), calls.begin() + before);
    EXPECT_EQ((std::vector<std::string>{"proxy.onConnectionClosed(" + lost + ")"}), calls);
    // The user lost the address before the proxy forgot the connection.
    const std::string& lines = userLines();
    const size_t deleted = lines.find("User alice delete address " + lost + ".");
    ASSERT_NE(std::string::npos, deleted);
    EXPECT_LT(deleted, lines.find("test proxy : onConnectionClosed(" + lost + ")"));
    EXPECT_TRUE(quoter.waitFor("unsubscribe", 1));
    EXPECT_NE(nullptr, center->findUser(ClientInfo{7, "alice"}));

    // The other connection is still alice's.
    EXPECT_TRUE(answered(second, trade(7, "alice", "f"), 20));

    second.send("onError", json(R"({"error": "mine"})"), 30);
    EXPECT_TRUE(second.peer.seesClose());
    ASSERT_TRUE(recorded("proxy.onConnectionClosed(" + second.address() + ")"));
    EXPECT_NE(nullptr, center->findUser(ClientInfo{7, "alice"}));
}

// Hostile requests are dropped or routed by the typed readings, and the next request is served.
TEST_F(CenterTest, HostileRequestsAreDroppedOrRoutedByTheirTypes) {
    const auto make = [](auto fill) {
        bson::BSONObjBuilder b;
        fill(b);
        return b.obj();
    };
    const std::string big(1 << 20, 'x');
    struct Case {
        const char* name;
        bson::BSONObj params;
        bool routed;
        const char* function;
    } cases[] = {
        {"client id as text", make([](auto& b) { b.append("function", "f").append("user", "alice").append("client_id", "7"); }), false, ""},
        {"client id as double", make([](auto& b) { b.append("function", "f").append("user", "alice").append("client_id", 7.0); }), false, ""},
        // The integer reading keeps the low 32 bits.
        {"client id beyond 32 bits", make([](auto& b) {
             b.append("function", "f").append("user", "alice").append("client_id", (1LL << 32) + 7);
         }), true, "f"},
        {"user as int", make([](auto& b) { b.append("function", "f").append("user", 7).append("client_id", 7); }), false, ""},
        {"param as text", make([](auto& b) {
             b.append("function", "g").append("param", "text").append("user", "alice").append("client_id", 7);
         }), true, "g"},
        {"no function", make([](auto& b) { b.append("user", "alice").append("client_id", 7); }), true, ""},
        {"1 MiB param", make([&](auto& b) {
             bson::BSONObjBuilder p;
             p.append("blob", big);
             b.append("function", "big").append("param", p.obj()).append("user", "alice").append("client_id", 7);
         }), true, "big"},
    };
    int64_t seq = 10;
    for (const auto& c : cases) {
        const size_t before = posted().size();
        EXPECT_EQ(c.routed, answered(*alice, c.params, seq)) << c.name;
        const auto posted = this->posted();
        if (c.routed) {
            ASSERT_EQ(before + 2, posted.size()) << c.name;
            EXPECT_EQ(c.function, posted[before].function) << c.name;
        }
        seq += 2;
    }

    // A damaged body and a valid request in one write: the valid one is served.
    alice->peer.write(packetOfBytes(std::string("\x10\x00\x00\x00\x02junk", 9), 90) +
                      packet(Client::request("future_trade", trade(7, "alice", "after")), 91));
    EXPECT_EQ(91, nextReplySeq(*alice));

    // The logged parameters hide every password, at any depth.
    logtest::Tail log("std.log");
    const bson::BSONObj secret = json(R"({"account": {"m_strPassword": "pw-one", "OldPassword": "pw-two"},
                                          "banks": [{"m_strBankPassword": "pw-three"}], "volume": 2})");
    alice->send("future_trade", trade(7, "alice", "changePassword", secret), 95);
    EXPECT_EQ(95, nextReplySeq(*alice));
    const std::string lines = log.next();
    const size_t at = lines.find("Service Center Receive TRADE function \"changePassword\" from client (7____alice).");
    ASSERT_NE(std::string::npos, at);
    // The center's line (the user's own lines mask them too).
    const std::string line = lines.substr(at, lines.find('\n', at) - at);
    EXPECT_EQ(3u, [&] {
        size_t n = 0;
        for (size_t at = line.find("\"***\""); at != std::string::npos; at = line.find("\"***\"", at + 1)) ++n;
        return n;
    }());
    EXPECT_EQ(std::string::npos, lines.find("pw-"));
}

// Users created and connections lost on several threads while a client's trade requests flow.
TEST_F(CenterTest, UsersAndLossesOnSeveralThreadsWhileRequestsFlow) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string address = "127.0.0.1:" + std::to_string(30000 + t * 100 + i);
                // Ids repeat across the threads: new and known users both.
                const ClientInfo info{100 + i % 8, "user"};
                sessionrec::setClient(address, info);
                if (!addUser(address, info)) failed = true;
                center->testRemoveUserTrader(address);
                if (!center->findUser(info)) failed = true;
            }
        });
    }
    for (int64_t seq = 1; seq <= 100; ++seq) alice->send("future_trade", trade(7, "alice", "f"), seq);
    for (int64_t seq = 1; seq <= 100; ++seq) ASSERT_EQ(seq, nextReplySeq(*alice));
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed.load());
}

}  // namespace

// The daemon protocol over loopback: the server runs on its own portal thread, as in the program.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>

#include "DaemonTestUtil.h"
#include "FakeProcessControl.h"
#include "NetTestUtil.h"
#include "daemon/DaemonServer.h"
#include "net/RPCClient.h"
#include "utils/TrafficWatch.h"

using namespace daemontest;
namespace kd = kr::daemon;

namespace {

// Refuses "logoutClient", when told to, as a server that checks logins would.
class CheckingServer : public kd::CDaemonServer {
public:
    using kd::CDaemonServer::CDaemonServer;
    // With the flag off each call passes. With it on only "logoutClient" is refused, so a
    // connection can still log in.
    bool checkLogined(const std::string& func, const kd::NetConnectionPtr&) override {
        return !(refuseLogout && func == "logoutClient");
    }
    // Atomic because the test thread sets it while the server's own thread may be reading it.
    std::atomic<bool> refuseLogout{false};
};

// Fixture with a real server and real sockets but a fake process table: the tests act as clients
// and then read from the fake which programs the server started or killed.
class LoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.m_strListenIp = "127.0.0.1";
        // One guarded program with empty arguments. The fake records its start as "start /opt/kr/A
        // " with a trailing blank, since it puts a blank before the arguments.
        config.m_guardedProcesses = {{"A", ""}};
        kd::DaemonTimings timings;
        timings.pollInterval = std::chrono::milliseconds(1);
        // Twenty heart-beats of the client: a loaded sanitizer run must not close it by mistake.
        timings.net.receiveTimeout = std::chrono::milliseconds(1000);
        // The last argument is the folder put before program names, so "A" is started as
        // /opt/kr/A. Nothing has to exist there, because the fake only records the path.
        server = std::make_unique<CheckingServer>(timings, control, kd::CDaemonServer::Clock(), "/opt/kr");
        server->init(&config);
        server->run();
        // The I/O service runs once portalRun has killed what was left: forget that kill.
        inPortal([] { return 0; });
        control->takeEvents();
    }
    // The client is stopped while the server still exists. It is null in tests that use only raw
    // peers.
    void TearDown() override {
        if (client) client->stop();
        server.reset();
    }
    // Runs fn on the daemon's thread and returns its result.
    template <class F>
    std::invoke_result_t<F> inPortal(F fn) {
        // The future hands back the result of fn, or rethrows what it threw. The caller blocks
        // until the daemon's thread has run the task, so calling this from that thread would wait
        // for itself forever.
        std::packaged_task<std::invoke_result_t<F>()> task(fn);
        auto result = task.get_future();
        boost::asio::post(server->ioContext(), [&task] { task(); });
        return result.get();
    }
    // The client list belongs to the daemon's thread, so its size is read there and not from the
    // test thread.
    size_t clientCount() {
        return inPortal([this] { return server->clients().size(); });
    }
    void connectClient() {
        net::RPCClientTimings timings;
        // At 50 ms the client sends about twenty heart-beats within the server's 1000 ms receive
        // timeout, so a few late ones do not get it closed.
        timings.net.heartbeatInterval = std::chrono::milliseconds(50);
        client = std::make_shared<net::RPCClient>(clientIo.io, "127.0.0.1", server->localPort(), timings);
        bson::BSONObj ignored;
        client->call("connect", bson::BSONObj(), ignored);
    }
    // A name without a counter yet reads as an empty one. The counters are shared by the whole
    // process and outlive a test, so callers compare a value before with one after.
    static utils::CTrafficWatch::Counter traffic(const std::string& name) {
        const auto counters = utils::CTrafficWatch::instance()->counters();
        const auto it = counters.find(name);
        return it == counters.end() ? utils::CTrafficWatch::Counter{} : it->second;
    }

    // Declared before the server, which is given a pointer to it in init, so that it is destroyed
    // later.
    kd::CDaemonConfig config;
    std::shared_ptr<FakeProcessControl> control = std::make_shared<FakeProcessControl>();
    std::unique_ptr<CheckingServer> server;
    nettest::IoThreads clientIo{1};
    std::shared_ptr<net::RPCClient> client;
};

}  // namespace

TEST_F(LoopbackTest, LoginStartsProgramsAndOnlyTheLastLostConnectionStopsThem) {
    connectClient();
    const auto before = traffic("loginClient");
    bson::BSONObj answer;
    client->call("loginClient", nettest::json(R"({"client_id": 5})"), answer);
    EXPECT_EQ(R"({ "success" : true })", answer.jsonString());
    const auto after = traffic("loginClient");
    EXPECT_EQ(before.totalMessages + 1, after.totalMessages);
    // The bytes counted for a call grow by the size of the answer document, not by that of the
    // request.
    EXPECT_EQ(before.totalBytes + answer.objsize(), after.totalBytes);
    EXPECT_EQ(1u, clientCount());
    EXPECT_EQ(std::vector<std::string>{"start /opt/kr/A "}, control->takeEvents());

    // A silent second client is closed by the receive watchdog and counts as lost; the first,
    // which sends heart-beats, keeps the programs running.
    nettest::RawPeer silent;
    silent.connect(server->localPort());
    // No client_id is sent here. Sequence number 9 must come back in the reply, which ties the
    // answer to this request.
    silent.write(nettest::request("loginClient", "{}", 9));
    const nettest::Received reply = nettest::readPacket(silent);
    EXPECT_EQ(9, reply.header.seq);
    EXPECT_EQ(R"({ "params" : { "success" : true }, "status" : 0 })", reply.doc().jsonString());
    EXPECT_EQ(2u, clientCount());
    EXPECT_TRUE(silent.seesClose());
    // The peer can see the close before the server has dropped the connection from its list, so
    // the count is polled.
    EXPECT_TRUE(waitUntil([&] { return clientCount() == 1; }));
    // Covers everything since the first login: the second login did not start A again and the lost
    // connection did not kill it.
    EXPECT_EQ(std::vector<std::string>{}, control->takeEvents());

    client->stop();
    EXPECT_TRUE(waitUntil([&] { return control->aliveCount() == 0; }));
    // The fake records the kill and removes the program under one lock, so the event is there once
    // aliveCount is 0.
    EXPECT_EQ(std::vector<std::string>{"kill A"}, control->takeEvents());
    EXPECT_EQ(0u, clientCount());
}

TEST_F(LoopbackTest, LogoutLeavesTheClientCountedAndARefusedCallIsAnsweredNotLogined) {
    nettest::RawPeer peer;
    peer.connect(server->localPort());
    peer.write(nettest::request("loginClient", "{}", 1));
    EXPECT_EQ(1, nettest::readPacket(peer).header.seq);
    // Drops the start event of the login, so that the check after the logout sees only what the
    // logout caused.
    control->takeEvents();

    peer.write(nettest::request("logoutClient", R"({"client_id": 1})", 2));
    const nettest::Received logout = nettest::readPacket(peer);
    EXPECT_EQ(2, logout.header.seq);
    EXPECT_EQ(R"({ "params" : { "success" : true }, "status" : 0 })", logout.doc().jsonString());
    // Logging out is answered with success, but the connection still counts as a client and the
    // programs are left alone.
    EXPECT_EQ(1u, clientCount());
    EXPECT_EQ(std::vector<std::string>{}, control->takeEvents());

    server->refuseLogout = true;
    const auto before = traffic("logoutClient");
    peer.write(nettest::request("logoutClient", R"({"client_id": 1})", 3));
    const nettest::Received refused = nettest::readPacket(peer);
    EXPECT_EQ(3, refused.header.seq);
    EXPECT_EQ(R"({ "params" : { "error" : "not logined" }, "status" : 1 })", refused.doc().jsonString());
    // A refused call still counts as one message. The earlier, accepted logout is already in the
    // value taken before.
    EXPECT_EQ(before.totalMessages + 1, traffic("logoutClient").totalMessages);
}

// Internal to tests/sessions/: included by its own suites only.
// The service's front door on loopback: a configuration of the test's own, a quote-client manager
// served by the fake quoter, a center and a portal of the test's own, the recording proxy and
// trade users, and trading clients as raw sockets that write requests and read replies.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>

#include "FakeQuoter.h"
#include "LinkTimings.h"
#include "LogCapture.h"
#include "SessionRecorders.h"
#include "TempDir.h"
#include "TraderClient/QuoterClientManager.h"
#include "core/ServiceConfig.h"
#include "sessions/ServiceCenter.h"
#include "sessions/ServicePortal.h"
#include "webconfig/ServiceWebConfig.h"

namespace sessiontest {

using namespace rpctest;
using namespace zaduviriv;

class TestConfig : public CServiceConfig {
public:
    TestConfig() = default;
};

class TestWebConfig : public CServiceWebConfig {};

// hold() (before start) keeps the manager's thread, and so its ready report, waiting until
// release().
class TestQuotes : public CQuoterClientManager {
public:
    explicit TestQuotes(CServiceWebConfig* web) : CQuoterClientManager(fastLink(), web) {}
    ~TestQuotes() override { release(); }
    void hold() {
        boost::asio::post(m_ioService, [gate = m_gate.get_future().share()] { gate.wait(); });
    }
    void release() {
        if (!m_released.exchange(true)) m_gate.set_value();
    }
    // Its thread ends (it posts to the center) before the center goes.
    void stopThread() {
        release();
        m_loop.stop();
    }

private:
    std::promise<void> m_gate;
    std::atomic<bool> m_released{false};
};

inline CServiceTimings fastService() {
    CServiceTimings t;
    t.portalPoll = std::chrono::milliseconds(2);
    t.net = fastTimings().net;
    t.proxyReconnect = std::chrono::milliseconds(20);
    t.proxyRpc = fastTimings();
    return t;
}

// With the recording proxy, or the real one on the timings given (the trade users take the
// proxy's).
class TestCenter : public CServiceCenter {
public:
    explicit TestCenter(CQuoterClientManager* quotes, bool realProxy = false,
                        const CServiceTimings& timings = fastService())
        : CServiceCenter(quotes) {
        if (realProxy) m_pProxyManager = std::make_unique<CProxyManager>(this, timings);
        else m_pProxyManager = sessionrec::makeRecordingProxy(this);
    }
    CProxyManager& proxy() { return *m_pProxyManager; }
};

class TestPortal : public CServicePortal {
public:
    explicit TestPortal(CServiceCenter* center) : CServicePortal(fastService(), center) {}
    using CServicePortal::stop;

    // True when the portal has n I/O threads and a job posted to each service runs beside the others.
    bool ioThreadsMeet(int n) {
        if (m_loops.size() != static_cast<size_t>(n)) return false;
        auto arrived = std::make_shared<std::atomic<int>>(0);
        auto met = std::make_shared<std::atomic<int>>(0);
        for (const auto& loop : m_loops) {
            boost::asio::post(loop->io(), [arrived, met, n] {
                ++*arrived;
                if (waitUntil([&] { return *arrived >= n; }, std::chrono::seconds(3))) ++*met;
            });
        }
        return waitUntil([&] { return *met == n; });
    }
};

// A trading client: a raw loopback socket.
class Client {
public:
    explicit Client(uint16_t port) { peer.connect(port); }
    // As the service sees it.
    std::string address() { return "127.0.0.1:" + std::to_string(peer.socket().local_endpoint().port()); }
    void send(const std::string& func, const bson::BSONObj& params, int64_t seq) {
        peer.write(packet(request(func, params), seq));
    }
    // The next packet; header length 0 when the connection ends.
    Received next() { return readPacket(peer); }
    // True when nothing arrives within the time.
    bool quietFor(std::chrono::milliseconds time) {
        pollfd pfd{peer.socket().native_handle(), POLLIN, 0};
        return ::poll(&pfd, 1, static_cast<int>(time.count())) == 0;
    }
    static bson::BSONObj request(const std::string& func, const bson::BSONObj& params) {
        bson::BSONObjBuilder b;
        b.append("func", func).append("params", params);
        return b.obj();
    }

    RawPeer peer;
};

// A "future_trade" request of the client id and user.
inline bson::BSONObj trade(int clientId, const std::string& user, const std::string& function,
                           const bson::BSONObj& param = bson::BSONObj()) {
    bson::BSONObjBuilder b;
    b.append("function", function).append("param", param).append("user", user).append("client_id", clientId);
    return b.obj();
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { sessionrec::clear(); }
    ~ServiceTest() override {
        // The portal's threads end first; the center and the quote manager hold the portal's
        // connections, so they go before the portal's I/O service.
        if (portal) portal->stop();
        if (quotes) quotes->stopThread();
        center.reset();
        quotes.reset();
        portal.reset();
    }

    // Loads a configuration with the Global attributes and one platform served by the fake
    // quoter, then starts the portal and its thread.
    void startService(const std::string& global = R"(ip="127.0.0.1" port="0" portal_thread="2")") {
        const std::string xml = "<?xml version=\"1.0\"?>\n<Root>\n<Global " + global +
                                " " + proxyAttributes + "/>\n"
                                "<Future><Platforms><Platform id=\"" + std::to_string(platformId) +
                                "\" quoter_address=\"" + quoter.address() + "\" broker_address=\"" + brokerAddress +
                                "\"/></Platforms></Future>\n</Root>\n";
        ASSERT_TRUE(config.load(dir.write("service.xml", xml)));
        quotes = std::make_unique<TestQuotes>(&web);
        if (holdQuotes) quotes->hold();
        center = std::make_unique<TestCenter>(quotes.get(), realProxy, timings);
        portal = std::make_unique<TestPortal>(center.get());
        portal->start(&config);
        portal->startThread();
    }
    uint16_t port() const { return portal->server()->localPort(); }

    // The account server accepted the client's login as (id, user): the proxy admits its
    // address and has the center add the user; true when the login is answered with true.
    bool login(Client& client, int id, const std::string& user) {
        const ClientInfo info{id, user};
        sessionrec::setClient(client.address(), info);
        return addUser(client.address(), info);
    }
    bool addUser(const std::string& address, const ClientInfo& info) {
        auto answered = std::make_shared<std::promise<bool>>();
        center->addUser(address, info, [answered](bool ok) { answered->set_value(ok); });
        auto result = answered->get_future();
        return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready && result.get();
    }

    bool holdQuotes = false;
    bool realProxy = false;
    // The configuration's one platform.
    int platformId = 1;
    std::string brokerAddress = "127.0.0.1:9";
    // The real proxy's, and so the trade users'.
    CServiceTimings timings = fastService();
    std::string proxyAttributes = R"(proxyip="127.0.0.1;127.0.0.2" proxyport="55301")";
    fakes::FakeQuoter quoter;
    krtest::TempDir dir;
    TestConfig config;
    TestWebConfig web;
    std::unique_ptr<TestPortal> portal;
    std::unique_ptr<TestQuotes> quotes;
    std::unique_ptr<TestCenter> center;
};

}  // namespace sessiontest

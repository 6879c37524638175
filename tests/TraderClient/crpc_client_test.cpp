/*
 * Drives CRPCClient over loopback against a TestServer or a refused port, from address parsing
 * through connecting, retrying and disconnecting to shutdown and destruction. The test thread
 * issues the calls while the client's callbacks land on its I/O thread, so results come back
 * through locked state lists, atomics and promises that the test polls or waits on. A client needs
 * startThread before its callbacks can run, and connect is separate: a request sent without it
 * still gets an error reply.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "LinkTimings.h"
#include "TraderClient/RPCClient.h"
#include "utils/LogCenter.h"

using namespace rpctest;
using zaduviriv::CRPCClient;

namespace {

// Every state the connect callback was told, and the threads it ran on.
class States : public std::enable_shared_from_this<States> {
public:
    // The callback owns a reference to this object, so the client may keep it after the test's own
    // pointer is gone. This needs the object to be held by a shared_ptr already, hence make_shared
    // in the tests.
    CRPCClient::ConnectCallback callback() {
        return [self = shared_from_this()](bool connected) {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_states.push_back(connected);
            self->m_threads.push_back(std::this_thread::get_id());
        };
    }
    // Returns a copy taken under the lock, so callers can loop over it while the I/O thread
    // appends.
    std::vector<bool> states() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states;
    }
    // Looks at the latest state only and returns at once if it already matches. To see a
    // reconnect, wait for false first: after true, false, true the last wait would otherwise be
    // met by the old true.
    bool waitForLast(bool state) {
        return waitUntil([&] {
            const auto s = states();
            return !s.empty() && s.back() == state;
        });
    }
    // Also true when no callback has run, so wait for a state before relying on it.
    bool allOn(std::thread::id thread) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& t : m_threads)
            if (t != thread) return false;
        return true;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<bool> m_states;
    std::vector<std::thread::id> m_threads;
};

// A default Reply doubles as the timeout result: empty objects, first false and a thread id that
// belongs to no thread.
struct Reply {
    bson::BSONObj result;
    bson::BSONObj error;
    bool first = false;
    std::thread::id thread;
};

// Sends one request and waits for its single reply.
Reply request(CRPCClient& client, const char* func, const bson::BSONObj& params) {
    // Shared with the callback because a reply may arrive after the wait below has given up. A
    // second reply would make set_value throw.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    client.sendRequest(func, params, [promise](const bson::BSONObj& r, const bson::BSONObj& e, const bool& first) {
        promise->set_value({r, e, first, std::this_thread::get_id()});
    });
    if (future.wait_for(10s) != std::future_status::ready) return Reply();
    return future.get();
}

// The I/O thread's id, learnt from a completion that runs there.
std::thread::id ioThreadOf(CRPCClient& client) { return request(client, "any", bson::BSONObj()).thread; }

}  // namespace

TEST(CRPCClientAddress, HostAndPortFromTheFirstColon) {
    struct Case {
        const char* address;
        const char* host;
        // The port ends at the first non-digit, so "7001:9" gives 7001 and "abc" gives 0, while -1
        // marks an address with no colon at all.
        int port;
    } cases[] = {
        {"10.1.2.3:7001", "10.1.2.3", 7001},
        {"10.1.2.3:7001:9", "10.1.2.3", 7001},
        {"10.1.2.3:abc", "10.1.2.3", 0},
        {":7001", "", 7001},
        {"no-colon", "", -1},
    };
    // No thread is started here: host and port are known from construction.
    for (const Case& c : cases) {
        auto client = std::make_shared<CRPCClient>(c.address);
        EXPECT_EQ(c.address, client->getAddress());
        EXPECT_EQ(c.host, client->host()) << c.address;
        EXPECT_EQ(c.port, client->port()) << c.address;
    }
}

TEST(CRPCClientAddress, WithoutAColonTheObjectIsInert) {
    auto client = std::make_shared<CRPCClient>("no-colon", fastLink());
    client->startThread();
    std::atomic<int> calls{0};
    client->connect([&](bool) { ++calls; });
    // Unlike a client with a usable address that isn't connected, this one doesn't even send back
    // an error reply.
    client->sendRequest("echo", bson::BSONObj(), [&](const bson::BSONObj&, const bson::BSONObj&, const bool&) { ++calls; });
    client->disconnect([&](bool) { ++calls; });
    std::this_thread::sleep_for(200ms);  // four reconnect delays
    EXPECT_EQ(0, calls.load());
    client->shutdown();
}

TEST(CRPCClient, RequestBeforeTheConnectionIsAnsweredWithCode1OnTheIoThread) {
    TestServer server;
    auto client = std::make_shared<CRPCClient>("127.0.0.1:" + std::to_string(server.port()), fastLink());
    client->startThread();
    // connect was never called, so the reply comes from the client itself and not from the server.
    const Reply reply = request(*client, "echo", json(R"({"a": 1})"));
    EXPECT_TRUE(reply.result.isEmpty());
    EXPECT_EQ(utils::makeErrorObject(1, "未建立连接"), reply.error);
    EXPECT_TRUE(reply.first);
    EXPECT_NE(std::this_thread::get_id(), reply.thread);
    // Rules out the default id of a timed-out request, which would also differ from the test
    // thread.
    EXPECT_NE(std::thread::id(), reply.thread);
}

TEST(CRPCClient, ReconnectsAfterTheServerRestartsOnTheSamePort) {
    auto server = std::make_unique<TestServer>();
    // Read now, because the server object is destroyed before the port is needed again.
    const uint16_t port = server->port();
    auto client = std::make_shared<CRPCClient>("127.0.0.1:" + std::to_string(port), fastLink());
    client->startThread();
    // Works before connecting, since the error reply is delivered on the I/O thread too.
    const std::thread::id ioThread = ioThreadOf(*client);
    auto states = std::make_shared<States>();
    client->connect(states->callback());
    ASSERT_TRUE(states->waitForLast(true));
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(json(R"({"n": 1})"), request(*client, "echo", json(R"({"n": 1})")).result);

    server.reset();
    ASSERT_TRUE(states->waitForLast(false));
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(1, request(*client, "echo", json("{}")).error["ErrorID"].numberInt());

    // connect isn't called again: the client's own retry finds the new server and reports through
    // the first callback.
    server = std::make_unique<TestServer>(port);
    ASSERT_TRUE(states->waitForLast(true));
    EXPECT_EQ(json(R"({"n": 2})"), request(*client, "echo", json(R"({"n": 2})")).result);
    EXPECT_TRUE(states->allOn(ioThread));
    client->shutdown();
}

TEST(CRPCClient, FailedConnectsAreRetriedAndLoggedUntilADisconnect) {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char folder[] = "/tmp/kr-crpc-log.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(folder));
    const std::string log = std::string(folder) + "/std.log";
    const std::string properties = std::string(folder) + "/log.properties";
    // The root logger is off and only QXStdFile reaches the file, as bare messages. Immediate
    // flushing lets the test read the file while the appender still has it open.
    std::ofstream(properties) << "log4j.rootLogger=OFF\n"
                                 "log4j.logger.QXStdFile=DEBUG, F\n"
                                 "log4j.appender.F=org.apache.log4j.FileAppender\n"
                                 "log4j.appender.F.File=" << log << "\n"
                                 "log4j.appender.F.ImmediateFlush=true\n"
                                 "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                                 "log4j.appender.F.layout.ConversionPattern=%m%n\n";
    utils::CLogCenter::instance()->init(properties);

    const RefusedPort refused;
    const std::string address = refused.address();
    auto client = std::make_shared<CRPCClient>(address, fastLink());
    client->startThread();
    auto states = std::make_shared<States>();
    client->connect(states->callback());
    // Three failures mean the first attempt and at least two retries.
    ASSERT_TRUE(waitUntil([&] { return states->states().size() >= 3; }));
    for (bool s : states->states()) EXPECT_FALSE(s);

    // The log lines name the client by its address in memory, so it is formatted here as a stream
    // prints a void pointer.
    std::ostringstream pointer;
    pointer << static_cast<const void*>(client.get());
    const std::string text = (std::stringstream() << std::ifstream(log).rdbuf()).str();
    EXPECT_NE(std::string::npos, text.find("CRPCClient (" + pointer.str() + ") try to connect to " + address + "."));
    EXPECT_NE(std::string::npos, text.find("RPC client (" + pointer.str() + ") connected to " + address + " failed."));

    // The disconnect ends the cycle, a retry already waiting included.
    std::promise<bool> disconnected;
    // Capturing the local promise by reference works because the test blocks on its future before
    // going on.
    client->disconnect([&](bool connected) { disconnected.set_value(connected); });
    EXPECT_FALSE(disconnected.get_future().get());
    // Counted once the disconnect has completed, so a failure reported just before it isn't taken
    // for a later retry.
    const size_t told = states->states().size();
    std::this_thread::sleep_for(300ms);  // six reconnect delays
    EXPECT_EQ(told, states->states().size());
    const std::string after = (std::stringstream() << std::ifstream(log).rdbuf()).str();
    EXPECT_NE(std::string::npos, after.find("RPC client (" + pointer.str() + ") disconnected from " + address + "."));
    client->shutdown();
    std::filesystem::remove_all(folder);
}

TEST(CRPCClient, ShutdownClosesTheConnectionAndNothingRunsAfterIt) {
    TestServer server;
    auto client = std::make_shared<CRPCClient>("127.0.0.1:" + std::to_string(server.port()), fastLink());
    client->startThread();
    auto states = std::make_shared<States>();
    client->connect(states->callback());
    ASSERT_TRUE(states->waitForLast(true));
    // The client can report the connection before the server has counted it. Without this wait,
    // the check for zero below could pass too early.
    ASSERT_TRUE(waitUntil([&] { return server.server->connectionCount() == 1; }));

    client->shutdown();
    // The server sees the close at once (no error event on our side, no retry).
    EXPECT_TRUE(waitUntil([&] { return server.server->connectionCount() == 0; }));
    EXPECT_FALSE(client->isConnected());
    std::atomic<int> calls{0};
    client->sendRequest("echo", bson::BSONObj(), [&](const bson::BSONObj&, const bson::BSONObj&, const bool&) { ++calls; });
    client->connect([&](bool) { ++calls; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(0, calls.load());
    // Just the initial true: shutdown doesn't report a false to the connect callback.
    EXPECT_EQ(1u, states->states().size());
    client->shutdown();  // a second one does nothing
}

TEST(CRPCClient, LastOwnerLettingGoInsideACallbackEndsTheThreadSafely) {
    TestServer server;
    struct Watched : CRPCClient {
        using CRPCClient::CRPCClient;
        // Shutdown runs here on whichever thread drops the last reference, and the promise is set
        // only once it has returned.
        ~Watched() override {
            shutdown();
            gone->set_value(std::this_thread::get_id());
        }
        std::shared_ptr<std::promise<std::thread::id>> gone = std::make_shared<std::promise<std::thread::id>>();
    };
    auto client = std::make_shared<Watched>("127.0.0.1:" + std::to_string(server.port()), fastLink());
    // Taken while the client still exists, as the promise is reached through it.
    auto gone = client->gone->get_future();
    client->startThread();
    const std::thread::id ioThread = ioThreadOf(*client);
    std::shared_ptr<Watched> owner = client;
    // Leaves owner as the test's one reference, which the callback then drops.
    client.reset();
    std::mutex mutex;
    owner->connect([&](bool) {
        std::lock_guard<std::mutex> lock(mutex);
        owner.reset();  // the completion's own reference is now the last one
    });
    ASSERT_EQ(std::future_status::ready, gone.wait_for(10s));
    // Equal ids prove that the destructor, and the shutdown inside it, ran on the client's own I/O
    // thread.
    EXPECT_EQ(ioThread, gone.get());
}

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <stdexcept>

#include "LogCapture.h"
#include "NetTestUtil.h"
#include "net/NetConnection.h"
#include "net/NetManager.h"

using namespace nettest;

namespace {

// Records what its connections report; packets of type 77 make it throw after recording them.
class RecordingManager : public net::NetManager {
public:
    struct Packet {
        uint16_t type;
        int64_t seq;
        std::string body;
    };
    void onError(const net::ErrorCode& ec, const net::NetConnectionPtr&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back(ec);
    }
    void onPacket(const net::PacketHeader& h, const char* body, size_t length, const net::NetConnectionPtr&) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_packets.push_back({h.type, h.seq, std::string(body, length)});
        }
        if (h.type == 77) throw std::runtime_error("handler failed");
    }
    std::vector<net::ErrorCode> errors() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    std::vector<Packet> packets() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }
    void onWrite(size_t count, const net::NetConnectionPtr&) override {
        // Counted first: a test that waits for the bytes then reads the count of their writes.
        ++writes;
        written += count;
    }
    std::atomic<size_t> written{0};
    std::atomic<int> writes{0};

private:
    mutable std::mutex m_mutex;
    std::vector<net::ErrorCode> m_errors;
    std::vector<Packet> m_packets;
};

net::NetTimings fastTimings() {
    net::NetTimings t;
    t.heartbeatInterval = 50ms;
    t.receiveTimeout = 100ms;
    return t;
}

class NetConnectionTest : public ::testing::Test {
protected:
    std::shared_ptr<net::NetConnection> newConnection(const net::NetTimings& timings = fastTimings()) {
        return std::make_shared<net::NetConnection>(io.io, timings);
    }
    // With a send buffer of a few KiB, so that writes stop part-way.
    std::shared_ptr<net::NetConnection> newNarrowConnection() {
        auto conn = newConnection();
        conn->socket().open(tcp::v4());
        conn->socket().set_option(boost::asio::socket_base::send_buffer_size(4096));
        return conn;
    }
    IoThreads io;
    std::shared_ptr<RecordingManager> owner = std::make_shared<RecordingManager>();
};

}  // namespace

TEST_F(NetConnectionTest, IdleConnectionSendsAHeartbeatAtEverySecondCheck) {
    // Long enough that scheduling delays of a loaded machine stay well inside the idle margin.
    net::NetTimings timings;
    timings.heartbeatInterval = 200ms;
    auto conn = std::make_shared<net::NetConnection>(io.io, timings);
    auto peer = startOverLoopback(conn, owner);
    const auto start = std::chrono::steady_clock::now();
    conn->startHeartbeat();
    const auto first = peer->read(16);
    const auto t1 = std::chrono::steady_clock::now();
    const auto second = peer->read(16);
    const auto t2 = std::chrono::steady_clock::now();
    ASSERT_TRUE(first && second);
    const std::string hb(net::heartbeatPacket().data(), 16);
    EXPECT_EQ(hb, *first);
    EXPECT_EQ(hb, *second);
    const auto interval = timings.heartbeatInterval;
    // Idle means more than one interval without a completed write: never at the first checks,
    // and then at every second check.
    EXPECT_GE(t1 - start, interval);
    EXPECT_GE(t2 - t1, interval * 5 / 4);
    EXPECT_TRUE(owner->errors().empty());
}

TEST_F(NetConnectionTest, WatchdogClosesASilentPeerButNotOneThatTalks) {
    // A longer receive time-out than the other tests: on a loaded machine a 100 ms stall of the
    // talking peer would let the watchdog close it too.
    net::NetTimings timings = fastTimings();
    timings.receiveTimeout = 400ms;
    auto silent = newConnection(timings);
    auto silentPeer = startOverLoopback(silent, owner);
    auto otherOwner = std::make_shared<RecordingManager>();
    auto talking = newConnection(timings);
    auto talkingPeer = startOverLoopback(talking, otherOwner);
    const auto start = std::chrono::steady_clock::now();
    silent->startWatchdog();
    talking->startWatchdog();

    const std::string reply(net::heartbeatReplyPacket().data(), 16);
    const auto limit = timings.receiveTimeout * 4;
    while (std::chrono::steady_clock::now() - start < limit) {
        talkingPeer->write(reply);
        std::this_thread::sleep_for(timings.receiveTimeout / 20);
    }
    ASSERT_TRUE(waitUntil([&] { return !owner->errors().empty(); }));
    EXPECT_EQ(std::vector<net::ErrorCode>{net::errorTimedOut()}, owner->errors());
    EXPECT_FALSE(silent->isConnected());
    EXPECT_TRUE(waitUntil([&] { return owner->connectionCount() == 0; }));
    EXPECT_TRUE(silentPeer->seesClose());

    EXPECT_TRUE(talking->isConnected());
    EXPECT_TRUE(otherOwner->errors().empty());
    EXPECT_EQ(1u, otherOwner->connectionCount());
}

TEST_F(NetConnectionTest, PendingBufferGrowsInPowerOfTwoMultiplesOf64KiB) {
    const std::pair<int, int> cases[] = {{1, 65536}, {65536, 65536}, {70000, 131072}, {200000, 262144}};
    for (const auto& [bytes, capacity] : cases) {
        SCOPED_TRACE(bytes);
        auto conn = newConnection();
        auto peer = startOverLoopback(conn, owner);
        const std::string data(static_cast<size_t>(bytes), 'd');
        int seen = 0;
        // On the strand no write completion can run in between: the first byte is in flight
        // and the second send lands in the (empty) pending buffer.
        onStrand(conn->strand(), [&] {
            EXPECT_TRUE(conn->send("a", 1, true));
            EXPECT_TRUE(conn->send(data.data(), bytes, true));
            seen = conn->pendingCapacity();
        });
        EXPECT_EQ(capacity, seen);
        const auto got = peer->read(static_cast<size_t>(bytes) + 1);
        ASSERT_TRUE(got);
        EXPECT_EQ("a" + data, *got);
        EXPECT_TRUE(conn->isConnected());
    }
}

// Senders on threads of their own while the connection reads: every packet arrives whole, and
// each thread's packets in the order it sent them.
TEST_F(NetConnectionTest, SendsFromManyThreadsArriveWholeAndInOrderWhileReading) {
    auto conn = newConnection();
    auto peer = startOverLoopback(conn, owner);
    constexpr int kThreads = 4, kEach = 300;
    const auto bodyOf = [](int t) { return std::string(static_cast<size_t>(50 + t * 700), static_cast<char>('a' + t)); };
    std::thread incoming([&] {
        for (int i = 1; i <= kEach; ++i) peer->write(packetOfBytes("in", i, 4));
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 1; i <= kEach; ++i) {
                const std::string p = packetOfBytes(bodyOf(t), i, static_cast<uint16_t>(100 + t));
                EXPECT_TRUE(conn->send(p.data(), static_cast<int>(p.size()), true));
            }
        });
    std::vector<Received> got;
    for (int n = 0; n < kThreads * kEach; ++n) {
        got.push_back(readPacket(*peer));
        if (got.back().header.length == 0) break;
    }
    for (auto& s : senders) s.join();
    incoming.join();

    ASSERT_EQ(size_t(kThreads * kEach), got.size());
    std::map<uint16_t, int64_t> last;
    for (const Received& r : got) {
        const int t = r.header.type - 100;
        ASSERT_TRUE(t >= 0 && t < kThreads) << r.header.type;
        EXPECT_EQ(bodyOf(t), r.body);
        EXPECT_EQ(last[r.header.type] + 1, r.header.seq);
        last[r.header.type] = r.header.seq;
    }
    EXPECT_TRUE(waitUntil([&] { return owner->packets().size() == size_t(kEach); }));
    EXPECT_TRUE(conn->isConnected());
}

// A handler that throws what is not a std::exception is logged, and the connection reads on.
TEST_F(NetConnectionTest, HandlerThrowingANonStandardExceptionIsLoggedAndReadingGoesOn) {
    struct Throwing : net::NetConnection {
        using NetConnection::NetConnection;
        void onRead(const char*, size_t count) override {
            received += count;
            throw 42;
        }
        std::atomic<size_t> received{0};
    };
    auto conn = std::make_shared<Throwing>(io.io, fastTimings());
    auto peer = startOverLoopback(conn, owner);
    logtest::Tail log("std.log");
    peer->write("x");
    ASSERT_TRUE(waitUntil([&] { return conn->received == 1; }));
    peer->write("y");
    ASSERT_TRUE(waitUntil([&] { return conn->received == 2; }));
    EXPECT_NE(std::string::npos, log.next().find("ERROR|error while handling bytes from 127.0.0.1:"));
    EXPECT_TRUE(conn->isConnected());
}

TEST_F(NetConnectionTest, QueueBeyond64MiBFailsWithAbortedAndCloses) {
    auto conn = newConnection();
    auto peer = startOverLoopback(conn, owner);
    const std::string big(static_cast<size_t>(net::NetConnection::MAX_PENDING), 'b');
    onStrand(conn->strand(), [&] {
        EXPECT_TRUE(conn->send("a", 1, true));
        EXPECT_TRUE(conn->send(big.data(), static_cast<int>(big.size()), true));  // exactly the cap
        EXPECT_EQ(net::NetConnection::MAX_PENDING, conn->pendingCount());
        EXPECT_FALSE(conn->send("c", 1, true));
        EXPECT_EQ(0, conn->pendingCount());
    });
    ASSERT_TRUE(waitUntil([&] { return !owner->errors().empty(); }));
    EXPECT_EQ(std::vector<net::ErrorCode>{net::errorAborted()}, owner->errors());
    EXPECT_FALSE(conn->isConnected());
    EXPECT_FALSE(conn->send("x", 1, true));
    EXPECT_EQ("a", peer->read(1).value_or(""));
    EXPECT_TRUE(peer->seesClose());
}

// A reply larger than the cap (a day's orders of a busy account) into an empty queue goes out
// whole: the cap is for readers that fall behind, and this reply could never be sent otherwise.
TEST_F(NetConnectionTest, OneMessageBeyondTheCapGoesOutAloneAndTheCapHoldsBehindIt) {
    auto conn = newConnection();
    auto peer = startOverLoopback(conn, owner);
    const size_t size = static_cast<size_t>(net::NetConnection::MAX_PENDING) + (1 << 20);
    std::string big(size, 'b');
    big.back() = 'e';
    onStrand(conn->strand(), [&] {
        // "a" is being written: the big message waits in the queue, alone.
        EXPECT_TRUE(conn->send("a", 1, true));
        EXPECT_TRUE(conn->send(big.data(), static_cast<int>(big.size()), true));
        EXPECT_GT(conn->pendingCount(), net::NetConnection::MAX_PENDING);
        // Anything queued behind it passes the cap: a reader that does not take it is cut off.
        EXPECT_FALSE(conn->send("c", 1, true));
    });
    ASSERT_TRUE(waitUntil([&] { return !owner->errors().empty(); }));
    EXPECT_EQ(std::vector<net::ErrorCode>{net::errorAborted()}, owner->errors());

    auto second = newConnection();
    auto reader = startOverLoopback(second, owner);
    onStrand(second->strand(), [&] { EXPECT_TRUE(second->send(big.data(), static_cast<int>(big.size()), true)); });
    EXPECT_TRUE(reader->read(size) == big);
    EXPECT_TRUE(second->isConnected());
    EXPECT_EQ(1u, owner->errors().size());
}

TEST_F(NetConnectionTest, LocalCloseReportsNothingAndLaterSendsFail) {
    for (bool posted : {false, true}) {
        SCOPED_TRACE(posted);
        auto conn = newConnection();
        EXPECT_FALSE(conn->send("x", 1, true));  // never started
        auto peer = startOverLoopback(conn, owner);
        conn->startWatchdog();
        conn->startHeartbeat();
        if (posted) {
            conn->postClose();
        } else {
            conn->close();
        }
        EXPECT_TRUE(peer->seesClose());
        onStrand(conn->strand(), [] {});
        EXPECT_FALSE(conn->isConnected());
        EXPECT_FALSE(conn->send("x", 1, true));
        EXPECT_FALSE(conn->send("x", 1, false));
    }
    // Let the cancelled timers and reads complete before looking.
    std::this_thread::sleep_for(fastTimings().receiveTimeout * 2);
    EXPECT_TRUE(owner->errors().empty());
}

TEST_F(NetConnectionTest, PacketsReachTheOwnerInOrderAndAThrowingHandlerKeepsTheConnection) {
    auto conn = newConnection();
    auto peer = startOverLoopback(conn, owner);
    peer->write(packetOfBytes("boom", 1, 77) + packetOfBytes("", 2, 3) + packetOfBytes("body", 3, 4));
    ASSERT_TRUE(waitUntil([&] { return owner->packets().size() == 3; }));
    peer->write(packetOfBytes("late", 4, 9));
    ASSERT_TRUE(waitUntil([&] { return owner->packets().size() == 4; }));
    const auto packets = owner->packets();
    const std::pair<uint16_t, std::string> expected[] = {{77, "boom"}, {3, ""}, {4, "body"}, {9, "late"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(expected[i].first, packets[i].type);
        EXPECT_EQ(int64_t(i + 1), packets[i].seq);
        EXPECT_EQ(expected[i].second, packets[i].body);
    }
    EXPECT_TRUE(conn->isConnected());
    EXPECT_TRUE(owner->errors().empty());
}

TEST_F(NetConnectionTest, ImpossibleLengthClosesWithAProtocolErrorAndTheLargestWaits) {
    const std::pair<uint32_t, bool> cases[] = {{11, true}, {536870913, true}, {536870912, false}};
    for (const auto& [length, closes] : cases) {
        SCOPED_TRACE(length);
        auto caseOwner = std::make_shared<RecordingManager>();
        auto conn = newConnection();
        auto peer = startOverLoopback(conn, caseOwner);
        // The good packet behind the bad header is never handed out.
        peer->write(packetOfBytes("", 1, 3, length) + packetOfBytes("good", 2, 4));
        if (closes) {
            ASSERT_TRUE(waitUntil([&] { return !caseOwner->errors().empty(); }));
            EXPECT_EQ(std::vector<net::ErrorCode>{net::errorProtocol()}, caseOwner->errors());
            EXPECT_TRUE(peer->seesClose());
        } else {
            onStrand(conn->strand(), [] {});
            peer->write(packetOfBytes("more", 3, 4));
            EXPECT_TRUE(waitUntil([&] {
                size_t buffered = 0;
                onStrand(conn->strand(), [&] { buffered = conn->packetReader().buffered(); });
                return buffered == 44;
            }));
            EXPECT_TRUE(conn->isConnected());
            EXPECT_TRUE(caseOwner->errors().empty());
        }
        EXPECT_TRUE(caseOwner->packets().empty());
    }
}

// Senders off the strand (written at once while the connection is idle, the rest queued) and one
// on it (always queued), through a narrow send buffer: every packet arrives whole, and each
// sender's packets in the order it sent them.
TEST_F(NetConnectionTest, DirectAndQueuedSendsMixedKeepEveryPacketWholeAndInOrder) {
    auto conn = newNarrowConnection();
    auto peer = startOverLoopback(conn, owner);
    constexpr int kOffStrand = 4, kEach = 200;
    // From a few bytes to several send buffers; the body names its sender and number.
    const auto bodyOf = [](int t, int i) {
        std::string body = std::to_string(t) + ":" + std::to_string(i) + ":";
        body.append(static_cast<size_t>((i * 7919 + t * 104729) % 20000), static_cast<char>('a' + t));
        return body;
    };
    const auto packetOf = [&](int t, int i) { return packetOfBytes(bodyOf(t, i), i, static_cast<uint16_t>(100 + t)); };
    std::vector<std::thread> senders;
    for (int t = 0; t < kOffStrand; ++t)
        senders.emplace_back([&, t] {
            for (int i = 1; i <= kEach; ++i) {
                const std::string p = packetOf(t, i);
                EXPECT_TRUE(conn->send(p.data(), static_cast<int>(p.size()), true));
            }
        });
    senders.emplace_back([&] {
        for (int i = 1; i <= kEach; ++i)
            boost::asio::post(conn->strand(), [&, i] {
                const std::string p = packetOf(kOffStrand, i);
                EXPECT_TRUE(conn->send(p.data(), static_cast<int>(p.size()), true));
            });
    });
    std::map<uint16_t, int64_t> last;
    for (int n = 0; n < (kOffStrand + 1) * kEach; ++n) {
        const Received r = readPacket(*peer);
        ASSERT_NE(0u, r.header.length) << "after " << n << " packets";
        const int t = r.header.type - 100;
        ASSERT_TRUE(t >= 0 && t <= kOffStrand) << r.header.type;
        ASSERT_EQ(last[r.header.type] + 1, r.header.seq);
        ASSERT_EQ(bodyOf(t, static_cast<int>(r.header.seq)), r.body);
        last[r.header.type] = r.header.seq;
    }
    for (auto& s : senders) s.join();
    EXPECT_TRUE(conn->isConnected());
    EXPECT_TRUE(owner->errors().empty());
}

// A peer that stops reading: the send writes what the socket takes and queues the rest, a later
// send queues behind it, and all of it arrives in order once the peer reads; the drained
// connection writes at once again.
TEST_F(NetConnectionTest, PeerThatStopsReadingGetsTheQueuedRestWhenItReadsAgain) {
    auto conn = newNarrowConnection();
    auto peer = startOverLoopback(conn, owner);
    // Far more than the peer's receive window holds while it does not read.
    std::string first(1 << 20, 'f');
    for (size_t i = 0; i < first.size(); i += 4096) first[i] = static_cast<char>('A' + i / 4096 % 26);
    ASSERT_TRUE(conn->send(first.data(), static_cast<int>(first.size()), true));
    // Reported before send returned; the queued rest cannot complete while the peer does not read.
    const size_t direct = owner->written;
    EXPECT_GT(direct, 0u);
    EXPECT_LT(direct, first.size());
    ASSERT_TRUE(conn->send("tail", 4, true));
    EXPECT_EQ(direct, owner->written);

    EXPECT_EQ(first + "tail", peer->read(first.size() + 4).value_or(""));
    ASSERT_TRUE(waitUntil([&] { return owner->written == first.size() + 4; }));
    ASSERT_TRUE(conn->send("x", 1, true));
    EXPECT_EQ(first.size() + 5, owner->written);
    EXPECT_EQ("x", peer->read(1).value_or(""));
    EXPECT_TRUE(owner->errors().empty());
}

// A loop thread that gathers its sends: the sends of a burst of queued handlers made under
// SendGather leave in one write after the last of them, whole and in order; a send outside a
// SendGather, and a connection's held bytes past the limit, are written at once; a send outside a
// SendGather behind held bytes takes them with it, in order.
TEST_F(NetConnectionTest, GatheredSendsOfABurstLeaveInOneWriteInOrder) {
    auto conn = newConnection();
    auto peer = startOverLoopback(conn, owner);
    IoThreads loop(1);
    boost::asio::post(loop.io, [&] { net::NetConnection::gatherSendsOnThisThread(loop.io); });
    const auto sendGathered = [&](const std::string& p) {
        const net::SendGather gather;
        EXPECT_TRUE(conn->send(p.data(), static_cast<int>(p.size()), true));
    };
    const auto burst = [&](int from, int to, std::function<void()> last) {
        std::promise<void> go;
        std::shared_future<void> ready = go.get_future().share();
        boost::asio::post(loop.io, [ready] { ready.wait(); });
        for (int i = from; i <= to; ++i)
            boost::asio::post(loop.io, [&, i] { sendGathered(packetOfBytes(std::string(100, 'g'), i)); });
        std::promise<void> done;
        boost::asio::post(loop.io, [&] {
            last();
            done.set_value();
        });
        go.set_value();
        done.get_future().wait();
    };
    size_t expected = 0;
    for (int i = 1; i <= 10; ++i) expected += packetOfBytes(std::string(100, 'g'), i).size();
    burst(1, 10, [&] { EXPECT_EQ(0u, owner->written); });
    ASSERT_TRUE(waitUntil([&] { return owner->written == expected; }));
    EXPECT_EQ(1, owner->writes);
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(i, readPacket(*peer).header.seq);

    // Not under a SendGather, or past the limit: written before send returns.
    std::promise<void> done;
    boost::asio::post(loop.io, [&] {
        conn->send("a", 1, true);
        EXPECT_EQ(expected + 1, owner->written);
        sendGathered(std::string(net::NetConnection::GATHER_LIMIT, 'b'));
        EXPECT_EQ(expected + 1 + net::NetConnection::GATHER_LIMIT, owner->written);
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ("a" + std::string(net::NetConnection::GATHER_LIMIT, 'b'),
              peer->read(1 + net::NetConnection::GATHER_LIMIT).value_or(""));

    // Held bytes, then a send outside a SendGather: it queues behind them and starts their write.
    burst(11, 12, [&] { EXPECT_TRUE(conn->send("zz", 2, true)); });
    EXPECT_EQ(11, readPacket(*peer).header.seq);
    EXPECT_EQ(12, readPacket(*peer).header.seq);
    EXPECT_EQ("zz", peer->read(2).value_or(""));
    EXPECT_TRUE(owner->errors().empty());
}

// A write that fails, whether started at once off the strand or queued on it, fails the
// connection with its own error, once.
TEST_F(NetConnectionTest, FailedWriteFailsTheConnectionWithItsErrorEitherWay) {
    for (bool onTheStrand : {false, true}) {
        SCOPED_TRACE(onTheStrand);
        auto caseOwner = std::make_shared<RecordingManager>();
        auto conn = newConnection();
        auto peer = startOverLoopback(conn, caseOwner);
        conn->socket().shutdown(tcp::socket::shutdown_send);
        if (onTheStrand) {
            onStrand(conn->strand(), [&] { EXPECT_TRUE(conn->send("x", 1, true)); });
        } else {
            EXPECT_FALSE(conn->send("x", 1, true));
        }
        ASSERT_TRUE(waitUntil([&] { return !caseOwner->errors().empty(); }));
        EXPECT_EQ(std::vector<net::ErrorCode>{boost::asio::error::broken_pipe}, caseOwner->errors());
        EXPECT_FALSE(conn->isConnected());
        EXPECT_FALSE(conn->send("y", 1, true));
        EXPECT_TRUE(waitUntil([&] { return caseOwner->connectionCount() == 0; }));
    }
}

// The peer goes away while a write waits on it: one error, the connection leaves its owner and
// takes no more bytes.
TEST_F(NetConnectionTest, PeerClosingMidWriteFailsTheConnectionOnce) {
    auto conn = newNarrowConnection();
    auto peer = startOverLoopback(conn, owner);
    const std::string big(4 << 20, 'b');
    ASSERT_TRUE(conn->send(big.data(), static_cast<int>(big.size()), true));
    ASSERT_LT(owner->written.load(), big.size());
    peer->socket().close();
    ASSERT_TRUE(waitUntil([&] { return owner->connectionCount() == 0; }));
    EXPECT_EQ(1u, owner->errors().size());
    EXPECT_FALSE(conn->isConnected());
    EXPECT_FALSE(conn->send("z", 1, true));
}

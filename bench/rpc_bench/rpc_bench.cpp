// RPC round trips on loopback: the framework's RPC server and client against a raw Boost.Asio
// server and client with the same framing (12-byte big-endian header, BSON body parsed and rebuilt
// per message) and nothing else. Measures the latency of one call in flight (median, p99) and the
// pipelined throughput with 64 calls in flight per connection over 1 and 4 connections, the server on
// one I/O thread and every client connection on one of its own (see Layout). Each figure is the
// median of several alternating rounds of the two sides.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "NetTestUtil.h"
#include "net/RPCClient.h"
#include "net/RPCServer.h"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nettest::IoThreads;

constexpr int ROUNDS = 5;
constexpr int LATENCY_WARMUP = 2000;
constexpr int LATENCY_CALLS = 20000;
constexpr int PIPELINE_DEPTH = 64;
constexpr auto THROUGHPUT_WARMUP = 300ms;
constexpr auto THROUGHPUT_WINDOW = 1500ms;

const bson::BSONObj& payload() {
    static const bson::BSONObj p = [] {
        bson::BSONObjBuilder b;
        b.append("instrument", "IF2412");
        b.append("price", 3712.4);
        b.append("volume", 3);
        b.append("direction", 48);
        b.append("text", "a short request body");
        return b.obj();
    }();
    return p;
}

// Told of the outcome of one call, on the connection's I/O thread.
class Completion {
public:
    virtual ~Completion() = default;
    virtual void done(bool ok) = 0;
};

// One connection's way of making a call. Both sides carry the same small completion pointer, so
// neither pays for the harness's own state.
class Caller {
public:
    virtual ~Caller() = default;
    // Called once the caller is owned by its shared pointer.
    virtual void start() {}
    virtual void call(Completion* completion) = 0;
};

// ---------------------------------------------------------------------------------------------
// Reference: the same framing on raw Boost.Asio.

constexpr size_t HEADER = 12;

void putU32(char* p, uint32_t v) {
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}
uint32_t getU32(const char* p) {
    return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 |
           uint32_t(uint8_t(p[3]));
}

void appendPacket(std::vector<char>& out, const bson::BSONObj& body, int64_t seq) {
    const size_t at = out.size();
    const uint32_t length = uint32_t(HEADER + size_t(body.objsize()));
    out.resize(at + length);
    char* p = out.data() + at;
    putU32(p, length);
    putU32(p + 4, uint32_t(seq));
    p[8] = 0;
    p[9] = 3;
    p[10] = char((seq >> 32) & 0x0F);
    p[11] = 0;
    std::memcpy(p + HEADER, body.objdata(), size_t(body.objsize()));
}

// A socket that reads packets and writes coalesced output, shared by both reference ends.
class RawPeer : public std::enable_shared_from_this<RawPeer> {
public:
    explicit RawPeer(boost::asio::io_context& io) : m_socket(io), m_in(0x10000) {}
    virtual ~RawPeer() = default;
    tcp::socket& socket() { return m_socket; }

    void startReading() { read(); }
    void send(const bson::BSONObj& body, int64_t seq) {
        std::lock_guard<std::mutex> lock(m_outMutex);
        appendPacket(m_pending, body, seq);
        if (!m_writing) flush();
    }

protected:
    virtual void onPacket(int64_t seq, const bson::BSONObj& body) = 0;

private:
    void read() {
        if (m_in.size() - m_end < 0x4000) m_in.resize(m_in.size() * 2);
        m_socket.async_read_some(boost::asio::buffer(m_in.data() + m_end, m_in.size() - m_end),
                                 [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                     if (ec) return;
                                     self->m_end += n;
                                     self->parse();
                                     self->read();
                                 });
    }
    void parse() {
        size_t at = 0;
        while (m_end - at >= HEADER) {
            const char* p = m_in.data() + at;
            const uint32_t length = getU32(p);
            if (m_end - at < length) break;
            const int64_t seq = int64_t(getU32(p + 4)) | (int64_t(uint8_t(p[10]) & 0x0F) << 32);
            onPacket(seq, bson::BSONObj::fromBuffer(p + HEADER, length - HEADER));
            at += length;
        }
        std::memmove(m_in.data(), m_in.data() + at, m_end - at);
        m_end -= at;
    }
    // Under m_outMutex.
    void flush() {
        if (m_pending.empty()) {
            m_writing = false;
            return;
        }
        m_writing = true;
        m_inflight.swap(m_pending);
        m_pending.clear();
        boost::asio::async_write(m_socket, boost::asio::buffer(m_inflight),
                                 [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                                     if (ec) return;
                                     std::lock_guard<std::mutex> lock(self->m_outMutex);
                                     self->flush();
                                 });
    }

    tcp::socket m_socket;
    std::vector<char> m_in;
    size_t m_end = 0;
    std::mutex m_outMutex;
    std::vector<char> m_pending, m_inflight;
    bool m_writing = false;
};

// Answers every request {"func", "params"} with {"params": params, "status": 0}.
class RawServerConnection : public RawPeer {
public:
    using RawPeer::RawPeer;

protected:
    void onPacket(int64_t seq, const bson::BSONObj& body) override {
        const bson::BSONObj params = body["params"].Obj();
        if (body["func"].strView().empty()) return;
        bson::BSONObjBuilder b(size_t(params.objsize()) + 32);
        b.append("params", params);
        b.append("status", 0);
        send(b.obj(), seq);
    }
};

class RawServer {
public:
    explicit RawServer(boost::asio::io_context& io) : m_io(io), m_acceptor(io, tcp::endpoint(tcp::v4(), 0)) {
        accept();
    }
    ~RawServer() {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    void accept() {
        auto conn = std::make_shared<RawServerConnection>(m_io);
        m_acceptor.async_accept(conn->socket(), [this, conn](const boost::system::error_code& ec) {
            if (ec) return;
            conn->socket().set_option(tcp::no_delay(true));
            conn->startReading();
            accept();
        });
    }
    boost::asio::io_context& m_io;
    tcp::acceptor m_acceptor;
};

// Sends {"func": "echo", "params": payload} and matches each response {"status", "params"} to its
// completion by sequence number.
class RawClient : public RawPeer, public Caller {
public:
    RawClient(boost::asio::io_context& io, uint16_t port) : RawPeer(io) {
        socket().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        socket().set_option(tcp::no_delay(true));
    }
    void start() override { startReading(); }
    void call(Completion* completion) override {
        bson::BSONObjBuilder b(size_t(payload().objsize()) + 32);
        b.append("func", "echo");
        b.append("params", payload());
        // Numbered and queued under one lock, so requests leave in the order of their numbers.
        std::lock_guard<std::mutex> lock(m_mutex);
        const int64_t seq = ++m_seq;
        m_waiting.emplace_back(seq, completion);
        send(b.obj(), seq);
    }

protected:
    void onPacket(int64_t seq, const bson::BSONObj& body) override {
        const int status = body["status"].Int();
        const bson::BSONObj params = body["params"].Obj();
        Completion* completion = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Answers come in order on one connection.
            if (m_waiting.empty() || m_waiting.front().first != seq) return;
            completion = m_waiting.front().second;
            m_waiting.pop_front();
        }
        completion->done(status == 0 && !params.isEmpty());
    }

private:
    std::mutex m_mutex;
    int64_t m_seq = 0;
    std::deque<std::pair<int64_t, Completion*>> m_waiting;
};

// ---------------------------------------------------------------------------------------------
// Project: the framework's RPC server and client.

class ProjectCaller : public Caller {
public:
    ProjectCaller(boost::asio::io_context& io, uint16_t port)
        : m_client(std::make_shared<net::RPCClient>(io, "127.0.0.1", port)) {
        bson::BSONObj ignored;
        m_client->call("connect", bson::BSONObj(), ignored);
    }
    ~ProjectCaller() override { m_client->stop(); }
    void call(Completion* completion) override {
        m_client->callAsync("echo", payload(), [completion](const bson::BSONObj& r, const bson::BSONObj& e, bool) {
            completion->done(e.isEmpty() && !r.isEmpty());
        });
    }

private:
    std::shared_ptr<net::RPCClient> m_client;
};

struct ProjectServer {
    explicit ProjectServer(boost::asio::io_context& io)
        : server(std::make_shared<net::RPCServer>(
              io, "127.0.0.1", 0,
              net::HandlerTable{{"echo", [](const bson::BSONObj& params, int64_t, const net::NetConnectionPtr&) {
                                     return params;
                                 }}})) {
        server->start(true);
    }
    ~ProjectServer() { server->stop(); }
    uint16_t port() const { return server->localPort(); }
    std::shared_ptr<net::RPCServer> server;
};

// ---------------------------------------------------------------------------------------------
// Drivers.

struct Latency {
    double p50 = 0;
    double p99 = 0;
};

// One call in flight: each completion records its round trip and makes the next call.
class LatencyRun : public Completion {
public:
    explicit LatencyRun(Caller& caller) : m_caller(caller) { m_samples.reserve(LATENCY_CALLS); }
    Latency run() {
        next();
        if (!m_finished.get_future().get()) std::fprintf(stderr, "a call failed\n");
        std::sort(m_samples.begin(), m_samples.end());
        return {m_samples[m_samples.size() / 2], m_samples[m_samples.size() * 99 / 100]};
    }
    void done(bool ok) override {
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - m_started).count();
        m_allOk = m_allOk && ok;
        if (m_issued >= LATENCY_WARMUP) m_samples.push_back(us);
        if (++m_issued < LATENCY_WARMUP + LATENCY_CALLS) {
            next();
        } else {
            m_finished.set_value(m_allOk);
        }
    }

private:
    void next() {
        m_started = Clock::now();
        m_caller.call(this);
    }
    Caller& m_caller;
    std::vector<double> m_samples;
    std::promise<bool> m_finished;
    int m_issued = 0;
    bool m_allOk = true;
    Clock::time_point m_started;
};

Latency measureLatency(Caller& caller) { return LatencyRun(caller).run(); }

// One of the PIPELINE_DEPTH calls kept in flight on a caller: each completion makes the next call
// until the run stops.
class Lane : public Completion {
public:
    struct Shared {
        std::atomic<uint64_t> completed{0};
        std::atomic<int> inFlight{0};
        std::atomic<bool> stop{false};
    };
    Lane(Caller& caller, Shared& shared) : m_caller(caller), m_shared(shared) {}
    void issue() {
        m_shared.inFlight.fetch_add(1);
        m_caller.call(this);
    }
    void done(bool) override {
        m_shared.completed.fetch_add(1, std::memory_order_relaxed);
        const bool more = !m_shared.stop.load(std::memory_order_relaxed);
        if (more) m_caller.call(this);
        else m_shared.inFlight.fetch_sub(1);
    }

private:
    Caller& m_caller;
    Shared& m_shared;
};

// Calls per second with PIPELINE_DEPTH calls in flight on every caller.
double measureThroughput(const std::vector<Caller*>& callers) {
    Lane::Shared shared;
    std::vector<std::unique_ptr<Lane>> lanes;
    for (Caller* c : callers)
        for (int i = 0; i < PIPELINE_DEPTH; ++i) lanes.push_back(std::make_unique<Lane>(*c, shared));
    for (auto& lane : lanes) lane->issue();
    std::this_thread::sleep_for(THROUGHPUT_WARMUP);
    const uint64_t before = shared.completed.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(THROUGHPUT_WINDOW);
    const uint64_t after = shared.completed.load();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    shared.stop = true;
    while (shared.inFlight.load() > 0) std::this_thread::sleep_for(1ms);
    return double(after - before) / seconds;
}

struct Side {
    std::vector<Latency> latency;
    std::vector<double> throughput1;
    std::vector<double> throughput4;
    std::vector<double> throughput4Shared;
};

// Where the I/O threads run. As the system runs its links: the broker host and the quoter serve on
// one I/O thread, and every upstream client link (CRPCClient) has an I/O thread of its own. The
// shared layout puts both ends on a small pool instead.
struct Layout {
    int serverThreads = 1;
    int sharedClientThreads = 0;  // 0: one thread per connection
};

template <class Server, class Client>
void runSide(const Layout& layout, int connections, const std::function<void(std::vector<Caller*>&)>& measure) {
    IoThreads serverIo(layout.serverThreads);
    Server server(serverIo.io);
    std::vector<std::unique_ptr<IoThreads>> clientIo;
    if (layout.sharedClientThreads > 0) clientIo.push_back(std::make_unique<IoThreads>(layout.sharedClientThreads));
    std::vector<std::shared_ptr<Caller>> owned;
    std::vector<Caller*> callers;
    for (int i = 0; i < connections; ++i) {
        if (layout.sharedClientThreads == 0) clientIo.push_back(std::make_unique<IoThreads>(1));
        owned.push_back(std::make_shared<Client>(clientIo.back()->io, server.port()));
        owned.back()->start();
        callers.push_back(owned.back().get());
    }
    measure(callers);
    owned.clear();
}

const Layout OWN_THREADS{1, 0};
const Layout SHARED_POOL{2, 2};

template <class Server, class Client>
void runRound(Side& side) {
    runSide<Server, Client>(OWN_THREADS, 1, [&](std::vector<Caller*>& c) { side.latency.push_back(measureLatency(*c[0])); });
    runSide<Server, Client>(OWN_THREADS, 1, [&](std::vector<Caller*>& c) { side.throughput1.push_back(measureThroughput(c)); });
    runSide<Server, Client>(OWN_THREADS, 4, [&](std::vector<Caller*>& c) { side.throughput4.push_back(measureThroughput(c)); });
    runSide<Server, Client>(SHARED_POOL, 4,
                            [&](std::vector<Caller*>& c) { side.throughput4Shared.push_back(measureThroughput(c)); });
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Summary {
    double p50, p99, t1, t4, t4Shared;
};

Summary summarize(const Side& s) {
    std::vector<double> p50, p99;
    for (const auto& l : s.latency) {
        p50.push_back(l.p50);
        p99.push_back(l.p99);
    }
    return {median(p50), median(p99), median(s.throughput1), median(s.throughput4), median(s.throughput4Shared)};
}

}  // namespace

int main(int argc, char** argv) {
    // "project", "reference", "project-server" or "project-client" [connections [shared]]: one
    // pipelined round of that pairing only, for a profiler.
    if (argc >= 2) {
        Side side;
        const std::string which = argv[1];
        const int connections = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 1;
        const Layout layout = argc >= 4 && std::string(argv[3]) == "shared" ? SHARED_POOL : OWN_THREADS;
        auto one = [&](std::vector<Caller*>& c) { side.throughput1.push_back(measureThroughput(c)); };
        if (which == "project") runSide<ProjectServer, ProjectCaller>(layout, connections, one);
        if (which == "reference") runSide<RawServer, RawClient>(layout, connections, one);
        // Mixed pairs tell the server's share from the client's.
        if (which == "project-server") runSide<ProjectServer, RawClient>(layout, connections, one);
        if (which == "project-client") runSide<RawServer, ProjectCaller>(layout, connections, one);
        if (!side.throughput1.empty())
            std::printf("%s pipelined %d conn: %.0f calls/s\n", argv[1], connections, side.throughput1[0]);
        return 0;
    }
    Side project, reference;
    for (int i = 0; i < ROUNDS; ++i) {
        // Each side goes first in every other round, so neither always meets a warmer machine.
        if (i % 2 == 0) runRound<RawServer, RawClient>(reference);
        runRound<ProjectServer, ProjectCaller>(project);
        if (i % 2 != 0) runRound<RawServer, RawClient>(reference);
    }
    const Summary p = summarize(project);
    const Summary r = summarize(reference);
    std::printf("%-34s %14s %14s\n", "figure", "project", "reference");
    std::printf("%-34s %14.1f %14.1f\n", "latency p50 (us)", p.p50, r.p50);
    std::printf("%-34s %14.1f %14.1f\n", "latency p99 (us)", p.p99, r.p99);
    std::printf("%-34s %14.0f %14.0f\n", "pipelined 1 conn (calls/s)", p.t1, r.t1);
    std::printf("%-34s %14.0f %14.0f\n", "pipelined 4 conn (calls/s)", p.t4, r.t4);
    // Not a target: both ends on a pool of two threads. The reference then reads and writes one
    // connection on two threads at once, which the framework's one-strand-per-connection rule
    // does not allow.
    std::printf("%-34s %14.0f %14.0f\n", "pipelined 4 conn, 2+2 pool (calls/s)", p.t4Shared, r.t4Shared);
    std::printf("ratio latency_p50 %.4f\n", p.p50 / r.p50);
    std::printf("ratio latency_p99 %.4f\n", p.p99 / r.p99);
    std::printf("ratio throughput_pipelined_1conn %.4f\n", p.t1 / r.t1);
    std::printf("ratio throughput_pipelined_4conn %.4f\n", p.t4 / r.t4);
    return 0;
}

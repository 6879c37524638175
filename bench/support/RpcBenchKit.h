// Internal to bench/: shared by the benchmarks.
// What the RPC benchmarks share: the raw Boost.Asio reference with the framework's framing
// (12-byte big-endian header, BSON body parsed and rebuilt per message, nothing else), the caller
// interface both sides implement, and the latency and pipelined-throughput drivers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "FramedSocket.h"
#include "Median.h"
#include "net/bson/bson.h"

namespace rpcbench {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int LATENCY_WARMUP = 2000;
constexpr int LATENCY_CALLS = 20000;
constexpr int PIPELINE_DEPTH = 64;
constexpr auto THROUGHPUT_WARMUP = 300ms;
constexpr auto THROUGHPUT_WINDOW = 1500ms;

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

// The request body of the benchmarks: a small order-like document.
inline const bson::BSONObj& payload() {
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

// ---------------------------------------------------------------------------------------------
// Reference: the same framing on raw Boost.Asio.

constexpr size_t HEADER = 12;

inline void putU32(char* p, uint32_t v) {
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}
inline uint32_t getU32(const char* p) {
    return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 |
           uint32_t(uint8_t(p[3]));
}

inline void appendPacket(std::vector<char>& out, const bson::BSONObj& body, int64_t seq) {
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

// Both reference ends: the shared socket with the reference's own cut of a packet (the header
// read by hand, nothing checked).
class RawPeer : public benchkit::FramedSocket<RawPeer> {
public:
    explicit RawPeer(boost::asio::io_context& io) : FramedSocket(io) {}

    void send(const bson::BSONObj& body, int64_t seq) {
        queue([&](std::vector<char>& out) { appendPacket(out, body, seq); });
    }

protected:
    virtual void onPacket(int64_t seq, const bson::BSONObj& body) = 0;

private:
    friend class benchkit::FramedSocket<RawPeer>;
    size_t onFrame(const char* p, size_t available) {
        const uint32_t length = getU32(p);
        if (available < length) return 0;
        const int64_t seq = int64_t(getU32(p + 4)) | (int64_t(uint8_t(p[10]) & 0x0F) << 32);
        onPacket(seq, bson::BSONObj::fromBuffer(p + HEADER, length - HEADER));
        return length;
    }
    void onClosed() {}
};

// What a reference server answers to the params of a request (status 0).
using RawResponder = std::function<bson::BSONObj(const bson::BSONObj& params)>;

// Answers every request {"func", "params"} with {"params": responder(params), "status": 0}.
class RawServerConnection : public RawPeer {
public:
    RawServerConnection(boost::asio::io_context& io, const RawResponder& responder)
        : RawPeer(io), m_responder(responder) {}

protected:
    void onPacket(int64_t seq, const bson::BSONObj& body) override {
        const bson::BSONObj params = body["params"].Obj();
        if (body["func"].strView().empty()) return;
        const bson::BSONObj answer = m_responder ? m_responder(params) : params;
        bson::BSONObjBuilder b(size_t(answer.objsize()) + 32);
        b.append("params", answer);
        b.append("status", 0);
        send(b.obj(), seq);
    }

private:
    RawResponder m_responder;  // empty: echo
};

class RawServer {
public:
    explicit RawServer(boost::asio::io_context& io, RawResponder responder = RawResponder())
        : m_io(io), m_acceptor(io, tcp::endpoint(tcp::v4(), 0)), m_responder(std::move(responder)) {
        benchkit::acceptEach(m_acceptor, [this] { return std::make_shared<RawServerConnection>(m_io, m_responder); });
    }
    ~RawServer() {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    boost::asio::io_context& m_io;
    tcp::acceptor m_acceptor;
    RawResponder m_responder;
};

// Sends {"func": func, "params": params()} and matches each response {"status", "params"} to its
// completion by sequence number; a call succeeds with status 0 and non-empty params.
class RawClient : public RawPeer, public Caller {
public:
    RawClient(boost::asio::io_context& io, uint16_t port, std::string func, std::function<bson::BSONObj()> params)
        : RawPeer(io), m_func(std::move(func)), m_params(std::move(params)) {
        socket().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        socket().set_option(tcp::no_delay(true));
    }
    void start() override { startReading(); }
    void call(Completion* completion) override {
        const bson::BSONObj params = m_params();
        bson::BSONObjBuilder b(size_t(params.objsize()) + m_func.size() + 32);
        b.append("func", m_func);
        b.append("params", params);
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
    const std::string m_func;
    const std::function<bson::BSONObj()> m_params;
    std::mutex m_mutex;
    int64_t m_seq = 0;
    std::deque<std::pair<int64_t, Completion*>> m_waiting;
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

inline Latency measureLatency(Caller& caller) { return LatencyRun(caller).run(); }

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

// Calls per second with depth calls in flight on every caller.
inline double measureThroughput(const std::vector<Caller*>& callers, int depth = PIPELINE_DEPTH) {
    Lane::Shared shared;
    std::vector<std::unique_ptr<Lane>> lanes;
    for (Caller* c : callers)
        for (int i = 0; i < depth; ++i) lanes.push_back(std::make_unique<Lane>(*c, shared));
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

using benchsupport::median;


}  // namespace rpcbench

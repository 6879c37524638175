// The quoter's tick-to-subscriber path against a raw Boost.Asio server that writes the same framed
// bytes. Run it from a Release build:
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel --target quote_bench
//   build/rel/bench/quote_bench/quote_bench [--quick]
//
// Project: the whole quoter in this process (manager, futures module, hub on loopback) fed by one
// scripted front on which two accounts are logged in, so every tick arrives twice, on the API's
// own threads. Reference: a raw Boost.Asio server with one fan-out thread and one socket thread
// that writes, per tick, the instrument's framed 1010 record (built once, its time patched) to
// each subscriber, one write queue per connection. The pacer, the subscribers and the latency
// arithmetic are the same for both; only the server side differs.
//
// 2,000 instruments, ticks round robin, 40,000 ticks/s (20 per instrument); 100 subscriber
// connections of 100 instruments each (kind 1010, period 0), so every instrument has 5 subscribers.
// Each tick carries its send time (steady clock, ns) in ExchangeInstID, which the 1010 record
// passes through. Latency is that of the messages received inside a 5 s window (after 1 s of
// warm-up), so a side that falls behind shows its lag; at the base rate each side gives the median
// of five such windows, the sides taking turns to go first. A rate is kept up when every message sent
// inside the window arrived within 1 s of its end and the window's p99 is at most 250 ms; the
// highest such rate is searched by factors of 1.5 from the base rate. A run stops early once the
// process grew by 1 GiB. Fixed seed: the ticks are the same in every run. --quick: 20
// subscribers, 1 s windows, factors of 2.
//
// Slow subscriber: one more connection subscribes every instrument and never reads. The others'
// p99 from its subscribing until the quoter closes it at the queue cap (at least one window) is
// compared with their p99 on a fresh quoter, at the same rate and for as long, without it: nine
// rounds of both, interleaved, the median p99 of each side. The frame arena is the process's own:
// from the second round on the slow queue takes blocks kept from the round before, as a running
// quoter's next slow subscriber does (the first round's line shows the first one's cost).
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <log4cxx/file.h>
#include <log4cxx/logger.h>
#include <log4cxx/propertyconfigurator.h>

#include "Median.h"
#include "MdQuoter.h"
#include "fuvss/FutureClient.h"
#include "fuvss/FutureVss.h"
#include "fuvss/QuoteMessages.h"
#include "net/Packet.h"
#include "net/RPCClient.h"
#include "net/RPCMessage.h"
#include "mdapi/ScriptedFront.h"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Tick = CThostFtdcDepthMarketDataField;
using namespace std::chrono_literals;

struct Shape {
    int instruments = 2000;
    double rate = 40000;  // ticks/s over all instruments
    int subscribers = 100;
    int perSubscriber = 100;
    std::chrono::milliseconds warmup{1000};
    std::chrono::milliseconds window{5000};
    double step = 1.5;  // rate factor between the throughput steps
    int groups() const { return instruments / perSubscriber; }
    // Subscribers of every instrument.
    int fanout() const { return subscribers / groups(); }
};

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// From the page tables: the counters behind /proc/self/statm lag behind huge pages.
double rssMib() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
        if (line.rfind("Rss:", 0) == 0) return std::strtod(line.c_str() + 4, nullptr) / 1024.0;
    return 0;
}

// The kernel's own count, read without walking the page tables. For reads made while a step runs:
// the walk above holds the process's memory-map lock for milliseconds in a process of a few
// hundred MiB, and every mmap, brk and mprotect of the threads under measurement queues behind it.
double residentMib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

template <size_t N>
void copyText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

std::string code(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "q%04d", i);
    return text;
}

// The send time travels as 19 digits, so every record of an instrument has one size.
constexpr size_t TIME_DIGITS = 19;

void writeTime(char* at, int64_t ns) {
    for (size_t i = TIME_DIGITS; i-- > 0; ns /= 10) at[i] = char('0' + ns % 10);
}

int64_t readTime(const char* at) {
    int64_t ns = 0;
    for (size_t i = 0; i < TIME_DIGITS; ++i) ns = ns * 10 + (at[i] - '0');
    return ns;
}

// Where the send time starts in a 1010 record's bytes: the value of "ExchangeInstID"; null when
// the body is no such record.
const char* timeIn(const char* body, size_t length) {
    static const char key[] = "\x02" "ExchangeInstID";  // string element, its name and its NUL
    const void* at = ::memmem(body, length, key, sizeof key);
    if (at == nullptr) return nullptr;
    const char* value = static_cast<const char*>(at) + sizeof key + 4;  // after the int32 length
    return value + TIME_DIGITS <= body + length ? value : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Ticks: one template per instrument (a seeded walk of its price), stamped as they leave.

class Pacer {
public:
    explicit Pacer(const Shape& shape) : m_shape(shape), m_clock(size_t(shape.instruments), 0) {
        unsigned seed = 20240105;
        auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
        for (int i = 0; i < shape.instruments; ++i) {
            Tick t{};
            copyText(t.TradingDay, "20240105");
            copyText(t.InstrumentID, code(i));
            copyText(t.ExchangeID, "SHFE");
            copyText(t.ExchangeInstID, std::string(TIME_DIGITS, '0'));
            const double price = 1000 + next() % 4000;
            t.LastPrice = t.OpenPrice = t.HighestPrice = t.LowestPrice = t.PreClosePrice = price;
            t.PreSettlementPrice = price;
            t.UpperLimitPrice = price * 1.1;
            t.LowerLimitPrice = price * 0.9;
            t.Volume = int(next() % 1000);
            t.Turnover = t.Volume * price;
            t.OpenInterest = next() % 100000;
            double* bids[] = {&t.BidPrice1, &t.BidPrice2, &t.BidPrice3, &t.BidPrice4, &t.BidPrice5};
            double* asks[] = {&t.AskPrice1, &t.AskPrice2, &t.AskPrice3, &t.AskPrice4, &t.AskPrice5};
            int* bidVolumes[] = {&t.BidVolume1, &t.BidVolume2, &t.BidVolume3, &t.BidVolume4, &t.BidVolume5};
            int* askVolumes[] = {&t.AskVolume1, &t.AskVolume2, &t.AskVolume3, &t.AskVolume4, &t.AskVolume5};
            for (int level = 0; level < 5; ++level) {
                *bids[level] = price - level - 1;
                *asks[level] = price + level + 1;
                *bidVolumes[level] = int(next() % 100 + 1);
                *askVolumes[level] = int(next() % 100 + 1);
            }
            t.AveragePrice = price;
            m_ticks.push_back(t);
        }
    }
    const std::vector<Tick>& templates() const { return m_ticks; }

    struct Run {
        uint64_t sent = 0;      // ticks sent, warm-up included
        uint64_t inWindow = 0;  // ticks sent inside the window
        bool stoppedBehind = false;
    };
    // Sends `rate` ticks/s round robin from now until the window [windowStart, windowEnd) ends;
    // stops early when behind() says the receivers are more than a second behind.
    Run run(double rate, int64_t windowStart, int64_t windowEnd, const std::function<void(const Tick&)>& sink,
            const std::function<bool(uint64_t sent)>& behind) {
        Run r;
        const int64_t start = nowNs();
        for (;;) {
            const int64_t now = nowNs();
            if (now >= windowEnd) break;
            const uint64_t due = uint64_t(double(now - start) * rate / 1e9);
            if (r.sent >= due) {
                if (behind(r.sent)) {
                    r.stoppedBehind = true;
                    break;
                }
                std::this_thread::sleep_for(100us);
                continue;
            }
            for (; r.sent < due; ++r.sent) {
                const size_t i = m_next;
                m_next = (m_next + 1) % m_ticks.size();
                Tick& t = m_ticks[i];
                // Each tick of an instrument one millisecond after its last, from 09:00:00.000.
                const uint32_t ms = ++m_clock[i];
                const uint32_t seconds = 9 * 3600 + ms / 1000;
                std::snprintf(t.UpdateTime, sizeof t.UpdateTime, "%02u:%02u:%02u", seconds / 3600 % 24,
                              seconds / 60 % 60, seconds % 60);
                t.UpdateMillisec = int(ms % 1000);
                t.LastPrice += (ms & 1) ? 1 : -1;
                ++t.Volume;
                const int64_t sentAt = nowNs();
                writeTime(t.ExchangeInstID, sentAt);
                if (sentAt >= windowStart && sentAt < windowEnd) ++r.inWindow;
                sink(t);
            }
        }
        return r;
    }

private:
    const Shape m_shape;
    std::vector<Tick> m_ticks;
    std::vector<uint32_t> m_clock;
    size_t m_next = 0;
};

// ---------------------------------------------------------------------------------------------
// Subscribers: raw sockets read with the framework's packet reader, shared by both sides.

struct Window {
    std::atomic<int64_t> start{0}, end{0};
};

// "--timeline": each window also prints its worst 10 ms stretches (by arrival, from its start),
// to tell a stall of the server from one of the host.
bool g_timeline = false;
constexpr int64_t TIMELINE_BUCKET_NS = 10000000;

class Subscriber : public std::enable_shared_from_this<Subscriber> {
public:
    Subscriber(boost::asio::io_context& io, const Window& window) : m_socket(boost::asio::make_strand(io)),
        m_heartbeat(m_socket.get_executor()), m_window(window), m_in(0x10000) {}

    // Connects, asks for `stocks` (kind 1010, period 0) and sends a request no server knows: its
    // answer says every subscription before it is in the book.
    void start(uint16_t port, const std::vector<std::string>& stocks) {
        m_socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        m_socket.set_option(tcp::no_delay(true));
        std::vector<char> out, one;
        int64_t seq = 0;
        for (const std::string& stock : stocks) {
            bson::BSONObjBuilder params;
            params.append("market", "SHFE").append("stock", stock).append("metaId", 1010).append("period", 0LL);
            net::buildPacket(net::makeRequest("subscribeByCount", params.obj()), ++seq, net::PACKET_RPC, one);
            out.insert(out.end(), one.begin(), one.end());
        }
        m_barrier = ++seq;
        net::buildPacket(net::makeRequest("noSuchFunction", bson::BSONObj()), m_barrier, net::PACKET_RPC, one);
        out.insert(out.end(), one.begin(), one.end());
        boost::asio::write(m_socket, boost::asio::buffer(out));
        boost::asio::dispatch(m_socket.get_executor(), [self = shared_from_this()] {
            self->read();
            self->beat();
        });
    }
    void close() {
        boost::asio::post(m_socket.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->m_heartbeat.cancel();
            self->m_socket.close(ignored);
        });
    }

    bool ready() const { return m_ready.load(); }
    uint64_t received() const { return m_received.load(std::memory_order_relaxed); }
    // Latencies (ns) of the messages received inside the window, and how many messages sent
    // inside it arrived; both start over.
    void take(std::vector<int64_t>& samples, uint64_t& sentInWindow) {
        std::lock_guard<std::mutex> lock(m_lock);
        samples.insert(samples.end(), m_samples.begin(), m_samples.end());
        sentInWindow += m_sentInWindow;
        m_samples.clear();
        m_sentInWindow = 0;
    }
    // The largest latency per 10 ms of the window, merged into worst; starts over.
    void takeWorst(std::vector<int64_t>& worst) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (worst.size() < m_worst.size()) worst.resize(m_worst.size(), 0);
        for (size_t i = 0; i < m_worst.size(); ++i) worst[i] = std::max(worst[i], m_worst[i]);
        m_worst.clear();
    }
    uint64_t sentInWindow() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sentInWindow;
    }

private:
    void read() {
        m_socket.async_read_some(boost::asio::buffer(m_in), [self = shared_from_this()](
                                                                 const boost::system::error_code& ec, size_t n) {
            if (ec) return;
            self->m_reader.feed(self->m_in.data(), n);
            self->parse();
            self->read();
        });
    }
    void parse() {
        net::PacketHeader h;
        const char* body = nullptr;
        size_t length = 0;
        const int64_t now = nowNs();
        const int64_t start = m_window.start.load(), end = m_window.end.load();
        uint64_t received = 0;
        std::lock_guard<std::mutex> lock(m_lock);
        while (m_reader.nextPacket(h, body, length)) {
            if (h.type != net::PACKET_RPC) continue;
            if (h.seq == m_barrier) m_ready = true;
            const char* at = timeIn(body, length);
            if (at == nullptr) continue;
            ++received;
            const int64_t sent = readTime(at);
            if (now >= start && now < end) {
                m_samples.push_back(now - sent);
                if (g_timeline) {
                    const size_t bucket = size_t((now - start) / TIMELINE_BUCKET_NS);
                    if (m_worst.size() <= bucket) m_worst.resize(bucket + 1, 0);
                    m_worst[bucket] = std::max(m_worst[bucket], now - sent);
                }
            }
            if (sent >= start && sent < end) ++m_sentInWindow;
        }
        m_reader.compact();
        m_received.fetch_add(received, std::memory_order_relaxed);
    }
    // The hub closes a connection silent for 30 s.
    void beat() {
        m_heartbeat.expires_after(5s);
        m_heartbeat.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            boost::asio::async_write(self->m_socket, boost::asio::buffer(net::heartbeatPacket()),
                                     [](const boost::system::error_code&, size_t) {});
            self->beat();
        });
    }

    tcp::socket m_socket;
    boost::asio::steady_timer m_heartbeat;
    const Window& m_window;
    std::vector<char> m_in;
    net::PacketReader m_reader;
    int64_t m_barrier = -1;
    std::atomic<bool> m_ready{false};
    std::atomic<uint64_t> m_received{0};
    std::mutex m_lock;
    std::vector<int64_t> m_samples;
    std::vector<int64_t> m_worst;  // with --timeline
    uint64_t m_sentInWindow = 0;
};

class Subscribers {
public:
    explicit Subscribers(const Shape& shape) : m_shape(shape), m_work(boost::asio::make_work_guard(m_io)) {
        for (int i = 0; i < shape.subscribers; ++i) m_all.push_back(std::make_shared<Subscriber>(m_io, m_window));
        const int threads = shape.subscribers >= 100 ? 3 : 2;
        for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { m_io.run(); });
    }
    ~Subscribers() {
        for (auto& s : m_all) s->close();
        m_work.reset();
        for (auto& t : m_threads) t.join();
    }

    // Subscriber c takes the instruments of group c % groups; true once every subscription is in.
    bool start(uint16_t port) {
        for (int c = 0; c < m_shape.subscribers; ++c) {
            std::vector<std::string> stocks;
            const int first = (c % m_shape.groups()) * m_shape.perSubscriber;
            for (int k = 0; k < m_shape.perSubscriber; ++k) stocks.push_back(code(first + k));
            m_all[size_t(c)]->start(port, stocks);
        }
        const auto limit = Clock::now() + 30s;
        while (Clock::now() < limit) {
            if (std::all_of(m_all.begin(), m_all.end(), [](const auto& s) { return s->ready(); })) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    uint64_t received() const {
        uint64_t n = 0;
        for (const auto& s : m_all) n += s->received();
        return n;
    }
    uint64_t sentInWindow() const {
        uint64_t n = 0;
        for (const auto& s : m_all) n += s->sentInWindow();
        return n;
    }
    Window& window() { return m_window; }
    std::vector<int64_t> take(uint64_t& count) {
        std::vector<int64_t> samples;
        count = 0;
        for (auto& s : m_all) s->take(samples, count);
        return samples;
    }
    std::vector<int64_t> takeWorst() {
        std::vector<int64_t> worst;
        for (auto& s : m_all) s->takeWorst(worst);
        return worst;
    }

private:
    const Shape m_shape;
    Window m_window;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::vector<std::shared_ptr<Subscriber>> m_all;
    std::vector<std::thread> m_threads;
};

// ---------------------------------------------------------------------------------------------
// The two server sides.

class Side {
public:
    virtual ~Side() = default;
    virtual uint16_t port() const = 0;
    // On the pacer's thread.
    virtual void tick(const Tick& t) = 0;
};

// The whole quoter on one scripted front with two logged-in accounts.
class QuoterSide : public Side {
public:
    explicit QuoterSide(int instance) {
        m_front = mdapi::ScriptedFront::open("tcp://127.0.0.1:" + std::to_string(21000 + instance));
        auto configuration = std::make_shared<utils::Configuration>("", true);
        configuration->parse("[mdquoter]\nlisten_address=127.0.0.1:0\nplatform_id=5\n"
                             "[fuvss]\nstart=1\ndata_source=vde\nl1_data_cache_dir=md_flow\n");
        auto futures = [](const std::string& name) { return std::make_shared<mdquoter::fuvss::FutureVss>(name); };
        m_parts = mdquoter::openQuoter(configuration, log4cxx::Logger::getLogger("mdquoter"), futures);
        m_hubWork = std::make_unique<WorkGuard>(m_parts.hubService->get_executor());
        m_hubThread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "mdqHub");
            m_parts.hubService->run();
        });

        // The accounts come as the service gives them.
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        std::thread ioThread([&io] { io.run(); });
        {
            auto client = std::make_shared<net::RPCClient>(io, "127.0.0.1", port());
            bson::BSONObj result;
            client->call("connect", bson::BSONObj(), result);
            bson::BSONArrayBuilder infos;
            for (const char* user : {"b01", "b02"}) {
                bson::BSONObjBuilder account;
                account.append("name", user).append("brokerId", "9999").append("investorId", user);
                account.append("password", "bench");
                bson::BSONArrayBuilder addrs;
                addrs.append(m_front->address());
                account.appendArray("addrs", addrs.arr());
                infos.append(account.obj());
            }
            bson::BSONObjBuilder params;
            params.append("platform_id", 5).appendArray("infos", infos.arr());
            client->call("reloadConfig", params.obj(), result);
            client->stop();
        }
        work.reset();
        io.stop();
        ioThread.join();
        const auto limit = Clock::now() + 30s;
        while (Clock::now() < limit && (m_front->logins().size() < 2 || m_front->connectedCount() < 2))
            std::this_thread::sleep_for(10ms);
    }
    ~QuoterSide() override {
        m_parts.hub->stop();
        m_hubWork.reset();
        m_hubThread.join();
        m_parts.manager->shutdown();
        m_parts.hub->setManager(nullptr);
        m_parts.hub->setHandlers({});
        mdquoter::fuvss::FutureClient::waitForReleases(30s);
    }
    uint16_t port() const override { return m_parts.hub->localPort(); }
    void tick(const Tick& t) override { m_front->pushTick(t); }

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::shared_ptr<mdapi::ScriptedFront> m_front;
    mdquoter::QuoterParts m_parts;
    std::unique_ptr<WorkGuard> m_hubWork;
    std::thread m_hubThread;
};

// Raw Boost.Asio: every instrument's framed 1010 record built once; per tick its time is patched
// and the bytes go to each subscriber's write queue with the subscription's number.
class ReferenceSide : public Side {
public:
    explicit ReferenceSide(const std::vector<Tick>& templates)
        : m_acceptor(m_net, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          m_records(templates.size()),
          m_subscribers(templates.size()),
          m_netWork(boost::asio::make_work_guard(m_net)),
          m_dataWork(boost::asio::make_work_guard(m_data)) {
        for (size_t i = 0; i < templates.size(); ++i) {
            const bson::BSONObj record = mdquoter::fuvss::makeRaw(templates[i], "SHFE", 0, 1);
            net::buildPacket(net::makeResponse(0, record), 0, net::PACKET_RPC, m_records[i].bytes);
            m_records[i].time = size_t(timeIn(m_records[i].bytes.data() + net::PACKET_HEADER_SIZE,
                                              m_records[i].bytes.size() - net::PACKET_HEADER_SIZE) -
                                       m_records[i].bytes.data());
        }
        accept();
        m_netThread = std::thread([this] { m_net.run(); });
        m_dataThread = std::thread([this] { m_data.run(); });
    }
    ~ReferenceSide() override {
        boost::asio::post(m_net, [this] {
            boost::system::error_code ignored;
            m_acceptor.close(ignored);
            for (auto& c : m_connections) c->socket.close(ignored);
        });
        m_dataWork.reset();
        m_dataThread.join();
        m_netWork.reset();
        m_netThread.join();
    }
    uint16_t port() const override { return m_acceptor.local_endpoint().port(); }
    void tick(const Tick& t) override {
        const int i = std::atoi(t.InstrumentID + 1);
        const int64_t sent = readTime(t.ExchangeInstID);
        boost::asio::post(m_data, [this, i, sent] { fanOut(size_t(i), sent); });
    }

private:
    struct Connection : std::enable_shared_from_this<Connection> {
        Connection(boost::asio::io_context& io, ReferenceSide& side) : socket(io), side(side), in(0x10000) {}
        tcp::socket socket;
        ReferenceSide& side;
        std::vector<char> in;
        net::PacketReader reader;
        std::mutex lock;
        std::vector<char> pending, inflight;
        bool writing = false;

        void read() {
            socket.async_read_some(boost::asio::buffer(in), [self = shared_from_this()](
                                                                const boost::system::error_code& ec, size_t n) {
                if (ec) return;
                self->reader.feed(self->in.data(), n);
                self->requests();
                self->read();
            });
        }
        void requests() {
            net::PacketHeader h;
            const char* body = nullptr;
            size_t length = 0;
            while (reader.nextPacket(h, body, length)) {
                if (h.type != net::PACKET_RPC) continue;
                const bson::BSONObj request = bson::BSONObj::fromBuffer(body, length);
                if (request["func"].strView() == "subscribeByCount") {
                    const std::string stock = request["params"].Obj()["stock"].str();
                    side.subscribe(size_t(std::atoi(stock.c_str() + 1)), this, h.seq);
                } else {
                    std::vector<char> answer;
                    net::buildPacket(net::makeResponse(-1, bson::BSONObj()), h.seq, net::PACKET_RPC, answer);
                    send(answer.data(), answer.size(), h.seq);
                }
            }
            reader.compact();
        }
        // Queues the framed bytes under the given number; the socket thread writes them.
        void send(const char* bytes, size_t n, int64_t seq) {
            std::lock_guard<std::mutex> guard(lock);
            const size_t at = pending.size();
            pending.insert(pending.end(), bytes, bytes + n);
            net::PacketHeader h;
            h.length = uint32_t(n);
            h.seq = seq;
            h.type = net::PACKET_RPC;
            net::encodePacketHeader(h, pending.data() + at);
            if (writing) return;
            writing = true;
            boost::asio::post(socket.get_executor(), [self = shared_from_this()] { self->flush(); });
        }
        void flush() {
            std::lock_guard<std::mutex> guard(lock);
            if (pending.empty()) {
                writing = false;
                return;
            }
            inflight.swap(pending);
            pending.clear();
            boost::asio::async_write(socket, boost::asio::buffer(inflight),
                                     [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                                         if (ec) return;
                                         self->flush();
                                     });
        }
    };
    struct Record {
        std::vector<char> bytes;
        size_t time = 0;
    };

    void accept() {
        auto conn = std::make_shared<Connection>(m_net, *this);
        m_acceptor.async_accept(conn->socket, [this, conn](const boost::system::error_code& ec) {
            if (ec) return;
            conn->socket.set_option(tcp::no_delay(true));
            m_connections.push_back(conn);
            conn->read();
            accept();
        });
    }
    void subscribe(size_t instrument, Connection* conn, int64_t seq) {
        std::unique_lock<std::shared_mutex> lock(m_subscribersLock);
        if (instrument < m_subscribers.size()) m_subscribers[instrument].emplace_back(conn, seq);
    }
    void fanOut(size_t instrument, int64_t sent) {
        Record& record = m_records[instrument];
        writeTime(record.bytes.data() + record.time, sent);
        std::shared_lock<std::shared_mutex> lock(m_subscribersLock);
        for (const auto& s : m_subscribers[instrument])
            s.first->send(record.bytes.data(), record.bytes.size(), s.second);
    }

    boost::asio::io_context m_net, m_data;
    tcp::acceptor m_acceptor;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::vector<Record> m_records;
    std::shared_mutex m_subscribersLock;
    std::vector<std::vector<std::pair<Connection*, int64_t>>> m_subscribers;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_netWork, m_dataWork;
    std::thread m_netThread, m_dataThread;
};

// ---------------------------------------------------------------------------------------------
// Measuring.

struct Result {
    double p50Us = 0;
    double p99Us = 0;
    bool keptUp = false;
};

// Latency counts the messages received inside the window (so a side that falls behind shows its
// lag); keeping up counts the messages sent inside it.
constexpr double KEEP_UP_P99_US = 250000;
// A run stops once the process has grown by this much: a side far behind queues without bound.
constexpr double MEMORY_LIMIT_MIB = 1024;

enum class Until {
    Behind,     // the subscribers are a second behind: a throughput step has failed
    WindowEnd,  // a latency window runs whole
};

// One window at `rate` ticks/s after a warm-up at the same rate; `stop`, when given, may end it
// early as well.
Result measure(const Shape& shape, Pacer& pacer, Side& side, Subscribers& subscribers, double rate, Until until,
               const std::function<bool()>& stop = std::function<bool()>()) {
    uint64_t ignored = 0;
    subscribers.take(ignored);
    const int64_t start = nowNs() + std::chrono::nanoseconds(shape.warmup).count();
    const int64_t end = start + std::chrono::nanoseconds(shape.window).count();
    subscribers.window().start = start;
    subscribers.window().end = end;
    const uint64_t before = subscribers.received();
    const uint64_t fanout = uint64_t(shape.fanout());
    const double memoryBefore = residentMib();
    int64_t nextMemoryCheck = 0;
    const auto run = pacer.run(
        rate, start, end, [&side](const Tick& t) { side.tick(t); },
        [&](uint64_t sent) {
            if (stop && stop()) return true;
            const int64_t now = nowNs();
            if (now >= nextMemoryCheck) {
                nextMemoryCheck = now + 50000000;
                if (residentMib() - memoryBefore > MEMORY_LIMIT_MIB) return true;
            }
            return until == Until::Behind &&
                   sent * fanout > subscribers.received() - before + uint64_t(rate) * fanout;
        });
    const uint64_t expected = run.inWindow * fanout;
    if (!run.stoppedBehind) {
        const auto limit = Clock::now() + 1s;
        while (Clock::now() < limit && subscribers.sentInWindow() < expected) std::this_thread::sleep_for(1ms);
    }
    uint64_t arrived = 0;
    std::vector<int64_t> samples = subscribers.take(arrived);
    if (g_timeline) {
        const std::vector<int64_t> worst = subscribers.takeWorst();
        std::vector<size_t> order(worst.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return worst[a] > worst[b]; });
        // The start on the monotonic clock, to line the window up with a trace (perf -k CLOCK_MONOTONIC).
        std::printf("  window from %.6f s, worst 10 ms stretches (ms from the start: largest latency us):",
                    double(start) / 1e9);
        for (size_t i = 0; i < order.size() && i < 8; ++i)
            std::printf(" %zu: %.0f", order[i] * 10, double(worst[order[i]]) / 1000.0);
        std::printf("\n");
    }
    Result r;
    if (samples.empty()) return r;
    std::sort(samples.begin(), samples.end());
    r.p50Us = double(samples[samples.size() / 2]) / 1000.0;
    r.p99Us = double(samples[samples.size() * 99 / 100]) / 1000.0;
    r.keptUp = !run.stoppedBehind && arrived >= expected && r.p99Us <= KEEP_UP_P99_US;
    return r;
}

// The highest rate kept up: from the base rate up by the step factor until one fails, or down
// until one passes. 0 when none down to a 64th of the base.
double highestRate(const Shape& shape, Pacer& pacer, const std::function<std::unique_ptr<Side>()>& makeSide) {
    double best = 0;
    double rate = shape.rate;
    bool goingUp = true;
    for (int steps = 0; steps < 16; ++steps) {
        // A fresh side for each step: a failed step leaves a backlog behind.
        auto side = makeSide();
        Subscribers subscribers(shape);
        if (!subscribers.start(side->port())) {
            std::fprintf(stderr, "subscriptions did not complete\n");
            return best;
        }
        const Result r = measure(shape, pacer, *side, subscribers, rate, Until::Behind);
        std::fprintf(stderr, "  %.0f ticks/s: p50 %.0f us, p99 %.0f us, %s\n", rate, r.p50Us, r.p99Us,
                     r.keptUp ? "kept up" : "fell behind");
        if (r.keptUp) {
            best = rate;
            if (!goingUp) break;
            rate *= shape.step;
        } else {
            if (best > 0) break;
            goingUp = false;
            rate /= shape.step;
            if (rate < shape.rate / 64) break;
        }
    }
    return best;
}

// Every log line of the run goes to one file; the level is the root's.
void configureLog(const std::string& folder, const std::string& path) {
    std::setlocale(LC_ALL, "C.UTF-8");
    const std::string properties = folder + "/log4cxx.properties";
    std::ofstream(properties) << "log4j.rootLogger=WARN, f\n"
                                 "log4j.appender.f=org.apache.log4j.FileAppender\n"
                                 "log4j.appender.f.File=" << path << "\n"
                                 "log4j.appender.f.layout=org.apache.log4j.PatternLayout\n"
                                 "log4j.appender.f.layout.ConversionPattern=%d %p|%m%n\n";
    log4cxx::PropertyConfigurator::configure(log4cxx::File(properties));
}

void setLevel(const log4cxx::LevelPtr& level) { log4cxx::Logger::getRootLogger()->setLevel(level); }

// Follows a log file from where it is now: each call says whether the text has appeared since. It
// reads only what was added: the log of the earlier steps may be large, and reading it whole
// every 100 ms would load the process under measurement.
class LogWatch {
public:
    explicit LogWatch(const std::string& path) : m_in(path, std::ios::binary) { m_in.seekg(0, std::ios::end); }
    // The same text on every call.
    bool seen(const std::string& text) {
        char buffer[1 << 16];
        for (;;) {
            m_in.read(buffer, sizeof buffer);
            const std::streamsize got = m_in.gcount();
            if (got <= 0) break;
            m_tail.append(buffer, size_t(got));
            if (m_tail.find(text) != std::string::npos) return true;
            // Keep what could still be the start of the text.
            if (m_tail.size() > text.size()) m_tail.erase(0, m_tail.size() - text.size());
        }
        m_in.clear();  // at the end for now; the file grows
        return false;
    }

private:
    std::ifstream m_in;
    std::string m_tail;
};

struct Latency {
    Result result;
    double rssMib = 0;
};

Latency latencyAtBase(const Shape& shape, Pacer& pacer, Side& side, bool rss) {
    Subscribers subscribers(shape);
    const double before = rss ? rssMib() : 0;
    if (!subscribers.start(side.port())) std::fprintf(stderr, "subscriptions did not complete\n");
    Latency l;
    l.result = measure(shape, pacer, side, subscribers, shape.rate, Until::WindowEnd);
    if (rss) l.rssMib = rssMib() - before;
    return l;
}

using benchsupport::median;

// LATENCY_ROUNDS rounds of the reference's window and the quoter's at WARN and at INFO, the
// reference first in every other round; each side's p50 and p99 are the medians of its windows'
// (kept up only when every window kept up), the quoter's memory that of its first WARN window.
constexpr int LATENCY_ROUNDS = 5;
Latency latencyRounds(const Shape& shape, Pacer& pacer, const std::function<std::unique_ptr<Side>()>& makeReference,
                      const std::function<std::unique_ptr<Side>()>& makeQuoter, Latency& warn, Latency& info) {
    std::vector<Latency> ref, w, in;
    const auto quoterWindows = [&](int round) {
        auto side = makeQuoter();
        w.push_back(latencyAtBase(shape, pacer, *side, round == 0));
        side.reset();
        setLevel(log4cxx::Level::getInfo());
        side = makeQuoter();
        in.push_back(latencyAtBase(shape, pacer, *side, false));
        setLevel(log4cxx::Level::getWarn());
    };
    for (int round = 0; round < LATENCY_ROUNDS; ++round) {
        if (round % 2 == 1) quoterWindows(round);
        {
            auto side = makeReference();
            ref.push_back(latencyAtBase(shape, pacer, *side, false));
        }
        if (round % 2 == 0) quoterWindows(round);
        std::fprintf(stderr, "latency round %d (us): reference p50 %.0f p99 %.0f; quoter WARN p50 %.0f p99 %.0f; "
                     "quoter INFO p50 %.0f p99 %.0f\n", round + 1, ref.back().result.p50Us, ref.back().result.p99Us,
                     w.back().result.p50Us, w.back().result.p99Us, in.back().result.p50Us, in.back().result.p99Us);
    }
    const auto merged = [](const std::vector<Latency>& windows) {
        Latency l;
        std::vector<double> p50, p99;
        l.result.keptUp = true;
        for (const Latency& one : windows) {
            p50.push_back(one.result.p50Us);
            p99.push_back(one.result.p99Us);
            l.result.keptUp = l.result.keptUp && one.result.keptUp;
        }
        l.result.p50Us = median(p50);
        l.result.p99Us = median(p99);
        l.rssMib = windows.front().rssMib;
        return l;
    };
    warn = merged(w);
    info = merged(in);
    return merged(ref);
}

// The others' results beside a subscriber of every instrument that never reads, from its
// subscribing until the quoter closes it at the queue cap; and how long that took.
Result withSlowHalf(const Shape& shape, Pacer& pacer, const std::string& logPath, double rate,
                    const std::function<std::unique_ptr<Side>()>& makeQuoter, double& seconds) {
    auto side = makeQuoter();
    Subscribers subscribers(shape);
    subscribers.start(side->port());
    LogWatch watch(logPath);
    boost::asio::io_context io;
    tcp::socket slow(io);
    slow.open(tcp::v4());
    const int small = 4096;
    ::setsockopt(slow.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    slow.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), side->port()));
    const uint16_t slowPort = slow.local_endpoint().port();
    std::vector<char> out, one;
    for (int i = 0; i < shape.instruments; ++i) {
        bson::BSONObjBuilder params;
        params.append("market", "SHFE").append("stock", code(i)).append("metaId", 1010).append("period", 0LL);
        net::buildPacket(net::makeRequest("subscribeByCount", params.obj()), i + 1, net::PACKET_RPC, one);
        out.insert(out.end(), one.begin(), one.end());
    }
    boost::asio::write(slow, boost::asio::buffer(out));
    // Until the quoter closes it, at most 60 s; the resident memory is sampled meanwhile.
    const std::string lost = "Calc lost 127.0.0.1: " + std::to_string(slowPort) + ", error: ";
    const double before = residentMib();
    std::atomic<bool> sampling{true}, closed{false};
    double peak = before;
    std::thread sampler([&] {
        for (int n = 0; sampling; ++n) {
            peak = std::max(peak, residentMib());
            if (n % 5 == 0 && watch.seen(lost)) closed = true;
            std::this_thread::sleep_for(20ms);
        }
    });
    // Measured from the moment the slow one has asked (no warm-up: its subscribing is part of
    // its cost) until it is closed, and at least one window long.
    Shape longer = shape;
    longer.warmup = 0ms;
    longer.window = 60000ms;
    const auto started = Clock::now();
    const Result r = measure(longer, pacer, *side, subscribers, rate, Until::WindowEnd,
                             [&] { return closed.load() && Clock::now() - started >= shape.window; });
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
    sampling = false;
    sampler.join();
    std::printf("slow subscriber at %.0f ticks/s: slow_subscriber_rss_growth_mib %.1f, closed %s after %.1f s, "
                "others meanwhile p50 %.0f us p99 %.0f us\n",
                rate, peak - before, closed ? "yes" : "no", seconds, r.p50Us, r.p99Us);
    std::fflush(stdout);
    return r;
}

// The same subscribers at the same rate for that long, without the slow one.
Result withoutSlowHalf(const Shape& shape, Pacer& pacer, double rate,
                       const std::function<std::unique_ptr<Side>()>& makeQuoter, double seconds) {
    auto side = makeQuoter();
    Subscribers subscribers(shape);
    subscribers.start(side->port());
    Shape same = shape;
    same.warmup = 0ms;
    same.window = std::chrono::milliseconds(int64_t(seconds * 1000));
    const Result r = measure(same, pacer, *side, subscribers, rate, Until::WindowEnd);
    std::printf("without the slow subscriber at %.0f ticks/s for %.1f s: others p50 %.0f us p99 %.0f us\n", rate,
                seconds, r.p50Us, r.p99Us);
    std::fflush(stdout);
    return r;
}

// Both halves in interleaved rounds, each on a fresh quoter, the halves of a round as long as each
// other: a p99 of a few seconds is set by a handful of scheduling stalls, so one pair says little
// (on a shared host the median of five still swung from 0.8 to 3.6 between back-to-back runs).
// The others' median p99 with the slow subscriber and without it.
constexpr int SLOW_ROUNDS = 9;
std::pair<double, double> slowPair(const Shape& shape, Pacer& pacer, const std::string& logPath, double slowRate,
                                   const std::function<std::unique_ptr<Side>()>& makeQuoter) {
    std::vector<double> with, without;
    double seconds = 0;
    for (int round = 0; round < SLOW_ROUNDS; ++round) {
        // The first round measures the length; later ones put the half without it first every
        // other round, the length of the round before.
        if (round % 2 == 1) without.push_back(withoutSlowHalf(shape, pacer, slowRate, makeQuoter, seconds).p99Us);
        with.push_back(withSlowHalf(shape, pacer, logPath, slowRate, makeQuoter, seconds).p99Us);
        if (round % 2 == 0) without.push_back(withoutSlowHalf(shape, pacer, slowRate, makeQuoter, seconds).p99Us);
    }
    std::printf("others' p99 over %d rounds, median (us): with the slow subscriber %.0f, without %.0f\n",
                SLOW_ROUNDS, median(with), median(without));
    std::fflush(stdout);
    return {median(with), median(without)};
}

}  // namespace

int main(int argc, char** argv) {
    Shape shape;
    // For a profiler, after the shape: "--at RATE [reference]" runs one throughput step of the
    // quoter (or the reference) at that rate, "--slow RATE" the slow-subscriber pair, "--with RATE"
    // and "--without RATE" one half of it (for 2 s); no ratios. "--latency": only the windows at
    // the base rate that open a whole run, and their ratios.
    bool quick = false, referenceOnly = false, latencyOnly = false;
    double atRate = 0, slowOnly = 0, withOnly = 0, withoutOnly = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") quick = true;
        if (arg == "--timeline") g_timeline = true;
        if (arg == "--latency") latencyOnly = true;
        if (arg == "--at" && i + 1 < argc) atRate = std::atof(argv[++i]);
        if (arg == "--slow" && i + 1 < argc) slowOnly = std::atof(argv[++i]);
        if (arg == "--with" && i + 1 < argc) withOnly = std::atof(argv[++i]);
        if (arg == "--without" && i + 1 < argc) withoutOnly = std::atof(argv[++i]);
        if (arg == "reference") referenceOnly = true;
    }
    if (quick) {
        shape.subscribers = 20;
        shape.warmup = 300ms;
        shape.window = 1000ms;
        shape.step = 2;
    }
    char folder[] = "/tmp/quote_bench.XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    ::setenv("XDG_DATA_HOME", folder, 1);
    const std::string logPath = std::string(folder) + "/quote_bench.log";
    configureLog(folder, logPath);

    Pacer pacer(shape);
    int instance = 0;
    auto makeQuoter = [&instance]() -> std::unique_ptr<Side> { return std::make_unique<QuoterSide>(++instance); };
    auto makeReference = [&]() -> std::unique_ptr<Side> {
        return std::make_unique<ReferenceSide>(pacer.templates());
    };
    std::printf("quote_bench%s: %d instruments, %d subscribers x %d instruments (%d per instrument), kind 1010\n",
                quick ? " --quick" : "", shape.instruments, shape.subscribers, shape.perSubscriber, shape.fanout());
    auto removeFolder = [&folder] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    };
    if (atRate > 0) {
        {
            auto side = referenceOnly ? makeReference() : makeQuoter();
            Subscribers subscribers(shape);
            if (subscribers.start(side->port())) {
                const Result r = measure(shape, pacer, *side, subscribers, atRate, Until::Behind);
                std::printf("%s at %.0f ticks/s: p50 %.0f us, p99 %.0f us, %s\n",
                            referenceOnly ? "reference" : "quoter", atRate, r.p50Us, r.p99Us,
                            r.keptUp ? "kept up" : "fell behind");
            }
        }
        removeFolder();
        return 0;
    }
    if (slowOnly > 0 || withOnly > 0 || withoutOnly > 0) {
        double seconds = 2;
        if (slowOnly > 0) slowPair(shape, pacer, logPath, slowOnly, makeQuoter);
        if (withOnly > 0) withSlowHalf(shape, pacer, logPath, withOnly, makeQuoter, seconds);
        if (withoutOnly > 0) withoutSlowHalf(shape, pacer, withoutOnly, makeQuoter, seconds);
        removeFolder();
        return 0;
    }

    // Latency at the base rate, each side fresh, in rounds that take turns to go first: one window's
    // p99 is set by its worst 10 ms, and this host stalls either side for a few ms now and then
    // (both sides' timelines show it), so each side gives the median of its windows' figures.
    Latency warn, info;
    const Latency reference = latencyRounds(shape, pacer, makeReference, makeQuoter, warn, info);
    std::printf("latency at %.0f ticks/s (us): reference p50 %.0f p99 %.0f; quoter WARN p50 %.0f p99 %.0f%s; "
                "quoter INFO p50 %.0f p99 %.0f%s\n",
                shape.rate, reference.result.p50Us, reference.result.p99Us, warn.result.p50Us, warn.result.p99Us,
                warn.result.keptUp ? "" : " (fell behind)", info.result.p50Us, info.result.p99Us,
                info.result.keptUp ? "" : " (fell behind)");
    std::printf("quoter resident memory at %.0f ticks/s: %.1f MiB over the process before it started\n", shape.rate,
                warn.rssMib);
    std::fflush(stdout);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    if (latencyOnly) {
        std::printf("ratio latency_quote_p50 %.3f\n", ratio(warn.result.p50Us, reference.result.p50Us));
        std::printf("ratio latency_quote_p99 %.3f\n", ratio(warn.result.p99Us, reference.result.p99Us));
        std::printf("ratio latency_quote_p99_info %.3f\n", ratio(info.result.p99Us, reference.result.p99Us));
        removeFolder();
        return 0;
    }

    // Highest sustained rate.
    std::fprintf(stderr, "reference:\n");
    const double refRate = highestRate(shape, pacer, makeReference);
    std::fprintf(stderr, "quoter, WARN:\n");
    const double warnRate = highestRate(shape, pacer, makeQuoter);
    setLevel(log4cxx::Level::getInfo());
    std::fprintf(stderr, "quoter, INFO:\n");
    const double infoRate = highestRate(shape, pacer, makeQuoter);
    setLevel(log4cxx::Level::getWarn());
    std::printf("highest sustained rate (ticks/s): reference %.0f, quoter WARN %.0f, quoter INFO %.0f\n", refRate,
                warnRate, infoRate);
    std::fflush(stdout);

    // A subscriber of every instrument that never reads, beside the others, at the base rate or
    // the highest the quoter sustained when that is lower.
    const double slowRate = std::min(shape.rate, std::max(warnRate, shape.rate / 64));
    const auto slow = slowPair(shape, pacer, logPath, slowRate, makeQuoter);

    std::printf("ratio latency_quote_p50 %.3f\n", ratio(warn.result.p50Us, reference.result.p50Us));
    std::printf("ratio latency_quote_p99 %.3f\n", ratio(warn.result.p99Us, reference.result.p99Us));
    std::printf("ratio throughput_ticks %.3f\n", ratio(warnRate, refRate));
    std::printf("ratio latency_quote_p99_info %.3f\n", ratio(info.result.p99Us, reference.result.p99Us));
    std::printf("ratio throughput_ticks_info %.3f\n", ratio(infoRate, refRate));
    std::printf("ratio slow_subscriber_others_p99 %.3f\n", ratio(slow.first, slow.second));
    std::fflush(stdout);
    removeFolder();
    return 0;
}

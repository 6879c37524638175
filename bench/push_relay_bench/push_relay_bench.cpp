// Order pushes of one trade user on loopback: an order event handed to the user (as its trader
// client's signal does) is checked, serialised once per connection and written to every connection
// of the user, which logged in through the portal, the center, the proxy and the simulated account
// server. Reference: raw Boost.Asio writing the same notification bytes (built per connection) to
// the same number of connections from one thread. Receivers are one blocking reader thread per
// connection on both sides. Figures per 1, 8 and 32 connections: signal-to-receive latency (median
// and p99 over every connection's receipt, one event in flight) and pushes received per second
// with events fired back to back. Log level WARN.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "NetTestUtil.h"
#include "SimAccountServer.h"
#include "ServiceBenchKit.h"
#include "TempDir.h"
#include "TraderClient/QuoterClientManager.h"
#include "core/ServiceConfig.h"
#include "net/Packet.h"
#include "net/RPCMessage.h"
#include "records/FieldIO.h"
#include "sessions/ServiceCenter.h"
#include "sessions/ServicePortal.h"
#include "sessions/TradeUser.h"
#include "utils/LogCenter.h"
#include "webconfig/ServiceWebConfig.h"

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

// The first tenth only warms up: events 0 to 199 are sent but left out, so 1,800 events per
// connection enter the percentiles.
constexpr int LATENCY_EVENTS = 2000;
constexpr int THROUGHPUT_EVENTS = 5000;
constexpr int ROUNDS = 3;
// The simulated account server, the web configuration, the login and the user lookup all use this
// name, and they have to agree.
const char* const kUser = "bench";
const char* const kPassword = "pw-bench";

// The orders carry this account and the user's web configuration lists it; its sub-account "s1" is
// also the id of the account configuration in main.
zaduviriv::CAccountInfo benchAccount() {
    zaduviriv::CAccountInfo a;
    a.m_nPlatformID = 901;
    a.m_nBrokerID = 1;
    a.m_nAccountType = 0;
    a.m_strAccountID = "B1";
    a.m_strSubAccount = "s1";
    return a;
}

// The event number travels as the order reference, from which the reader threads recover it. Both
// sides send orders built here, so their payloads are alike.
std::shared_ptr<zaduviriv::CFtOrderDetail> makeOrder(int n) {
    auto o = std::make_shared<zaduviriv::CFtOrderDetail>();
    o->m_accountInfo = benchAccount();
    o->m_strInstrumentID = "rb2405";
    o->m_strOrderRef = std::to_string(n);
    o->m_nVolumeTotalOriginal = 3;
    o->m_dLimitPrice = 3512.0;
    o->m_nDirection = 0;
    return o;
}

// Receipt times by event number, filled by the reader threads.
class Receipts {
public:
    // Call it only when no event is in flight: a late receipt would count towards the new phase.
    // run() waits for every receipt of one phase before it starts the next.
    void reset(int events, int connections) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_times.assign(static_cast<size_t>(events) * connections, Clock::time_point());
        m_connections = connections;
        m_count = 0;
    }
    void record(int connection, int event) {
        // The time is taken before the lock, so waiting for another reader does not add to the
        // latency.
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        // One row per event, one column per connection: with 8 connections, event 5 on connection
        // 3 goes to 5 * 8 + 3 = 43.
        const size_t at = static_cast<size_t>(event) * m_connections + connection;
        if (at < m_times.size()) m_times[at] = now;
        // Raised after the time is stored, so whoever sees the full count finds every time in
        // place.
        ++m_count;
    }
    // Reads the atomic without the mutex, so the polling in run() does not hold up the readers.
    long count() const { return m_count.load(); }
    std::vector<Clock::time_point> times() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }

private:
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_times;
    int m_connections = 1;
    std::atomic<long> m_count{0};
};

// One blocking reader per connection: every "pushOrder" notification's order number.
class Reader {
public:
    // Connects at once but does not read yet. The login answer comes over the same socket, so
    // start() has to wait until the side has admitted the connection.
    Reader(uint16_t port, int index, Receipts& receipts) : m_index(index), m_receipts(receipts) { m_peer.connect(port); }
    nettest::RawPeer& peer() { return m_peer; }
    void start() {
        m_thread = std::thread([this] {
            for (;;) {
                const nettest::Received r = nettest::readPacket(m_peer);
                // A zero length marks the end of the connection, and it is how stop() gets this
                // thread to finish.
                if (r.header.length == 0) return;
                if (r.header.type != net::PACKET_NOTIFICATION) continue;
                const bson::BSONObj doc = r.doc();
                if (doc["method"].str() != "pushOrder") continue;
                m_receipts.record(m_index, std::stoi(doc["params"].Obj()["order"].Obj()["m_strOrderRef"].str()));
            }
        });
    }
    // The shutdown wakes the blocking read, which then yields an empty packet and ends the thread;
    // without it the join could wait forever.
    void stop() {
        boost::system::error_code ignored;
        m_peer.socket().shutdown(tcp::socket::shutdown_both, ignored);
        if (m_thread.joinable()) m_thread.join();
    }

private:
    int m_index;
    Receipts& m_receipts;
    nettest::RawPeer m_peer;
    std::thread m_thread;
};

// ---------------------------------------------------------------------------------------------
// Project: the portal, the center with the real proxy, the trade user of every connection.

class Center : public zaduviriv::CServiceCenter {
public:
    explicit Center(zaduviriv::CQuoterClientManager* quotes) : CServiceCenter(quotes) {}
};
using servicebench::Config;
using servicebench::Portal;
using servicebench::Quotes;
using servicebench::WebConfig;

struct ProjectSide {
    // Members are built in the order of their declarations, not of this list, so the portal is
    // given the center's address before the center is built. The portal starts in the body, when
    // all members exist.
    ProjectSide(const std::string& configPath) : portal(&center), quotes(&web), center(&quotes) {
        config.load(configPath);
        portal.start(&config);
        portal.startThread();
    }
    ~ProjectSide() { portal.stop(); }
    // The configuration asks for port 0, so the port actually bound has to be read back from the
    // server.
    uint16_t port() const { return portal.server()->localPort(); }

    // The connection logs in through the proxy as the trading client (3, bench).
    bool admit(Reader& reader) {
        bson::BSONObjBuilder param;
        // The client id 3 and the user name must match the ClientInfo that fire() looks up.
        param.append("user", kUser).append("password", kPassword).append("client_id", 3).append("cmd", 0);
        bson::BSONObjBuilder request;
        request.append("function", "login").append("param", param.obj());
        bson::BSONObjBuilder call;
        call.append("func", "proxy").append("params", request.obj());
        reader.peer().write(nettest::packet(call.obj(), 1));
        // Read on the calling thread, before the reader thread exists, so the two never compete
        // for the answer.
        const nettest::Received r = nettest::readPacket(reader.peer());
        return r.header.length != 0 && r.doc()["status"].numberInt() == 0;
    }
    void fire(int n) {
        // Looked up at the first event, since the user is there only after a login, then kept for
        // all later runs on this project.
        if (!user) user = center.findUser(zaduviriv::ClientInfo{3, kUser});
        user->onUpdateOrder(makeOrder(n));
    }

    WebConfig web;
    Config config;
    Portal portal;
    Quotes quotes;
    Center center;
    zaduviriv::CFtTradeUser* user = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Reference: an acceptor and one I/O thread that writes each event to every connection.

struct ReferenceSide {
    // Port 0 picks a free loopback port. The work guard keeps run() from returning while no event
    // is queued.
    ReferenceSide() : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), work(io.get_executor()) {
        thread = std::thread([this] { io.run(); });
    }
    ~ReferenceSide() {
        // The thread is joined before the sockets and the io_context it uses are destroyed.
        work.reset();
        io.stop();
        thread.join();
    }
    uint16_t port() const { return acceptor.local_endpoint().port(); }
    bool admit(Reader&) {
        // The list has no lock: run() admits every connection before it fires the first event, and
        // only then does the I/O thread walk it.
        sockets.push_back(std::make_unique<tcp::socket>(io));
        // Returns promptly, because the Reader's constructor has already connected.
        acceptor.accept(*sockets.back());
        sockets.back()->set_option(tcp::no_delay(true));
        return true;
    }
    void fire(int n) {
        // The order is built on the caller's thread, while packing and writing happen on the I/O
        // thread. fire() returns without waiting for either.
        boost::asio::post(io, [this, order = makeOrder(n)] {
            for (auto& socket : sockets) {
                bson::BSONObjBuilder params;
                utils::writeField(params, "order", *order);
                std::vector<char> bytes;
                net::buildPacket(net::makeNotification("pushOrder", params.obj()), 0, net::PACKET_NOTIFICATION, bytes);
                boost::system::error_code ignored;
                boost::asio::write(*socket, boost::asio::buffer(bytes), ignored);
            }
        });
    }

    boost::asio::io_context io;
    tcp::acceptor acceptor;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    std::thread thread;
};

// The percentiles are in microseconds; the rate is receipts per second, summed over the
// connections.
struct Figures {
    double p50 = 0, p99 = 0, rate = 0;
};

// Takes the element at the rounded-down position without interpolating: for 1,800 values p99 is
// index 1781, and for three values the median is index 1. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * (v.size() - 1))];
}

// Yields instead of sleeping, so a timer's granularity does not delay the next event. After 30 s
// it gives up, and run() then ends the process rather than report a partial figure.
bool waitFor(const std::function<bool()>& done) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// A side needs port(), admit() and fire(). Each connection is opened, admitted and only then read
// by its own thread, and both phases use the same connections.
template <class Side>
Figures run(Side& side, int connections) {
    Receipts receipts;
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < connections; ++i) {
        readers.push_back(std::make_unique<Reader>(side.port(), i, receipts));
        if (!side.admit(*readers.back())) {
            std::fprintf(stderr, "login failed\n");
            std::exit(1);
        }
        readers.back()->start();
    }
    Figures f;
    // Latency: one event in flight, every connection's receipt counts.
    receipts.reset(LATENCY_EVENTS, connections);
    std::vector<Clock::time_point> sent(LATENCY_EVENTS);
    for (int n = 0; n < LATENCY_EVENTS; ++n) {
        // Stamped before fire(), so building the order and handing it over are part of the
        // latency.
        sent[n] = Clock::now();
        side.fire(n);
        // The count runs on through the phase: with 8 connections, event 0 is complete at 8
        // receipts and event 9 at 80.
        if (!waitFor([&] { return receipts.count() >= static_cast<long>(n + 1) * connections; })) std::exit(1);
    }
    std::vector<double> us;
    const auto times = receipts.times();
    for (int n = LATENCY_EVENTS / 10; n < LATENCY_EVENTS; ++n)
        for (int c = 0; c < connections; ++c)
            us.push_back(std::chrono::duration<double, std::micro>(times[static_cast<size_t>(n) * connections + c] - sent[n]).count());
    f.p50 = percentile(us, 0.5);
    f.p99 = percentile(us, 0.99);
    // Throughput: events back to back.
    receipts.reset(THROUGHPUT_EVENTS, connections);
    const auto start = Clock::now();
    for (int n = 0; n < THROUGHPUT_EVENTS; ++n) side.fire(n);
    if (!waitFor([&] { return receipts.count() >= static_cast<long>(THROUGHPUT_EVENTS) * connections; })) std::exit(1);
    // Every connection's receipt counts: 5,000 events to 8 connections are 40,000 receipts, which
    // in half a second would be 80,000 per second.
    f.rate = receipts.count() / std::chrono::duration<double>(Clock::now() - start).count();
    // The readers write into the local receipts, so their threads end before this function
    // returns.
    for (auto& r : readers) r->stop();
    return f;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

int main() {
    krtest::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    const std::string properties = dir.write("log.properties",
                                             "log4j.rootLogger=WARN, f\n"
                                             "log4j.appender.f=org.apache.log4j.FileAppender\n"
                                             "log4j.appender.f.File=" + dir.path() + "/bench.log\n"
                                             "log4j.appender.f.layout=org.apache.log4j.PatternLayout\n");
    utils::CLogCenter::instance()->init(properties);

    simaccount::AccountConfig accounts;
    // The server gets the hash of the same password that admit() sends in the login.
    accounts.users[kUser] = simaccount::hashPassword(kPassword);
    simaccount::SimAccountServer sim(accounts);
    sim.start();
    // The simulated server has to be running already, since its port is written into this
    // configuration.
    const std::string config = dir.write(
        "service.xml", "<?xml version=\"1.0\"?>\n<Root><Global ip=\"127.0.0.1\" port=\"0\" portal_thread=\"1\" "
                       "proxyip=\"127.0.0.1\" proxyport=\"" + std::to_string(sim.port()) + "\"/></Root>\n");
    // The account is the user's (no broker address: no trader client, the user relays what it is
    // handed).
    zaduviriv::CFtAccountGroupConfig group;
    group.m_strName = "p1";
    group.m_accounts = {benchAccount()};
    zaduviriv::CFtAccountConfig accountConfig;
    accountConfig.m_strSubAccountID = "s1";
    zaduviriv::CServiceWebConfig::instance()->update(kUser, {benchAccount()}, {accountConfig}, {group}, {}, nullptr);

    // One project serves every round and size, while each run of the reference gets a fresh
    // server.
    ProjectSide project(config);
    const int sizes[] = {1, 8, 32};
    std::vector<Figures> mine[3], theirs[3];
    for (int round = 0; round < ROUNDS; ++round) {
        for (int s = 0; s < 3; ++s) {
            // Both sides run one after the other at each size, so a slow drift of the host affects
            // them alike.
            ReferenceSide reference;
            theirs[s].push_back(run(reference, sizes[s]));
            mine[s].push_back(run(project, sizes[s]));
        }
    }
    double ratioP50 = 0, ratioP99 = 0, ratio8 = 0;
    for (int s = 0; s < 3; ++s) {
        std::vector<double> p50, p99, rate, rp50, rp99, rrate;
        for (const Figures& f : mine[s]) p50.push_back(f.p50), p99.push_back(f.p99), rate.push_back(f.rate);
        for (const Figures& f : theirs[s]) rp50.push_back(f.p50), rp99.push_back(f.p99), rrate.push_back(f.rate);
        std::printf("%2d connections: push p50 %.1f us (raw %.1f), p99 %.1f us (raw %.1f), %.0f pushes/s (raw %.0f)\n",
                    sizes[s], median(p50), median(rp50), median(p99), median(rp99), median(rate), median(rrate));
        if (sizes[s] == 1) {
            // For latency a ratio below 1 favours the project; for the throughput ratio below, it
            // is one above 1.
            ratioP50 = median(p50) / median(rp50);
            ratioP99 = median(p99) / median(rp99);
        }
        if (sizes[s] == 8) ratio8 = median(rate) / median(rrate);
    }
    std::printf("ratio latency_push_p50 %.3f\n", ratioP50);
    std::printf("ratio latency_push_p99 %.3f\n", ratioP99);
    std::printf("ratio throughput_push_8conn %.3f\n", ratio8);
    // _Exit does not flush the standard streams, so without this, buffered figures could be lost
    // when the output goes to a file or pipe.
    std::fflush(stdout);
    // The service's objects live for the process: leave without tearing them down.
    std::_Exit(0);
}

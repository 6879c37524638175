// "future_trade" on loopback: a trading client's request through the service's portal and center
// to a trade user that answers at once on its own thread (an unknown function's error), against
// a raw Boost.Asio server that answers the same framed bytes in its read handler. Both sides serve
// on one I/O thread, every client connection has a thread of its own; the same raw client calls
// both. Figures: latency with one call in flight on one connection (median, p99), throughput with
// 32 calls in flight on 1 and on 16 connections; each the median of alternating rounds. Log level
// WARN, so no request writes a line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "RpcBenchKit.h"
#include "SessionRecorders.h"
#include "ServiceBenchKit.h"
#include "TempDir.h"
#include "TraderClient/QuoterClientManager.h"
#include "core/ServiceConfig.h"
#include "sessions/ServiceCenter.h"
#include "sessions/ServicePortal.h"
#include "utils/LogCenter.h"
#include "webconfig/ServiceWebConfig.h"

namespace {

using namespace rpcbench;
using nettest::IoThreads;

constexpr int ROUNDS = 3;
constexpr int IN_FLIGHT = 32;

// The request of connection i: user "u<i>", client id 7.
bson::BSONObj request(int i) {
    bson::BSONObjBuilder b;
    b.append("function", "insertOrder").append("param", payload()).append("user", "u" + std::to_string(i)).append("client_id", 7);
    return b.obj();
}

class TradeClient : public RawClient {
public:
    TradeClient(boost::asio::io_context& io, uint16_t port, int i)
        : RawClient(io, port, "future_trade", [p = request(i)] { return p; }) {}
    std::string address() { return "127.0.0.1:" + std::to_string(socket().local_endpoint().port()); }
};

// ---------------------------------------------------------------------------------------------
// Project: portal, center (with the recording proxy) and one trade user per connection.

class Center : public zaduviriv::CServiceCenter {
public:
    explicit Center(zaduviriv::CQuoterClientManager* quotes) : CServiceCenter(quotes) {
        m_pProxyManager = sessionrec::makeRecordingProxy(this);
    }
};
using servicebench::Config;
using servicebench::Portal;
using servicebench::Quotes;
using servicebench::WebConfig;

struct ProjectSide {
    explicit ProjectSide(const std::string& configPath) : portal(&center), quotes(&web), center(&quotes) {
        config.load(configPath);
        portal.start(&config);
        portal.startThread();
    }
    ~ProjectSide() { portal.stop(); }
    uint16_t port() const { return portal.server()->localPort(); }
    // The proxy admits the connection as its user, which the center creates.
    void admit(TradeClient& client, int i) {
        const zaduviriv::ClientInfo info{7, "u" + std::to_string(i)};
        sessionrec::setClient(client.address(), info);
        std::promise<bool> loaded;
        center.addUser(client.address(), info, [&loaded](bool ok) { loaded.set_value(ok); });
        loaded.get_future().wait();
    }

    WebConfig web;
    Config config;
    // The center holds the portal's connections: it goes first, the portal's I/O service last.
    Portal portal;
    Quotes quotes;
    Center center;
};

struct Figures {
    std::vector<double> p50, p99, t1, t16;
};

template <class Setup>
void measure(int connections, Setup& setup, const std::function<void(std::vector<Caller*>&)>& run) {
    std::vector<std::unique_ptr<IoThreads>> io;
    std::vector<std::shared_ptr<TradeClient>> clients;
    std::vector<Caller*> callers;
    for (int i = 0; i < connections; ++i) {
        io.push_back(std::make_unique<IoThreads>(1));
        clients.push_back(std::make_shared<TradeClient>(io.back()->io, setup.port(), i));
        setup.admit(*clients.back(), i);
        clients.back()->start();
        callers.push_back(clients.back().get());
    }
    run(callers);
    for (auto& c : clients) {
        boost::system::error_code ignored;
        c->socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    // The clients go while their I/O services still exist.
    callers.clear();
    clients.clear();
    io.clear();
}

template <class Setup>
void round(const std::function<std::unique_ptr<Setup>()>& make, Figures& f) {
    {
        auto setup = make();
        measure<Setup>(1, *setup, [&](std::vector<Caller*>& c) {
            const Latency l = measureLatency(*c[0]);
            f.p50.push_back(l.p50);
            f.p99.push_back(l.p99);
        });
    }
    {
        auto setup = make();
        measure<Setup>(1, *setup, [&](std::vector<Caller*>& c) { f.t1.push_back(measureThroughput(c, IN_FLIGHT)); });
    }
    {
        auto setup = make();
        measure<Setup>(16, *setup, [&](std::vector<Caller*>& c) { f.t16.push_back(measureThroughput(c, IN_FLIGHT)); });
    }
}

// ---------------------------------------------------------------------------------------------
// Reference: the raw server answers {"params": param, "status": 0} in its read handler.

struct ReferenceSide {
    ReferenceSide() : server(io.io, [](const bson::BSONObj& params) { return params["param"].Obj(); }) {}
    uint16_t port() const { return server.port(); }
    void admit(TradeClient&, int) {}
    IoThreads io{1};
    RawServer server;
};

}  // namespace

int main() {
    krtest::TempDir dir;
    const std::string properties = dir.write("log.properties",
                                             "log4j.rootLogger=WARN, f\n"
                                             "log4j.appender.f=org.apache.log4j.FileAppender\n"
                                             "log4j.appender.f.File=" + dir.path() + "/bench.log\n"
                                             "log4j.appender.f.layout=org.apache.log4j.PatternLayout\n");
    utils::CLogCenter::instance()->init(properties);
    const std::string config = dir.write("service.xml",
                                         "<?xml version=\"1.0\"?>\n<Root><Global ip=\"127.0.0.1\" port=\"0\" portal_thread=\"1\"/></Root>\n");

    Figures project, reference;
    const std::function<std::unique_ptr<ProjectSide>()> makeProject = [&] { return std::make_unique<ProjectSide>(config); };
    const std::function<std::unique_ptr<ReferenceSide>()> makeReference = [] { return std::make_unique<ReferenceSide>(); };
    for (int i = 0; i < ROUNDS; ++i) {
        if (i % 2 == 0) round<ReferenceSide>(makeReference, reference);
        round<ProjectSide>(makeProject, project);
        if (i % 2 != 0) round<ReferenceSide>(makeReference, reference);
    }
    const double p50 = median(project.p50), rp50 = median(reference.p50);
    const double p99 = median(project.p99), rp99 = median(reference.p99);
    const double t1 = median(project.t1), rt1 = median(reference.t1);
    const double t16 = median(project.t16), rt16 = median(reference.t16);
    std::printf("%-40s %14s %14s\n", "figure", "project", "reference");
    std::printf("%-40s %14.1f %14.1f\n", "latency p50 (us)", p50, rp50);
    std::printf("%-40s %14.1f %14.1f\n", "latency p99 (us)", p99, rp99);
    std::printf("%-40s %14.0f %14.0f\n", "throughput 1 conn, 32 in flight (/s)", t1, rt1);
    std::printf("%-40s %14.0f %14.0f\n", "throughput 16 conn, 32 in flight (/s)", t16, rt16);
    std::printf("ratio latency_trade_p50 %.3f\n", p50 / rp50);
    std::printf("ratio latency_trade_p99 %.3f\n", p99 / rp99);
    std::printf("ratio throughput_trade_16conn %.3f\n", t16 / rt16);
    return 0;
}

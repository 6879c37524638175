// RPC round trips on loopback: the framework's RPC server and client against a raw Boost.Asio
// server and client with the same framing (12-byte big-endian header, BSON body parsed and rebuilt
// per message) and nothing else. Measures the latency of one call in flight (median, p99) and the
// pipelined throughput with 64 calls in flight per connection over 1 and 4 connections, the server on
// one I/O thread and every client connection on one of its own (see Layout). Each figure is the
// median of several alternating rounds of the two sides.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "RpcBenchKit.h"
#include "net/RPCClient.h"
#include "net/RPCServer.h"

namespace {

using namespace rpcbench;
using nettest::IoThreads;

constexpr int ROUNDS = 5;

// The reference's client: an echo call with the payload.
class RawEchoClient : public RawClient {
public:
    RawEchoClient(boost::asio::io_context& io, uint16_t port) : RawClient(io, port, "echo", [] { return payload(); }) {}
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
        if (which == "reference") runSide<RawServer, RawEchoClient>(layout, connections, one);
        // Mixed pairs tell the server's share from the client's.
        if (which == "project-server") runSide<ProjectServer, RawEchoClient>(layout, connections, one);
        if (which == "project-client") runSide<RawServer, ProjectCaller>(layout, connections, one);
        if (!side.throughput1.empty())
            std::printf("%s pipelined %d conn: %.0f calls/s\n", argv[1], connections, side.throughput1[0]);
        return 0;
    }
    Side project, reference;
    for (int i = 0; i < ROUNDS; ++i) {
        // Each side goes first in every other round, so neither always meets a warmer machine.
        if (i % 2 == 0) runRound<RawServer, RawEchoClient>(reference);
        runRound<ProjectServer, ProjectCaller>(project);
        if (i % 2 != 0) runRound<RawServer, RawEchoClient>(reference);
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

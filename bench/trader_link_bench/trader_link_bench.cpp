// The trader client's link on the "order" broker function:
// (a) the envelope: the stub's orderAsync building its fields and CTraderClient::makeRequest
//     wrapping them, against the same envelope written key by key on the BSON layer;
// (b) the round trip of orderAsync to the fake broker host answering at once (one call in flight,
//     and 64), against the raw Boost.Asio reference with the same framing whose client builds the
//     envelope key by key and whose server reads the content and answers {"RequestID": n}.
// Server and client each run one I/O thread. Each figure is the median of alternating rounds.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FakeBrokerHost.h"
#include "NetTestUtil.h"
#include "RpcBenchKit.h"
#include "TraderClient/TraderClient.h"
#include "utils/LogCenter.h"

namespace {

using namespace rpcbench;
using zaduviriv::CTraderClient;

constexpr int ROUNDS = 5;
constexpr int ENVELOPES = 200000;
constexpr int REQUEST_ID = 1001;

// ---------------------------------------------------------------------------------------------
// (a) Envelopes.

// The stub with a transport that only builds the envelope, as CTraderClient's does before sending.
class EnvelopeStub : public zaduviriv::rpc_Broker_client {
public:
    EnvelopeStub() { m_client = std::make_shared<net::RPCClient>(m_io, "127.0.0.1", 1); }
    ~EnvelopeStub() override { m_client.reset(); }
    void callAsync(const std::string& func, const bson::BSONObj& params, ReplyCallback) override {
        last = CTraderClient::makeRequest(func, params);
    }
    bson::BSONObj last;

private:
    boost::asio::io_context m_io;
};

bson::BSONObj referenceEnvelope(int orderRef) {
    bson::BSONObjBuilder b(192);
    b.append("encryption", 0);
    {
        bson::BSONObjBuilder c = b.subobjStart("content");
        c.append("func", "order");
        c.append("InstrumentID", "IF2412");
        c.append("OffsetFlag", 48);
        c.append("HedgeFlag", 49);
        c.append("Direction", 48);
        c.append("Price", 3712.4);
        c.append("Volume", 1.0);
        c.append("OrderPriceType", 50);
        c.append("OrderRef", orderRef);
    }
    return b.obj();
}

// Nanoseconds per envelope: the fastest of several batches, so a batch that another process
// interrupted does not count.
template <class F>
double perEnvelope(F build) {
    constexpr int BATCHES = 10;
    long long bytes = 0;
    double best = 0;
    for (int batch = 0; batch < BATCHES; ++batch) {
        const auto t0 = Clock::now();
        for (int i = 0; i < ENVELOPES / BATCHES; ++i) bytes += build(i).objsize();
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / (ENVELOPES / BATCHES);
        if (batch == 0 || ns < best) best = ns;
    }
    if (bytes == 0) std::fprintf(stderr, "no envelope built\n");
    return best;
}

double projectEnvelopes(EnvelopeStub& stub) {
    const zaduviriv::rpc_Broker_client::OrderCallback ignored;
    return perEnvelope([&](int i) {
        stub.orderAsync("IF2412", 48, 49, 48, 3712.4, 1.0, 50, i, ignored);
        return stub.last;
    });
}

// ---------------------------------------------------------------------------------------------
// (b) Round trips.

// The project: a logged-in trader client and the fake host on one thread each.
struct ProjectLink {
    ProjectLink() {
        brokertest::FakeBrokerHost::Options options;
        options.threads = 1;
        options.record = false;
        host = std::make_unique<brokertest::FakeBrokerHost>(options);
        bson::BSONObjBuilder reply;
        reply.append("RequestID", REQUEST_ID);
        host->script("order", brokertest::Script::reply(reply.obj()));
        zaduviriv::CAccountInfo account;
        account.m_strAccountID = "8001";
        client = std::make_shared<CTraderClient>(account, host->address());
        client->startThread();
        client->CRPCClient::connect(nullptr);
        if (!nettest::waitUntil([&] { return client->isConnected(); })) std::fprintf(stderr, "no connection\n");
        bool ok = false;
        int id = 0;
        std::string text;
        zaduviriv::LoginResponse response;
        client->login(3, 1, 0, "8001", "pw", {"tcp://127.0.0.1:1"}, "", ok, id, text, response, nullptr);
        if (!ok) std::fprintf(stderr, "login failed\n");
    }
    ~ProjectLink() {
        client->shutdown();
        client.reset();
        host.reset();
    }
    std::unique_ptr<brokertest::FakeBrokerHost> host;
    std::shared_ptr<CTraderClient> client;
};

class ProjectCaller : public Caller {
public:
    explicit ProjectCaller(CTraderClient& client) : m_client(client) {}
    void call(Completion* completion) override {
        m_client.orderAsync("IF2412", 48, 49, 48, 3712.4, 1.0, 50, ++m_orderRef,
                            [completion](int id, const bson::BSONObj& e) { completion->done(e.isEmpty() && id == REQUEST_ID); });
    }

private:
    CTraderClient& m_client;
    int m_orderRef = 0;  // the client's I/O thread and the starting thread, one after the other
};

// The reference: raw ends with the same framing.
struct ReferenceLink {
    ReferenceLink()
        : server(serverIo.io, [](const bson::BSONObj& params) {
              bson::BSONObjBuilder b;
              if (params["content"].Obj()["func"].strView() == "order") b.append("RequestID", REQUEST_ID);
              return b.obj();
          }) {
        client = std::make_shared<RawClient>(clientIo.io, server.port(), "request",
                                             [ref = 0]() mutable { return referenceEnvelope(++ref); });
        client->start();
    }
    ~ReferenceLink() { client.reset(); }
    nettest::IoThreads serverIo{1};
    nettest::IoThreads clientIo{1};
    RawServer server;
    std::shared_ptr<RawClient> client;
};

struct Side {
    std::vector<double> envelope, p50, throughput;
};

void projectRound(Side& side) {
    EnvelopeStub stub;
    side.envelope.push_back(projectEnvelopes(stub));
    {
        ProjectLink link;
        ProjectCaller caller(*link.client);
        side.p50.push_back(measureLatency(caller).p50);
    }
    ProjectLink link;
    ProjectCaller caller(*link.client);
    side.throughput.push_back(measureThroughput({&caller}));
}

void referenceRound(Side& side) {
    side.envelope.push_back(perEnvelope(referenceEnvelope));
    {
        ReferenceLink link;
        side.p50.push_back(measureLatency(*link.client).p50);
    }
    ReferenceLink link;
    side.throughput.push_back(measureThroughput({link.client.get()}));
}

}  // namespace

int main(int argc, char** argv) {
    // Logging off, as with the level above DEBUG: the transport then renders no document.
    const std::string properties = "/tmp/trader_link_bench." + std::to_string(::getpid()) + ".properties";
    std::FILE* f = std::fopen(properties.c_str(), "w");
    if (f) {
        std::fputs("log4j.rootLogger=OFF\n", f);
        std::fclose(f);
    }
    utils::CLogCenter::instance()->init(properties);
    std::remove(properties.c_str());

    // "project" or "reference": one pipelined run of that side only, for a profiler.
    if (argc >= 2) {
        const std::string which = argv[1];
        double rate = 0;
        if (which == "project") {
            ProjectLink link;
            ProjectCaller caller(*link.client);
            rate = measureThroughput({&caller});
        } else {
            ReferenceLink link;
            rate = measureThroughput({link.client.get()});
        }
        std::printf("%s pipelined: %.0f calls/s\n", argv[1], rate);
        return 0;
    }
    Side project, reference;
    for (int i = 0; i < ROUNDS; ++i) {
        // Each side goes first in every other round.
        if (i % 2 == 0) referenceRound(reference);
        projectRound(project);
        if (i % 2 != 0) referenceRound(reference);
    }
    const double pe = median(project.envelope), re = median(reference.envelope);
    const double pl = median(project.p50), rl = median(reference.p50);
    const double pt = median(project.throughput), rt = median(reference.throughput);
    std::printf("%-36s %14s %14s\n", "figure", "project", "reference");
    std::printf("%-36s %14.1f %14.1f\n", "\"order\" envelope (ns)", pe, re);
    std::printf("%-36s %14.1f %14.1f\n", "\"order\" round trip p50 (us)", pl, rl);
    std::printf("%-36s %14.0f %14.0f\n", "\"order\" pipelined, 64 (calls/s)", pt, rt);
    std::printf("ratio time_envelope_order %.4f\n", pe / re);
    std::printf("ratio latency_order_roundtrip %.4f\n", pl / rl);
    std::printf("ratio throughput_order_pipelined %.4f\n", pt / rt);
    return 0;
}

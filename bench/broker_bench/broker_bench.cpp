// The broker host routing "order" to the paper-trading module, which checks it, fills it at its
// limit and books it: the reply {"RequestID"} and three pushes (accepted, filled, trade). Against
// a raw Boost.Asio server with the same framing that parses each envelope and sends the same
// reply and push bytes, with no books. One client code for both: 1 and 8 connections, one account
// each; one order in flight (reply and last-push latency) and 32 (orders per second, each counted
// at its last push). Orders alternate opening and closing one lot, so the positions stay small
// while the day's orders and trades grow as they would. The module keeps its state file (in a
// temporary application-data folder). Each figure is the median of alternating rounds.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "BrokerTestUtil.h"
#include "OrderFields.h"
#include "RpcBenchKit.h"
#include "SimBroker.h"
#include "TempDir.h"
#include "utils/LogCenter.h"

namespace {

using namespace rpcbench;

constexpr int ROUNDS = 3;
constexpr int LATENCY_ORDERS = 10000;
constexpr int LATENCY_SKIP = 1000;
constexpr int IN_FLIGHT = 32;
constexpr int CONNECTIONS = 8;
constexpr int64_t LOGIN_SEQ = 1, SUBSCRIBE_SEQ = 2;

bson::BSONObj requestBody(const bson::BSONObj& content, int64_t) {
    bson::BSONObjBuilder params;
    params.append("encryption", 0);
    params.append("content", content);
    bson::BSONObjBuilder b;
    b.append("func", "request");
    b.append("params", params.obj());
    return b.obj();
}

bson::BSONObj loginContent(const std::string& account) {
    bson::BSONObjBuilder b;
    b.append("func", "login");
    b.append("platformId", 3);
    b.append("brokerId", 9999);
    b.append("accountType", 0);
    b.append("userName", account);
    b.append("password", "pw");
    b.appendArray("addresses", bson::BSONObj());
    b.append("extra_info", "");
    return b.obj();
}

// The envelope of the n-th order: even ones open a long lot, odd ones close it.
bson::BSONObj orderContent(int n) {
    bson::BSONObjBuilder b(192);
    b.append("func", "order");
    b.append("InstrumentID", "rb2501");
    b.append("OffsetFlag", n % 2 == 0 ? 48 : 49);
    b.append("HedgeFlag", 49);
    b.append("Direction", n % 2 == 0 ? 48 : 49);
    b.append("Price", 3600.0);
    b.append("Volume", 1.0);
    b.append("OrderPriceType", 50);
    b.append("OrderRef", n + 1);
    return b.obj();
}

// A trader-side connection: logs in, opens the stream, then places orders. An order is done at
// its third push; replies and pushes of one connection come in the order of its orders.
class OrderClient : public RawPeer {
public:
    struct Pending {
        Completion* completion;
        Clock::time_point started;
        bool replied;
        int pushes;
    };

    OrderClient(boost::asio::io_context& io, uint16_t port) : RawPeer(io) {
        socket().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        socket().set_option(tcp::no_delay(true));
    }
    bool login(const std::string& account) {
        startReading();
        std::future<bool> done = m_login.get_future();
        send(requestBody(loginContent(account), LOGIN_SEQ), LOGIN_SEQ);
        bson::BSONObjBuilder subscribe;
        subscribe.append("func", "subscribe");
        send(requestBody(subscribe.obj(), SUBSCRIBE_SEQ), SUBSCRIBE_SEQ);
        return done.wait_for(10s) == std::future_status::ready && done.get();
    }
    void order(Completion* completion) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int64_t seq = ++m_seq;
        m_pending.push_back(Pending{completion, Clock::now(), false, 0});
        send(requestBody(orderContent(m_orders++), seq), seq);
    }
    // Microseconds from sending to the reply and to the last push; kept while recording.
    std::vector<double> replyUs, lastPushUs;
    std::atomic<bool> recording{false};
    std::atomic<bool> failed{false};

protected:
    void onPacket(int64_t seq, const bson::BSONObj& body) override {
        const bson::BSONObj params = body["params"].Obj();
        if (seq == LOGIN_SEQ) {
            m_login.set_value(params["success"].boolean());
            return;
        }
        const auto now = Clock::now();
        Completion* done = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (seq == SUBSCRIBE_SEQ) {
                auto it = m_pending.begin();
                while (it != m_pending.end() && it->pushes == 3) ++it;
                if (it == m_pending.end()) return;
                const int type = params["push_type"].numberInt();
                if (type != 1 && type != 2) failed = true;
                if (++it->pushes < 3) return;
            } else {
                auto it = m_pending.begin();
                while (it != m_pending.end() && it->replied) ++it;
                if (it == m_pending.end()) return;
                it->replied = true;
                if (body["status"].numberInt() != 0) failed = true;
                if (recording) replyUs.push_back(std::chrono::duration<double, std::micro>(now - it->started).count());
            }
            // Done: the oldest order once it has its reply and all its pushes.
            if (m_pending.empty() || !m_pending.front().replied || m_pending.front().pushes < 3) return;
            if (recording)
                lastPushUs.push_back(std::chrono::duration<double, std::micro>(now - m_pending.front().started).count());
            done = m_pending.front().completion;
            m_pending.pop_front();
        }
        done->done(true);
    }

private:
    std::promise<bool> m_login;
    std::mutex m_mutex;
    int64_t m_seq = SUBSCRIBE_SEQ;
    int m_orders = 0;
    std::deque<Pending> m_pending;
};

// A Caller over an order client, for the pipelined driver.
class OrderCaller : public Caller {
public:
    explicit OrderCaller(OrderClient& client) : m_client(client) {}
    void call(Completion* completion) override { m_client.order(completion); }

private:
    OrderClient& m_client;
};

// What one side is, for the drivers: a port that accounts B1..B8 log in to.
class Side {
public:
    virtual ~Side() = default;
    virtual uint16_t port() const = 0;
};

std::string simIni() {
    std::string accounts, sections;
    for (int i = 1; i <= CONNECTIONS; ++i) {
        const std::string id = "B" + std::to_string(i);
        accounts += (i > 1 ? "," : "") + id;
        sections += "[account." + id + "]\npassword=pw\nbroker_id=9999\nbalance=100000000\n";
    }
    return "[simbroker]\ntrading_day=20240603\nfill_mode=limit\naccounts=" + accounts +
           "\nexchanges=SHFE\ninstruments=rb2501\n" + sections +
           "[instrument.rb2501]\nexchange=SHFE\nproduct=rb\nmultiplier=10\ntick=1\nmax_volume=500\n"
           "[rate.rb]\nopen_by_money=0.0001\nclose_by_money=0.0001\nclose_today_by_money=0.0001\n";
}

// The project: the broker host (one I/O thread) and the module on its own thread.
class ProjectSide : public Side {
public:
    ProjectSide()
        : m_host("sim", "[sim]\nplatformId=3\nconf_file=" + m_dir.write("sim.ini", simIni()) + "\n",
                 brokertest::Host::slowChecks(), [](const std::string&) { return new simbroker::SimBroker(); }) {}
    uint16_t port() const override { return m_host.port; }

private:
    krtest::TempDir m_dir;
    brokertest::Host m_host;
};

// The reference's answers, taken from the module's own: a login reply and the three pushes.
struct Answers {
    bson::BSONObj login, reply, accepted, filled, trade;
};

// Parses each envelope like the host and the module read it, and sends the module's bytes.
class ReferenceConnection : public RawPeer {
public:
    ReferenceConnection(boost::asio::io_context& io, const Answers& answers) : RawPeer(io), m_answers(answers) {}

protected:
    void onPacket(int64_t seq, const bson::BSONObj& body) override {
        const bson::BSONObj content = body["params"].Obj()["content"].Obj();
        const std::string func = content["func"].String();
        if (func == "login") {
            content["userName"].String();
            content["password"].String();
            content["brokerId"].Int();
            return respond(m_answers.login, seq);
        }
        if (func == "subscribe") {
            m_stream = seq;
            return;
        }
        benchkit::readOrderFields(content);
        content["OrderRef"].Int();
        respond(m_answers.reply, seq);
        respond(m_answers.accepted, m_stream);
        respond(m_answers.filled, m_stream);
        respond(m_answers.trade, m_stream);
    }

private:
    void respond(const bson::BSONObj& params, int64_t seq) {
        bson::BSONObjBuilder b(size_t(params.objsize()) + 32);
        b.append("status", 0);
        b.append("params", params);
        send(b.obj(), seq);
    }
    const Answers& m_answers;
    int64_t m_stream = -1;
};

class ReferenceSide : public Side {
public:
    explicit ReferenceSide(const Answers& answers)
        : m_answers(answers), m_acceptor(m_io.io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
    }
    ~ReferenceSide() override {
        std::promise<void> closed;
        boost::asio::post(m_io.io, [this, &closed] {
            boost::system::error_code ignored;
            m_acceptor.close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
    }
    uint16_t port() const override { return m_acceptor.local_endpoint().port(); }

private:
    void accept() {
        auto conn = std::make_shared<ReferenceConnection>(m_io.io, m_answers);
        m_acceptor.async_accept(conn->socket(), [this, conn](const boost::system::error_code& ec) {
            if (ec) return;
            conn->socket().set_option(tcp::no_delay(true));
            conn->startReading();
            accept();
        });
    }
    const Answers& m_answers;
    nettest::IoThreads m_io{1};
    tcp::acceptor m_acceptor;
};

// The module's answers to one login and one order, as the reference's bytes.
Answers capture() {
    ProjectSide side;
    nettest::RawPeer peer;
    peer.connect(side.port());
    peer.setReadTimeout(10000);
    auto params = [&](const bson::BSONObj& content, int64_t seq) {
        std::vector<char> out;
        net::buildPacket(requestBody(content, seq), seq, net::PACKET_RPC, out);
        peer.write(std::string(out.begin(), out.end()));
    };
    auto next = [&] { return nettest::readPacket(peer).doc()["params"].Obj(); };
    Answers a;
    params(loginContent("B1"), LOGIN_SEQ);
    bson::BSONObjBuilder subscribe;
    subscribe.append("func", "subscribe");
    params(subscribe.obj(), SUBSCRIBE_SEQ);
    a.login = next();
    params(orderContent(0), 3);
    a.reply = next();
    a.accepted = next();
    a.filled = next();
    a.trade = next();
    return a;
}

struct Figures {
    std::vector<double> replyP50, replyP99, lastPushP99, rate1, rate8;
};

double percentile(std::vector<double> v, int p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() * p / 100];
}

// One order in flight on one connection.
class Sequential : public Completion {
public:
    explicit Sequential(OrderClient& client) : m_client(client) {}
    void run() {
        m_client.order(this);
        m_done.get_future().wait();
    }
    void done(bool) override {
        if (++m_count == LATENCY_SKIP) m_client.recording = true;
        if (m_count < LATENCY_SKIP + LATENCY_ORDERS)
            m_client.order(this);
        else
            m_done.set_value();
    }

private:
    OrderClient& m_client;
    int m_count = 0;
    std::promise<void> m_done;
};

// Closes the client's socket on its I/O thread, where its reads run.
void close(nettest::IoThreads& io, const std::shared_ptr<OrderClient>& client) {
    boost::asio::post(io.io, [client] {
        boost::system::error_code ignored;
        client->socket().close(ignored);
    });
}

void round(Side& side, Figures& f) {
    nettest::IoThreads clientIo{1};
    {
        auto client = std::make_shared<OrderClient>(clientIo.io, side.port());
        if (!client->login("B1")) std::fprintf(stderr, "login failed\n");
        Sequential(*client).run();
        client->recording = false;
        f.replyP50.push_back(percentile(client->replyUs, 50));
        f.replyP99.push_back(percentile(client->replyUs, 99));
        f.lastPushP99.push_back(percentile(client->lastPushUs, 99));
        if (client->failed) std::fprintf(stderr, "a call failed\n");
        close(clientIo, client);
    }
    for (int connections : {1, CONNECTIONS}) {
        std::vector<std::shared_ptr<OrderClient>> clients;
        std::vector<std::unique_ptr<OrderCaller>> callers;
        std::vector<Caller*> list;
        for (int i = 1; i <= connections; ++i) {
            clients.push_back(std::make_shared<OrderClient>(clientIo.io, side.port()));
            if (!clients.back()->login("B" + std::to_string(i))) std::fprintf(stderr, "login failed\n");
            callers.push_back(std::make_unique<OrderCaller>(*clients.back()));
            list.push_back(callers.back().get());
        }
        const double rate = measureThroughput(list, IN_FLIGHT);
        (connections == 1 ? f.rate1 : f.rate8).push_back(rate);
        for (auto& c : clients) {
            if (c->failed) std::fprintf(stderr, "a call failed\n");
            close(clientIo, c);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Logging off: the host and the module render no log text.
    const std::string properties = "/tmp/broker_bench." + std::to_string(::getpid()) + ".properties";
    if (std::FILE* f = std::fopen(properties.c_str(), "w")) {
        std::fputs("log4j.rootLogger=OFF\n", f);
        std::fclose(f);
    }
    utils::CLogCenter::instance()->init(properties);
    std::remove(properties.c_str());
    krtest::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);

    // "project" or "reference": the pipelined runs of that side only, for a profiler.
    if (argc >= 2) {
        Figures f;
        const std::string which = argv[1];
        if (which == "project") {
            ProjectSide side;
            round(side, f);
        } else {
            const Answers answers = capture();
            ReferenceSide side(answers);
            round(side, f);
        }
        std::printf("%s: %.0f orders/s on 1 connection, %.0f on %d\n", argv[1], f.rate1[0], f.rate8[0], CONNECTIONS);
        return 0;
    }
    const Answers answers = capture();
    Figures project, reference;
    for (int i = 0; i < ROUNDS; ++i) {
        // Each side goes first in every other round; the project starts from a fresh state file.
        std::filesystem::remove_all(data.path() + "/KrSimBroker");
        if (i % 2 == 0) {
            ReferenceSide side(answers);
            round(side, reference);
        }
        {
            ProjectSide side;
            round(side, project);
        }
        if (i % 2 != 0) {
            ReferenceSide side(answers);
            round(side, reference);
        }
    }
    struct Row {
        const char* name;
        const std::vector<double>& p;
        const std::vector<double>& r;
        const char* format;
    };
    std::printf("%-34s %14s %14s\n", "figure", "project", "reference");
    const Row rows[] = {{"reply p50 (us)", project.replyP50, reference.replyP50, "%-34s %14.1f %14.1f\n"},
                        {"reply p99 (us)", project.replyP99, reference.replyP99, "%-34s %14.1f %14.1f\n"},
                        {"last push p99 (us)", project.lastPushP99, reference.lastPushP99, "%-34s %14.1f %14.1f\n"},
                        {"orders/s, 1 connection, 32", project.rate1, reference.rate1, "%-34s %14.0f %14.0f\n"},
                        {"orders/s, 8 connections, 32 each", project.rate8, reference.rate8, "%-34s %14.0f %14.0f\n"}};
    for (const Row& row : rows) std::printf(row.format, row.name, median(row.p), median(row.r));
    std::printf("ratio latency_broker_p50 %.4f\n", median(project.replyP50) / median(reference.replyP50));
    std::printf("ratio latency_broker_p99 %.4f\n", median(project.replyP99) / median(reference.replyP99));
    std::printf("ratio latency_broker_last_push_p99 %.4f\n",
                median(project.lastPushP99) / median(reference.lastPushP99));
    std::printf("ratio throughput_orders_1conn %.4f\n", median(project.rate1) / median(reference.rate1));
    std::printf("ratio throughput_orders_8conn %.4f\n", median(project.rate8) / median(reference.rate8));
    return 0;
}

// The order path end to end over loopback. Project: the service, the broker host with the
// simulated broker (filling at the limit), the quoter, the market-data front and the account
// server as release processes; a trading client logs in, configures its accounts, logs them in,
// and places orders: an order is a "createTaskGroup" of one account whose one child order fills at
// once. Reference: raw Boost.Asio over the same three hops (the client, a relay in the service's
// place, a relay in the broker host's place), each relay a process of its own, moving the same
// framed bytes: the request, "order", its reply and the broker's pushes, the request's reply and
// "pushDeal". The client, the timing and the statistics are the same code for both sides.
// Figures: request to "order" at the broker's end and request to "pushDeal" (p50, p99, one order
// in flight, 1 account), orders per second with 32 groups in flight over 1 and 8 accounts, and
// the service's store flushes per order (strace, when present). Each figure is the median of the
// rounds, the sides taking turns to go first. --quick: one short round.
// Against the disk itself (its flush p50 measured in the same run next to the store): the order's
// latency over the flushes on its way, how many orders' flushes one flush carries at 32 in flight,
// request to "pushDeal" at 16 in flight (8 accounts) over 1 in flight, and the service's kernel
// share of its CPU time; then the store writes of one order by record and step, the groups that
// never dealt (with the status their last "pushTaskGroup" left them at) and the refused requests
// with the service log's warnings.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "OrderFields.h"
#include "OrderKit.h"
#include "PathKit.h"
#include "Programs.h"
#include "records/AccountInfo.h"
#include "records/ClientProtocol.h"
#include "records/FieldIO.h"
#include "records/TaskRecords.h"
#include "records/TradeConfig.h"

namespace orderpath {
namespace {

struct Settings {
    int rounds = 3;
    int warmup = 30;
    int latencyOrders = 300;
    std::chrono::milliseconds rampUp{1000}, window{10000};
    int flushOrders = 50;
};

// ---------------------------------------------------------------------------------------------
// The bytes of the middle.

bson::BSONObj brokerEnvelope(const bson::BSONObj& content) {
    bson::BSONObjBuilder params;
    params.append("encryption", 0);
    params.append("content", content);
    return net::makeRequest("request", params.obj());
}

// "order" as the trader client sends it: open one long lot at the limit.
bson::BSONObj orderContent(int orderRef) {
    bson::BSONObjBuilder b(192);
    b.append("func", "order");
    b.append("InstrumentID", kInstrument);
    b.append("OffsetFlag", 48);
    b.append("HedgeFlag", 49);
    b.append("Direction", 48);
    b.append("Price", kPrice);
    b.append("Volume", 1.0);
    b.append("OrderPriceType", 50);
    b.append("OrderRef", orderRef);
    return b.obj();
}

zaduviriv::CAccountInfo account(int n) {
    zaduviriv::CAccountInfo a;
    a.m_nPlatformID = 0;
    a.m_nBrokerID = 9999;
    a.m_nAccountType = 0;
    a.m_strAccountID = accountId(n);
    a.m_strPassword = kAccountPassword;
    a.m_strSubAccount = "";
    return a;
}

// The "createTaskGroup" request of one open-long lot at the fixed price for account n.
bson::BSONObj orderRequest(int n) {
    using namespace zaduviriv;
    CFtPlaceOrderParam p = orderkit::rbOrder(kInstrument, OPT_OPEN_LONG, kPrice, ORDER_WHOLE_ONCE, PRICE_FIXED, 1, 1);
    p.m_dOrderInterval = 1;
    p.m_dCancelInterval = 5;
    p.m_dFirstRate = 1;
    p.m_dFirstCancelInterval = 5;
    p.m_strSource = "order_path_bench";
    CFtTaskGroupParam group;
    group.account = {account(n)};
    group.positionType = 1;
    group.weights = {1};
    group.param = p;
    bson::BSONObjBuilder b;
    b.append("project_name", kProject);
    bson::BSONArrayBuilder params;
    utils::writeElement(params, group, utils::Secrets::Keep);
    b.appendArray("params", params.arr());
    b.append("groupType", 0);
    return clientRequest("future_trade", "createTaskGroup", b.obj(), kUser);
}

std::vector<bson::BSONObj> orderRequests(int accounts) {
    std::vector<bson::BSONObj> out;
    for (int n = 1; n <= accounts; ++n) out.push_back(orderRequest(n));
    return out;
}

// What the relays send: the broker's answers to one order (captured from the simulated broker)
// and the service's answers to one request (captured from the service when it ran).
struct Templates {
    bson::BSONObj orderReply, accepted, filled, trade;  // params of the broker's reply and pushes
    bson::BSONObj groupReply, dealPush;                 // params of the request's reply and "pushDeal"

    bson::BSONObj toBson() const {
        bson::BSONObjBuilder b;
        b.append("orderReply", orderReply).append("accepted", accepted).append("filled", filled);
        b.append("trade", trade).append("groupReply", groupReply).append("dealPush", dealPush);
        return b.obj();
    }
    static Templates fromBson(const bson::BSONObj& o) {
        Templates t;
        t.orderReply = o["orderReply"].Obj();
        t.accepted = o["accepted"].Obj();
        t.filled = o["filled"].Obj();
        t.trade = o["trade"].Obj();
        t.groupReply = o["groupReply"].Obj();
        t.dealPush = o["dealPush"].Obj();
        return t;
    }
};

// The broker's answers to one order of the spare account B0, straight from the broker host.
std::string captureBroker(uint16_t brokerPort, Templates& t) {
    nettest::RawPeer peer;
    peer.connect(brokerPort);
    peer.setReadTimeout(20000);
    bson::BSONObjBuilder login;
    login.append("func", "login").append("platformId", 0).append("brokerId", 9999).append("accountType", 0);
    login.append("userName", accountId(0)).append("password", kAccountPassword);
    login.appendArray("addresses", bson::BSONObj());
    login.append("extra_info", "");
    bson::BSONObjBuilder subscribe;
    subscribe.append("func", "subscribe");
    peer.write(nettest::packet(brokerEnvelope(login.obj()), 1) + nettest::packet(brokerEnvelope(subscribe.obj()), 2));
    auto next = [&] {
        for (;;) {
            const nettest::Received r = nettest::readPacket(peer);
            if (r.header.length == 0) throw std::runtime_error("the broker host closed the connection");
            if (r.header.type == net::PACKET_RPC) return r.doc()["params"].Obj();
        }
    };
    const bson::BSONObj loggedIn = next();
    if (!loggedIn["success"].boolean()) return "the capture account could not log in: " + loggedIn.jsonString();
    peer.write(nettest::packet(brokerEnvelope(orderContent(1)), 3));
    t.orderReply = next();
    t.accepted = next();
    t.filled = next();
    t.trade = next();
    return t.trade["push_type"].numberInt() == 2 ? std::string() : "the broker's third push is no trade";
}

// Until the service has answered one order: a reply and a "pushDeal" of the same shape.
void standInServiceAnswers(Templates& t) {
    bson::BSONObjBuilder reply;
    reply.append("success", true).append("groupId", 1);
    t.groupReply = reply.obj();
    zaduviriv::CFtDealDetail deal;
    deal.fromBson(t.trade);
    bson::BSONObjBuilder push;
    utils::writeField(push, "deal", deal);
    t.dealPush = push.obj();
}

// ---------------------------------------------------------------------------------------------
// Reference relays, each run as a process of this program: they print their port and serve.

// In the broker host's place: notes each "order" in the order-times file, answers it and pushes
// the broker's three pushes on the stream.
class BrokerRelayConnection : public FramedPeer {
public:
    BrokerRelayConnection(boost::asio::io_context& io, const Templates& t, int timesFd)
        : FramedPeer(io), m_t(t), m_timesFd(timesFd) {}

protected:
    void onPacket(const net::PacketHeader& h, const bson::BSONObj& body) override {
        if (h.type != net::PACKET_RPC) return;
        const bson::BSONObj content = body["params"].Obj()["content"].Obj();
        const std::string func = content["func"].String();
        if (func == "subscribe") {
            m_stream = h.seq;
            return;
        }
        if (func != "order") return;
        const std::string line = orderTimeLine(nowNs(), content["OrderRef"].Int());
        if (::write(m_timesFd, line.data(), line.size()) < 0) std::perror("order times");
        benchkit::readOrderFields(content);
        send(net::makeResponse(0, m_t.orderReply), h.seq);
        for (const bson::BSONObj* p : {&m_t.accepted, &m_t.filled, &m_t.trade}) send(net::makeResponse(0, *p), m_stream);
    }

private:
    const Templates& m_t;
    int m_timesFd;
    int64_t m_stream = -1;
};

class ServiceRelay;

// The service relay's link to the broker relay: on the trade push it sends "pushDeal".
class BrokerLink : public FramedPeer {
public:
    BrokerLink(boost::asio::io_context& io, ServiceRelay& relay) : FramedPeer(io), m_relay(relay) {}

protected:
    void onPacket(const net::PacketHeader& h, const bson::BSONObj& body) override;

private:
    ServiceRelay& m_relay;
};

// A client connection of the service relay: each request becomes an "order" and a reply.
class ClientLink : public FramedPeer {
public:
    ClientLink(boost::asio::io_context& io, ServiceRelay& relay) : FramedPeer(io), m_relay(relay) {}

protected:
    void onPacket(const net::PacketHeader& h, const bson::BSONObj& body) override;

private:
    ServiceRelay& m_relay;
};

class ServiceRelay {
public:
    ServiceRelay(boost::asio::io_context& io, const Templates& t, uint16_t brokerPort)
        : m_io(io), m_t(t), m_acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        m_broker = std::make_shared<BrokerLink>(io, *this);
        m_broker->connect(brokerPort);
        m_broker->startReading();
        bson::BSONObjBuilder subscribe;
        subscribe.append("func", "subscribe");
        m_broker->send(brokerEnvelope(subscribe.obj()), kStream);
        benchkit::acceptEach(m_acceptor, [this] { return std::make_shared<ClientLink>(m_io, *this); });
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

    void onRequest(const std::shared_ptr<FramedPeer>& client, int64_t seq, const bson::BSONObj& body) {
        const bson::BSONObj params = body["params"].Obj();
        if (params["function"].String() != "createTaskGroup") return;
        params["param"].Obj()["params"].Array();
        m_client = client;
        m_broker->send(brokerEnvelope(orderContent(++m_orderRef)), ++m_brokerSeq);
        client->send(net::makeResponse(0, m_t.groupReply), seq);
    }
    void onBroker(int64_t seq, const bson::BSONObj& body) {
        if (seq != kStream || !m_client) return;
        if (body["params"].Obj()["push_type"].numberInt() != 2) return;
        m_client->send(net::makeNotification("pushDeal", m_t.dealPush), 0, net::PACKET_NOTIFICATION);
    }

private:
    static constexpr int64_t kStream = 1;

    boost::asio::io_context& m_io;
    const Templates& m_t;
    tcp::acceptor m_acceptor;
    std::shared_ptr<BrokerLink> m_broker;
    std::shared_ptr<FramedPeer> m_client;
    int64_t m_brokerSeq = kStream;
    int m_orderRef = 0;
};

void BrokerLink::onPacket(const net::PacketHeader& h, const bson::BSONObj& body) {
    if (h.type == net::PACKET_RPC) m_relay.onBroker(h.seq, body);
}

void ClientLink::onPacket(const net::PacketHeader& h, const bson::BSONObj& body) {
    if (h.type == net::PACKET_RPC) m_relay.onRequest(shared(), h.seq, body);
}

Templates readTemplates(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Templates::fromBson(bson::BSONObj::fromBuffer(bytes.data(), bytes.size()));
}

void announce(uint16_t port) {
    std::printf("%u\n", port);
    std::fflush(stdout);
}

int runBrokerRelay(const std::string& templates, const std::string& times) {
    const Templates t = readTemplates(templates);
    const int fd = ::open(times.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::function<void()> accept = [&] {
        auto conn = std::make_shared<BrokerRelayConnection>(io, t, fd);
        acceptor.async_accept(conn->socket(), [&, conn](const boost::system::error_code& ec) {
            if (ec) return;
            conn->socket().set_option(tcp::no_delay(true));
            conn->startReading();
            accept();
        });
    };
    accept();
    announce(acceptor.local_endpoint().port());
    io.run();
    return 0;
}

int runServiceRelay(const std::string& templates, uint16_t brokerPort) {
    const Templates t = readTemplates(templates);
    boost::asio::io_context io;
    ServiceRelay relay(io, t, brokerPort);
    announce(relay.port());
    io.run();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The sides, for the drivers: a port where the client sends its requests, the order-times file,
// and what a client must do before it orders.

class Side {
public:
    virtual ~Side() = default;
    virtual const char* name() const = 0;
    virtual uint16_t port() const = 0;
    virtual const std::string& timesFile() const = 0;
    // Empty on success, else why not: makes the client able to order for that many accounts.
    virtual std::string prepare(PathClient& client, int accounts) = 0;
};

class Reference : public Side {
public:
    Reference(const std::string& self, const krtest::TempDir& dir, const Templates& t)
        : m_times(dir.file("reference_times.txt")) {
        const std::string templates = dir.file("templates.bson");
        const bson::BSONObj doc = t.toBson();
        std::ofstream(templates, std::ios::binary).write(doc.objdata(), doc.objsize());
        m_broker = std::make_unique<krtest::Child>(std::vector<std::string>{self, "--broker-relay", templates, m_times});
        const std::string brokerPort = m_broker->readLine();
        m_service = std::make_unique<krtest::Child>(
            std::vector<std::string>{self, "--service-relay", templates, brokerPort});
        m_port = static_cast<uint16_t>(std::atoi(m_service->readLine().c_str()));
    }
    const char* name() const override { return "reference"; }
    uint16_t port() const override { return m_port; }
    const std::string& timesFile() const override { return m_times; }
    std::string prepare(PathClient& client, int accounts) override {
        client.setKeepPushes(false);
        client.setOrderRequests(orderRequests(accounts));
        return m_port ? std::string() : "the relays did not start";
    }

private:
    std::string m_times;
    std::unique_ptr<krtest::Child> m_broker, m_service;
    uint16_t m_port = 0;
};

bool firstDeal(PathClient& c, size_t account);

class Project : public Side {
public:
    explicit Project(const krtest::TempDir& dir) : m_times(dir.file("project_times.txt")), m_programs(m_times) {}
    const char* name() const override { return "project"; }
    uint16_t port() const override { return m_programs.servicePort; }
    const std::string& timesFile() const override { return m_times; }
    std::string ready() { return m_programs.ready(); }
    ProjectPrograms& programs() { return m_programs; }

    // Logs the user in (first time), configures the accounts and logs in those not yet in.
    std::string prepare(PathClient& c, int accounts) override {
        using namespace zaduviriv;
        c.setKeepPushes(true);
        if (!m_loggedIn) {
            bson::BSONObjBuilder login;
            login.append("user", kUser).append("password", kUserPassword).append("client_id", 3).append("cmd", 0);
            const PathClient::Reply r = c.call("proxy", "login", login.obj());
            if (r.status != 0 || r.params["result"].numberInt() != 0) return "the user's login failed: " + r.params.jsonString();
            bson::BSONObjBuilder quote;
            quote.append("platform_id", 0).append("market", "SHFE").append("stock", kInstrument);
            m_quotes = c.post("future_quote", "subscribeByCount", quote.obj());
            m_loggedIn = true;
        }
        CFtTradeConfig config;
        CFtBrokerInfo broker;
        broker.m_nPlatformId = 0;
        broker.m_nBrokerId = 9999;
        broker.m_strBrokerName = broker.m_strBrokerAbbr = "sim";
        broker.m_mapTradeLines["bench"] = {"tcp://127.0.0.1:" + std::to_string(m_programs.brokerPort)};
        broker.m_mapQuoteLines["bench"] = {"tcp://127.0.0.1:" + std::to_string(m_programs.frontPort)};
        config.brokers = {broker};
        CFtAccountGroupConfig group;
        group.m_strName = kProject;
        for (int n = 1; n <= accounts; ++n) {
            config.accounts.push_back(account(n));
            CFtAccountConfig ac;
            ac.m_strIdcName = ac.m_strQuoteIdcName = "bench";
            ac.m_strAlias = accountId(n);
            ac.m_compliance.m_bAllowAllInstruments = true;
            config.accountConfigs.push_back(ac);
            group.m_accounts.push_back(account(n));
            group.m_weights[account(n).toKey()] = 1;
        }
        config.groups = {group};
        bson::BSONObjBuilder b;
        writeTradeConfig(b, config);
        // The configuration already starts the accounts' logins: their pushes count from here.
        c.clearPushes();
        const PathClient::Reply u = c.call("future_trade", "updateFutureTradeConfig", b.obj());
        if (u.status != 0 || !u.params["success"].boolean())
            return "updateFutureTradeConfig failed: " + std::to_string(u.status) + " " + u.params.jsonString();
        if (!c.answered(m_quotes, 30s).answered) return "no quote came";
        for (int n = m_accountsIn + 1; n <= accounts; ++n) {
            bson::BSONObjBuilder param;
            utils::writeField(param, "account", account(n), utils::Secrets::Keep);
            const PathClient::Reply r = c.call("future_trade", "login", param.obj());
            // Status 2: the login the configuration started is under way.
            if (r.status != 0 || (!r.params["success"].boolean() && r.params["nStatus"].numberInt() != 2))
                return "the login of " + accountId(n) + " failed: " + r.params.jsonString();
            const auto ofAccount = [n](const bson::BSONObj& p) {
                return p["accountInfo"].isABSONObj() && p["accountInfo"].Obj()["m_strAccountID"].str() == accountId(n);
            };
            if (!c.waitPush("pushInitComplete", ofAccount)) return "no pushInitComplete of " + accountId(n);
        }
        c.setOrderRequests(orderRequests(accounts));
        c.clearPushes();
        for (int n = m_accountsIn + 1; n <= accounts; ++n)
            if (!firstDeal(c, static_cast<size_t>(n - 1)))
                return "no order of " + accountId(n) + " dealt (last reply " + c.lastOrderReply().jsonString() +
                       "), pushes:\n" + c.pushesText();
        c.setKeepPushes(false);
        c.clearPushes();
        c.refused = 0;
        c.takeFirstRefusal();
        m_accountsIn = accounts;
        return std::string();
    }

private:
    std::string m_times;
    ProjectPrograms m_programs;
    bool m_loggedIn = false;
    int m_accountsIn = 0;
    int64_t m_quotes = 0;
};

// One client of a side, connected and started on its own I/O thread.
struct Connected {
    explicit Connected(Side& side) : work(io.get_executor()) {
        client = std::make_shared<PathClient>(io, kUser);
        client->connect(side.port());
        client->start();
        thread = std::thread([this] { io.run(); });
    }
    ~Connected() {
        client->stop();
        work.reset();
        io.stop();
        thread.join();
    }
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::shared_ptr<PathClient> client;
    std::thread thread;
};

// ---------------------------------------------------------------------------------------------
// Drivers.

// Orders one at a time until count of them dealt, the first `skip` not recorded. A refused request
// is sent again (up to `retries` times in all). False when the retries ran out or the orders did
// not end in time. The state is shared with the completions, which may outlive a failed run.
bool sequential(PathClient& c, int skip, int count, size_t account = 0, int retries = 100) {
    struct State {
        std::promise<bool> finished;
        std::atomic<int> dealt{0};
        std::atomic<int> refused{0};
    };
    auto state = std::make_shared<State>();
    auto next = std::make_shared<PathClient::Done>();
    *next = [&c, state, skip, count, account, retries, weak = std::weak_ptr<PathClient::Done>(next)](bool dealt) {
        if (!dealt && ++state->refused > retries) return state->finished.set_value(false);
        if (dealt) {
            const int n = ++state->dealt;
            if (n == skip) c.recording = true;
            if (n == skip + count) return state->finished.set_value(true);
        }
        if (auto again = weak.lock()) c.order(account, *again);
    };
    c.recording = skip == 0;
    c.order(account, *next);
    // An order whose group never deals is given up after 10 s and another sent in its place.
    auto result = state->finished.get_future();
    int progress = -1, stuck = 0;
    auto lastProgress = Clock::now();
    while (result.wait_for(100ms) != std::future_status::ready) {
        const int now = state->dealt.load() + state->refused.load();
        if (now != progress) {
            progress = now;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > 10s) {
            if (++stuck > 20 || c.abandon() == 0) break;
            std::fprintf(stderr, "an order did not deal within 10 s: sent another\n");
            lastProgress = Clock::now();
            c.order(account, *next);
        }
    }
    const bool ok = result.wait_for(0s) == std::future_status::ready && result.get();
    c.recording = false;
    return ok;
}

// The first order of an account may be refused while the service fetches what its checks need
// (commission and margin rates): tries until one deals.
bool firstDeal(PathClient& c, size_t account) {
    for (int attempt = 0; attempt < 60; ++attempt) {
        if (sequential(c, 0, 1, account, 0)) return true;
        std::this_thread::sleep_for(500ms);
    }
    return false;
}

// Latency figures: one order in flight on account 1. An order at the broker's end belongs to the
// last request sent before it.
bool latency(Side& side, PathClient& c, const Settings& s, Figures& f) {
    std::streamoff offset = 0;
    readOrderTimes(side.timesFile(), offset);
    c.dealUs.clear();
    c.requestNs.clear();
    const bool ok = sequential(c, s.warmup, s.latencyOrders);
    if (const uint64_t refused = c.refused.exchange(0))
        std::fprintf(stderr, "%s: %llu requests refused in the latency run, the first: %s\n", side.name(),
                     static_cast<unsigned long long>(refused), c.takeFirstRefusal().jsonString().c_str());
    if (!ok) return false;
    f.dealP50 = percentile(c.dealUs, 50);
    f.dealP99 = percentile(c.dealUs, 99);
    std::vector<double> orderUs;
    std::vector<bool> matched(c.requestNs.size(), false);
    for (const int64_t at : readOrderTimes(side.timesFile(), offset)) {
        auto after = std::upper_bound(c.requestNs.begin(), c.requestNs.end(), at);
        if (after == c.requestNs.begin()) continue;  // an order of the warm-up
        const size_t request = static_cast<size_t>(after - c.requestNs.begin()) - 1;
        if (matched[request]) continue;
        matched[request] = true;
        orderUs.push_back((at - c.requestNs[request]) / 1e3);
    }
    f.orderP50 = percentile(orderUs, 50);
    f.orderP99 = percentile(orderUs, 99);
    return !orderUs.empty();
}

// Groups that never dealt and requests refused, over the whole run.
struct Losses {
    std::atomic<std::size_t> notDealt{0};
    std::atomic<std::size_t> late{0};  // dealt, but more than 20 s after the last request
    std::atomic<std::uint64_t> refused{0};
};
Losses g_losses;

// Orders per second with inFlight groups kept in flight over the client's accounts; with dealUs,
// the request-to-deal times of the timed window go there.
double throughput(PathClient& c, const Settings& s, int inFlight = 32, std::vector<double>* dealUs = nullptr) {
    struct State {
        std::atomic<bool> stop{false};
        std::atomic<int> open{0};
        std::atomic<size_t> issued{0};
    };
    auto state = std::make_shared<State>();
    auto lane = std::make_shared<PathClient::Done>();
    *lane = [&c, state, weak = std::weak_ptr<PathClient::Done>(lane)](bool) {
        auto again = weak.lock();
        if (state->stop || !again) {
            --state->open;
            return;
        }
        c.order(state->issued++, *again);
    };
    state->open = inFlight;
    const uint64_t start = c.deals.load();
    for (int i = 0; i < inFlight; ++i) c.order(state->issued++, *lane);
    // Ramp-up: the first round of orders has ended, and a little more.
    const auto rampLimit = Clock::now() + 60s;
    while (c.deals.load() - start < static_cast<uint64_t>(inFlight) && Clock::now() < rampLimit)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(s.rampUp);
    const uint64_t before = c.deals.load();
    const auto t0 = Clock::now();
    if (dealUs) {
        c.dealUs.clear();
        c.recording = true;
    }
    std::this_thread::sleep_for(s.window);
    const uint64_t after = c.deals.load();
    if (dealUs) {
        c.recording = false;
        *dealUs = c.dealUs;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state->stop = true;
    const auto limit = Clock::now() + 20s;
    while (state->open.load() > 0 && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    if (state->open.load() > 0) {
        // Slow or lost: waits up to 60 s more for their deals, which then end nothing else.
        const uint64_t lateBefore = c.lateDeals.load();
        const size_t given = c.abandon();
        const auto lateLimit = Clock::now() + 60s;
        while (c.lateDeals.load() - lateBefore < given && Clock::now() < lateLimit) std::this_thread::sleep_for(10ms);
        const size_t late = static_cast<size_t>(c.lateDeals.load() - lateBefore);
        g_losses.late += late;
        g_losses.notDealt += given - std::min(given, late);
        std::fprintf(stderr, "%zu orders did not deal within 20 s, %zu of them within 80 s\n", given, late);
        size_t groups = 0;
        for (const auto& [status, count] : c.unfinishedGroups(groups))
            std::fprintf(stderr, "  %zu of the %zu groups pushed are left at status %d\n", count, groups, status);
        for (const bson::BSONObj& g : c.unfinishedGroupPushes(2)) std::fprintf(stderr, "  %s\n", g.jsonString().c_str());
    }
    if (const uint64_t refused = c.refused.exchange(0)) {
        g_losses.refused += refused;
        std::fprintf(stderr, "%llu requests refused, the first: %s\n", static_cast<unsigned long long>(refused),
                     c.takeFirstRefusal().jsonString().c_str());
    }
    return double(after - before) / seconds;
}

// Whether the store is being compacted: its copy ("#<file>#") sits in the store's folder until it
// replaces the file.
bool compacting(const std::string& folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind('#', 0) == 0) return true;
    return false;
}

// The traced phases count one order's flushes and writes: the copy of a compaction begun before
// them would count as the orders' (hundreds of writes and a megabyte an order). They begin once
// none is under way, after two minutes at most.
void awaitNoCompaction(const std::string& folder) {
    const auto start = Clock::now();
    nettest::waitUntil([&] { return !compacting(folder); }, 120s);
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    if (waited >= 0.1) std::fprintf(stderr, "the traced phase waited %.1f s for a compaction to end\n", waited);
}

// The store's flushes: fdatasync and fsync calls of the process per order, and the seconds spent
// in them per order, over `orders` sequential orders, counted by strace attached to it (calls and
// wall time per call); false without strace.
bool flushesPerOrder(pid_t pid, PathClient& c, int orders, const krtest::TempDir& dir, double& calls, double& seconds) {
    if (::access("/usr/bin/strace", X_OK) != 0) return false;
    const std::string out = dir.file("strace.txt");
    krtest::Child strace({"/usr/bin/strace", "-qq", "-f", "-c", "-w", "-e", "trace=fdatasync,fsync", "-o", out, "-p",
                          std::to_string(pid)});
    std::this_thread::sleep_for(1s);  // attached to every thread
    const bool ok = sequential(c, 0, orders);
    std::this_thread::sleep_for(1s);  // writes that follow the last deal
    strace.signal(SIGINT);
    strace.wait();
    if (!ok) return false;
    std::ifstream in(out);
    calls = seconds = 0;
    for (std::string line; std::getline(in, line);) {
        // % time, seconds, usecs/call, calls, [errors,] syscall
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        if (words.size() < 5 || (words.back() != "fdatasync" && words.back() != "fsync")) continue;
        seconds += std::atof(words[1].c_str());
        calls += std::atof(words[3].c_str());
    }
    calls /= orders;
    seconds /= orders;
    return true;
}

// This disk's flush: p50 (us) of a small write and fdatasync at random places of a file of the
// store's size in the store's folder.
double diskFlushP50(const std::string& folder, std::int64_t size, int samples) {
    const std::string path = folder + "/flush_probe.dat";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    size = std::max<std::int64_t>(size, 64 * 1024);
    std::vector<char> chunk(64 * 1024, 0);
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(chunk.size()))
        if (::pwrite(fd, chunk.data(), chunk.size(), at) < 0) break;
    ::fdatasync(fd);
    std::mt19937 rng(7);
    std::vector<double> us;
    const char record[200] = {1};
    for (int i = 0; i < samples; ++i) {
        const std::int64_t at = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(size / 4096)) * 4096;
        const auto t0 = Clock::now();
        if (::pwrite(fd, record, sizeof record, at) < 0 || ::fdatasync(fd) != 0) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(fd);
    ::unlink(path.c_str());
    return median(us);
}

std::int64_t fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The service log's warnings and errors from byte offset on, without their time stamps, with
// how often each came; offset moves past them.
std::map<std::string, int> logReasons(const std::string& path, std::streamoff& offset) {
    std::map<std::string, int> out;
    std::ifstream in(path);
    in.seekg(offset);
    for (std::string line; std::getline(in, line);) {
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        std::string text = line.substr(line.rfind(' ', bar) + 1);
        static const std::regex numbers("[0-9]+");
        out[std::regex_replace(text, numbers, "#")] += 1;
    }
    in.clear();
    in.seekg(0, std::ios::end);
    offset = in.tellg();
    return out;
}

// The service's CPU time (user, system; clock ticks) from /proc/<pid>/stat, all threads.
std::pair<double, double> cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return {0, 0};
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // After the name: state is field 3, utime 14 and stime 15 (1-based over the whole line).
    if (f.size() < 13) return {0, 0};
    return {std::atof(f[11].c_str()), std::atof(f[12].c_str())};
}

// Store writes of one order by record and step, and the flushes on the way from the request to
// the order: strace follows the service's threads through `orders` sequential orders and sees
// each record's key written (the key's pwrite followed by the value's right after it), each
// fdatasync, and the messages that mark the steps: the request read, the "order" sent to the
// broker host, the broker's order and trade pushes read, and "pushDeal" sent.
struct PathTrace {
    std::map<std::pair<std::string, std::string>, double> writes;  // (record, step) -> per order
    double flushesToOrder = 0;                                      // fdatasync calls per order
    // One order's way from its request to its "order" (medians over the orders, under strace):
    // the whole, the part in flushes, the bytes those flushes carried, and the request to the
    // first store write (what the service does before its saves reach the store).
    double toOrderUs = 0, inFlushesUs = 0, flushKBytes = 0, toFirstWriteUs = 0;
    bool ok = false;
};

const char* const kEntryOf = " journal entry";

// A record's name from its key: the variable parts (accounts, ids, dates) left out.
std::string recordOf(const std::string& key) {
    const std::size_t entry = key.find(kEntryOf);
    if (entry != std::string::npos) return recordOf(key.substr(0, entry)) + kEntryOf;
    if (key.rfind("taskGroup_", 0) == 0) return "project task groups (taskGroup_...)";
    if (key.find("____taskInfos____") != std::string::npos) return "sub-account tasks (...____taskInfos____...)";
    if (key.find("max_task_id") != std::string::npos || key.find("maxTaskId") != std::string::npos)
        return "task id counter (" + key + ")";
    static const std::regex account("____B[0-9]+");
    return std::regex_replace(key, account, "____<account>");
}

// A key as strace shows it; a journal entry's key (the record's key, a NUL, '#' and the
// entry's number) as its record's with kEntryOf.
std::string entryFolded(const std::string& shown) {
    static const std::regex entryKey(R"re(^([^\\]*)\\0#\d+$)re");
    std::smatch e;
    return std::regex_match(shown, e, entryKey) ? e[1].str() + kEntryOf : shown;
}

PathTrace tracePath(pid_t pid, PathClient& c, int orders, const krtest::TempDir& dir) {
    PathTrace t;
    if (::access("/usr/bin/strace", X_OK) != 0) return t;
    const std::string out = dir.file("path_trace.txt");
    krtest::Child strace({"/usr/bin/strace", "-qq", "-f", "-ttt", "-T", "-s", "400", "-e",
                          "trace=pwrite64,pwritev,fdatasync,sendmsg,recvmsg,sendto,recvfrom,writev,readv,openat,"
                          "rename",
                          "-o", out, "-p",
                          std::to_string(pid)});
    std::this_thread::sleep_for(1s);
    const bool ok = sequential(c, 0, orders);
    std::this_thread::sleep_for(1s);
    strace.signal(SIGINT);
    strace.wait();
    if (!ok) return t;
    std::ifstream in(out);
    std::string step = "before the request";
    bool toOrder = false;  // between the request and its "order"
    std::map<std::string, std::pair<std::string, long long>> pendingKey;  // thread -> (key, end offset)
    std::string copyFd, copyOpener;
    static const std::regex pwrite(R"re(^(\d+)\s+pwrite64\((\d+), "((?:[^"\\]|\\.)*)"(\.\.\.)?, (\d+), (\d+)\))re");
    // "<pid> <seconds>.<us> <call> ... <duration>": the time taken out of the line.
    static const std::regex timed(R"re(^(\d+)\s+(\d+\.\d+) (.*?)(?: <(\d+\.\d+)>)?$)re");
    double requestAt = -1, firstWriteAt = -1, flushSeconds = 0, flushBytes = 0;
    std::vector<double> toOrder_, inFlushes, kbytes, toFirstWrite;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        double at = 0, took = 0;
        if (std::regex_match(line, m, timed)) {
            at = std::atof(m[2].str().c_str());
            took = m[4].matched ? std::atof(m[4].str().c_str()) : 0;
            line = m[1].str() + " " + m[3].str();
        }
        // A compaction copies every record into a new file (opened under a "#" name, renamed over
        // the store at the end): its writes are no order's.
        // Its open may be split by another thread's call: the descriptor is on the resumed line.
        const std::string thread = line.substr(0, line.find(' '));
        const bool copyOpen = line.find("openat(") != std::string::npos && line.find("#KrTradeData.dat#") != std::string::npos;
        if (copyOpen || (thread == copyOpener && line.find("<... openat resumed>") != std::string::npos)) {
            const std::size_t eq = line.rfind("= ");
            if (eq != std::string::npos) copyFd = line.substr(eq + 2);
            copyOpener = eq == std::string::npos ? thread : std::string();
            continue;
        }
        if (line.find("rename(") != std::string::npos) {
            copyFd.clear();
            continue;
        }
        // A record written whole in one call: its key, then its data.
        static const std::regex pwritev(
            R"re(^(\d+)\s+pwritev\((\d+), \[\{iov_base="((?:[^"\\]|\\.)*)"(\.\.\.)?, iov_len=(\d+)\}, \{iov_base=.*, iov_len=(\d+)\}\], 2, (\d+)\))re");
        if (std::regex_search(line, m, pwritev)) {
            if (m[2] == copyFd) continue;
            if (toOrder) {
                if (firstWriteAt < 0) firstWriteAt = at;
                flushBytes += static_cast<double>(std::atoll(m[5].str().c_str()) + std::atoll(m[6].str().c_str()));
            }
            t.writes[{recordOf(entryFolded(m[3])), step}] += 1;
            pendingKey.erase(thread);
            continue;
        }
        if (std::regex_search(line, m, pwrite)) {
            if (m[2] == copyFd) continue;
            const long long length = std::atoll(m[5].str().c_str());
            const long long offset = std::atoll(m[6].str().c_str());
            if (toOrder) {
                if (firstWriteAt < 0) firstWriteAt = at;
                flushBytes += static_cast<double>(length);
            }
            auto it = pendingKey.find(thread);
            if (it != pendingKey.end() && it->second.second == offset) t.writes[{recordOf(it->second.first), step}] += 1;
            const std::string bytes = entryFolded(m[3]);
            const bool printable = m[4].length() == 0 && bytes.find('\\') == std::string::npos && length < 300;
            if (printable)
                pendingKey[thread] = {bytes, offset + length};
            else
                pendingKey.erase(thread);
            continue;
        }
        if (line.find("fdatasync") != std::string::npos) {
            // Counted where it starts; its time where it ends (the duration is on that line).
            if (toOrder && line.find("resumed") == std::string::npos) t.flushesToOrder += 1;
            if (toOrder && line.find("unfinished") == std::string::npos) flushSeconds += took;
            continue;
        }
        if (line.find("createTaskGroup") != std::string::npos && line.find("recv") != std::string::npos) {
            step = "1 request to order";
            toOrder = true;
            requestAt = at;
            firstWriteAt = -1;
            flushSeconds = flushBytes = 0;
        } else if (line.find("\\0order\\0") != std::string::npos && line.find("send") != std::string::npos) {
            step = "2 order sent";
            if (toOrder && requestAt > 0) {
                toOrder_.push_back((at - requestAt) * 1e6);
                inFlushes.push_back(flushSeconds * 1e6);
                kbytes.push_back(flushBytes / 1024);
                if (firstWriteAt > 0) toFirstWrite.push_back((firstWriteAt - requestAt) * 1e6);
            }
            toOrder = false;
        } else if (line.find("pushDeal") != std::string::npos && line.find("send") != std::string::npos) {
            step = "5 after pushDeal";
        } else if (line.find("recv") != std::string::npos && line.find("push_type") != std::string::npos) {
            // The broker's pushes: the order's (accepted, filled) and then its trade.
            step = line.find("TradeID") != std::string::npos ? "4 trade push" : "3 broker's pushes";
        }
    }
    for (auto& w : t.writes) w.second /= orders;
    t.flushesToOrder /= orders;
    t.toOrderUs = median(toOrder_);
    t.inFlushesUs = median(inFlushes);
    t.flushKBytes = median(kbytes);
    t.toFirstWriteUs = median(toFirstWrite);
    t.ok = true;
    return t;
}

struct Rounds {
    std::vector<Figures> project, reference;
};

std::vector<double> pick(const std::vector<Figures>& v, double Figures::*field) {
    std::vector<double> out;
    for (const Figures& f : v) out.push_back(f.*field);
    return out;
}

}  // namespace
}  // namespace orderpath

int main(int argc, char** argv) {
    using namespace orderpath;
    if (argc == 4 && std::string(argv[1]) == "--broker-relay") return runBrokerRelay(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--service-relay")
        return runServiceRelay(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
    Settings s;
    if (argc >= 2 && std::string(argv[1]) == "--quick") {
        s.rounds = 1;
        s.warmup = 20;
        s.latencyOrders = 200;
        s.rampUp = 300ms;
        s.window = 3000ms;
        s.flushOrders = 20;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::string self = "/proc/self/exe";
    char path[4096];
    const ssize_t n = ::readlink(self.c_str(), path, sizeof path - 1);
    if (n <= 0) return 1;
    path[n] = '\0';

    krtest::TempDir dir;
    Project project(dir);
    if (const std::string why = project.ready(); !why.empty()) {
        std::fprintf(stderr, "project: %s\n", why.c_str());
        return 1;
    }
    // The host listens before its plug-in is loaded: a login may come too early.
    Templates t;
    std::string captured = "no try";
    for (int attempt = 0; attempt < 20 && !captured.empty(); ++attempt) {
        if (attempt) std::this_thread::sleep_for(500ms);
        try {
            captured = captureBroker(project.programs().brokerPort, t);
        } catch (const std::exception& e) {
            captured = e.what();
        }
    }
    if (!captured.empty()) {
        std::fprintf(stderr, "project: %s\n", captured.c_str());
        return 1;
    }
    standInServiceAnswers(t);

    // The project's client, set up for one account; its answers become the reference's.
    Connected projectClient(project);
    const std::string projectWhy = project.prepare(*projectClient.client, 1);
    if (projectWhy.empty()) {
        t.groupReply = projectClient.client->lastOrderReply();
        t.dealPush = projectClient.client->lastDealPush();
    } else {
        std::fprintf(stderr, "project: %s; the reference runs alone\n", projectWhy.c_str());
    }
    const bool withProject = projectWhy.empty();

    Reference reference(path, dir, t);
    Connected referenceClient(reference);
    reference.prepare(*referenceClient.client, 1);

    const std::string storeFolder = project.programs().service->file("data") + "/DuDizirArevov/data";
    const std::string serviceLog = project.programs().service->file("logs/service.log");
    std::streamoff logOffset = 0;
    logReasons(serviceLog, logOffset);
    // The peers' warnings too, and whether each still runs at the end: a group left behind may
    // have been lost on the far side of the service.
    struct Peer {
        const char* label;
        Program* program;
        std::string log;
        std::streamoff offset = 0;
    };
    std::vector<Peer> peers = {{"broker host", project.programs().broker.get(), "logs/broker.log"},
                               {"quoter", project.programs().quoter.get(), "logs/quoter.log"},
                               {"market-data front", project.programs().front.get(), "logs/front.log"}};
    for (Peer& peer : peers) logReasons(peer.program->file(peer.log), peer.offset);
    std::vector<double> flushSamples{diskFlushP50(storeFolder, fileSize(storeFolder + "/KrTradeData.dat"), 200)};
    const pid_t servicePid = project.programs().service->pid();
    projectClient.client->takeServerMessages();  // the set-up's
    const std::pair<double, double> cpuBefore = cpuTicks(servicePid);

    Rounds rounds;
    for (int r = 0; r < s.rounds; ++r) {
        Figures p, ref;
        const bool projectFirst = r % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool isProject = (turn == 0) == projectFirst;
            if (isProject && !withProject) continue;
            Side& side = isProject ? static_cast<Side&>(project) : reference;
            PathClient& c = isProject ? *projectClient.client : *referenceClient.client;
            Figures& f = isProject ? p : ref;
            if (!latency(side, c, s, f)) std::fprintf(stderr, "%s: the latency run failed\n", side.name());
            f.rate1 = throughput(c, s);
        }
        // Each round on its own: the books grow from round to round, and so may the figures.
        std::fprintf(stderr, "round %d: request to order p50 %.0f us, request to pushDeal p50 %.0f us, orders/s with 1 account %.0f\n",
                     r + 1, p.orderP50, p.dealP50, p.rate1);
        rounds.project.push_back(p);
        rounds.reference.push_back(ref);
    }
    if (withProject) {
        if (const std::string why = project.prepare(*projectClient.client, kAccounts); !why.empty()) {
            std::fprintf(stderr, "project: %s\n", why.c_str());
            return 1;
        }
        projectClient.client->takeServerMessages();  // the set-up's
    }
    reference.prepare(*referenceClient.client, kAccounts);
    std::vector<double> deal16;
    for (int r = 0; r < s.rounds; ++r) {
        const bool projectFirst = r % 2 != 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool isProject = (turn == 0) == projectFirst;
            if (isProject && !withProject) continue;
            (isProject ? rounds.project : rounds.reference)[r].rate8 =
                throughput(isProject ? *projectClient.client : *referenceClient.client, s);
        }
        if (withProject) {
            std::vector<double> us;
            throughput(*projectClient.client, s, 16, &us);
            deal16.push_back(percentile(us, 50));
            std::fprintf(stderr, "round %d: orders/s with 8 accounts %.0f, request to pushDeal p50 at 16 in flight %.0f us\n",
                         r + 1, rounds.project[r].rate8, deal16.back());
        }
    }
    const std::pair<double, double> cpuAfter = cpuTicks(servicePid);
    flushSamples.push_back(diskFlushP50(storeFolder, fileSize(storeFolder + "/KrTradeData.dat"), 200));
    const std::map<std::string, int> reasons = logReasons(serviceLog, logOffset);
    const std::map<std::string, int> messages = projectClient.client->takeServerMessages();
    double flushes = 0, flushSeconds = 0;
    bool counted = false;
    PathTrace trace;
    if (withProject) {
        projectClient.client->setOrderRequests(orderRequests(1));
        awaitNoCompaction(storeFolder);
        counted = flushesPerOrder(project.programs().service->pid(), *projectClient.client, s.flushOrders, dir,
                                  flushes, flushSeconds);
        awaitNoCompaction(storeFolder);
        trace = tracePath(project.programs().service->pid(), *projectClient.client, s.flushOrders, dir);
    }
    const double flushP50 = median(flushSamples);

    struct Row {
        const char* name;
        double Figures::*field;
        const char* format;
    };
    const Row rows[] = {{"request to order p50 (us)", &Figures::orderP50, "%-40s %12.1f %12.1f\n"},
                        {"request to order p99 (us)", &Figures::orderP99, "%-40s %12.1f %12.1f\n"},
                        {"request to pushDeal p50 (us)", &Figures::dealP50, "%-40s %12.1f %12.1f\n"},
                        {"request to pushDeal p99 (us)", &Figures::dealP99, "%-40s %12.1f %12.1f\n"},
                        {"orders/s, 1 account, 32 in flight", &Figures::rate1, "%-40s %12.0f %12.0f\n"},
                        {"orders/s, 8 accounts, 32 in flight", &Figures::rate8, "%-40s %12.0f %12.0f\n"}};
    std::printf("%-40s %12s %12s\n", "figure", "project", "reference");
    for (const Row& row : rows)
        std::printf(row.format, row.name, median(pick(rounds.project, row.field)), median(pick(rounds.reference, row.field)));
    if (counted) {
        std::printf("%-40s %12.2f\n", "store flushes per order (project)", flushes);
        std::printf("%-40s %12.1f\n", "ms in store flushes per order (project)", flushSeconds * 1e3);
    }
    std::printf("%-40s %12.1f\n", "disk flush p50 (us)", flushP50);
    std::printf("%-40s %12.1f\n", "request to pushDeal p50, 16 in flight (us)", median(deal16));
    if (trace.ok) {
        std::printf("%-40s %12.2f\n", "flushes from request to order", trace.flushesToOrder);
        std::printf("one order at 1 in flight under strace (medians): request to order %.0f us, of it %.0f us in "
                    "flushes carrying %.0f KiB; request to its first store write %.0f us\n",
                    trace.toOrderUs, trace.inFlushesUs, trace.flushKBytes, trace.toFirstWriteUs);
        std::printf("store writes per order by record and step:\n");
        for (const auto& w : trace.writes)
            std::printf("  %-50s %-28s %6.2f\n", w.first.first.c_str(), w.first.second.c_str(), w.second);
    }
    std::printf("groups not dealt %zu (dealt only after 20 s: %zu), requests refused %llu\n", g_losses.notDealt.load(),
                g_losses.late.load(), static_cast<unsigned long long>(g_losses.refused.load()));
    for (const auto& r : reasons) std::printf("  service log (%d x): %s\n", r.second, r.first.c_str());
    for (Peer& peer : peers) {
        for (const auto& r : logReasons(peer.program->file(peer.log), peer.offset))
            std::printf("  %s log (%d x): %s\n", peer.label, r.second, r.first.c_str());
        if (!peer.program->running()) std::printf("  the %s had ended\n", peer.label);
    }
    if (!project.programs().service->running()) std::printf("  the service had ended\n");
    for (const auto& m : messages) std::printf("  service message (%d x): %s\n", m.second, m.first.c_str());
    if (!withProject) return 1;
    const auto ratio = [&](double Figures::*field) {
        return median(pick(rounds.project, field)) / median(pick(rounds.reference, field));
    };
    const double userTicks = cpuAfter.first - cpuBefore.first, systemTicks = cpuAfter.second - cpuBefore.second;
    std::printf("ratio latency_order_p50 %.3f\n", ratio(&Figures::orderP50));
    std::printf("ratio latency_order_p99 %.3f\n", ratio(&Figures::orderP99));
    std::printf("ratio latency_deal_p50 %.3f\n", ratio(&Figures::dealP50));
    std::printf("ratio latency_deal_p99 %.3f\n", ratio(&Figures::dealP99));
    std::printf("ratio throughput_orders_8acct %.3f\n", ratio(&Figures::rate8));
    if (trace.ok && flushP50 > 0)
        std::printf("ratio latency_order_vs_flushes %.3f\n",
                    median(pick(rounds.project, &Figures::orderP50)) / ((trace.flushesToOrder + 1) * flushP50));
    if (counted && flushP50 > 0)
        std::printf("ratio throughput_group_commit %.3f\n",
                    median(pick(rounds.project, &Figures::rate8)) * flushes * flushP50 / 1e6);
    std::printf("ratio concurrency_deal_p50_16 %.3f\n",
                median(deal16) / median(pick(rounds.project, &Figures::dealP50)));
    if (userTicks + systemTicks > 0)
        std::printf("ratio service_kernel_cpu_share %.3f\n", systemTicks / (userTicks + systemTicks));
    return 0;
}

/*
 * Runs an RPC server on loopback inside the test process that plays the broker host: a request is
 * noted, tied to a platform number and answered by a script set beforehand or by a sample
 * document. Under m_mutex, onRequest does the bookkeeping and picks the script; answer then
 * applies the script's delay and send writes the documents, both outside the lock. Platforms,
 * subscriptions and connections are kept in maps keyed by the connection's raw pointer, and pushes
 * go out through the subscriptions. Recorded requests and scripts survive stop and restart, while
 * everything tied to a connection is cleared.
 */
#include "FakeBrokerHost.h"

#include <boost/asio/steady_timer.hpp>

#include "RecordKit.h"
#include "RpcTestUtil.h"
#include "records/BrokerRecords.h"
#include "records/ExchangeRecords.h"

namespace brokertest {

namespace {

using namespace zaduviriv;

template <class R>
bson::BSONObj contentRecord(int seed) {
    bson::BSONObjBuilder b;
    b.append("content", recordkit::sampleDoc(R::fieldTable(), seed));
    return b.obj();
}

// The two records come from neighbouring seeds: seed 5 yields the documents of seeds 5 and 6, in
// that order.
template <class R>
bson::BSONObj contentList(int seed) {
    bson::BSONArrayBuilder items;
    items.append(recordkit::sampleDoc(R::fieldTable(), seed));
    items.append(recordkit::sampleDoc(R::fieldTable(), seed + 1));
    bson::BSONObjBuilder b;
    b.appendArray("content", items.arr());
    return b.obj();
}

bson::BSONObj success() {
    bson::BSONObjBuilder b;
    b.append("success", true);
    return b.obj();
}

// A text error of the routing, answered as "error occurred, %s".
struct RoutingError {
    std::string text;
};

}  // namespace

// The delay holds back the whole answer; the action keeps its default.
Script Script::reply(const bson::BSONObj& doc, std::chrono::milliseconds delay) {
    Script s;
    s.replies = {doc};
    s.delay = delay;
    return s;
}

// The documents go out in order under the one sequence number of the request. An empty vector does
// not mean silence: send then falls back to the sample reply, so use never() for no answer.
Script Script::replyAll(std::vector<bson::BSONObj> docs) {
    Script s;
    s.replies = std::move(docs);
    return s;
}

Script Script::never() {
    Script s;
    s.action = Action::Never;
    return s;
}

Script Script::fail(const bson::BSONObj& error) {
    Script s;
    s.action = Action::Fail;
    s.error = error;
    return s;
}

Script Script::wrongTypes() {
    Script s;
    s.action = Action::WrongTypes;
    return s;
}

// The table is built once, on first use, and only read afterwards, so several I/O threads can look
// things up without a lock. A function name not in it gets an empty document instead of an error.
// Entries whose lambda leaves its parameter unnamed give the same document for every seed.
bson::BSONObj FakeBrokerHost::sampleReply(const std::string& func, int seed) {
    static const std::map<std::string, std::function<bson::BSONObj(int)>> replies = {
        {"connect", [](int) { return bson::BSONObj(); }},
        {"logout", [](int) { return bson::BSONObj(); }},
        {"queryTransferSerial", [](int) { return bson::BSONObj(); }},
        {"disconnect", [](int) { return success(); }},
        {"cancel", [](int) { return success(); }},
        {"bankTransfer", [](int) { return success(); }},
        {"quit", [](int) { return success(); }},
        {"login",
         [](int seed) {
             bson::BSONObjBuilder b;
             b.append("success", true);
             b.append("ErrorID", 0);
             b.append("ErrorMsg", "login " + std::to_string(seed));
             b.append("response", recordkit::sampleDoc(LoginResponse::fieldTable(), seed));
             return b.obj();
         }},
        {"order",
         [](int seed) {
             bson::BSONObjBuilder b;
             // Seed 3 gives RequestID 1003.
             b.append("RequestID", 1000 + seed);
             return b.obj();
         }},
        {"queryOrder", contentList<OrderDetail>},
        {"queryAccount", contentRecord<AccountDetail>},
        {"queryBusiness", contentList<DealDetail>},
        {"queryPositionDetail", contentList<PositionDetail>},
        {"queryExchange", contentList<ExchangeDetail>},
        {"queryInstrument", contentList<InstrumentDetail>},
        {"queryInstrumentMarginRate", contentRecord<MarginRateDetail>},
        {"queryInstrumentCommissionRate", contentRecord<CommissionRateDetail>},
        {"queryTransferBank", contentList<BankDetail>},
        {"queryBankAmount", contentRecord<BankAmountDetail>},
        {"querySettlementInfo", contentList<SettlementDetail>},
        {"queryInvestor", contentRecord<InverstorDetail>},
        {"updateUserPassword", contentRecord<ErrorResponse>},
        {"updateTradingAccountPassword", contentRecord<ErrorResponse>},
    };
    const auto it = replies.find(func);
    return it == replies.end() ? bson::BSONObj() : it->second(seed);
}

// Keeps each top-level field name and swaps its value for one of another type: booleans and
// strings become the number 7, anything else the text "wrong". A login reply thus turns into
// success 7, ErrorID "wrong", ErrorMsg 7 and response "wrong", the nested document being replaced
// whole. An empty reply has nothing to swap and stays empty.
bson::BSONObj FakeBrokerHost::withWrongTypes(const bson::BSONObj& reply) {
    bson::BSONObjBuilder b;
    for (const bson::BSONElement e : reply) {
        switch (e.type()) {
            case bson::Bool:
            case bson::String: b.append(e.fieldNameView(), 7); break;
            default: b.append(e.fieldNameView(), "wrong"); break;
        }
    }
    return b.obj();
}

FakeBrokerHost::FakeBrokerHost() : FakeBrokerHost(Options()) {}

FakeBrokerHost::FakeBrokerHost(Options options)
    : m_options(std::move(options)), m_work(boost::asio::make_work_guard(m_ioContext)), m_port(m_options.port) {
    // The work guard already exists here, so run() does not return while the context has nothing
    // to do yet.
    for (int i = 0; i < m_options.threads; ++i) m_threads.emplace_back([this] { m_ioContext.run(); });
    listen();
}

// The order matters: the server stops first, then the context, and the threads are joined before
// m_stopped lets go of the old servers, so no thread of this host is still running a handler when
// they are released.
FakeBrokerHost::~FakeBrokerHost() {
    stop();
    m_work.reset();
    m_ioContext.stop();
    for (auto& t : m_threads) t.join();
    m_stopped.clear();
}

std::string FakeBrokerHost::address() const { return "127.0.0.1:" + std::to_string(m_port); }

void FakeBrokerHost::listen() {
    // The handlers capture this, so the host has to outlive their last call. They return an empty
    // document because answers are sent by hand through sendResponse.
    net::HandlerTable handlers = {
        {"request", [this](const bson::BSONObj& params, int64_t seq,
                           const net::NetConnectionPtr& conn) { return onRequest(params, seq, conn); }},
        {"onConnected", [this](const bson::BSONObj&, int64_t, const net::NetConnectionPtr& conn) {
             std::lock_guard<std::mutex> lock(m_mutex);
             m_connections[conn.get()] = conn;
             return bson::BSONObj();
         }},
        {"onError", [this](const bson::BSONObj&, int64_t, const net::NetConnectionPtr& conn) {
             std::lock_guard<std::mutex> lock(m_mutex);
             forget(conn.get());
             return bson::BSONObj();
         }},
    };
    auto server = std::make_shared<net::RPCServer>(m_ioContext, "127.0.0.1", m_port, handlers, rpctest::fastTimings().net);
    server->start(true);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_server = server;
    // Keeps the port really bound, so that restart() listens on it again and address() stays valid
    // for clients.
    m_port = server->localPort();
}

void FakeBrokerHost::stop() {
    std::shared_ptr<net::RPCServer> server;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taking the server out under the lock makes a second stop() find null and return early,
        // as when the destructor follows an explicit stop().
        server.swap(m_server);
        m_platforms.clear();
        m_subscriptions.clear();
        m_connections.clear();
    }
    if (!server) return;
    // Called without m_mutex, which the handlers take themselves: holding it here could deadlock
    // if stopping runs a handler or waits for one.
    server->stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The stopped server is kept alive until the destructor has joined the threads.
    m_stopped.push_back(server);
}

void FakeBrokerHost::restart() {
    stop();
    listen();
}

// The caller must hold m_mutex. Erasing matters because the keys are raw addresses: a later
// connection allocated at the same address would otherwise inherit the old platform and
// subscription.
void FakeBrokerHost::forget(const net::NetConnection* conn) {
    m_platforms.erase(conn);
    m_subscriptions.erase(conn);
    m_connections.erase(conn);
}

void FakeBrokerHost::dropConnections() {
    // Strong references are collected under the lock and closed after it, since closing may lead
    // to onError, which locks m_mutex. The server itself keeps listening.
    std::vector<net::NetConnectionPtr> open;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_connections)
            if (auto conn = entry.second.lock()) open.push_back(conn);
        m_platforms.clear();
        m_subscriptions.clear();
        m_connections.clear();
    }
    for (const auto& conn : open) conn->close();
}

void FakeBrokerHost::script(const std::string& func, Script script, int platform) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces an earlier script for the same platform and function. An answer already waiting on
    // its delay holds its own shared pointer and still uses the old one.
    m_scripts[{platform, func}] = std::make_shared<const Script>(std::move(script));
}

std::vector<Request> FakeBrokerHost::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Counts from the last clearRequests(). The predicate locks m_mutex on every poll, so the caller
// must not hold it.
bool FakeBrokerHost::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
    return nettest::waitUntil([&] { return requests().size() >= n; }, limit);
}

Request FakeBrokerHost::lastRequest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.empty() ? Request() : m_requests.back();
}

void FakeBrokerHost::clearRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

size_t FakeBrokerHost::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

size_t FakeBrokerHost::subscriptions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subscriptions.size();
}

bool FakeBrokerHost::waitForSubscriptions(size_t n, std::chrono::milliseconds limit) const {
    return nettest::waitUntil([&] { return subscriptions() >= n; }, limit);
}

// Puts push_type ahead of the given fields.
size_t FakeBrokerHost::push(int type, const bson::BSONObj& fields) {
    bson::BSONObjBuilder b;
    b.append("push_type", type);
    b.appendElements(fields);
    return pushRaw(b.obj());
}

// Sends under the sequence number of each connection's latest subscribe request, which is how the
// client matches a push to its subscription. The result counts the sends that reported success;
// expired connections are skipped.
size_t FakeBrokerHost::pushRaw(const bson::BSONObj& params) {
    std::vector<std::pair<net::NetConnectionPtr, int64_t>> targets;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_subscriptions)
            if (auto conn = entry.second.connection.lock()) targets.emplace_back(conn, entry.second.seq);
    }
    size_t sent = 0;
    for (const auto& [conn, seq] : targets)
        if (net::RPCServer::sendResponse(params, seq, conn, 0)) ++sent;
    return sent;
}

// Does not touch m_mutex, which onRequest still holds when it calls this from its catch blocks.
void FakeBrokerHost::errorReply(const std::string& text, int64_t seq, const net::NetConnectionPtr& conn) {
    bson::BSONObjBuilder b;
    b.append("success", false);
    b.append("error", text);
    net::RPCServer::sendResponse(b.obj(), seq, conn, 1);
}

bson::BSONObj FakeBrokerHost::onRequest(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) {
    Request request;
    request.envelope = params;
    request.connection = conn;
    request.seq = seq;
    request.time = std::chrono::steady_clock::now();
    std::shared_ptr<const Script> script;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        try {
            // The library's type error for anything but a 32-bit integer; a value other than 0
            // drops the request without an answer.
            const bson::BSONElement encryption = params["encryption"];
            const int value = m_options.strict ? encryption.Int() : encryption.numberInt();
            const bson::BSONElement content = params["content"];
            if (value != 0) {
                // Content that is not an object is tolerated here, leaving the function name
                // empty; the request is still recorded, but not marked as routed.
                if (content.type() == bson::Object) request.content = content.Obj();
                request.func = request.content["func"].str();
                m_requests.push_back(request);
                return bson::BSONObj();
            }
            // Missing content throws in strict mode and counts as an empty object otherwise;
            // content of another type throws in both.
            request.content = m_options.strict || !content.eoo() ? content.Obj() : bson::BSONObj();
            request.func = request.content["func"].str();
            // The first routed request fixes the platform for the connection. If it named 3, a
            // later one naming 5, or none, still goes to 3.
            const auto cached = m_platforms.find(conn.get());
            if (cached != m_platforms.end()) {
                request.platform = cached->second;
            } else {
                const bson::BSONElement id = request.content["platformId"];
                request.platform = id.eoo() ? -1 : id.numberInt();
            }
            // Thrown before the platform is cached, so after a failed request the same connection
            // can name another platform.
            if (m_options.strict && !m_options.hasModule(request.platform))
                throw RoutingError{"can not find platform " + std::to_string(request.platform)};
            m_platforms[conn.get()] = request.platform;
            m_connections[conn.get()] = conn;
            request.routed = true;
            // The record option governs routed requests only; dropped and failed ones are recorded
            // regardless.
            if (m_options.record) m_requests.push_back(request);
            // Registered even when a script goes on to fail the subscribe or leave it unanswered.
            if (request.func == "subscribe") m_subscriptions[conn.get()] = Subscription{conn, seq};
            // A script for the exact platform wins over one for any platform.
            auto it = m_scripts.find({request.platform, request.func});
            if (it == m_scripts.end()) it = m_scripts.find({kAnyPlatform, request.func});
            if (it != m_scripts.end()) {
                script = it->second;
            } else if (request.func == "subscribe") {
                // An unscripted subscribe gets no immediate answer, and afterAnswer is not called
                // for it; its sequence number serves the later pushes.
                return bson::BSONObj();
            }
        } catch (const bson::BSONException& e) {
            m_requests.push_back(request);
            errorReply(std::string("exception occurred, ") + e.what(), seq, conn);
            return bson::BSONObj();
        } catch (const RoutingError& e) {
            m_requests.push_back(request);
            errorReply("error occurred, " + e.text, seq, conn);
            return bson::BSONObj();
        } catch (...) {
            m_requests.push_back(request);
            errorReply("unknown exception occurred in request", seq, conn);
            return bson::BSONObj();
        }
    }
    // The lock is released by now, so afterAnswer may call script(), push() or other locking
    // methods. It also runs for a script that never answers, and with a delayed script it runs
    // before the reply is sent.
    answer(script, request.func, seq, conn);
    if (m_options.afterAnswer) m_options.afterAnswer(*this, request);
    return bson::BSONObj();
}

void FakeBrokerHost::answer(const std::shared_ptr<const Script>& script, const std::string& func, int64_t seq,
                            const net::NetConnectionPtr& conn) {
    if (script && script->action == Script::Action::Never) return;
    if (script && script->delay.count() > 0) {
        // The handler holds the timer, since destroying it would cancel the wait. Other requests
        // are served meanwhile, so a delayed answer can be overtaken by later ones.
        auto timer = std::make_shared<boost::asio::steady_timer>(m_ioContext, script->delay);
        timer->async_wait([timer, script, func, seq, conn](const boost::system::error_code& ec) {
            if (!ec) send(*script, func, seq, conn);
        });
        return;
    }
    // No script: the sample reply.
    static const Script kSample;
    send(script ? *script : kSample, func, seq, conn);
}

void FakeBrokerHost::send(const Script& script, const std::string& func, int64_t seq, const net::NetConnectionPtr& conn) {
    switch (script.action) {
        case Script::Action::Never: return;
        case Script::Action::Fail: net::RPCServer::sendResponse(script.error, seq, conn, 1); return;
        case Script::Action::WrongTypes:
            net::RPCServer::sendResponse(withWrongTypes(sampleReply(func)), seq, conn, 0);
            return;
        case Script::Action::Reply:
            // With no documents given the sample goes out, and the loop below then has nothing to
            // send.
            if (script.replies.empty()) net::RPCServer::sendResponse(sampleReply(func), seq, conn, 0);
            for (const auto& doc : script.replies) net::RPCServer::sendResponse(doc, seq, conn, 0);
            return;
    }
}

}  // namespace brokertest

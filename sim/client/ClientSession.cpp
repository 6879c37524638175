/*
 * Turns the callbacks of an RPC client, set up on the session's own io_context, into waits with a
 * time limit. The callbacks append to m_pushes and m_streams under m_mutex and signal m_changed;
 * waitPush and waitStream sleep on that condition and copy out what they find. Nothing is taken
 * out of either container, so a later wait from the same mark or on the same stream finds the same
 * entry again. call works apart from this, with a promise for its own answer.
 */
#include "ClientSession.h"

#include <algorithm>
#include <future>

#include "utils/BsonUtils.h"
#include "utils/StringUtils.h"

namespace scripted {

namespace {

std::shared_ptr<net::RPCClient> makeClient(boost::asio::io_context& io, const std::string& address) {
    std::string host;
    uint16_t port = 0;
    utils::splitHostPort(address, host, port);
    net::RPCClientTimings timings;
    // A connect or a call of the scenario never waits longer than this; steps have their own limits.
    timings.callTimeout = std::chrono::seconds(10);
    return std::make_shared<net::RPCClient>(io, host, port, timings);
}

}  // namespace

std::string show(const bson::BSONObj& doc) { return utils::bsonToJson(doc); }

ClientSession::ClientSession(const std::string& address, int clientId, const std::string& user)
    : m_clientId(clientId),
      m_user(user),
      m_keepAlive(m_io),
      m_client(makeClient(m_io, address)) {
    // Set before the loop starts, so a push cannot be handled while there is no callback to keep
    // it.
    m_client->setNotificationCallback([this](const std::string& method, const bson::BSONObj& params) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pushes.push_back(Push{method, params});
        m_changed.notify_all();
    });
    m_loop.start();
}

ClientSession::~ClientSession() {
    close();
    // The loop stops here, before any member is destroyed: its handlers capture this, and
    // m_client, m_mutex and the containers go before m_loop, which is declared ahead of them.
    m_loop.stop();
}

std::string ClientSession::connect() {
    try {
        bson::BSONObj answer;
        m_client->call("connect", bson::BSONObj(), answer);
        return std::string();
    } catch (const bson::BSONObj& error) {
        return "cannot connect: " + show(error);
    } catch (const std::exception& e) {
        return std::string("cannot connect: ") + e.what();
    }
}

bson::BSONObj ClientSession::request(const std::string& entry, const std::string& function, const bson::BSONObj& param,
                                     const std::string& asUser) const {
    bson::BSONObjBuilder b;
    b.append("function", function);
    b.append("param", param);
    // Other entry points get the function and parameter alone, so asUser has no effect there.
    if (entry == "future_trade") {
        b.append("user", asUser.empty() ? m_user : asUser);
        b.append("client_id", m_clientId);
    }
    return b.obj();
}

Reply ClientSession::call(const std::string& entry, const std::string& function, const bson::BSONObj& param,
                          Millis limit, const std::string& asUser) {
    // Shared with the callback because an answer can come after the limit, when this call has
    // already returned; a promise on the stack would be gone by then.
    auto answer = std::make_shared<std::promise<Reply>>();
    auto done = answer->get_future();
    m_client->callAsync(entry, request(entry, function, param, asUser),
                        [answer](const bson::BSONObj& result, const bson::BSONObj& error, bool) {
                            Reply r;
                            r.answered = true;
                            r.status = error.isEmpty() ? 0 : 1;
                            r.params = error.isEmpty() ? result : error;
                            try {
                                answer->set_value(r);
                            } catch (const std::future_error&) {
                            }
                        });
    if (done.wait_for(limit) != std::future_status::ready) return Reply();
    return done.get();
}

int64_t ClientSession::openStream(const std::string& entry, const std::string& function, const bson::BSONObj& param) {
    // The number is known only when post returns: responses that came first wait under it.
    auto seq = std::make_shared<std::promise<int64_t>>();
    // A shared future, because the callback may run once per response and get() must work each
    // time; a plain future gives its value once.
    auto known = seq->get_future().share();
    const int64_t number =
        m_client->post(entry, request(entry, function, param, std::string()),
                       [this, known](const bson::BSONObj& result, const bson::BSONObj& error, bool) {
                           Reply r;
                           r.answered = true;
                           r.status = error.isEmpty() ? 0 : 1;
                           r.params = error.isEmpty() ? result : error;
                           // Blocks until openStream has set the number, so it comes before the
                           // lock is taken and m_mutex is not held meanwhile.
                           const int64_t id = known.get();
                           std::lock_guard<std::mutex> lock(m_mutex);
                           m_streams[id].push_back(r);
                           m_changed.notify_all();
                       });
    seq->set_value(number);
    return number;
}

std::optional<Reply> ClientSession::waitStream(int64_t stream, Millis limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<Reply> found;
    m_changed.wait_for(lock, limit, [&] {
        const auto it = m_streams.find(stream);
        if (it == m_streams.end() || it->second.empty()) return false;
        // Always the first response, however many follow; latestOfStream gives the last.
        found = it->second.front();
        return true;
    });
    return found;
}

std::optional<Reply> ClientSession::latestOfStream(int64_t stream) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_streams.find(stream);
    if (it == m_streams.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

size_t ClientSession::pushMark() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pushes.size();
}

std::optional<bson::BSONObj> ClientSession::waitPush(const std::vector<std::string>& methods, size_t from, Millis limit,
                                                     const std::function<bool(const bson::BSONObj&)>& match) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<bson::BSONObj> found;
    // The scan restarts at the mark on each wake. match runs with m_mutex held, so it must not
    // call back into this session: the mutex is not recursive and the thread would block on
    // itself.
    m_changed.wait_for(lock, limit, [&] {
        for (size_t i = from; i < m_pushes.size(); ++i) {
            if (std::find(methods.begin(), methods.end(), m_pushes[i].method) == methods.end()) continue;
            if (match && !match(m_pushes[i].params)) continue;
            found = m_pushes[i].params;
            return true;
        }
        return false;
    });
    return found;
}

void ClientSession::startKeepAlive(Millis period) {
    m_keepAlivePeriod = period;
    // The timer is armed only on the loop, since a steady_timer must not be used from two threads
    // at once; close posts its cancel for the same reason.
    boost::asio::post(m_io, [this] { armKeepAlive(); });
}

void ClientSession::armKeepAlive() {
    m_keepAlive.expires_after(m_keepAlivePeriod);
    m_keepAlive.async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait ends with an error code, and returning here leaves the timer unarmed.
        if (ec) return;
        m_client->callAsync("future_trade", request("future_trade", "qxKeepAlive", bson::BSONObj(), std::string()),
                            [](const bson::BSONObj&, const bson::BSONObj&, bool) {});
        armKeepAlive();
    });
}

bool ClientSession::connected() const { return m_client->currentConnection() != nullptr; }

void ClientSession::close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The destructor calls close as well, so a second call has to end here.
        if (m_closed) return;
        m_closed = true;
    }
    boost::asio::post(m_io, [this] { m_keepAlive.cancel(); });
    m_client->stop();
}

std::vector<bson::BSONObj> items(const bson::BSONObj& doc, const char* key) {
    std::vector<bson::BSONObj> out;
    const bson::BSONElement e = doc[key];
    if (e.type() != bson::Array) return out;
    for (const auto& item : e.Array())
        if (item.isABSONObj()) out.push_back(item.Obj());
    return out;
}

}  // namespace scripted

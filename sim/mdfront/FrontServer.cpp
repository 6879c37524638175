/*
 * Serves market-data clients over RPC: a connection logs in, subscribes to instruments and then
 * receives their ticks as further responses to its subscribe call. startTicks and tickLater drive
 * the feed by turns, pulling a batch from the tick source, waiting its delay and publishing it.
 * The login set and subscription map are touched only under m_lock. Forgetting a connection also
 * schedules a delayed heap trim.
 */
#include "FrontServer.h"

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "mdapi/DepthFields.h"
#include "utils/BsonUtils.h"
#include "utils/LogCenter.h"

namespace simmd {

namespace {

bson::BSONObj reply(int errorId, const std::string& message) {
    bson::BSONObjBuilder b;
    b.append("ErrorID", errorId);
    b.append("ErrorMsg", message);
    return b.obj();
}

// The document as a log text, passwords masked.
std::string logText(const bson::BSONObj& doc) { return utils::bsonToJson(utils::maskPasswords(doc)); }

}  // namespace

// The trim timer has a strand of its own, so arming it and handling its expiry never overlap, even
// when several threads run io.
FrontServer::FrontServer(boost::asio::io_context& io, const std::string& host, uint16_t port,
                         const FrontConfig& config, std::unique_ptr<TickSource> source,
                         const net::NetTimings& timings)
    : net::RPCServer(io, host, port, net::HandlerTable(), timings),
      m_config(config),
      m_source(std::move(source)),
      m_timer(io),
      m_heapTrim([] { ::malloc_trim(0); }),
      m_trimTimer(boost::asio::make_strand(io)) {
    // Handlers hold the server plainly: it outlives its I/O service's work.
    registerHandler("login", [this](const bson::BSONObj& p, int64_t, const net::NetConnectionPtr& c) {
        return login(p, c);
    });
    registerHandler("subscribe", [this](const bson::BSONObj& p, int64_t seq, const net::NetConnectionPtr& c) {
        return subscribe(p, seq, c);
    });
    registerHandler("unsubscribe", [this](const bson::BSONObj& p, int64_t, const net::NetConnectionPtr& c) {
        return unsubscribe(p, c);
    });
    registerHandler("onError", [this](const bson::BSONObj&, int64_t, const net::NetConnectionPtr& c) {
        forget(c);
        return bson::BSONObj();
    });
}

bson::BSONObj FrontServer::login(const bson::BSONObj& params, const net::NetConnectionPtr& conn) {
    std::string broker, user, password;
    if (!utils::getStringField(params, "BrokerID", broker) || !utils::getStringField(params, "UserID", user) ||
        !utils::getStringField(params, "Password", password)) {
        KR_LOG(utils::LOG_WARN, "malformed login from %s: %s", conn->getAddress().c_str(), logText(params).c_str());
        return reply(3, "malformed login");
    }
    for (const Account& a : m_config.accounts) {
        if (a.brokerId != broker || a.userId != user) continue;
        // Broker and user together pick the account, and a wrong password ends the search with the
        // same answer as an unknown user.
        if (a.password != password) break;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_loggedIn.insert(conn.get());
        }
        KR_LOG(utils::LOG_INFO, "login %s/%s from %s", broker.c_str(), user.c_str(), conn->getAddress().c_str());
        bson::BSONObjBuilder b;
        b.append("ErrorID", 0);
        b.append("ErrorMsg", "");
        return b.obj();
    }
    KR_LOG(utils::LOG_WARN, "login refused %s/%s from %s", broker.c_str(), user.c_str(), conn->getAddress().c_str());
    return reply(3, "invalid account or password");
}

bson::BSONObj FrontServer::subscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) {
    std::string code;
    if (!utils::getStringField(params, "InstrumentID", code) || code.empty())
        return reply(3, "malformed subscribe");
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_loggedIn.count(conn.get()) == 0) return reply(4, "not logged in");
    // The seq of the subscribe call is kept because publish sends the ticks under it. Subscribing
    // again on the same connection replaces the entry, so ticks then carry the newer seq and are
    // not sent twice.
    m_subscriptions[code][conn.get()] = {conn, seq};
    bson::BSONObjBuilder b;
    b.append("ErrorID", 0);
    b.append("ErrorMsg", "");
    b.append("InstrumentID", code);
    return b.obj();
}

bson::BSONObj FrontServer::unsubscribe(const bson::BSONObj& params, const net::NetConnectionPtr& conn) {
    std::string code;
    if (!utils::getStringField(params, "InstrumentID", code) || code.empty())
        return reply(3, "malformed unsubscribe");
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_loggedIn.count(conn.get()) == 0) return reply(4, "not logged in");
    auto it = m_subscriptions.find(code);
    // A code without a subscription is still answered with ErrorID 0. Dropping an emptied entry
    // lets publish skip the instrument early.
    if (it != m_subscriptions.end()) {
        it->second.erase(conn.get());
        if (it->second.empty()) m_subscriptions.erase(it);
    }
    bson::BSONObjBuilder b;
    b.append("ErrorID", 0);
    b.append("ErrorMsg", "");
    b.append("InstrumentID", code);
    return b.obj();
}

// Both containers are keyed by the raw connection address, so an entry left behind could match a
// later connection allocated at the same address and pass it as logged in.
void FrontServer::forget(const net::NetConnectionPtr& conn) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_loggedIn.erase(conn.get());
        for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
            it->second.erase(conn.get());
            it = it->second.empty() ? m_subscriptions.erase(it) : std::next(it);
        }
    }
    trimLater();
}

// Trim handlers read both members without a lock, so call this before connections can close. An
// empty function turns trimming off.
void FrontServer::setHeapTrim(std::function<void()> trim, std::chrono::milliseconds pause) {
    m_heapTrim = std::move(trim);
    m_trimPause = pause;
}

void FrontServer::trimLater() {
    // One trim for a burst of closes: the timer is armed by the first close after a trim.
    if (m_trimPending.exchange(true)) return;
    // Weak pointers keep a waiting trim from prolonging the server's life. shared_from_this needs
    // the server to be owned by a shared_ptr.
    const std::weak_ptr<FrontServer> weak = std::static_pointer_cast<FrontServer>(shared_from_this());
    boost::asio::post(m_trimTimer.get_executor(), [weak] {
        const auto self = weak.lock();
        if (!self) return;
        self->m_trimTimer.expires_after(self->m_trimPause);
        self->m_trimTimer.async_wait([weak](const boost::system::error_code& ec) {
            const auto self = weak.lock();
            if (ec || !self) return;
            // Cleared before the trim runs, so a connection closing during the trim can arm the
            // next one.
            self->m_trimPending = false;
            if (!self->isStopped() && self->m_heapTrim) self->m_heapTrim();
        });
    });
}

void FrontServer::publish(const std::vector<Tick>& ticks) {
    for (const Tick& tick : ticks) {
        // Targets are collected under the lock and served after its release, so sending does not
        // hold up logins or subscriptions. The strong pointers keep the connections alive until
        // then; expired ones are skipped.
        std::vector<std::pair<net::NetConnectionPtr, int64_t>> targets;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            auto it = m_subscriptions.find(tick.InstrumentID);
            if (it == m_subscriptions.end()) continue;
            for (const auto& entry : it->second)
                if (auto conn = entry.second.first.lock()) targets.emplace_back(conn, entry.second.second);
        }
        const bson::BSONObj doc = mdapi::depthToBson(tick);
        for (const auto& target : targets) sendResponse(doc, target.second, target.first, 0);
    }
}

// When next returns false no timer is armed, so the feed ends until startTicks is called again.
void FrontServer::startTicks() {
    std::vector<Tick> ticks;
    std::chrono::milliseconds delay{0};
    if (m_source->next(ticks, delay)) tickLater(delay, std::move(ticks));
}

// One wait carries one batch; the following batch is fetched only after this one is published, so
// its delay counts from then. A cancelled wait or a stopped server breaks the chain.
void FrontServer::tickLater(std::chrono::milliseconds delay, std::vector<Tick> ticks) {
    m_timer.expires_after(delay);
    m_timer.async_wait([this, ticks = std::move(ticks)](const boost::system::error_code& ec) {
        if (ec || isStopped()) return;
        publish(ticks);
        startTicks();
    });
}

}  // namespace simmd

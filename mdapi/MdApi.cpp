/*
 * Implements the market data API on top of either an in-process scripted front or a front reached
 * over the network. Each API object owns a session, whose single thread makes the connection
 * attempts and the calls to the spi. An attempt looks the address up in the registry of scripted
 * fronts and goes to the network when none is found; requests later take whichever connection is
 * up. Scripted fronts hold their sessions weakly and push ticks, replies and disconnects into them
 * from the caller's thread, to be delivered on the session's own.
 */
#include "mdapi/MdApi.h"

#include <atomic>
#include <cassert>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/RPCClient.h"
#include "net/NetConnection.h"
#include "utils/LoopThread.h"
#include "mdapi/DepthFields.h"
#include "mdapi/ScriptedFront.h"

namespace mdapi {

namespace {

std::mutex s_settingsLock;
Timings s_timings;
std::atomic<bool> s_createFails{false};

std::mutex s_registryLock;
// Maps an address to its front without keeping the front alive. The map is never destroyed, so a
// front released during static destruction can still look itself up. Hold s_registryLock while
// using it.
std::map<std::string, std::weak_ptr<ScriptedFront>>& registry() {
    static auto* fronts = new std::map<std::string, std::weak_ptr<ScriptedFront>>;
    return *fronts;
}

// Fills the rest of the array with zeros and always leaves a closing one: a 9-byte array receives
// at most 8 characters.
template <size_t N>
void copyText(char (&to)[N], const std::string& from) {
    std::memset(to, 0, N);
    std::strncpy(to, from.c_str(), N - 1);
}

template <size_t N>
std::string text(const char (&from)[N]) {
    return std::string(from, strnlen(from, N));
}

}  // namespace

void setTimings(const Timings& timings) {
    std::lock_guard<std::mutex> lock(s_settingsLock);
    s_timings = timings;
}

Timings timings() {
    std::lock_guard<std::mutex> lock(s_settingsLock);
    return s_timings;
}

// One API object's state and its callback thread. Every handler on its service uses `this`
// plainly: the thread is joined before the session goes.
class Session : public std::enable_shared_from_this<Session> {
public:
    // The thread starts in the constructor's body, when all members are already initialised. The
    // session must be owned by a shared_ptr, since attempt calls shared_from_this.
    Session() : m_retry(m_io) { m_loop.start(); }

    bool onCallbackThread() const { return m_loop.runsHere(); }

    void setSpi(CThostFtdcMdSpi* spi) { m_spi.store(spi); }
    CThostFtdcMdSpi* spi() const { return m_spi.load(); }

    // Runs f with the spi on the callback thread, unless the spi is gone by then.
    void callback(std::function<void(CThostFtdcMdSpi*)> f) {
        // The spi is read when the handler runs, not when it is posted, so one registered or
        // cleared in between is respected.
        post([this, f = std::move(f)] {
            if (CThostFtdcMdSpi* spi = m_spi.load()) f(spi);
        });
    }

    // A tick for the callback thread. Ticks wait in a batch that one handler delivers: a burst is
    // one wake-up of the thread and no allocation per tick. Anything else posted closes the batch,
    // so every callback keeps its order.
    void tick(const CThostFtdcDepthMarketDataField& tick) {
        // Ticks A and B, then a callback C, then tick D give the batch {A, B}, then C, then a
        // second batch {D}.
        std::shared_ptr<std::vector<CThostFtdcDepthMarketDataField>> batch;
        {
            std::lock_guard<std::mutex> lock(m_tickLock);
            // The handler for an open batch is already posted, so adding to the batch is enough.
            if (m_ticks) {
                m_ticks->push_back(tick);
                return;
            }
            m_ticks = std::make_shared<std::vector<CThostFtdcDepthMarketDataField>>();
            m_ticks->reserve(16);
            m_ticks->push_back(tick);
            batch = m_ticks;
        }
        boost::asio::post(m_io, [this, batch] {
            {
                std::lock_guard<std::mutex> lock(m_tickLock);
                // Closes the batch only if it is still the open one; a post may have closed it
                // already and a later tick opened another. Once closed it gets no more ticks, so
                // the loop below needs no lock.
                if (m_ticks == batch) m_ticks.reset();
            }
            for (CThostFtdcDepthMarketDataField& t : *batch)
                if (CThostFtdcMdSpi* spi = m_spi.load()) spi->OnRtnDepthMarketData(&t);
        });
    }

    // Posts to the callback thread after the ticks pushed so far.
    template <class F>
    void post(F&& f) {
        {
            std::lock_guard<std::mutex> lock(m_tickLock);
            // This drops no ticks: the handler posted for the batch shares ownership of it.
            m_ticks.reset();
        }
        boost::asio::post(m_io, std::forward<F>(f));
    }

    // Only the last address set is kept, and it is read at the start of each attempt, so a change
    // takes effect at the next one.
    void setFront(const std::string& front) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_frontAddress = front;
    }

    void init() {
        post([this] { attempt(); });
    }

    // Runs on the callback thread, which is why it may use the retry timer without a lock.
    void attempt() {
        std::string address;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_closing) return;
            address = m_frontAddress;
        }
        std::shared_ptr<ScriptedFront> front = ScriptedFront::find(address);
        if (!front) {
            connectNet(address);
            return;
        }
        if (front->connect(shared_from_this())) {
            {
                // The front is stored before OnFrontConnected is posted, so a login made inside
                // that callback already finds it.
                std::lock_guard<std::mutex> lock(m_lock);
                m_front = front;
            }
            callback([](CThostFtdcMdSpi* spi) { spi->OnFrontConnected(); });
            return;
        }
        // A silent front never answers; any other failure is reported after the pause, as a
        // vendor API paces its attempts, and is then tried again.
        if (front->mode() == ScriptedFront::Mode::Silent) return;
        scheduleRetry(true);
    }

    void scheduleRetry(bool reportFailure) {
        // There is one timer, and setting it anew cancels a wait still pending. The cancelled
        // handler receives an error code and leaves without a second attempt.
        m_retry.expires_after(timings().retryPause);
        m_retry.async_wait([this, reportFailure](const boost::system::error_code& ec) {
            if (ec) return;
            // Runs at the end of the pause, just before the next attempt. Pass false when the
            // disconnect has already been reported, or the spi would hear of it twice.
            if (reportFailure)
                if (CThostFtdcMdSpi* spi = m_spi.load()) spi->OnFrontDisconnected(0x1001);
            attempt();
        });
    }

    // The front dropped the connection: report it, then try again after the pause.
    void dropped(int reason) {
        // Going through post closes the open batch, so ticks pushed before the drop are delivered
        // before the disconnect.
        post([this, reason] {
            {
                // Cleared before the spi is told, so the lost front is no longer used for requests
                // made inside OnFrontDisconnected.
                std::lock_guard<std::mutex> lock(m_lock);
                m_front.reset();
            }
            if (CThostFtdcMdSpi* spi = m_spi.load()) spi->OnFrontDisconnected(reason);
            scheduleRetry(false);
        });
    }

    std::shared_ptr<ScriptedFront> front() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_front;
    }


    // ---- a front served over the network (KrSimMdFront)

    std::shared_ptr<net::RPCClient> netClient() {
        // Null until the connection is up, even though a client exists; callers then fall back to
        // the scripted front.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_netConnected ? m_net : nullptr;
    }

    // One client per attempt and no retries of its own: the pause between attempts is the API's.
    void connectNet(const std::string& address) {
        std::string hostPort = address;
        if (hostPort.compare(0, 6, "tcp://") == 0) hostPort.erase(0, 6);
        const size_t colon = hostPort.rfind(':');
        char* end = nullptr;
        const long port = colon == std::string::npos ? 0 : std::strtol(hostPort.c_str() + colon + 1, &end, 10);
        // Without a colon end is still null, so that test must come first. "front:" yields port 0
        // and is refused too. A bad address counts as a failed attempt, so a corrected one is
        // picked up after the pause.
        if (colon == std::string::npos || *end != '\0' || port <= 0 || port > 65535) {
            scheduleRetry(true);
            return;
        }
        const Timings t = timings();
        net::RPCClientTimings rt;
        rt.net.heartbeatInterval = t.heartbeatInterval;
        rt.net.receiveTimeout = t.receiveTimeout;
        auto client = std::make_shared<net::RPCClient>(m_io, hostPort.substr(0, colon), static_cast<uint16_t>(port), rt);
        net::NetClientParam param;
        param.address = hostPort;
        param.timeout = 1;
        param.heartbeat = 1;
        param.retry = -1;
        client->setParam(param);
        // Numbers the client so that its events can be told from those of an earlier one. The
        // first client is 1; its failure raises the count to 2 and the next client is 3, so a late
        // event carrying 1 is ignored.
        const int generation = ++m_generation;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_net) m_net->stop();
            m_net = client;
            m_netConnected = false;
        }
        // Connection events arrive on the client's strand, which runs on this session's thread.
        client->post("connect", bson::BSONObj(),
                     [this, generation](const bson::BSONObj&, const bson::BSONObj& error, bool) {
                         onNetEvent(generation, error);
                     });
        client->start(true);
    }

    // Handles both outcomes of an attempt and the later loss of a connection; an empty error
    // document means connected.
    void onNetEvent(int generation, const bson::BSONObj& error) {
        if (generation != m_generation) return;
        bool wasConnected;
        std::shared_ptr<net::RPCClient> client;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_closing) return;
            wasConnected = m_netConnected;
            m_netConnected = error.isEmpty();
            // The client is moved out under the lock and stopped after it is released, and m_net
            // is left empty for the next attempt.
            if (!m_netConnected) client = std::move(m_net);
        }
        if (error.isEmpty()) {
            if (CThostFtdcMdSpi* spi = m_spi.load()) spi->OnFrontConnected();
            return;
        }
        ++m_generation;  // later events of the dropped client are stale
        if (client) client->stop();
        // An attempt that never connected is reported after the pause. A connection that was up is
        // reported at once below, and its retry is then silent.
        if (!wasConnected) {
            scheduleRetry(true);
            return;
        }
        // A timeout is recognised by comparing the error text with the network layer's own
        // message, and gets a different reason code from other losses.
        const bool silent = error["error"].str() == net::errorTimedOut().message();
        if (CThostFtdcMdSpi* spi = m_spi.load()) spi->OnFrontDisconnected(silent ? 0x2001 : 0x1001);
        scheduleRetry(false);
    }

    // The order matters. Setting m_closing first makes a later attempt or network event return
    // early; then the connections are released, and the spi is cleared so callbacks still queued
    // do nothing. The thread is stopped last.
    void shutdown() {
        std::shared_ptr<ScriptedFront> front;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_closing = true;
            front = std::move(m_front);
        }
        // Called without m_lock held, as detach takes the front's own mutex. Neither side calls
        // the other while holding its lock, which rules out a deadlock between the two.
        if (front) front->detach(this);
        std::shared_ptr<net::RPCClient> client;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            client = m_net;
        }
        if (client) client->stop();
        m_spi.store(nullptr);
        m_loop.stop();
    }

private:
    // Must stay the first member: m_io refers into it and the timer is built on m_io. Destruction
    // runs in reverse, so the timer and the client go before the loop.
    utils::LoopThread m_loop{"mdApi", utils::EOnThrow::EndProcess};
    boost::asio::io_context& m_io = m_loop.io();
    boost::asio::steady_timer m_retry;  // callback thread only
    std::atomic<CThostFtdcMdSpi*> m_spi{nullptr};
    std::mutex m_tickLock;  // the open batch of ticks
    std::shared_ptr<std::vector<CThostFtdcDepthMarketDataField>> m_ticks;
    // Guards the address, the two connections, m_netConnected and m_closing.
    std::mutex m_lock;
    std::string m_frontAddress;
    std::shared_ptr<ScriptedFront> m_front;
    bool m_closing = false;
    std::shared_ptr<net::RPCClient> m_net;
    bool m_netConnected = false;
    int m_generation = 0;  // callback thread only
};

namespace {

// A reply's ErrorID and ErrorMsg; a network failure is 0x1001 with its text.
CThostFtdcRspInfoField rspInfo(const bson::BSONObj& result, const bson::BSONObj& error) {
    CThostFtdcRspInfoField info{};
    if (!error.isEmpty()) {
        // An error document with its own ErrorID is the front's answer and keeps its id; one
        // without it comes from the connection.
        info.ErrorID = error.hasField("ErrorID") ? error["ErrorID"].numberInt() : 0x1001;
        copyText(info.ErrorMsg, error.hasField("ErrorMsg") ? error["ErrorMsg"].str() : error["error"].str());
        return info;
    }
    info.ErrorID = result["ErrorID"].numberInt();
    copyText(info.ErrorMsg, result["ErrorMsg"].str());
    return info;
}

// Copies the codes, so the caller's array need not outlive the call. A null array gives an empty
// list and null entries are skipped: {"a", null, "b"} gives "a" and "b".
std::vector<std::string> codes(char* ids[], int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count && ids != nullptr; ++i)
        if (ids[i] != nullptr) out.emplace_back(ids[i]);
    return out;
}

class MdApiImpl : public CThostFtdcMdApi {
public:
    explicit MdApiImpl(const std::string& flowPath) : m_flowPath(flowPath), m_session(std::make_shared<Session>()) {}

    void Release() override {
        // Shutdown waits for the callback thread, which cannot wait for itself.
        assert(!m_session->onCallbackThread() && "Release on the API's own callback thread");
        m_session->shutdown();
        delete this;
    }
    void Init() override { m_session->init(); }
    void RegisterFront(char* address) override { m_session->setFront(address ? address : ""); }
    void RegisterSpi(CThostFtdcMdSpi* spi) override { m_session->setSpi(spi); }

    // Returns -1 when there is no connection or no field, and 0 once the request is handed over.
    // Whether the login succeeded comes later through OnRspUserLogin with the same request id.
    int ReqUserLogin(CThostFtdcReqUserLoginField* field, int requestId) override {
        if (auto client = m_session->netClient()) {
            if (field == nullptr) return -1;
            bson::BSONObjBuilder b;
            b.append("BrokerID", text(field->BrokerID));
            b.append("UserID", text(field->UserID));
            b.append("Password", text(field->Password));
            const std::string broker = text(field->BrokerID), user = text(field->UserID);
            // A plain pointer is enough because the session outlives its thread. A shared one
            // would form a cycle, as the session owns the client that holds the handler.
            Session* session = m_session.get();
            client->callAsync("login", b.obj(),
                              [session, broker, user, requestId](const bson::BSONObj& result,
                                                                 const bson::BSONObj& error, bool) {
                                  CThostFtdcRspUserLoginField rsp{};
                                  copyText(rsp.BrokerID, broker);
                                  copyText(rsp.UserID, user);
                                  copyText(rsp.TradingDay, result["TradingDay"].str());
                                  CThostFtdcRspInfoField info = rspInfo(result, error);
                                  if (CThostFtdcMdSpi* spi = session->spi()) spi->OnRspUserLogin(&rsp, &info, requestId, true);
                              });
            return 0;
        }
        auto front = m_session->front();
        if (!front || field == nullptr) return -1;
        front->login(m_session, *field, requestId);
        return 0;
    }
    int SubscribeMarketData(char* ids[], int count) override { return request('+', ids, count); }
    int UnSubscribeMarketData(char* ids[], int count) override { return request('-', ids, count); }

private:
    ~MdApiImpl() override = default;

    // Sign '+' subscribes and '-' unsubscribes, with one request and one response per code. An
    // empty list returns 0 without sending anything if connected.
    int request(char sign, char* ids[], int count) {
        if (auto client = m_session->netClient()) {
            Session* session = m_session.get();
            for (const std::string& code : codes(ids, count)) {
                bson::BSONObjBuilder b;
                b.append("InstrumentID", code);
                // The first response answers the request; every later one on a subscription is a tick.
                auto answer = [session, sign, code](const bson::BSONObj& result, const bson::BSONObj& error,
                                                    bool first) {
                    CThostFtdcMdSpi* spi = session->spi();
                    if (spi == nullptr) return;
                    if (!first) {
                        // A later error on a subscription carries no tick; the loss of the
                        // connection is reported by onNetEvent instead.
                        if (!error.isEmpty()) return;
                        CThostFtdcDepthMarketDataField tick;
                        depthFromBson(result, tick);
                        spi->OnRtnDepthMarketData(&tick);
                        return;
                    }
                    CThostFtdcSpecificInstrumentField instrument;
                    copyText(instrument.InstrumentID, code);
                    CThostFtdcRspInfoField info = rspInfo(result, error);
                    if (sign == '+')
                        spi->OnRspSubMarketData(&instrument, &info, 0, true);
                    else
                        spi->OnRspUnSubMarketData(&instrument, &info, 0, true);
                };
                // A subscription is posted because its handler must keep receiving ticks, while an
                // unsubscription is a single call with one answer.
                if (sign == '+')
                    client->post("subscribe", b.obj(), answer);
                else
                    client->callAsync("unsubscribe", b.obj(), answer);
            }
            return 0;
        }
        auto front = m_session->front();
        if (!front) return -1;
        for (const std::string& code : codes(ids, count)) {
            // The front only records the request. The response is made here with ErrorID 0, so a
            // scripted subscription is always accepted.
            front->request(sign, code);
            m_session->callback([sign, code](CThostFtdcMdSpi* spi) {
                CThostFtdcSpecificInstrumentField instrument;
                copyText(instrument.InstrumentID, code);
                CThostFtdcRspInfoField info{};
                if (sign == '+')
                    spi->OnRspSubMarketData(&instrument, &info, 0, true);
                else
                    spi->OnRspUnSubMarketData(&instrument, &info, 0, true);
            });
        }
        return 0;
    }

    const std::string m_flowPath;
    std::shared_ptr<Session> m_session;
};

}  // namespace

// ---------------------------------------------------------------- ScriptedFront

std::shared_ptr<ScriptedFront> ScriptedFront::open(const std::string& address) {
    std::shared_ptr<ScriptedFront> front(new ScriptedFront(address));
    std::lock_guard<std::mutex> lock(s_registryLock);
    // The caller owns the front. Opening an address again replaces the entry, and the older front
    // can no longer be found even while it is still held.
    registry()[address] = front;
    return front;
}

void ScriptedFront::setCreateFails(bool fails) { s_createFails.store(fails); }

ScriptedFront::~ScriptedFront() {
    std::lock_guard<std::mutex> lock(s_registryLock);
    auto it = registry().find(m_address);
    // This front's own entry has expired by now. A live entry belongs to a newer front at the same
    // address and must stay.
    if (it != registry().end() && it->second.expired()) registry().erase(it);
}

std::shared_ptr<ScriptedFront> ScriptedFront::find(const std::string& address) {
    std::lock_guard<std::mutex> lock(s_registryLock);
    auto it = registry().find(address);
    return it == registry().end() ? nullptr : it->second.lock();
}

void ScriptedFront::setMode(Mode mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mode = mode;
}

ScriptedFront::Mode ScriptedFront::mode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mode;
}

void ScriptedFront::setLoginError(int errorId, const std::string& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loginError = errorId;
    m_loginMessage = message;
}

void ScriptedFront::setLoginParts(int parts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // At least one part is needed, since with 0 the login loop would send no reply at all.
    m_loginParts = parts < 1 ? 1 : parts;
}

int ScriptedFront::attempts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attempts;
}

size_t ScriptedFront::connectedCount() const { return sessions().size(); }

std::vector<ScriptedFront::Login> ScriptedFront::logins() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logins;
}

std::vector<std::string> ScriptedFront::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Returns owning pointers to the sessions still alive, so callers can work on them after the mutex
// is released.
std::vector<std::shared_ptr<Session>> ScriptedFront::sessions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Session>> out;
    for (const auto& weak : m_sessions)
        if (auto s = weak.lock()) out.push_back(s);
    return out;
}

bool ScriptedFront::connect(const std::shared_ptr<Session>& session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Refused and silent attempts are counted too, but only an accepted session is remembered.
    ++m_attempts;
    if (m_mode != Mode::Accept) return false;
    m_sessions.push_back(session);
    return true;
}

void ScriptedFront::detach(const Session* session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        auto s = it->lock();
        // Also removes entries whose session is already gone.
        it = (!s || s.get() == session) ? m_sessions.erase(it) : it + 1;
    }
}

void ScriptedFront::login(const std::shared_ptr<Session>& session, const CThostFtdcReqUserLoginField& field,
                          int requestId) {
    int error = 0, parts = 1;
    std::string message;
    {
        // Copies the scripted result in one step, so all parts of a reply agree even if the
        // settings change meanwhile.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_logins.push_back({text(field.BrokerID), text(field.UserID), text(field.Password)});
        error = m_loginError;
        message = m_loginMessage;
        parts = m_loginParts;
    }
    const std::string broker = text(field.BrokerID), user = text(field.UserID);
    for (int part = 1; part <= parts; ++part) {
        // With 3 parts and no error the spi sees the last flag as false, false, true.
        const bool last = part == parts;
        session->callback([=](CThostFtdcMdSpi* spi) {
            CThostFtdcRspUserLoginField rsp{};
            copyText(rsp.BrokerID, broker);
            copyText(rsp.UserID, user);
            CThostFtdcRspInfoField info{};
            info.ErrorID = error;
            copyText(info.ErrorMsg, message);
            spi->OnRspUserLogin(&rsp, &info, requestId, last);
        });
        if (error != 0) break;
    }
}

void ScriptedFront::request(char sign, const std::string& code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(std::string(1, sign) + code);
}

void ScriptedFront::pushTick(const CThostFtdcDepthMarketDataField& tick) {
    // Every connected session gets the tick, whatever it subscribed to.
    for (const auto& s : sessions()) s->tick(tick);
}

void ScriptedFront::disconnect(int reason) {
    std::vector<std::shared_ptr<Session>> dropped = sessions();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared before the sessions are told, because a session may reconnect soon after;
        // clearing later could remove its new entry.
        m_sessions.clear();
    }
    for (const auto& s : dropped) s->dropped(reason);
}

void ScriptedFront::raiseError(int errorId, const std::string& message) {
    for (const auto& s : sessions())
        s->callback([=](CThostFtdcMdSpi* spi) {
            CThostFtdcRspInfoField info{};
            info.ErrorID = errorId;
            copyText(info.ErrorMsg, message);
            spi->OnRspError(&info, 0, true);
        });
}

void ScriptedFront::heartBeatWarning(int seconds) {
    for (const auto& s : sessions()) s->callback([seconds](CThostFtdcMdSpi* spi) { spi->OnHeartBeatWarning(seconds); });
}

}  // namespace mdapi

// The caller owns the object and ends it with Release, as its destructor is private. Returns null
// while setCreateFails is on; a null path is taken as empty.
CThostFtdcMdApi* CThostFtdcMdApi::CreateFtdcMdApi(const char* pszFlowPath, bool) {
    if (mdapi::s_createFails.load()) return nullptr;
    return new mdapi::MdApiImpl(pszFlowPath ? pszFlowPath : "");
}

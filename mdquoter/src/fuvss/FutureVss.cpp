/*
 * Merges the ticks of several futures clients into one stream per instrument, keeps the last tick
 * of each, and turns ticks into quote messages for subscribers. Client callbacks put ticks in
 * m_inbox; the worker takes them in batches, storeTick() drops unwanted, malformed and stale ones
 * and fills m_published, and handOver() passes that to the manager. Client starts and subscription
 * requests run on m_control instead. The cache is shared with subscribe(), which answers from it
 * at once, so it has its own lock, while m_published and the date fields belong to the worker
 * alone.
 */
#include "fuvss/FutureVss.h"

#include <ctime>

#include <boost/asio/post.hpp>

#include "QuoterLog.h"
#include "VssManager.h"
#include "fuvss/QuoteMessages.h"
#include "utils/TimeUtils.h"

namespace mdquoter {
namespace fuvss {

FutureVss::FutureVss(const std::string& name, ClientMaker maker, Clock clock)
    : VssModule(name, "fuvss"), m_maker(std::move(maker)), m_clock(std::move(clock)) {
    // An empty std::function would throw when called, so a missing clock becomes the system time
    // in seconds.
    if (!m_clock) m_clock = [] { return static_cast<int64_t>(std::time(nullptr)); };
}

FutureVss::~FutureVss() = default;

// Works only while a shared_ptr owns the module, so it cannot be used from the constructor.
std::shared_ptr<FutureVss> FutureVss::self() { return std::static_pointer_cast<FutureVss>(shared_from_this()); }

bool FutureVss::startThread() { return VssModule::startThread(); }

void FutureVss::shutdown() {
    // Walks a copy of the list, so m_clientsLock is not held while a client stops.
    for (const auto& client : clients()) client->stop();
    {
        std::lock_guard<std::mutex> lock(m_clientsLock);
        m_clients.clear();
    }
    // The module's own references are dropped before this wait, so its list does not keep the
    // clients alive during it.
    FutureClient::waitForReleases(std::chrono::seconds(30));
    VssModule::shutdown();
}

std::vector<std::shared_ptr<FutureClient>> FutureVss::clients() const {
    std::lock_guard<std::mutex> lock(m_clientsLock);
    return m_clients;
}

bool FutureVss::hasTick(const std::string& stock) const {
    std::shared_lock<std::shared_mutex> lock(m_cacheLock);
    return m_cache.count(stock) != 0;
}

// ---------------------------------------------------------------- clients

void FutureVss::applyConfig(const std::vector<CTPConnInfo>& infos) {
    // The accounts are captured by value because the caller's vector may be gone when the control
    // thread gets here.
    boost::asio::post(m_control, [this, infos] { doApplyConfig(infos); });
}

// Replaces all clients, even those whose account did not change. The order matters: stops are
// posted first, then the new clients are built and their starts posted. Requests already queued in
// m_requests still hold the old clients, since each request carries its own list.
void FutureVss::doApplyConfig(const std::vector<CTPConnInfo>& infos) {
    std::vector<std::shared_ptr<FutureClient>> old;
    {
        std::lock_guard<std::mutex> lock(m_clientsLock);
        old.swap(m_clients);
    }
    // Posted, so they run before the new clients' starts on this one thread.
    for (const auto& client : old) boost::asio::post(m_control, [client] { client->stop(); });
    m_infos = infos;
    createClients();
    startVde();
}

// Builds one client per account in m_infos and publishes the list in one step, so other threads
// see either no new client or all of them. Clients get only a weak pointer to the module: a strong
// one would form a cycle with m_clients, and neither side would be freed.
void FutureVss::createClients() {
    // New clients count as down until one logs in; that first login is then what makes
    // doClientLoggedIn() report the change.
    m_allDown = true;
    const std::weak_ptr<FutureVss> weak = self();
    std::vector<std::shared_ptr<FutureClient>> made;
    for (const CTPConnInfo& account : m_infos) {
        std::shared_ptr<FutureClient> client =
            m_maker ? m_maker(m_control, m_logger, m_configuration)
                    : std::make_shared<FutureClient>(m_control, m_logger, m_configuration, m_clientTimings);
        client->setDataHandler([weak](const CThostFtdcDepthMarketDataField& tick) {
            if (auto module = weak.lock()) module->onDepthData(tick);
        });
        client->setConnInfo(account);
        client->setOwner(weak);
        made.push_back(client);
    }
    std::lock_guard<std::mutex> lock(m_clientsLock);
    m_clients = std::move(made);
}

void FutureVss::startVde() {
    for (const auto& client : clients()) {
        MDQ_DEBUG(m_logger, std::string("mdquoter::fuvss::FutureVss::startVde : about to start."));
        boost::asio::post(m_control, [client] { client->start(); });
    }
}

std::set<std::string> FutureVss::getSubscribedStocks() {
    return m_manager ? m_manager->getSubscribes() : std::set<std::string>();
}

void FutureVss::onClientLoggedIn(const CTPConnInfo& account) {
    boost::asio::post(m_worker, [this, account] { doClientLoggedIn(account); });
}

void FutureVss::onClientDisconnected(const CTPConnInfo& account) {
    boost::asio::post(m_worker, [this, account] { doClientDisconnected(account); });
}

// Reports only the change from all down to at least one up. With two accounts, the first login
// clears the flag and reports false; the second returns at once.
void FutureVss::doClientLoggedIn(const CTPConnInfo&) {
    if (!m_allDown) return;
    m_allDown = false;
    if (m_manager) m_manager->reportAllDown(false);
}

// The counterpart of doClientLoggedIn(): with two accounts, losing one reports nothing while the
// other is logged in, and losing the second reports true. Further disconnects while all are down
// return at the first test, so the warning is not repeated.
void FutureVss::doClientDisconnected(const CTPConnInfo&) {
    if (m_allDown) return;
    for (const auto& client : clients())
        if (client->isLoggedIn()) return;
    m_allDown = true;
    if (m_manager) m_manager->reportAllDown(true);
    MDQ_WARN(m_logger, std::string("disconnected with all future, reconnecting..."));
}

// ---------------------------------------------------------------- subscriptions

bson::BSONObj FutureVss::subscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) {
    const std::string stock = params["stock"].str();
    const int32_t metaId = params["metaId"].numberInt();
    const std::string market = params["market"].str();
    MDQ_INFO(m_logger, (boost::format("client sub %1%, %2% ") % market % stock).str());
    bool found = false;
    LastTick last;
    {
        // The tick is copied out under the shared lock and the message is built after it is
        // released, so a slow response does not hold up the worker's writes.
        std::shared_lock<std::shared_mutex> lock(m_cacheLock);
        auto it = m_cache.find(stock);
        if (it != m_cache.end()) {
            found = true;
            last = it->second;
        }
    }
    if (found) {
        MDQ_INFO(m_logger, (boost::format("client sub %1%, %2% has data") % market % stock).str());
        switch (metaId) {
            case KIND_QUOTE: snapshotQuote(last, market, seq, conn); break;
            case KIND_BID:
            case KIND_ASK: snapshotPair(last, metaId, market, seq, conn); break;
            case KIND_RAW: snapshotRaw(last, market, seq, conn); break;
            // Other kinds get no snapshot, but the instrument is still requested from the clients
            // below.
            default: break;
        }
    } else {
        MDQ_INFO(m_logger, (boost::format("client sub %1%, %2%") % market % stock).str());
    }
    // Needed with or without a cached tick: unsubscribe() queues one end per call, so each call
    // here must queue its matching start.
    requestClients(true, stock, conn);
    return bson::BSONObj();
}

bson::BSONObj FutureVss::unsubscribe(const bson::BSONObj& params, int64_t, const net::NetConnectionPtr& conn) {
    const std::string stock = params["stock"].str();
    MDQ_DEBUG(m_logger, (boost::format("client unsub %1%, ") % stock).str());
    // The tick stays cached until the manager says the stock has no subscription left. After the
    // erase, the next wanted tick is stored whatever its freshness, as there is nothing to compare
    // it with.
    if (m_manager && m_manager->isStockUnsubscribed(stock)) {
        std::unique_lock<std::shared_mutex> lock(m_cacheLock);
        auto it = m_cache.find(stock);
        if (it != m_cache.end()) {
            MDQ_DEBUG(m_logger, (boost::format("remove lastdata %1%") % stock).str());
            m_cache.erase(it);
        }
    }
    // Queued even when others still want the stock, to balance the request that subscribe() made.
    requestClients(false, stock, conn);
    return bson::BSONObj();
}

void FutureVss::requestClients(bool subscribe, const std::string& stock, const net::NetConnectionPtr& conn) {
    {
        std::lock_guard<std::mutex> lock(m_requestsLock);
        // clients() takes m_clientsLock while m_requestsLock is held; code that nests the two must
        // keep this order or it can deadlock.
        m_requests.push_back(ClientRequest{subscribe, stock, clients()});
        // A run is already on its way and will pick this request up too.
        if (m_requestsPosted) return;
        m_requestsPosted = true;
    }
    // Asked from a connection's handler: the control thread is woken once that handler is done, so
    // the requests of one read (hundreds of subscriptions) cost one wake-up, not one each.
    if (conn && conn->strand().running_in_this_thread()) {
        // Weak on the control service: a handler left there at a stop must not keep its own
        // service's owner alive (the module would never be freed).
        boost::asio::post(conn->strand(), [weak = std::weak_ptr<FutureVss>(self())] {
            // The module may have gone between the two posts, so each handler locks the weak
            // pointer again before it touches a member.
            auto module = weak.lock();
            if (!module) return;
            boost::asio::post(module->m_control, [weak] {
                if (auto again = weak.lock()) again->runClientRequests();
            });
        });
        return;
    }
    boost::asio::post(m_control, [this] { runClientRequests(); });
}

void FutureVss::runClientRequests() {
    std::vector<ClientRequest> requests;
    {
        std::lock_guard<std::mutex> lock(m_requestsLock);
        // The swap and the flag reset share one lock hold. A request added before it is in this
        // run, and one added after it finds the flag false and posts a new run, so none is left
        // behind.
        requests.swap(m_requests);
        m_requestsPosted = false;
    }
    for (const ClientRequest& r : requests)
        for (const auto& client : r.clients) {
            if (r.subscribe)
                client->subscribe({r.stock});
            else
                client->unsubscribe({r.stock});
        }
}

// ---------------------------------------------------------------- ticks

void FutureVss::onDepthData(const CThostFtdcDepthMarketDataField& tick) {
    // push() returns true only for the first tick since the last take(), so one posted handler
    // serves all ticks that queue up before it runs.
    if (m_inbox.push(tick)) boost::asio::post(m_worker, [this] { handleInbox(); });
}

void FutureVss::handleInbox() {
    // Ticks that arrive from here on go to a new list and post their own handler.
    TickInbox::Segment* const taken = m_inbox.take();
    // The messages cross to the data thread every few ticks, not one hand-over (and wake-up) each:
    // a batch is what came while the worker was busy, so a quiet stream still goes tick by tick.
    size_t stored = 0;
    for (const TickInbox::Segment* segment = taken; segment != nullptr; segment = segment->next) {
        for (size_t i = 0; i < segment->count; ++i) {
            storeTick(segment->ticks[i]);
            // With 40 ticks in the list, batches leave after ticks 16 and 32, and the call after
            // the loop sends the last 8. Dropped ticks are counted too, so a batch may cover fewer
            // stored ones.
            if (++stored % 16 == 0) handOver();
        }
    }
    handOver();
    // Only now may the segments be reused: push() would overwrite ticks still being read.
    m_inbox.recycle(taken);
}

// Handles one tick without the inbox. It uses the same unguarded m_published as handleInbox(), so
// it must run on the worker as well.
void FutureVss::doHandleData(const CThostFtdcDepthMarketDataField& tick) {
    storeTick(tick);
    handOver();
}

void FutureVss::handOver() {
    if (m_published.empty()) return;
    if (m_manager) m_manager->onDataBatch(std::move(m_published), 6);
    // A moved-from vector has an unspecified content, so it is cleared before reuse. Without a
    // manager this discards the messages.
    m_published.clear();
}

namespace {
// The order is fixed: live[] and q[] in storeTick() use the same indexes, so index 1 is the bid
// side in all three.
constexpr int32_t PUBLISHED_KINDS[] = {KIND_QUOTE, KIND_BID, KIND_ASK, KIND_RAW};
constexpr size_t KIND_COUNT = sizeof PUBLISHED_KINDS / sizeof PUBLISHED_KINDS[0];
}  // namespace

void FutureVss::storeTick(const CThostFtdcDepthMarketDataField& tick) {
    const std::string stock = fieldText(tick.InstrumentID);
    MDQ_DEBUG(m_logger, (boost::format("handle data %1%") % stock).str());
    // One look at the book: whether anyone wants the stock, and which kinds are taken live.
    bool live[KIND_COUNT] = {};
    // Tested before any parsing, so an unwanted tick costs little; it is not cached and takes no
    // counters.
    if (!m_manager || !m_manager->liveSubscriptions(stock, PUBLISHED_KINDS, live, KIND_COUNT)) {
        MDQ_DEBUG(m_logger, (boost::format("not need %1%") % stock).str());
        return;
    }
    const int64_t now = m_clock();
    // The date is worked out again only when the second changes, not for each tick of a burst.
    if (now != m_todaySecond) {
        m_todaySecond = now;
        m_today = utils::timeToYmd(&now);
    }
    TickClock clock;
    if (!readTickClock(tick, m_today, clock)) {
        MDQ_WARN(m_logger, (boost::format("drop tick %1%: no valid trading day or update time [%2%|%3%]") % stock %
                            fieldText(tick.TradingDay) % fieldText(tick.UpdateTime)).str());
        return;
    }
    // The first valid tick sets the day, so it does not count as a day change.
    if (m_tradingDay == 0) m_tradingDay = clock.day;
    const int64_t time = tickTime(clock);
    const int64_t freshness = freshnessKey(clock);
    {
        std::unique_lock<std::shared_mutex> lock(m_cacheLock);
        // Only a newer day starts a new cache: one late tick of a lagging front must not wipe it.
        if (clock.day > m_tradingDay) {
            MDQ_DEBUG(m_logger, (boost::format("date Changed %1%, %2%") % m_tradingDay % clock.day).str());
            // Drops the last tick of every instrument, not just this one, so no snapshot serves a
            // tick of the previous day.
            m_cache.clear();
            m_tradingDay = clock.day;
        }
        const auto entry = m_cache.try_emplace(stock);
        LastTick& last = entry.first->second;
        // A new entry is always filled. For an existing one, an equal key counts as a duplicate:
        // when two accounts deliver the same 09:30:05.500 tick, the second ends here, before it
        // takes counters or builds messages.
        if (!entry.second && last.freshness >= freshness) return;
        last.tick = tick;
        last.time = time;
        last.freshness = freshness;
    }
    // The counters count every stored tick; a message is built only when a subscription takes it.
    int64_t q[KIND_COUNT];
    // Called for all four kinds even if only one is live, so a gap in the counters of a kind also
    // shows ticks that were not sent.
    nextSeqs(stock, PUBLISHED_KINDS, q, KIND_COUNT);
    const std::string market = fieldText(tick.ExchangeID);
    if (live[0]) m_published.push_back(makeQuote(tick, market, time, q[0]));
    if (live[1]) m_published.push_back(makePair(tick, KIND_BID, market, time, q[1]));
    if (live[2]) m_published.push_back(makePair(tick, KIND_ASK, market, time, q[2]));
    if (live[3]) m_published.push_back(makeRaw(tick, market, time, q[3]));
}

void FutureVss::snapshotQuote(const LastTick& last, const std::string& market, int64_t seq,
                              const net::NetConnectionPtr& conn) {
    // The snapshot draws a new counter value instead of repeating that of a live message. Its
    // market is the one the subscriber named, while live messages carry the tick's ExchangeID.
    const int64_t q = nextSeq(KIND_QUOTE, fieldText(last.tick.InstrumentID));
    if (m_manager) m_manager->sendResponse(makeQuote(last.tick, market, last.time, q), seq, conn);
}

void FutureVss::snapshotPair(const LastTick& last, int32_t kind, const std::string& market, int64_t seq,
                             const net::NetConnectionPtr& conn) {
    const int64_t q = nextSeq(kind, fieldText(last.tick.InstrumentID));
    if (m_manager) m_manager->sendResponse(makePair(last.tick, kind, market, last.time, q), seq, conn);
}

void FutureVss::snapshotRaw(const LastTick& last, const std::string& market, int64_t seq,
                            const net::NetConnectionPtr& conn) {
    const int64_t q = nextSeq(KIND_RAW, fieldText(last.tick.InstrumentID));
    if (m_manager) m_manager->sendResponse(makeRaw(last.tick, market, last.time, q), seq, conn);
}

}  // namespace fuvss
}  // namespace mdquoter

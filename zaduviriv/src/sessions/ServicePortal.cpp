/*
 * Holds the service's listening side back until the center reports ready. start builds the server
 * and its handlers, startThread sets the start thread polling and the center working, and the
 * center's callback ends the poll, so that server and I/O loops begin. Requests then pass from a
 * loop's thread to the center, and the empty object a handler returns means no immediate answer.
 * start has to come before startThread, because the start thread reads the server and the loops
 * without a lock.
 */
#include "sessions/ServicePortal.h"

#include <string>

#include "core/ServiceConfig.h"
#include "sessions/ServiceCenter.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

namespace {
constexpr char kLoopName[] = "krPortal";
}  // namespace

// One loop exists from construction on, because m_ioService is a reference into it; start only
// adds further loops.
CServicePortal::CServicePortal(const CServiceTimings& timings, CServiceCenter* center)
    : m_timings(timings),
      m_loops(utils::makeLoops(kLoopName, 1, utils::EOnThrow::EndProcess)),
      m_ioService(m_loops.front()->io()),
      m_pCenter(center) {}

CServicePortal::~CServicePortal() { stop(); }

void CServicePortal::stop() {
    // Set first, so that a start thread still polling leaves run without serving; the join below
    // may then take up to one portalPoll.
    m_bStopping = true;
    for (const auto& loop : m_loops) loop->releaseWork();
    if (m_pServer) m_pServer->stop();
    for (const auto& loop : m_loops) loop->stop();
    join();
}

void CServicePortal::start(const CServiceConfig* config) {
    if (!m_pCenter) m_pCenter = CServiceCenter::instance();
    // Without a configuration there is no server, but the center is already taken, so startThread
    // still runs its start steps.
    if (!config) return;
    m_pConfig = config;
    m_pCenter->applyConfig(config);
    const GlobalConfig& global = config->m_globalConfig;
    // The configured port is narrowed to its low 16 bits.
    m_pServer = std::make_shared<net::RPCServer>(m_ioService, global.ip, static_cast<uint16_t>(global.port),
                                                 net::HandlerTable(), m_timings.net);
    m_pCenter->setServer(m_pServer);
    utils::growLoops(m_loops, kLoopName, global.portal_thread, utils::EOnThrow::EndProcess);
    // Has to follow growLoops: before it the list would name the first loop's service alone.
    m_pServer->spreadConnections(utils::servicesOf(m_loops));
    // The handlers capture this, which is why the destructor stops the server and the loops before
    // the members go.
    m_pServer->registerHandler("future_quote", [this](const bson::BSONObj& p, int64_t seq, const net::NetConnectionPtr& c) {
        return onFutureQuote(p, seq, c);
    });
    m_pServer->registerHandler("future_trade", [this](const bson::BSONObj& p, int64_t seq, const net::NetConnectionPtr& c) {
        return onFutureTrade(p, seq, c);
    });
    m_pServer->registerHandler("proxy", [this](const bson::BSONObj& p, int64_t seq, const net::NetConnectionPtr& c) {
        return onProxy(p, seq, c);
    });
    m_pServer->registerHandler("onConnected", [this](const bson::BSONObj& p, int64_t seq, const net::NetConnectionPtr& c) {
        return onConnected(p, seq, c);
    });
    m_pServer->registerHandler("onError", [this](const bson::BSONObj& p, int64_t seq, const net::NetConnectionPtr& c) {
        return onError(p, seq, c);
    });
}

void CServicePortal::startThread() {
    m_pStartThread = std::make_unique<std::thread>([this] { run(); });
    // A release that comes before the start thread's first look is not lost: the flag starts true
    // and release only clears it.
    if (m_pCenter) m_pCenter->start([this] { release(); });
}

void CServicePortal::release() { m_bWait = false; }

void CServicePortal::join() {
    if (m_pStartThread && m_pStartThread->joinable()) m_pStartThread->join();
}

void CServicePortal::run() {
    while (m_bWait && !m_bStopping) std::this_thread::sleep_for(m_timings.portalPoll);
    if (!m_pServer || m_bStopping) return;
    KR_LOG(2, "ZADuviriv portal begin to run.");
    m_pServer->start(true);
    // The loops' threads are joined by stop; the start thread only waits for their end.
    for (const auto& loop : m_loops) loop->start();
    // Keeps the start thread alive while the loops run, so a main thread in join stays there as
    // long as the portal serves.
    for (const auto& loop : m_loops) loop->wait();
}

bson::BSONObj CServicePortal::onFutureQuote(const bson::BSONObj& params, int64_t seq,
                                            const net::NetConnectionPtr& connection) {
    if (m_pCenter) m_pCenter->onQuote(params, seq, connection);
    return bson::BSONObj();
}

bson::BSONObj CServicePortal::onFutureTrade(const bson::BSONObj& params, int64_t seq,
                                            const net::NetConnectionPtr& connection) {
    if (m_pCenter) m_pCenter->onTrade(params, seq, connection);
    return bson::BSONObj();
}

bson::BSONObj CServicePortal::onProxy(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection) {
    if (m_pCenter) m_pCenter->onProxy(params, seq, connection);
    return bson::BSONObj();
}

bson::BSONObj CServicePortal::onConnected(const bson::BSONObj&, int64_t, const net::NetConnectionPtr& connection) {
    KR_LOG(2, "Client %s connected.", addressOf(connection).c_str());
    return bson::BSONObj();
}

// A peer may send "onError" itself: it concerns only its own connection, which it could end by
// disconnecting anyway.
bson::BSONObj CServicePortal::onError(const bson::BSONObj&, int64_t, const net::NetConnectionPtr& connection) {
    KR_LOG(2, "Client %s disconnected.", addressOf(connection).c_str());
    if (m_pCenter) m_pCenter->onClientError(connection);
    return bson::BSONObj();
}

}  // namespace zaduviriv

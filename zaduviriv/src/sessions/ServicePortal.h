// Public header of sessions.
// The service's front door: the I/O service of the RPC server, the server on the configured
// address with the three entry points and the two connection events, all passed to the service
// center, and the start thread that starts the server once the center is ready.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "net/RPCServer.h"
#include "sessions/ServiceTimings.h"
#include "utils/LoopThread.h"
#include "utils/Singleton.h"

namespace zaduviriv {

class CServiceCenter;
class CServiceConfig;

class CServicePortal : public utils::CSingletonT<CServicePortal> {
public:
    ~CServicePortal() override;

    // Takes the center, has it apply the configuration, creates the server (which binds the
    // address at once: a bind failure is thrown to the caller) and registers the handlers.
    void start(const CServiceConfig* config);
    // Starts the start thread, then the center's start steps with release as their callback.
    void startThread();
    // The center is ready: the start thread goes on at its next look.
    void release();
    // The start thread: waits for release, starts the server and runs portal_thread I/O threads.
    void run();
    // The main thread waits here for the start thread, when there is one.
    void join();

    std::shared_ptr<net::RPCServer> server() const { return m_pServer; }

    // Handlers of the server: each only passes the request on and answers nothing itself.
    bson::BSONObj onFutureQuote(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection);
    bson::BSONObj onFutureTrade(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection);
    bson::BSONObj onProxy(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection);
    bson::BSONObj onConnected(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection);
    bson::BSONObj onError(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection);

protected:
    friend class utils::CSingletonT<CServicePortal>;
    // center null: the process's center, taken by start.
    explicit CServicePortal(const CServiceTimings& timings = CServiceTimings(), CServiceCenter* center = nullptr);
    // The process's portal is never freed; a test's portal ends its wait, its server and its
    // threads here (the center is not the portal's to free). Idempotent.
    void stop();

    const CServiceTimings m_timings;
    // Set by the portal, cleared by the center's thread, polled by the start thread.
    std::atomic<bool> m_bWait{true};
    // Ends the wait without serving (tests free their portals).
    std::atomic<bool> m_bStopping{false};
    // The portal_thread I/O threads ("krPortal0" on), started by the start thread; a handler
    // that throws ends the process. Each runs a service of its own and the connections are placed
    // on them in turn, so a connection's requests follow one another on one thread; the first
    // also listens.
    utils::Loops m_loops;
    boost::asio::io_context& m_ioService;
    // Set by start before the server accepts anything; only read afterwards.
    CServiceCenter* m_pCenter;
    const CServiceConfig* m_pConfig = nullptr;
    std::shared_ptr<net::RPCServer> m_pServer;
    std::unique_ptr<std::thread> m_pStartThread;
};

}  // namespace zaduviriv

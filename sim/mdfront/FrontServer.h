// Public header of kr_simmdfront.
// The simulated market-data front: an RPC server that logs accounts in, keeps their
// subscriptions and streams each tick, built once, to every subscription of its instrument as a
// further response on the "subscribe" sequence number.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "FrontConfig.h"
#include "TickSource.h"
#include "net/RPCServer.h"

namespace simmd {

class FrontServer : public net::RPCServer {
public:
    // Listens at once (socket errors are thrown); ticks flow after startTicks.
    FrontServer(boost::asio::io_context& io, const std::string& host, uint16_t port, const FrontConfig& config,
                std::unique_ptr<TickSource> source, const net::NetTimings& timings = net::NetTimings());

    // Ticks stop with the server (stop()).
    void startTicks();
    // Sends one batch now, as the tick timer does.
    void publish(const std::vector<Tick>& ticks);
    // What gives the freed memory of closed connections back to the system, once per pause after
    // connections went (default: the C library's heap trim). Set before start().
    void setHeapTrim(std::function<void()> trim, std::chrono::milliseconds pause);

private:
    bson::BSONObj login(const bson::BSONObj& params, const net::NetConnectionPtr& conn);
    bson::BSONObj subscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn);
    bson::BSONObj unsubscribe(const bson::BSONObj& params, const net::NetConnectionPtr& conn);
    void forget(const net::NetConnectionPtr& conn);
    void tickLater(std::chrono::milliseconds delay, std::vector<Tick> ticks);
    void trimLater();

    const FrontConfig m_config;
    std::unique_ptr<TickSource> m_source;  // tick timer only
    boost::asio::steady_timer m_timer;
    // Every connection's buffers are freed when it goes, but the C library keeps freed heap for
    // reuse (in one arena per I/O thread), so churn alone would raise the resident size to its
    // busiest moment in every arena; a trim a moment after connections went gives it back.
    std::function<void()> m_heapTrim;
    std::chrono::milliseconds m_trimPause{1000};
    boost::asio::steady_timer m_trimTimer;
    std::atomic<bool> m_trimPending{false};

    std::mutex m_lock;  // guards the sessions and subscriptions
    std::set<net::NetConnection*> m_loggedIn;
    // Instrument -> (connection, "subscribe" sequence number).
    std::map<std::string, std::map<net::NetConnection*, std::pair<std::weak_ptr<net::NetConnection>, int64_t>>>
        m_subscriptions;
};

}  // namespace simmd

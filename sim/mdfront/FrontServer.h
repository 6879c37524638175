// The simulated market-data front: an RPC server that logs accounts in, keeps their
// subscriptions and streams each tick, built once, to every subscription of its instrument as a
// further response on the "subscribe" sequence number.
#pragma once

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

private:
    bson::BSONObj login(const bson::BSONObj& params, const net::NetConnectionPtr& conn);
    bson::BSONObj subscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn);
    bson::BSONObj unsubscribe(const bson::BSONObj& params, const net::NetConnectionPtr& conn);
    void forget(const net::NetConnectionPtr& conn);
    void tickLater(std::chrono::milliseconds delay, std::vector<Tick> ticks);

    const FrontConfig m_config;
    std::unique_ptr<TickSource> m_source;  // tick timer only
    boost::asio::steady_timer m_timer;

    std::mutex m_lock;  // guards the sessions and subscriptions
    std::set<net::NetConnection*> m_loggedIn;
    // Instrument -> (connection, "subscribe" sequence number).
    std::map<std::string, std::map<net::NetConnection*, std::pair<std::weak_ptr<net::NetConnection>, int64_t>>>
        m_subscriptions;
};

}  // namespace simmd

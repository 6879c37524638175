// Public header of krframework.
// The TCP acceptor of the framework: listens on a numeric address, accepts on its own strand and
// owns the accepted connections until they fail or the server stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/NetManager.h"

namespace net {

class NetServer : public NetManager, public std::enable_shared_from_this<NetServer> {
public:
    // Opens the listening socket at once: host must be a numeric IPv4 or IPv6 address. The error
    // of the failing step (parse, open, set_option, bind, listen) is thrown.
    NetServer(boost::asio::io_context& io, const std::string& host, uint16_t port, bool reuseAddress,
              const NetTimings& timings = NetTimings());
    ~NetServer() override;

    void onConnected(const NetConnectionPtr& conn) override;
    void onError(const ErrorCode& ec, const NetConnectionPtr& conn) override;
    void onWrite(size_t count, const NetConnectionPtr& conn) override;
    // A plain connection with a strand of its own.
    NetConnectionPtr createConnection() override;
    // Starts accepting (the flag is ignored); returns 0.
    int start(bool async) override;
    // Closes the listening socket and every connection (without error events); no accept or
    // retry follows. Callable from any thread.
    void stop() override;

    // Before start: accepted connections run on these services in turn (the listening socket stays
    // on the server's own); without them every connection runs on the server's own service.
    void spreadConnections(std::vector<boost::asio::io_context*> services);

    // The port actually listened on (the port given may be 0).
    uint16_t localPort() const;
    // Whether stop() has run: the simulated market-data front checks it before publishing.
    bool isStopped() const { return m_stopped.load(); }

protected:
    // The service the next connection runs on.
    boost::asio::io_context& nextConnectionIo();

    boost::asio::io_context& m_io;
    NetTimings m_timings;
    std::string m_host;
    uint16_t m_port;

private:
    void startAccept();
    void onAccept(const NetConnectionPtr& conn, const ErrorCode& ec);

    Strand m_strand;
    // Guards the acceptor and the retry timer between the accept loop and stop().
    mutable std::mutex m_acceptMutex;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    std::atomic<bool> m_stopped{false};
    std::vector<boost::asio::io_context*> m_connectionIos;  // fixed before start
    std::atomic<size_t> m_nNextIo{0};
};

}  // namespace net

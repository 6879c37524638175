// Public header of krframework.
// The outgoing end of the framework: one TCP connection to a host and port, directly or through a
// proxy, connected again a few seconds after every failure.
//
// Three reconnect loops are stacked on one link; each acts on its own path, none on another's:
// - this one (NetTimings::reconnectDelay, 3 s): a plain NetClient, through onError. The RPC client
//   overrides onError, so it never runs on an RPC link;
// - the RPC client's retry (net/RPCClient.h: NetClientParam::retry units of 1 s, off unless
//   retry > 0; the RPC engine's name-server link uses 1): a failed connect or the loss of the
//   current connection of an RPC client starts it again;
// - the reconnecting client's (TraderClient/RPCClient.h, 1 s): the service's upstream links keep
//   the RPC retry off and post "connect" again after every failed attempt or loss.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net/NetManager.h"
#include "net/ProxyConnector.h"

namespace net {

class NetClient : public NetManager, public std::enable_shared_from_this<NetClient> {
public:
    NetClient(boost::asio::io_context& io, const std::string& host, uint16_t port,
              const NetTimings& timings = NetTimings());
    ~NetClient() override;

    // Schedules a reconnect; failures of a connection that is no longer current are ignored.
    void onError(const ErrorCode& ec, const NetConnectionPtr& conn) override;
    // A plain connection with a strand of its own.
    NetConnectionPtr createConnection() override;
    // With the flag, posts connectAsync to the I/O service; without it, connects on the calling
    // thread. Returns 1 (true).
    int start(bool async) override;
    // Posts the closing of every connection (no error events, so no reconnect follows) and
    // forgets the current connection; a reconnect already scheduled is not cancelled here.
    void stop() override;

    // Connects to the numeric host (no name lookup), or through the proxy when one is set. Does
    // nothing while a connection is open or being opened.
    void connectAsync();
    // Connects on the calling thread, always through the proxy connector (direct without proxy).
    void connect();
    // Runs connectAsync after the reconnect delay; a later call re-arms the delay from then.
    void scheduleReconnect();
    void cancelReconnect();

    NetConnectionPtr currentConnection() const;
    void setProxySettings(const ProxySettings& settings);
    ProxySettings proxySettings() const;

protected:
    bool isCurrent(const NetConnectionPtr& conn) const;
    // A connect asked for while the current connection is already open: nothing is opened, and a
    // subclass that waits for "connected" hears it here (default: nothing).
    virtual void onAlreadyConnected(const NetConnectionPtr& conn);

    boost::asio::io_context& m_io;
    NetTimings m_timings;
    // Where to connect; a subclass may change them in createConnection.
    std::string m_host;
    uint16_t m_port;

private:
    // Creates and registers the next connection; null while one is open (then given in *open) or
    // being opened.
    NetConnectionPtr beginConnect(NetConnectionPtr* open);
    // Begins the next connection, or tells onAlreadyConnected; null when nothing is to be opened.
    NetConnectionPtr beginOrReport();
    void connectThroughProxy(const NetConnectionPtr& conn, const ProxySettings& proxy);
    void onConnectDone(const NetConnectionPtr& conn, const ErrorCode& ec, bool readRemote);
    void failConnect(const NetConnectionPtr& conn, const ErrorCode& ec);
    void logConnectFailure(const ErrorCode& ec) const;

    mutable std::mutex m_clientMutex;
    NetConnectionPtr m_current;
    bool m_connecting = false;
    ProxySettings m_proxy;
    boost::asio::steady_timer m_reconnectTimer;
    // Starts, stops and reconnects run here one after another: on an I/O service of several
    // threads a connect asked for right after a stop could otherwise run before the stop's close.
    boost::asio::strand<boost::asio::io_context::executor_type> m_control;
};

}  // namespace net

// Public header of trading.
// The service's client end of one upstream RPC link (broker host, quoter, login test): a private
// I/O service with its own thread, an RPC client on it, and a connection that is tried again every
// second until it is up. Everything the link does runs on that one thread.
//
// That retry is the only reconnect loop acting on these links: the RPC client below keeps its own
// retry off (NetClientParam::retry -1) and the net client's 3 s loop never runs on an RPC link
// (see net/NetClient.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/RPCClient.h"
#include "utils/LoopThread.h"

namespace zaduviriv {

// Timer intervals of the link; only tests shorten them.
struct CRPCClientTimings {
    // A failed connect or a lost connection is tried again this long after.
    std::chrono::milliseconds reconnect{1000};
    net::RPCClientTimings client;
};

// Held by a shared pointer (std::make_shared): completions hold weak pointers to it, so none runs
// once it is gone. The owner that drops it calls shutdown() first (the destructor does it too), and
// a subclass shuts down in its own destructor before its members go.
class CRPCClient : public std::enable_shared_from_this<CRPCClient> {
public:
    using ConnectCallback = std::function<void(bool connected)>;
    using ReplyCallback = std::function<void(const bson::BSONObj& result, const bson::BSONObj& error, const bool& first)>;

    // address is host, ':' and port. Without a ':' the object is inert: nothing connects and no
    // callback ever runs.
    explicit CRPCClient(const std::string& address, const CRPCClientTimings& timings = CRPCClientTimings());
    virtual ~CRPCClient();
    CRPCClient(const CRPCClient&) = delete;
    CRPCClient& operator=(const CRPCClient&) = delete;

    std::string getAddress() const { return m_strAddress; }
    // Starts the I/O thread; no completion, reply or retry runs before. A second call does nothing.
    void startThread();
    // Starts connecting; the callback hears the new state after every attempt and every loss, and
    // a failure is tried again after the reconnect delay. Callable from any thread.
    void connect(ConnectCallback callback);
    // Stops the connection and any pending retry; the callback (may be empty) hears the new state
    // once. Callable from any thread.
    void disconnect(ConnectCallback callback);
    // One request with a single reply (no time-out). While not connected the callback gets, on the
    // I/O thread, (empty, {"ErrorID": 1, "ErrorMsg": "未建立连接"}, true) and nothing is sent.
    void sendRequest(const std::string& func, const bson::BSONObj& params, ReplyCallback callback);
    // Runs the I/O service on the calling thread until it stops.
    void run();
    // Cancels the retry, closes the connection, stops the I/O service and joins its thread (or lets
    // it end by itself when called on it). Nothing of this object runs afterwards. Idempotent.
    virtual void shutdown();

    bool isConnected() const { return m_bConnected.load(); }
    // The link's I/O service, on which the owner's timers run (so their completions run on the
    // link's thread); empty for an inert object (address without ':').
    std::shared_ptr<boost::asio::io_context> getIoService() const { return m_ioService; }
    const std::string& host() const { return m_strHost; }
    int port() const { return m_nPort; }

protected:
    // Completions of the two pseudo-calls (on the client's strand): they post the handling to the
    // I/O service, so the user callback never runs inside the net client's own completion.
    void onConnectResult(const bson::BSONObj& result, const bson::BSONObj& error, bool first,
                         const ConnectCallback& callback, uint64_t generation);
    void onDisconnectResult(const bson::BSONObj& result, const bson::BSONObj& error, bool first,
                            const ConnectCallback& callback);
    void onConnected(const bson::BSONObj& result, const bson::BSONObj& error, bool first,
                     const ConnectCallback& callback, uint64_t generation);
    void onDisconnected(const bson::BSONObj& result, const bson::BSONObj& error, bool first,
                        const ConnectCallback& callback);
    void onReconnectTimer(const boost::system::error_code& ec, const ConnectCallback& callback, uint64_t generation);

    // Fixed at construction.
    std::string m_strAddress;
    std::string m_strHost;
    int m_nPort = -1;
    std::shared_ptr<std::mutex> m_runMutex;  // held by the thread running the I/O service
    std::mutex m_clientMutex;                // serialises connect, disconnect, request sending and the timer
    // Made at construction; calls on them run under m_clientMutex (the client's own state has its
    // own locks).
    std::shared_ptr<net::RPCClient> m_rpcClient;
    // The I/O thread ("krRpcClient", absent for an inert object) and its service; a handler that
    // throws ends the process. m_clientMutex for the start; shutdown ends it after the last use
    // under it.
    std::optional<utils::LoopThread> m_loop;
    std::shared_ptr<boost::asio::io_context> m_ioService;
    // m_clientMutex.
    std::unique_ptr<boost::asio::steady_timer> m_reconnectTimer;
    // Atomic: set on the I/O thread, read anywhere.
    std::atomic<bool> m_bConnected{false};

private:
    const CRPCClientTimings m_timings;
    // Counts connect and disconnect calls: an outcome or retry of an older one is stale. Guarded by
    // m_clientMutex, like m_bShutdown.
    uint64_t m_generation = 0;
    bool m_bShutdown = false;
};

}  // namespace zaduviriv

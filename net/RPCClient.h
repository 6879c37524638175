// Public header of krframework.
// The calling side of the framework: one RPC connection to a server and four ways to call a
// function there (blocking with a time-out, asynchronous, and two multi-shot forms for responses
// that arrive as a stream under one sequence number). "connect" and "disconnect" are handled by the
// client itself. Always held by a shared pointer (std::make_shared).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "net/NetClient.h"
#include "net/RPCConnection.h"
#include "net/RPCRequestProcessor.h"
#include "net/RPCResult.h"

namespace net {

// Timer intervals of an RPC client; only tests shorten them.
struct RPCClientTimings {
    NetTimings net;
    // How long a blocking call waits for its first response.
    std::chrono::milliseconds callTimeout{30000};
    // The length of one second of NetClientParam::retry.
    std::chrono::milliseconds retryUnit{1000};
};

class RPCClient : public RPCRequestProcessor, public NetClient {
public:
    // Sequence numbers of the local pseudo-calls.
    static constexpr int64_t CONNECT_SEQ = -1;
    static constexpr int64_t DISCONNECT_SEQ = 0;

    // Nothing connects until the first "connect" call or start().
    RPCClient(boost::asio::io_context& io, const std::string& host, uint16_t port,
              const RPCClientTimings& timings = RPCClientTimings());
    ~RPCClient() override;

    // Blocking: waits for the answer (at most the call time-out) and stores it in result, or throws
    // the error document (a bson::BSONObj). Never call it on a thread that runs this client's I/O
    // service: it throws std::logic_error there instead of dead-locking.
    void call(const std::string& func, const bson::BSONObj& params, bson::BSONObj& result);
    // The callback runs once, on the client's strand. No time-out.
    void callAsync(const std::string& func, const bson::BSONObj& params, ResultCallback callback);
    // Blocking like call for the first response under the call's sequence number; later responses
    // under it are taken in and dropped.
    void callStream(const std::string& func, const bson::BSONObj& params, bson::BSONObj& result, int64_t& seq);
    // The callback runs for every response under the returned sequence number (until one with
    // status 1), on the client's strand. Posting "connect" registers for every later connect and
    // connection failure.
    int64_t post(const std::string& func, const bson::BSONObj& params, ResultCallback callback);

    // Arms the connection's watchdog and heart-beat as the parameters say and tells the pending
    // "connect".
    void onConnected(const NetConnectionPtr& conn) override;
    void onAlreadyConnected(const NetConnectionPtr& conn) override;
    // A failure of the current connection (or of a connect attempt): onConnectFailed with the
    // network-error object. The connection has already failed its own pending calls.
    void onError(const ErrorCode& ec, const NetConnectionPtr& conn) override;
    void onWrite(size_t count, const NetConnectionPtr& conn) override;
    // An RPC connection on the client's strand, to the host and port of the parameters' address.
    NetConnectionPtr createConnection() override;
    // Cancels a pending retry and connects asynchronously (or, with useNameService, asks the
    // process's server resolver for the address first). Returns 1.
    int start(bool async) override;
    // Cancels a pending retry and closes every connection without an error event.
    void stop() override;
    // Requests the server sends to this client are handled only when they come from the current
    // connection.
    void processRequest(const std::string& func, const bson::BSONObj& params, int64_t seq,
                        const std::shared_ptr<NetConnection>& conn,
                        RequestOrigin origin = RequestOrigin::Wire) override;

    // Tells the pending "connect" of the failure, then arms the retry when the parameters ask for
    // one (retry > 0 seconds): the RPC link's own reconnect loop (the others: net/NetClient.h).
    void onConnectFailed(const bson::BSONObj& error);
    // The name service's answer to a start with useNameService.
    void onRequestServerReply(const std::string& address, const bson::BSONObj& error);

    // The current connection as an RPC connection, or null.
    std::shared_ptr<RPCConnection> currentConnection() const;

    NetClientParam param() const;
    void setParam(const NetClientParam& param);
    std::string serviceTag() const;
    void setServiceTag(const std::string& tag);
    // Set before connecting: copied into each new connection.
    void setNotificationCallback(NotificationCallback cb);
    void setRawPacketCallback(RawPacketCallback cb);

    const Strand& strand() const { return m_strand; }
    const RPCClientTimings& timings() const { return m_rpcTimings; }
    // True on a thread that runs this client's I/O service, where blocking calls are refused.
    bool onIoThread() const;

protected:
    IoserviceResultPtr makeResult(int mode, ResultCallback callback) const;
    // The four call forms: the local pseudo-calls, the current connection, or 200000.
    int64_t submitRequest(const std::string& func, const bson::BSONObj& params, const IoserviceResultPtr& result);
    // The blocking forms: submits, waits for the first delivery and returns it, or throws its error
    // document. Refused (std::logic_error) on a thread of the client's I/O service.
    bson::BSONObj callBlocking(const std::string& func, const bson::BSONObj& params, int mode, int64_t* seq);

private:
    std::shared_ptr<RPCClient> self();
    // Hands one delivery to a result on the client's strand.
    void deliverOnStrand(const IoserviceResultPtr& result, int status, const bson::BSONObj& document);
    // Tells the pending connect; a single-shot one is forgotten after it.
    void completePendingConnect(int status, const bson::BSONObj& document);
    // Tells the pending connect that conn is open, once per connection and registration.
    void tellConnected(const NetConnectionPtr& conn);
    void cancelRetry();

    const RPCClientTimings m_rpcTimings;
    Strand m_strand;

    mutable std::mutex m_stateMutex;  // guards everything below
    NetClientParam m_param;
    std::string m_serviceTag;
    NotificationCallback m_onNotification;
    RawPacketCallback m_onRawPacket;
    IoserviceResultPtr m_pendingConnect;
    // The open connection the pending connect has heard of already.
    std::weak_ptr<NetConnection> m_toldConnected;
    boost::asio::steady_timer m_retryTimer;
};

using RPCClientPtr = std::shared_ptr<RPCClient>;

}  // namespace net

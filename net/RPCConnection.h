// Public header of krframework.
// The RPC layer of one connection, on both sides: answers heart-beats and "keepAlive", hands
// requests to the request processor, matches responses to waiting calls by sequence number,
// passes notifications and other packet types to callbacks, and fails every waiting call when the
// connection fails.
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/IResult.h"
#include "net/NetConnection.h"

namespace net {

class RPCRequestProcessor;

using NotificationCallback = std::function<void(const std::string& method, const bson::BSONObj& params)>;
using RawPacketCallback = std::function<void(uint16_t type, const bson::BSONObj& body)>;

class RPCConnection : public NetConnection {
public:
    RPCConnection(boost::asio::io_context& io, const Strand& strand, const NetTimings& timings = NetTimings());

    // Set by the creator before the connection starts; never changed afterwards.
    void setProcessor(const std::weak_ptr<RPCRequestProcessor>& processor) { m_processor = processor; }
    void setNotificationCallback(NotificationCallback cb) { m_onNotification = std::move(cb); }
    void setRawPacketCallback(RawPacketCallback cb) { m_onRawPacket = std::move(cb); }

    // Sends one request and returns its sequence number. A given result is registered before
    // anything is sent; when the request cannot be handed over, it is completed (on the strand)
    // with the error object of 200000.
    int64_t sendRequest(const std::string& func, const bson::BSONObj& params, const IResultPtr& result = nullptr);
    // The next sequence number of this connection: 1, 2, ...
    int64_t allocSeq(const std::string& func);
    // Sends {"func": func, "params": params} as a type-3 packet; false when refused.
    bool submit(const std::string& func, const bson::BSONObj& params, int64_t seq);
    // Hands a response to the call waiting under seq; unknown numbers are dropped.
    void deliverResponse(int status, int64_t seq, const bson::BSONObj& document);

    size_t pendingCalls() const;

    void onError(const ErrorCode& ec) override;
    void onRead(const char* data, size_t count) override;
    void onWrite(size_t count) override;

protected:
    bool sendRequestPacket(const std::string& func, const bson::BSONObj& params, int64_t seq);
    // Handles one received packet; a malformed body throws (the packet loop drops and logs it).
    void dispatchPacket(const PacketHeader& header, const char* body, size_t length);

private:
    void dispatchRpc(int64_t seq, const bson::BSONObj& message);

    mutable std::mutex m_pendingMutex;  // guards the counter and the pending calls
    int64_t m_counter = 0;
    // Calls waiting for their response, in ascending order of sequence numbers: numbers are given
    // out in that order, so a call is appended, and answers mostly come for the oldest call.
    using PendingCalls = std::deque<std::pair<int64_t, IResultPtr>>;
    PendingCalls::iterator findPending(int64_t seq);
    PendingCalls m_pending;
    // Set before the connection starts, read-only afterwards.
    NotificationCallback m_onNotification;
    RawPacketCallback m_onRawPacket;
    std::weak_ptr<RPCRequestProcessor> m_processor;
    std::shared_ptr<RPCRequestProcessor> m_readProcessor;  // set while onRead runs (on the strand)
};

// Sends {"status": 1, "params": error} when error is not empty, else {"status": 0, "params":
// result}, as a type-3 packet with seq.
bool sendResult(const bson::BSONObj& error, const bson::BSONObj& result, int64_t seq,
                const std::shared_ptr<NetConnection>& conn);

// {"error": the error's message text, "isNetError": true}
bson::BSONObj makeNetError(const ErrorCode& ec);

}  // namespace net

// Public header of krframework.
// A TCP server whose connections are RPC connections and whose request processor it is: each
// accepted connection gets a strand of its own, so requests of one connection run one after
// another and those of different connections at the same time.
#pragma once

#include <cstdint>
#include <string>

#include "net/NetServer.h"
#include "net/RPCConnection.h"
#include "net/RPCRequestProcessor.h"

namespace net {

class RPCServer : public NetServer, public RPCRequestProcessor {
public:
    // Listens at once on the numeric host (reuse-address on) and installs the handler table.
    // Socket errors are thrown.
    RPCServer(boost::asio::io_context& io, const std::string& host, uint16_t port, const HandlerTable& handlers,
              const NetTimings& timings = NetTimings());

    // Passes "onConnected" ({}, seq 0) to the handler table, then arms the receive watchdog when
    // the parameter timeout is 1 or more. A server never starts heart-beats; it answers them.
    void onConnected(const NetConnectionPtr& conn) override;
    // Passes "onError" ({"error": message text}, seq 0) to the handler table.
    void onError(const ErrorCode& ec, const NetConnectionPtr& conn) override;
    NetConnectionPtr createConnection() override;
    int start(bool async) override;
    void stop() override;

    NetServerParam& param() { return m_param; }

    // {"status": status, "params": params} as a type-3 packet under seq; false when the
    // connection is empty, closed or refuses it. Callable from any thread.
    static bool sendResponse(const bson::BSONObj& params, int64_t seq, const NetConnectionPtr& conn, int status);
    // {"method": method, "params": params} as a type-4 packet with seq 0.
    static bool sendNotification(const std::string& method, const bson::BSONObj& params, const NetConnectionPtr& conn);

protected:
    NetServerParam m_param;
};

}  // namespace net

// Public header of krframework.
// Maps function names to request handlers and runs them, answering on the request's
// connection. A handler must not register a handler (setHandlers, registerHandler) of the
// processor that runs it: registering waits for every running handler, so it would wait forever.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "net/bson/bson.h"

namespace net {

class NetConnection;

// (params, sequence number, connection the request came in on) -> result. A non-empty result is
// the answer; {} sends nothing (the handler answers later with RPCServer::sendResponse, or the
// request gets no answer). A thrown BSON document is answered as an error.
using RequestHandler = std::function<bson::BSONObj(const bson::BSONObj& params, const int64_t seq,
                                                   const std::shared_ptr<NetConnection>& conn)>;
using HandlerTable = std::map<std::string, RequestHandler>;

// Where a request comes from: the peer, or the server itself for the connection events
// "onConnected" and "onError". A handler table cannot tell them apart by name alone, since a
// peer may send any name.
enum class RequestOrigin { Wire, ConnectionEvent };

class RPCRequestProcessor {
public:
    RPCRequestProcessor() = default;
    virtual ~RPCRequestProcessor();

    // Runs the handler of func under the table's shared lock (held until the answer is sent), so
    // requests of different connections run at the same time. Unknown func: error 200005 unless
    // seq is 0. Handler failures never escape: a thrown BSON document is answered with status 1,
    // anything else with {"ErrorID": 300000, "ErrorMsg": "未知错误"}.
    virtual void processRequest(const std::string& func, const bson::BSONObj& params, int64_t seq,
                                const std::shared_ptr<NetConnection>& conn,
                                RequestOrigin origin = RequestOrigin::Wire);

    // Both take the exclusive lock, so they wait until no handler runs (the lock discipline above:
    // shared from look-up until the answer is sent); never call them from a handler of the same
    // processor.
    void setHandlers(const HandlerTable& handlers);
    void registerHandler(const std::string& func, RequestHandler handler);

protected:
    mutable std::shared_mutex m_tableLock;  // shared while a handler runs, exclusive to register
    HandlerTable m_handlers;                // guarded by m_tableLock
};

}  // namespace net

/*
 * Looks a function name up in a shared table, runs its handler and sends what it returns or throws
 * back on the connection. Look-up, call and send share one hold of the lock, so the handler found
 * cannot be replaced or destroyed while it runs.
 */
#include "net/RPCRequestProcessor.h"

#include <exception>
#include <mutex>

#include "net/NetConnection.h"
#include "net/RPCMessage.h"
#include "utils/ErrorTable.h"
#include "utils/LogCenter.h"

namespace net {

RPCRequestProcessor::~RPCRequestProcessor() = default;

void RPCRequestProcessor::processRequest(const std::string& func, const bson::BSONObj& params, int64_t seq,
                                         const std::shared_ptr<NetConnection>& conn, RequestOrigin) {
    std::shared_lock<std::shared_mutex> lock(m_tableLock);
    const auto it = m_handlers.find(func);
    if (it == m_handlers.end()) {
        // Sequence 0, which the server's connection events use, leaves nothing to answer when no
        // handler exists.
        if (seq != 0)
            sendPacket(makeProcessorResponse(1, utils::makeError(utils::ERR_HANDLER_NOT_FOUND)), seq, conn, PACKET_RPC);
        return;
    }
    bson::BSONObj answer;
    int status = 0;
    try {
        answer = it->second(params, seq, conn);
        // Only a returned empty document ends here. A thrown one is still sent with status 1, and
        // a non-empty result is sent even under sequence 0.
        if (answer.isEmpty()) return;
    } catch (const bson::BSONObj& error) {
        answer = error;
        status = 1;
    } catch (const std::exception& e) {
        KR_LOG(utils::LOG_ERROR, "handler of %s failed: %s", func.c_str(), e.what());
        answer = utils::makeErrorText("未知错误");
        status = 1;
    } catch (...) {
        answer = utils::makeErrorText("未知错误");
        status = 1;
    }
    sendPacket(makeProcessorResponse(status, answer), seq, conn, PACKET_RPC);
}

void RPCRequestProcessor::setHandlers(const HandlerTable& handlers) {
    std::unique_lock<std::shared_mutex> lock(m_tableLock);
    m_handlers = handlers;
}

void RPCRequestProcessor::registerHandler(const std::string& func, RequestHandler handler) {
    std::unique_lock<std::shared_mutex> lock(m_tableLock);
    m_handlers[func] = std::move(handler);
}

}  // namespace net

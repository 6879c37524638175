/*
 * Numbers outgoing requests, keeps their results in a table until the answers come, and sorts
 * incoming packets by type. sendRequest registers a call before sending it; onRead splits the
 * bytes into packets, dispatchPacket and dispatchRpc tell answers from requests and other traffic,
 * and deliverResponse finds the waiting call by its number. Whoever removes an entry under
 * m_pendingMutex also completes it, after releasing the lock, which keeps a call from being ended
 * twice.
 */
#include "net/RPCConnection.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "net/RPCRequestProcessor.h"
#include "net/RPCMessage.h"
#include "utils/ErrorTable.h"
#include "utils/LogCenter.h"

namespace net {

namespace {

// Built on first use and shared by all connections; C++ makes the initialisation of a local static
// thread-safe.
const bson::BSONObj& keepAliveAnswer() {
    static const bson::BSONObj answer = [] {
        bson::BSONObjBuilder b;
        b.append("success", true);
        return b.obj();
    }();
    return answer;
}

// A received body as an owning document; damaged bytes make the message malformed.
bson::BSONObj readBody(const char* body, size_t length) { return bson::BSONObj::fromBuffer(body, length); }

// Exceptions from a callback stop here, so a failing one ends neither the loop in onError nor the
// reading of packets.
void completeQuietly(const IResultPtr& result, int status, const bson::BSONObj& document) {
    try {
        result->setResult(status, document);
    } catch (...) {
        KR_LOG(utils::LOG_ERROR, "a call's completion failed: %s", utils::exceptionText());
    }
}

}  // namespace

RPCConnection::RPCConnection(boost::asio::io_context& io, const Strand& strand, const NetTimings& timings)
    : NetConnection(io, strand, timings) {}

int64_t RPCConnection::allocSeq(const std::string&) {
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    return ++m_counter;
}

int64_t RPCConnection::sendRequest(const std::string& func, const bson::BSONObj& params, const IResultPtr& result) {
    int64_t seq = 0;
    if (result) {
        // Numbered and registered under one lock; numbers only grow, so the entry goes at the end.
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        // With two separate locks, one thread could take 5, another take 6 and append it first;
        // the table would then hold 6, 5 and the binary search in findPending would miss 5.
        seq = ++m_counter;
        m_pending.emplace_back(seq, result);
    } else {
        seq = allocSeq(func);
    }
    // On refusal, removing the entry decides who completes the call: if onError has swapped the
    // table away, nothing is found here and nothing is posted. The number is returned either way,
    // so the failure shows only in the result.
    if (!submit(func, params, seq) && result) {
        size_t removed = 0;
        {
            std::lock_guard<std::mutex> lock(m_pendingMutex);
            const auto it = findPending(seq);
            if (it != m_pending.end()) {
                m_pending.erase(it);
                removed = 1;
            }
        }
        // A failure that took the call meanwhile has completed it already.
        if (removed != 0)
            boost::asio::post(strand(), [result] { completeQuietly(result, 1, utils::makeError(utils::ERR_NOT_CONNECTED)); });
    }
    return seq;
}

bool RPCConnection::submit(const std::string& func, const bson::BSONObj& params, int64_t seq) {
    return sendRequestPacket(func, params, seq);
}

bool RPCConnection::sendRequestPacket(const std::string& func, const bson::BSONObj& params, int64_t seq) {
    return sendPacket(makeRequest(func, params), seq, shared_from_this(), PACKET_RPC);
}

// A multi-shot call under 7 that receives statuses 0, 0, 1 is completed three times and leaves the
// table with the third; a further response finds no entry and is dropped.
void RPCConnection::deliverResponse(int status, int64_t seq, const bson::BSONObj& document) {
    IResultPtr result;
    {
        // One look-up: a call that this response ends leaves the table before it is completed.
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        const auto it = findPending(seq);
        if (it == m_pending.end()) return;
        if (status == 1 || it->second->mode() == IResult::SINGLE_SHOT) {
            result = std::move(it->second);
            if (it == m_pending.begin()) {
                m_pending.pop_front();
            } else {
                m_pending.erase(it);
            }
        } else {
            result = it->second;
        }
    }
    // Outside the lock, so the callback may call sendRequest on this connection without
    // dead-locking.
    completeQuietly(result, status, document);
}

// The caller must hold m_pendingMutex for as long as it uses the iterator. In a table of 4, 7, 9 a
// search for 8 stops at 9, which does not match, and gives end().
RPCConnection::PendingCalls::iterator RPCConnection::findPending(int64_t seq) {
    if (!m_pending.empty() && m_pending.front().first == seq) return m_pending.begin();
    const auto it = std::lower_bound(m_pending.begin(), m_pending.end(), seq,
                                     [](const PendingCalls::value_type& e, int64_t s) { return e.first < s; });
    return it != m_pending.end() && it->first == seq ? it : m_pending.end();
}

size_t RPCConnection::pendingCalls() const {
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    return m_pending.size();
}

void RPCConnection::onError(const ErrorCode& ec) {
    PendingCalls failed;
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        // The swap leaves an empty table, so a call registered by one of the callbacks below is
        // not failed in this loop.
        failed.swap(m_pending);
    }
    for (const auto& entry : failed) completeQuietly(entry.second, 1, makeNetError(ec));
    NetConnection::onError(ec);
}

void RPCConnection::onRead(const char* data, size_t count) {
    // One look at the processor per read rather than per request: its reference count is shared
    // by every connection of a server.
    m_readProcessor = m_processor.lock();
    readPackets(data, count, [this](const PacketHeader& h, const char* body, size_t length) {
        if (length != 0) dispatchPacket(h, body, length);
    });
    m_readProcessor.reset();
}

void RPCConnection::onWrite(size_t) {}

void RPCConnection::dispatchPacket(const PacketHeader& header, const char* body, size_t length) {
    switch (header.type) {
    case PACKET_HEARTBEAT: {
        const HeartbeatPacket& reply = heartbeatReplyPacket();
        send(reply.data(), static_cast<int>(reply.size()), true);
        return;
    }
    // Not answered, or the two ends would reply to each other without end.
    case PACKET_HEARTBEAT_REPLY:
        return;
    case PACKET_RPC: {
        bson::BSONObj message;
        try {
            message = readBody(body, length);
        } catch (const bson::BSONException& e) {
            // A damaged answer still ends the call waiting under its number, rather than leaving
            // it to its time-out; the packet itself is then dropped and logged as malformed.
            bson::BSONObjBuilder error;
            error.append("error", utils::makeErrorText(std::string("malformed response: ") + e.what()));
            deliverResponse(1, header.seq, error.obj());
            throw;
        }
        dispatchRpc(header.seq, message);
        return;
    }
    case PACKET_NOTIFICATION:
        if (m_onNotification) {
            const bson::BSONObj message = readBody(body, length);
            const std::string method = message["method"].String();
            m_onNotification(method, readParams(message["params"]));
        }
        return;
    default:
        if (m_onRawPacket) m_onRawPacket(header.type, readBody(body, length));
        return;
    }
}

void RPCConnection::dispatchRpc(int64_t seq, const bson::BSONObj& message) {
    // The three keys in one pass over the message, the first of each as a look-up by name finds it.
    bson::BSONElement status, func, paramsElement;
    for (const bson::BSONElement e : message) {
        const std::string_view key = e.fieldNameView();
        if (key == "status") {
            if (status.eoo()) status = e;
        } else if (key == "func") {
            if (func.eoo()) func = e;
        } else if (key == "params") {
            if (paramsElement.eoo()) paramsElement = e;
        }
    }
    // Status is tested before func, so a message with both counts as an answer.
    if (!status.eoo()) {
        const int code = status.Int();
        const bson::BSONObj params = readParams(paramsElement);
        if (code == 0) {
            deliverResponse(code, seq, params);
        } else {
            // Params {"code": 5} become {"error": {"code": 5}}; even empty params give a document
            // that is not empty.
            bson::BSONObjBuilder error;
            error.append("error", params);
            deliverResponse(code, seq, error.obj());
        }
        return;
    }
    if (func.eoo()) return;
    const std::string name = func.String();
    const bson::BSONObj params = readParams(paramsElement);
    // Answered here, so it works without a processor, which does not get to see it.
    if (name == "keepAlive") {
        sendResult(bson::BSONObj(), keepAliveAnswer(), seq, shared_from_this());
        return;
    }
    if (m_readProcessor) m_readProcessor->processRequest(name, params, seq, shared_from_this());
}

// A non-empty error wins and result is then ignored. The error travels as plain params; the
// receiving dispatchRpc puts it under "error".
bool sendResult(const bson::BSONObj& error, const bson::BSONObj& result, int64_t seq,
                const std::shared_ptr<NetConnection>& conn) {
    const bool failed = !error.isEmpty();
    return sendPacket(makeResponse(failed ? 1 : 0, failed ? error : result), seq, conn, PACKET_RPC);
}

// The extra key tells a broken link from an error the server sent, whose document in dispatchRpc
// has only "error".
bson::BSONObj makeNetError(const ErrorCode& ec) {
    bson::BSONObjBuilder b;
    b.append("error", ec.message());
    b.append("isNetError", true);
    return b.obj();
}

}  // namespace net

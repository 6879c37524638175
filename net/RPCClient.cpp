/*
 * Turns function calls into requests on the current connection and brings that connection back
 * after a failure. The call forms wrap a callback or a wait in a result object and pass it to
 * submitRequest, which handles "connect" and "disconnect" itself and gives other names to the
 * connection. Connection events complete the pending connect, and a failure may arm a timer that
 * calls start again. Parameters, callbacks, the pending connect and the timer are shared between
 * threads under one non-recursive mutex, so it must be released before calling a method that locks
 * it.
 */
#include "net/RPCClient.h"

#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "net/ServerResolver.h"
#include "utils/ErrorTable.h"
#include "utils/LogCenter.h"
#include "utils/StringUtils.h"

namespace net {

RPCClient::RPCClient(boost::asio::io_context& io, const std::string& host, uint16_t port,
                     const RPCClientTimings& timings)
    : NetClient(io, host, port, timings.net), m_rpcTimings(timings), m_strand(boost::asio::make_strand(io)),
      m_retryTimer(io) {
    // Kept as one text, "localhost" and 9000 giving "localhost:9000", because createConnection
    // splits it afresh for every connection.
    m_param.address = host + ":" + std::to_string(port);
}

RPCClient::~RPCClient() = default;

std::shared_ptr<RPCClient> RPCClient::self() { return std::static_pointer_cast<RPCClient>(shared_from_this()); }

// True on any thread inside the io_context's run, so callBlocking refuses there even when other
// threads could deliver the answer.
bool RPCClient::onIoThread() const { return m_io.get_executor().running_in_this_thread(); }

IoserviceResultPtr RPCClient::makeResult(int mode, ResultCallback callback) const {
    return std::make_shared<IoserviceResult>(m_strand, mode, std::move(callback), m_rpcTimings.callTimeout);
}

void RPCClient::deliverOnStrand(const IoserviceResultPtr& result, int status, const bson::BSONObj& document) {
    boost::asio::post(m_strand, [result, status, document] { result->setResult(status, document); });
}

// The two local names are compared before the connection is looked at, so they need none and do
// not reach the server; params are ignored for them. Connection numbers start at 1, so -1 and 0
// cannot clash with them. 0 is also returned when there is no connection: only the result's status
// tells the two apart.
int64_t RPCClient::submitRequest(const std::string& func, const bson::BSONObj& params,
                                 const IoserviceResultPtr& result) {
    const std::string_view name = func;
    if (name == "connect") {
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            // An earlier pending connect is replaced and never completed.
            m_pendingConnect = result;
            // Forgetting the told connection lets the new registration hear of a link that is
            // already open; otherwise tellConnected would take it for a repeat.
            m_toldConnected.reset();
        }
        // Comes after the registration, as the connection may open on another thread before start
        // returns, and outside the lock, because start takes m_stateMutex itself.
        start(true);
        return CONNECT_SEQ;
    }
    if (name == "disconnect") {
        stop();
        deliverOnStrand(result, 0, bson::BSONObj());
        return DISCONNECT_SEQ;
    }
    if (const auto conn = currentConnection()) return conn->sendRequest(func, params, result);
    deliverOnStrand(result, 1, utils::makeError(utils::ERR_NOT_CONNECTED));
    return 0;
}

bson::BSONObj RPCClient::callBlocking(const std::string& func, const bson::BSONObj& params, int mode,
                                     int64_t* seq) {
    if (onIoThread()) {
        // The answer and the time-out both need this thread: waiting here would never end.
        utils::logStdFile(utils::LOG_ERROR, "blocking RPC call \"%s\" on the client's own I/O thread", func.c_str());
        throw std::logic_error("blocking RPC call on the client's own I/O thread");
    }
    const IoserviceResultPtr r = makeResult(mode, nullptr);
    const int64_t n = submitRequest(func, params, r);
    if (seq) *seq = n;
    r->wait();
    bson::BSONObj error;
    bson::BSONObj answer = r->get(&error);
    if (!error.isEmpty()) throw error;
    return answer;
}

void RPCClient::call(const std::string& func, const bson::BSONObj& params, bson::BSONObj& result) {
    result = callBlocking(func, params, IResult::SINGLE_SHOT, nullptr);
}

void RPCClient::callAsync(const std::string& func, const bson::BSONObj& params, ResultCallback callback) {
    submitRequest(func, params, makeResult(IResult::SINGLE_SHOT, std::move(callback)));
}

void RPCClient::callStream(const std::string& func, const bson::BSONObj& params, bson::BSONObj& result,
                           int64_t& seq) {
    result = callBlocking(func, params, IResult::MULTI_SHOT, &seq);
}

int64_t RPCClient::post(const std::string& func, const bson::BSONObj& params, ResultCallback callback) {
    return submitRequest(func, params, makeResult(IResult::MULTI_SHOT, std::move(callback)));
}

// A single-shot connect is taken out under the lock, so a later event cannot complete it again; a
// multi-shot one stays for the next event.
void RPCClient::completePendingConnect(int status, const bson::BSONObj& document) {
    IoserviceResultPtr pending;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        pending = m_pendingConnect;
        if (pending && pending->mode() == IResult::SINGLE_SHOT) m_pendingConnect.reset();
        m_toldConnected.reset();
    }
    // On the strand, like every other completion: callbacks of one client never overlap.
    if (pending) deliverOnStrand(pending, status, document);
}

// For a multi-shot connect, connection A is reported once, a second report of A returns early, and
// a reconnect as B is reported again. The weak pointer does not keep A alive; once A is gone,
// lock() gives null, which matches no open connection.
void RPCClient::tellConnected(const NetConnectionPtr& conn) {
    IoserviceResultPtr pending;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // The connection's own start and a connect asked for meanwhile may both report it.
        if (!m_pendingConnect || m_toldConnected.lock() == conn) return;
        pending = m_pendingConnect;
        if (pending->mode() == IResult::SINGLE_SHOT) {
            m_pendingConnect.reset();
            m_toldConnected.reset();
        } else {
            m_toldConnected = conn;
        }
    }
    deliverOnStrand(pending, 0, bson::BSONObj());
}

void RPCClient::onConnected(const NetConnectionPtr& conn) {
    const NetClientParam p = param();
    if (p.timeout > 0) conn->startWatchdog();
    if (p.heartbeat > 0) conn->startHeartbeat();
    tellConnected(conn);
}

// A connect asked for while the link is up (a client set up twice in a row) would otherwise
// never hear that it is connected.
void RPCClient::onAlreadyConnected(const NetConnectionPtr& conn) { tellConnected(conn); }

void RPCClient::onError(const ErrorCode& ec, const NetConnectionPtr& conn) {
    // A connection that is no longer current was given up already; its failure changes nothing.
    if (conn && !isCurrent(conn)) return;
    onConnectFailed(makeNetError(ec));
}

void RPCClient::onWrite(size_t, const NetConnectionPtr&) {}

void RPCClient::onConnectFailed(const bson::BSONObj& error) {
    completePendingConnect(1, error);
    const int retry = param().retry;
    if (retry <= 0) return;
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // With retry 5 and the default unit the wait is 5 * 1000 ms. Setting a new expiry cancels a
    // wait already armed, so a second failure during the wait replaces the retry instead of adding
    // one.
    m_retryTimer.expires_after(m_rpcTimings.retryUnit * retry);
    // The handler keeps the client alive while the timer waits; a cancelled wait arrives with an
    // error code and starts nothing.
    m_retryTimer.async_wait([self = self()](const ErrorCode& ec) {
        if (!ec) self->start(true);
    });
}

void RPCClient::cancelRetry() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_retryTimer.cancel();
}

NetConnectionPtr RPCClient::createConnection() {
    NotificationCallback onNotification;
    RawPacketCallback onRawPacket;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        utils::splitHostPort(m_param.address, m_host, m_port);
        onNotification = m_onNotification;
        onRawPacket = m_onRawPacket;
    }
    auto conn = std::make_shared<RPCConnection>(m_io, m_strand, m_rpcTimings.net);
    conn->setProcessor(std::weak_ptr<RPCRequestProcessor>(self()));
    conn->setNotificationCallback(std::move(onNotification));
    conn->setRawPacketCallback(std::move(onRawPacket));
    return conn;
}

int RPCClient::start(bool async) {
    // Cancelled first, so that this start and a retry still waiting do not both connect.
    cancelRetry();
    if (!param().useNameService) return NetClient::start(async);
    const std::weak_ptr<RPCClient> weak = self();
    const std::shared_ptr<ServerResolver> resolver = serverResolver();
    const bool asked = resolver && resolver->resolve(serviceTag(), [weak](const std::string& address, const bson::BSONObj& error) {
        if (const auto client = weak.lock()) client->onRequestServerReply(address, error);
    });
    if (!asked) {
        // Without a name server the address would never come: fail this start instead.
        boost::asio::post(m_strand, [self = self()] { self->onConnectFailed(utils::makeError(utils::ERR_NOT_CONNECTED)); });
    }
    return 1;
}

void RPCClient::onRequestServerReply(const std::string& address, const bson::BSONObj& error) {
    if (!error.isEmpty()) {
        onConnectFailed(error);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_param.address = address;
    }
    // The base start, since RPCClient::start would ask the name service again. The new address is
    // in m_param by now, where createConnection reads it.
    NetClient::start(true);
}

void RPCClient::stop() {
    cancelRetry();
    NetClient::stop();
}

void RPCClient::processRequest(const std::string& func, const bson::BSONObj& params, int64_t seq,
                               const std::shared_ptr<NetConnection>& conn, RequestOrigin origin) {
    // A request from a replaced connection is dropped without an answer.
    if (!isCurrent(conn)) return;
    RPCRequestProcessor::processRequest(func, params, seq, conn, origin);
}

// The cast is valid because createConnection makes an RPCConnection; an override must keep to that
// type.
std::shared_ptr<RPCConnection> RPCClient::currentConnection() const {
    return std::static_pointer_cast<RPCConnection>(NetClient::currentConnection());
}

NetClientParam RPCClient::param() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_param;
}

// Replaces the whole set, address included, so begin from param() to change one value. An open
// connection is not touched: the address counts from the next createConnection, the timers from
// the next onConnected, retry from the next failure.
void RPCClient::setParam(const NetClientParam& param) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_param = param;
}

std::string RPCClient::serviceTag() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_serviceTag;
}

// Read at each start with useNameService, retries included.
void RPCClient::setServiceTag(const std::string& tag) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_serviceTag = tag;
}

void RPCClient::setNotificationCallback(NotificationCallback cb) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_onNotification = std::move(cb);
}

void RPCClient::setRawPacketCallback(RawPacketCallback cb) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_onRawPacket = std::move(cb);
}

}  // namespace net

/*
 * Runs a small RPC server on its own I/O threads and keeps each request it handles, with the
 * connection it came on, in one list behind m_mutex. Handlers append to that list through
 * record(); the test reads copies of it and answers or pushes by looking up a recorded request.
 * open() and close() bracket one server's life, and restart() runs them in turn.
 */
#include "FakeQuoter.h"

#include "RpcTestUtil.h"

namespace fakes {

FakeQuoter::FakeQuoter(uint16_t port) { open(port); }

FakeQuoter::~FakeQuoter() { close(); }

void FakeQuoter::close() {
    m_server->stop();
    m_server.reset();
    // A handler still running may record one more connection: the threads end first.
    m_io->join();
    {
        // Connections live on the I/O service: none may outlive it.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the connection goes; func, params and seq stay readable after a restart.
        for (Request& r : m_requests) r.connection.reset();
    }
    m_io.reset();
}

void FakeQuoter::open(uint16_t port) {
    m_io = std::make_unique<nettest::IoThreads>();
    net::HandlerTable handlers;
    for (const char* func : {"subscribeByCount", "subscribeStatus"}) {
        // func points at a string literal, so the handler's copy stays valid after the loop.
        handlers[func] = [this, func](const bson::BSONObj& p, int64_t seq, const net::NetConnectionPtr& c) {
            return record(func, p, seq, c, false);
        };
    }
    for (const char* func : {"unsubscribe", "reloadConfig"}) {
        handlers[func] = [this, func](const bson::BSONObj& p, int64_t seq, const net::NetConnectionPtr& c) {
            return record(func, p, seq, c, true);
        };
    }
    m_server = std::make_shared<net::RPCServer>(m_io->io, "127.0.0.1", port, handlers, rpctest::fastTimings().net);
    m_server->start(true);
    // With port 0 the system picks one; the real number kept here is what restart() asks for
    // again.
    m_port = m_server->localPort();
}

void FakeQuoter::restart() {
    close();
    open(m_port);
}

bson::BSONObj FakeQuoter::record(const std::string& func, const bson::BSONObj& params, int64_t seq,
                                 const net::NetConnectionPtr& conn, bool answer) {
    {
        // Recorded before the answer goes out, so a caller that has its reply finds the request in
        // the list.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back({func, params, seq, conn});
    }
    if (answer) net::RPCServer::sendResponse(bson::BSONObj(), seq, conn, 0);
    return bson::BSONObj();
}

std::vector<FakeQuoter::Request> FakeQuoter::requests(const std::string& func) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Request> out;
    for (const Request& r : m_requests)
        if (r.func == func) out.push_back(r);
    return out;
}

bool FakeQuoter::waitFor(const std::string& func, size_t count, std::chrono::milliseconds limit) const {
    return nettest::waitUntil([&] { return requests(func).size() >= count; }, limit);
}

std::optional<FakeQuoter::Request> FakeQuoter::subscription(const std::string& stock) const {
    // No early exit: a later match overwrites an earlier one.
    std::optional<Request> found;
    for (const Request& r : requests("subscribeByCount"))
        if (r.params["stock"].str() == stock) found = r;
    return found;
}

// Searches from the newest, so a seq that occurs twice, say on two connections, means the later
// request. The result is a copy, and the lock is released before respond() sends.
std::optional<FakeQuoter::Request> FakeQuoter::find(int64_t seq) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_requests.rbegin(); it != m_requests.rend(); ++it)
        if (it->seq == seq) return *it;
    return std::nullopt;
}

size_t FakeQuoter::connectionCount() const { return m_server->connectionCount(); }

void FakeQuoter::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

// False when no recorded request has this seq, as after clear().
bool FakeQuoter::respond(int64_t seq, const bson::BSONObj& params, int status) {
    const auto request = find(seq);
    return request && net::RPCServer::sendResponse(params, seq, request->connection, status);
}

bool FakeQuoter::streamQuote(int64_t seq, const std::string& stock, const bson::BSONObj& c) {
    bson::BSONObjBuilder b;
    {
        bson::BSONObjBuilder f = b.subobjStart("F");
        f.append("S", stock);
    }
    b.append("C", c);
    return respond(seq, b.obj());
}

bool FakeQuoter::pushStatus(bool down) {
    const auto status = requests("subscribeStatus");
    if (status.empty()) return false;
    bson::BSONObjBuilder b;
    b.append("isAllDown", down);
    return net::RPCServer::sendResponse(b.obj(), status.back().seq, status.back().connection, 0);
}

}  // namespace fakes

// Internal to tests/ and bench/: shared by the suites and the benchmarks.
// A market-data quoter for tests, on the framework's own RPC server (127.0.0.1, ephemeral port):
// it records what the service sends and streams quotes and status pushes on the recorded requests.
// useFakeQuoters points the process's quote-client manager at fake quoters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "net/RPCServer.h"

namespace fakes {

class FakeQuoter {
public:
    // One request as it arrived.
    struct Request {
        std::string func;
        bson::BSONObj params;
        int64_t seq = 0;
        net::NetConnectionPtr connection;
    };

    // Records "subscribeByCount", "unsubscribe", "subscribeStatus" and "reloadConfig"; only the
    // last two single-shot ones are answered (with {}).
    explicit FakeQuoter(uint16_t port = 0);
    ~FakeQuoter();

    uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    std::vector<Request> requests(const std::string& func) const;
    // Waits until count requests of func have arrived (false after the limit).
    bool waitFor(const std::string& func, size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // The latest "subscribeByCount" of the stock; nullopt without one.
    std::optional<Request> subscription(const std::string& stock) const;
    size_t connectionCount() const;
    void clear();

    // A quote message {"F": {"S": stock}, "C": c} on the seq of a recorded request.
    bool streamQuote(int64_t seq, const std::string& stock, const bson::BSONObj& c);
    // Any document as a response (status 0 or 1) on a recorded request.
    bool respond(int64_t seq, const bson::BSONObj& params, int status = 0);
    // {"isAllDown": down} on the latest "subscribeStatus".
    bool pushStatus(bool down);
    // The listener and every connection go (recorded requests lose theirs); a new server listens
    // on the same port.
    void restart();

private:
    bson::BSONObj record(const std::string& func, const bson::BSONObj& params, int64_t seq,
                         const net::NetConnectionPtr& conn, bool answer);
    std::optional<Request> find(int64_t seq) const;
    void open(uint16_t port);
    void close();

    std::unique_ptr<nettest::IoThreads> m_io;
    std::shared_ptr<net::RPCServer> m_server;
    uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
};

// Points the process's quote-client manager at one fake quoter per platform and starts it, then
// waits until every client is connected. Once per test binary: the first call does it (the
// manager takes platforms only before it starts), later calls return the same quoters.
std::map<int, FakeQuoter*> useFakeQuoters(const std::vector<int>& platformIds = {1});

}  // namespace fakes

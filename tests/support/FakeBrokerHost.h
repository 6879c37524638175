// Internal to tests/ and bench/: shared by the suites and the benchmarks.
// The fake broker host of the trader-client suites: an in-process RPC server on 127.0.0.1 with an
// ephemeral port and the one function "request". Strict mode keeps the host's routing rules (the
// envelope's "encryption" a 32-bit integer, the platform fixed by a connection's first routed
// request, the error reply {"success": false, "error": text}); behind it every platform's module
// follows a script per broker function and records what it was sent. It also keeps each
// connection's "subscribe" and pushes on it, drops connections, and stops and restarts on its port.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "NetTestUtil.h"
#include "net/RPCServer.h"

namespace brokertest {

using namespace std::chrono_literals;

// What a module does with one broker function.
struct Script {
    enum class Action { Reply, Never, Fail, WrongTypes };
    Action action = Action::Reply;
    // Reply: these documents in order under the request's number (empty: the sample reply).
    std::vector<bson::BSONObj> replies;
    // Fail: the params of the status-1 answer.
    bson::BSONObj error;
    // Before the answer (Reply, Fail, WrongTypes).
    std::chrono::milliseconds delay{0};

    static Script reply(const bson::BSONObj& doc, std::chrono::milliseconds delay = 0ms);
    static Script replyAll(std::vector<bson::BSONObj> docs);
    static Script never();
    static Script fail(const bson::BSONObj& error);
    // The sample reply with every key's value of a wrong BSON type (withWrongTypes).
    static Script wrongTypes();
};

// One request as the host received it.
struct Request {
    std::string func;         // "" when the content could not be read
    bson::BSONObj envelope;   // the params of "request"
    bson::BSONObj content;
    int platform = -1;        // the platform it was routed to
    bool routed = false;      // false: refused or dropped
    net::NetConnectionPtr connection;
    int64_t seq = 0;
    std::chrono::steady_clock::time_point time;
};

class FakeBrokerHost {
public:
    static constexpr int kAnyPlatform = INT_MIN;

    struct Options {
        // false: any "encryption" number (or none) counts as 0 and every platform has a module.
        bool strict = true;
        uint16_t port = 0;
        // Which platform ids have a module (strict mode).
        std::function<bool(int)> hasModule = [](int id) { return id >= 0; };
        // Threads of the host's I/O service.
        int threads = 2;
        // false: requests are not kept (a benchmark's host).
        bool record = true;
        // Runs on the host's thread after each routed request has been answered, outside the
        // host's lock (a benchmark's host fills its orders here).
        std::function<void(FakeBrokerHost&, const Request&)> afterAnswer;
    };

    FakeBrokerHost();
    explicit FakeBrokerHost(Options options);
    ~FakeBrokerHost();
    FakeBrokerHost(const FakeBrokerHost&) = delete;
    FakeBrokerHost& operator=(const FakeBrokerHost&) = delete;

    uint16_t port() const { return m_port; }
    // "127.0.0.1:<port>", the trader client's broker address.
    std::string address() const;

    // The script of func on a platform (kAnyPlatform: every platform without one of its own).
    // Without a script a function gets its sample reply at once; "subscribe" gets no answer.
    void script(const std::string& func, Script script, int platform = kAnyPlatform);

    std::vector<Request> requests() const;
    // Waits until n requests have arrived.
    bool waitForRequests(size_t n, std::chrono::milliseconds limit = 10s) const;
    Request lastRequest() const;
    void clearRequests();

    // Client connections the host has accepted and not yet seen close.
    size_t connections() const;
    // Open subscriptions ("subscribe" seen on a connection that still lives).
    size_t subscriptions() const;
    bool waitForSubscriptions(size_t n, std::chrono::milliseconds limit = 10s) const;
    // {"push_type": type, <fields>} with status 0 under every open subscription's number; returns
    // how many were sent.
    size_t push(int type, const bson::BSONObj& fields = bson::BSONObj());
    // params as they stand (a push without "push_type", for one).
    size_t pushRaw(const bson::BSONObj& params);

    // Closes every client connection; their platforms and subscriptions are forgotten.
    void dropConnections();
    // Stops listening and closes every connection; restart() listens again on the same port.
    void stop();
    void restart();

    // The reply a module sends for func, built from the records' field tables (seed varies the
    // values): {} for the functions whose reply is not read, {"success": true}, the login's four
    // keys, {"RequestID": n}, or {"content": record} / {"content": [record, record]}.
    static bson::BSONObj sampleReply(const std::string& func, int seed = 1);
    // Every top-level value replaced by one of a type its reader refuses (flag -> int, text ->
    // int, document or array -> text, number -> text).
    static bson::BSONObj withWrongTypes(const bson::BSONObj& reply);

private:
    struct Subscription {
        std::weak_ptr<net::NetConnection> connection;
        int64_t seq;
    };

    void listen();
    bson::BSONObj onRequest(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn);
    void forget(const net::NetConnection* conn);
    void answer(const std::shared_ptr<const Script>& script, const std::string& func, int64_t seq,
                const net::NetConnectionPtr& conn);
    static void send(const Script& script, const std::string& func, int64_t seq, const net::NetConnectionPtr& conn);
    static void errorReply(const std::string& text, int64_t seq, const net::NetConnectionPtr& conn);

    const Options m_options;
    // The host's I/O service, destroyed last; its threads end in the destructor, before the
    // servers and the members that handlers use go.
    boost::asio::io_context m_ioContext;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
    uint16_t m_port = 0;
    std::shared_ptr<net::RPCServer> m_server;
    // Stopped servers, kept until the I/O threads have ended: their handlers may still be queued.
    std::vector<std::shared_ptr<net::RPCServer>> m_stopped;

    mutable std::mutex m_mutex;  // guards everything below
    std::map<std::pair<int, std::string>, std::shared_ptr<const Script>> m_scripts;
    std::vector<Request> m_requests;
    std::map<const net::NetConnection*, int> m_platforms;
    std::map<const net::NetConnection*, Subscription> m_subscriptions;
    std::map<const net::NetConnection*, std::weak_ptr<net::NetConnection>> m_connections;
};

}  // namespace brokertest

// Internal to sim/client/: included by its own source files (the restart suite builds them too).
// One connection of the scripted client to the trade service: calls with a time limit, the
// service's pushes and streamed responses kept in arrival order, waits for a named push, and the
// keep-alive a logged-in client sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/RPCClient.h"
#include "utils/LoopThread.h"

namespace scripted {

using Millis = std::chrono::milliseconds;

// The answer to one call; answered is false when nothing came within the limit.
struct Reply {
    bool answered = false;
    int status = 0;
    bson::BSONObj params;
};

struct Push {
    std::string method;
    bson::BSONObj params;
};

class ClientSession {
public:
    // Nothing connects before connect(). clientId and user go into every "future_trade" request.
    ClientSession(const std::string& address, int clientId, const std::string& user);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Empty when connected, else why not.
    std::string connect();
    // A request {"function", "param"} at the entry point ("proxy", "future_trade", "future_quote");
    // "future_trade" requests name the user as asUser (the session's own user when empty).
    Reply call(const std::string& entry, const std::string& function, const bson::BSONObj& param, Millis limit,
               const std::string& asUser = std::string());
    // A request whose responses arrive as a stream under its number; they are kept by that number.
    int64_t openStream(const std::string& entry, const std::string& function, const bson::BSONObj& param);
    // The first response of the stream that arrives (or arrived) within the limit.
    std::optional<Reply> waitStream(int64_t stream, Millis limit);
    // The latest response of the stream so far.
    std::optional<Reply> latestOfStream(int64_t stream) const;

    // Index of the next push to arrive: waits that start here see only later pushes.
    size_t pushMark() const;
    // The first push of one of the methods from the mark on that matches, within the limit.
    std::optional<bson::BSONObj> waitPush(const std::vector<std::string>& methods, size_t from, Millis limit,
                                          const std::function<bool(const bson::BSONObj&)>& match = nullptr);

    // "qxKeepAlive" every period until close.
    void startKeepAlive(Millis period);
    bool connected() const;
    void close();

private:
    bson::BSONObj request(const std::string& entry, const std::string& function, const bson::BSONObj& param,
                          const std::string& asUser) const;
    void armKeepAlive();

    const int m_clientId;
    const std::string m_user;
    Millis m_keepAlivePeriod{0};
    utils::LoopThread m_loop{"simClient", utils::EOnThrow::EndProcess};
    boost::asio::io_context& m_io = m_loop.io();
    boost::asio::steady_timer m_keepAlive;
    std::shared_ptr<net::RPCClient> m_client;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Push> m_pushes;
    std::map<int64_t, std::vector<Reply>> m_streams;
    bool m_closed = false;
};

// A document as text for a failure line (passwords masked).
std::string show(const bson::BSONObj& doc);
// The documents of the array under the key (none when it is not an array).
std::vector<bson::BSONObj> items(const bson::BSONObj& doc, const char* key);

}  // namespace scripted

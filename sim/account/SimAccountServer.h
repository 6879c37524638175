// Public header of simaccount.
// The simulated remote account server: an RPC server of our framework on loopback that checks
// logins against users read from an INI file (user name = crypt(3) SHA-512 hash), changes
// passwords and kicks a user's other sessions. Test hooks push notifications, drop connections,
// refuse a user's later logins and stop answering. Passwords are never logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "net/NetParams.h"
#include "net/RPCServer.h"
#include "utils/LoopThread.h"

namespace simaccount {

// What the INI file holds: [server] host, port; [users] name = hash.
struct AccountConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::map<std::string, std::string> users;  // user name -> crypt(3) hash
};

// Throws std::runtime_error when the file cannot be read.
AccountConfig loadAccountConfig(const std::string& path);
// A fresh SHA-512 crypt(3) hash of the text ("" when libcrypt fails).
std::string hashPassword(const std::string& text);
bool checkPassword(const std::string& text, const std::string& hash);

class SimAccountServer {
public:
    explicit SimAccountServer(AccountConfig config, const net::NetTimings& timings = net::NetTimings());
    ~SimAccountServer();
    SimAccountServer(const SimAccountServer&) = delete;
    SimAccountServer& operator=(const SimAccountServer&) = delete;

    // Listens (the configured port, 0 for an ephemeral one) and runs its thread; throws on a bind
    // failure. stop closes every connection; start again listens on the same port.
    void start();
    void stop();
    uint16_t port() const { return m_port; }

    // Test hooks.
    // Sends the notification to every remote session logged in as the user; the count sent.
    int notifyUser(const std::string& user, const std::string& method, const bson::BSONObj& params);
    // Closes every connection (the remote sessions end).
    void dropConnections();
    // Later logins of the user are refused whatever the password.
    void refuseUser(const std::string& user, bool refuse = true);
    // While silent, requests are taken and never answered.
    void setSilent(bool silent) { m_silent = silent; }

    // Observations.
    int loginCount(const std::string& user) const;  // accepted cmd-0 logins
    int sessionCount(const std::string& user) const;  // open connections logged in as the user
    int connectionCount() const;                      // open connections
    std::string hashOf(const std::string& user) const;

private:
    class Server;
    bson::BSONObj handle(const std::string& func, const bson::BSONObj& params, const net::NetConnectionPtr& conn);
    bson::BSONObj login(const bson::BSONObj& params, const net::NetConnectionPtr& conn);
    bson::BSONObj changePassword(const bson::BSONObj& params, const net::NetConnectionPtr& conn);
    bson::BSONObj kickUser(const bson::BSONObj& params, const net::NetConnectionPtr& conn);
    void onConnected(const net::NetConnectionPtr& conn);
    void onClosed(const net::NetConnectionPtr& conn);

    AccountConfig m_config;  // users guarded by m_mutex
    const net::NetTimings m_timings;
    uint16_t m_port;
    std::atomic<bool> m_silent{false};
    mutable std::mutex m_mutex;
    // Open connections and the user each one logged in as ("" before a login).
    std::map<net::NetConnection*, std::pair<net::NetConnectionPtr, std::string>> m_sessions;
    std::set<std::string> m_refused;
    std::map<std::string, int> m_logins;
    utils::LoopThread m_loop{"simAccount", utils::EOnThrow::EndProcess};
    boost::asio::io_context& m_io = m_loop.io();
    std::shared_ptr<Server> m_server;
    std::vector<std::shared_ptr<Server>> m_stopped;  // kept until the I/O service ends
};

}  // namespace simaccount

/*
 * Answers account requests over RPC: it checks logins against the configured hashes, replaces
 * passwords in memory and notifies a user's other connections. Connection events add and remove
 * entries in a session map; a login writes the user's name into its connection's entry, and
 * password changes, kicks and counts go by that name. One mutex guards the map together with the
 * users, refusals and login counts. It is held for lookups and updates only, while hashing,
 * sending and closing run outside it. The I/O loop runs from construction to destruction, across
 * any number of start and stop calls.
 */
#include "SimAccountServer.h"

#include <crypt.h>

#include <stdexcept>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "net/NetConnection.h"

namespace simaccount {

namespace {

// The same text serves an unknown user, a refused one and a wrong password, so a login reply does
// not tell which it was.
const char* const kBadLogin = "用户名或密码错误";

// An error document answered with status 1.
bson::BSONObj errorDoc(int id, const std::string& msg) {
    bson::BSONObjBuilder b;
    b.append("ErrorID", id).append("ErrorMsg", msg);
    return b.obj();
}

bson::BSONObj badRequest() { return errorDoc(2, "参数错误"); }

bson::BSONObj success() {
    bson::BSONObjBuilder b;
    b.append("success", true);
    return b.obj();
}

// A string field that must be present; nullopt when absent or of another type.
std::optional<std::string> text(const bson::BSONObj& params, const char* name) {
    const bson::BSONElement e = params[name];
    // An absent field yields an element of type EOO, so this one test covers both cases.
    if (e.type() != bson::String) return std::nullopt;
    return e.str();
}

// An optional int field: absent gives fallback, another type nullopt.
std::optional<int> integer(const bson::BSONObj& params, const char* name, int fallback) {
    const bson::BSONElement e = params[name];
    if (e.eoo()) return fallback;
    if (e.type() != bson::NumberInt && e.type() != bson::NumberLong) return std::nullopt;
    return e.numberInt();
}

}  // namespace

AccountConfig loadAccountConfig(const std::string& path) {
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::read_ini(path, tree);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot read account configuration: ") + e.what());
    }
    AccountConfig config;
    config.host = tree.get<std::string>("server.host", config.host);
    // A missing port, or one that does not fit 16 bits such as 70000, becomes 0 and so an
    // ephemeral port.
    config.port = tree.get<uint16_t>("server.port", 0);
    // The section's children are walked instead of looked up by path, where a dot in a user name
    // would split the key.
    if (const auto users = tree.get_child_optional("users"))
        for (const auto& entry : *users) config.users[entry.first] = entry.second.data();
    return config;
}

std::string hashPassword(const std::string& text) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, libcrypt draws the salt from the system, so hashing the same
    // text twice gives different strings. Count 0 takes the method's default cost.
    if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt)) return std::string();
    crypt_data data{};
    const char* hash = crypt_r(text.c_str(), salt, &data);
    // libcrypt reports failure as null or as a string starting with '*'; both become the empty
    // string here.
    return hash && hash[0] != '*' ? std::string(hash) : std::string();
}

bool checkPassword(const std::string& text, const std::string& hash) {
    // hashOf gives an empty hash for an unknown user, so such a login fails here.
    if (hash.empty()) return false;
    crypt_data data{};
    // The stored hash doubles as the setting: crypt_r takes method and salt from it, so the right
    // password reproduces the whole string.
    const char* again = crypt_r(text.c_str(), hash.c_str(), &data);
    return again && hash == again;
}

// Takes every request name: the account server answers unknown functions itself.
class SimAccountServer::Server : public net::RPCServer {
public:
    Server(SimAccountServer& owner, boost::asio::io_context& io, const std::string& host, uint16_t port,
           const net::NetTimings& timings)
        : net::RPCServer(io, host, port, net::HandlerTable(), timings), m_owner(owner) {}

    void processRequest(const std::string& func, const bson::BSONObj& params, int64_t seq,
                        const std::shared_ptr<net::NetConnection>& conn, net::RequestOrigin origin) override {
        // Events and remote requests share this entry point. The origin decides, not the name, so
        // a remote request called onError cannot remove a session.
        if (origin == net::RequestOrigin::ConnectionEvent) {
            if (func == "onConnected") m_owner.onConnected(conn);
            if (func == "onError") m_owner.onClosed(conn);
            return;
        }
        // Tested after the events, so the session map stays current while the server is silent.
        if (m_owner.m_silent) return;
        bson::BSONObj reply = m_owner.handle(func, params, conn);
        const bool failed = reply.hasField("ErrorID");
        // A request with seq 0 is carried out without a reply. Status 1 goes with error documents
        // only; a refused login carries result 1 in its body but status 0.
        if (seq != 0) net::RPCServer::sendResponse(reply, seq, conn, failed ? 1 : 0);
    }

private:
    SimAccountServer& m_owner;
};

SimAccountServer::SimAccountServer(AccountConfig config, const net::NetTimings& timings)
    : m_config(std::move(config)), m_timings(timings), m_port(m_config.port) {
    m_loop.start();
}

SimAccountServer::~SimAccountServer() {
    // The server holds a reference to this object, so both it and the loop are stopped before any
    // member is destroyed.
    stop();
    m_loop.stop();
}

void SimAccountServer::start() {
    auto server = std::make_shared<Server>(*this, m_io, m_config.host, m_port, m_timings);
    server->start(true);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keeps the port really bound: if 0 was configured, the first start gets an ephemeral port and
    // a later start asks for that same number.
    m_port = server->localPort();
    m_server = server;
}

void SimAccountServer::stop() {
    std::shared_ptr<Server> server;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The swap under the lock hands the server to one caller; a second stop finds null and
        // returns.
        server.swap(m_server);
    }
    if (!server) return;
    server->stop();
    dropConnections();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped.push_back(server);
}

void SimAccountServer::dropConnections() {
    std::vector<net::NetConnectionPtr> open;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_sessions) open.push_back(entry.second.first);
        // Counts fall to zero at once, and a later onClosed for one of these connections finds
        // nothing to erase. The copied pointers keep the connections alive for postClose.
        m_sessions.clear();
    }
    for (auto& conn : open) conn->postClose();
}

// An empty user name matches the connections that have not logged in.
int SimAccountServer::notifyUser(const std::string& user, const std::string& method, const bson::BSONObj& params) {
    std::vector<net::NetConnectionPtr> targets;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_sessions)
            if (entry.second.second == user) targets.push_back(entry.second.first);
    }
    int sent = 0;
    for (auto& conn : targets)
        if (net::RPCServer::sendNotification(method, params, conn)) ++sent;
    return sent;
}

void SimAccountServer::refuseUser(const std::string& user, bool refuse) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (refuse) m_refused.insert(user); else m_refused.erase(user);
}

int SimAccountServer::loginCount(const std::string& user) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_logins.find(user);
    return found == m_logins.end() ? 0 : found->second;
}

int SimAccountServer::sessionCount(const std::string& user) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& entry : m_sessions) n += entry.second.second == user;
    return n;
}

int SimAccountServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_sessions.size());
}

std::string SimAccountServer::hashOf(const std::string& user) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_config.users.find(user);
    return found == m_config.users.end() ? std::string() : found->second;
}

void SimAccountServer::onConnected(const net::NetConnectionPtr& conn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The entry's shared pointer keeps the connection alive, so its address, the key, cannot be
    // reused while the entry exists.
    m_sessions[conn.get()] = {conn, std::string()};
}

void SimAccountServer::onClosed(const net::NetConnectionPtr& conn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.erase(conn.get());
}

bson::BSONObj SimAccountServer::handle(const std::string& func, const bson::BSONObj& params,
                                       const net::NetConnectionPtr& conn) {
    if (func == "login") return login(params, conn);
    if (func == "logout") {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_sessions.find(conn.get());
        // Only the name is cleared: the connection stays open and may log in again. Logging out
        // without a login succeeds too.
        if (found != m_sessions.end()) found->second.second.clear();
        return success();
    }
    if (func == "updateQXUserPassword") return changePassword(params, conn);
    if (func == "kickUser") return kickUser(params, conn);
    return errorDoc(1, "未知功能");
}

bson::BSONObj SimAccountServer::login(const bson::BSONObj& params, const net::NetConnectionPtr& conn) {
    const auto user = text(params, "user");
    const auto password = text(params, "password");
    // client_id only has its type checked; its value is not used.
    const auto clientId = integer(params, "client_id", 0);
    const auto cmd = integer(params, "cmd", 0);
    if (!user || !password || !clientId || !cmd) return badRequest();
    bson::BSONObjBuilder b;
    if (*cmd != 0) {
        // Other commands (queries of the client) are acknowledged and admit nothing.
        b.append("result", 0).append("cmd", *cmd);
        return b.obj();
    }
    // hashOf locks the mutex itself, and the mutex is not recursive, so this call must stay
    // outside the locked blocks.
    const std::string hash = hashOf(*user);
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        refused = m_refused.count(*user) != 0;
    }
    if (refused || !checkPassword(*password, hash)) {
        b.append("result", 1).append("cmd", 0).append("msg", kBadLogin);
        return b.obj();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_sessions.find(conn.get());
        // A connection belongs to one user at a time; a login under another name replaces the
        // first.
        if (found != m_sessions.end()) found->second.second = *user;
        // Counts logins, not sessions: two logins of a user on one connection give loginCount 2
        // and sessionCount 1.
        ++m_logins[*user];
    }
    b.append("result", 0).append("cmd", 0);
    return b.obj();
}

bson::BSONObj SimAccountServer::changePassword(const bson::BSONObj& params, const net::NetConnectionPtr& conn) {
    const auto user = text(params, "user");
    const auto oldPass = text(params, "oldPass");
    const auto newPass = text(params, "newPass");
    if (!user || !oldPass || !newPass || newPass->empty()) return badRequest();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_sessions.find(conn.get());
        // Only the connection's own user changes its password.
        if (found == m_sessions.end() || found->second.second != *user) return errorDoc(3, "请先登录");
    }
    // Being logged in is not enough, the old password must match as well. The slow hashing here
    // and below runs without the lock, so other requests for the state need not wait.
    if (!checkPassword(*oldPass, hashOf(*user))) return errorDoc(4, kBadLogin);
    const std::string hash = hashPassword(*newPass);
    if (hash.empty()) return errorDoc(5, "修改密码失败");
    std::lock_guard<std::mutex> lock(m_mutex);
    // Changes the copy in memory only; the INI file keeps the old hash. Sessions already logged in
    // stay so.
    m_config.users[*user] = hash;
    return success();
}

bson::BSONObj SimAccountServer::kickUser(const bson::BSONObj& params, const net::NetConnectionPtr& conn) {
    const auto user = text(params, "user");
    const auto password = text(params, "password");
    if (!user || !password) return badRequest();
    // The password is the proof here, not a login, so a connection may send this before it logs
    // in.
    if (!checkPassword(*password, hashOf(*user))) return errorDoc(4, kBadLogin);
    std::vector<net::NetConnectionPtr> others;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_sessions)
            if (entry.second.second == *user && entry.first != conn.get()) others.push_back(entry.second.first);
    }
    bson::BSONObjBuilder b;
    b.append("user", *user);
    const bson::BSONObj note = b.obj();
    // The other connections are only notified. They stay open and keep their user name, so
    // sessionCount falls when they close or log out, not here.
    for (auto& other : others) net::RPCServer::sendNotification("kickUser", note, other);
    return success();
}

}  // namespace simaccount

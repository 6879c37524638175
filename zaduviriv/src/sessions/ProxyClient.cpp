/*
 * Relays one client connection's requests to a proxy server over RPC and sends the replies and
 * notifications back through the manager. Requests are posted to the client's own I/O service,
 * where m_nState decides whether they are forwarded, start a connection or are answered with a
 * status text. A failed connection is retried by timer with the remembered login. init must run
 * before the first request, since it creates the RPC client, and needs the object to be held by a
 * shared pointer already.
 */
#include "sessions/ProxyClient.h"

#include <cstdio>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "sessions/ProxyManager.h"
#include "utils/BsonUtils.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

namespace {

// The account server used when a host does not resolve: this machine, never an outside address.
constexpr const char* kDefaultAccountServer = "127.0.0.1";

// "result" and "cmd" both present as integers and 0.
bool accepted(const bson::BSONObj& reply) {
    // Both fields must be found, so a reply with result 0 but no cmd counts as refused.
    int result = -1;
    int cmd = -1;
    return utils::getIntField(reply, "result", result) && utils::getIntField(reply, "cmd", cmd) && result == 0 &&
           cmd == 0;
}

// The identity a "login" names: "user" ("" when absent) and "client_id" (2147483647 when absent).
ClientInfo loginIdentity(const bson::BSONObj& params) {
    ClientInfo info;
    utils::getStringField(params, "user", info.m_strUserName);
    utils::getIntField(params, "client_id", info.m_nClientID);
    return info;
}

}  // namespace

bson::BSONObj proxyError(const char* text) {
    bson::BSONObjBuilder b;
    b.append("errmsg", text);
    return b.obj();
}

// An exception from a handler is logged and the loop runs on, so one failing request does not end
// the client. The loop must be initialised before the I/O service reference and the timer, which
// are built from it.
CProxyClient::CProxyClient(const std::string& hosts, uint16_t port, int clientId, const std::string& userName,
                           const CServiceTimings& timings)
    : m_loop("krProxyCli", utils::EOnThrow::RunAgain,
             [] { KR_LOG(4, "zaduviriv proxy client : handler failed: %s", utils::exceptionText()); }),
      m_ioService(m_loop.io()),
      m_timerReconnect(m_ioService),
      m_vHosts(splitHosts(hosts)),
      m_nPort(port),
      m_timings(timings) {
    m_clientInfo.m_nClientID = clientId;
    m_clientInfo.m_strUserName = userName;
}

CProxyClient::~CProxyClient() = default;

// Empty pieces are dropped: "a;;b" gives a and b, and an empty text gives no hosts.
std::vector<std::string> CProxyClient::splitHosts(const std::string& hosts) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= hosts.size()) {
        const size_t end = hosts.find(';', start);
        const std::string host = hosts.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!host.empty()) out.push_back(host);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// This is the address last resolved by createRpcClient, not the host name from the list.
std::string CProxyClient::remoteHost() const { return m_strHost; }

void CProxyClient::init() {
    createRpcClient();
}

void CProxyClient::createRpcClient() {
    // Each call takes the next host and wraps around, so three hosts are used in the order 0, 1,
    // 2, 0.
    const std::string host = m_vHosts.empty() ? std::string() : m_vHosts[m_nHostIndex % m_vHosts.size()];
    ++m_nHostIndex;
    std::printf("init proxyclient, remoteHost:%s\n", host.c_str());
    std::fflush(stdout);

    std::string address;
    boost::system::error_code ec;
    boost::asio::ip::tcp::resolver resolver(m_ioService);
    // The lookup blocks the calling thread and asks for IPv4 only. With the error code argument a
    // failed lookup does not throw but leaves address empty for the fallback below.
    const auto results = resolver.resolve(boost::asio::ip::tcp::v4(), host, "", ec);
    if (!ec && !results.empty()) address = results.begin()->endpoint().address().to_string();
    if (address.empty()) {
        KR_LOG(4, "zaduviriv proxy client : host \"%s\" does not resolve, account server %s used.", host.c_str(),
               kDefaultAccountServer);
        address = kDefaultAccountServer;
    }
    m_strHost = address;
    if (m_pRpcClient) {
        // The old client's own handlers may still hold it; it goes when they are done.
        m_pRpcClient->stop();
    }
    m_pRpcClient = std::make_shared<net::RPCClient>(m_ioService, address, m_nPort, m_timings.proxyRpc);
    // The callback holds the client weakly, because the client owns the RPC client that stores it;
    // a shared pointer would keep both alive in a circle. Every new RPC client needs its callback
    // set again.
    std::weak_ptr<CProxyClient> weak = weak_from_this();
    m_pRpcClient->setNotificationCallback([weak](const std::string& method, const bson::BSONObj& params) {
        if (auto self = weak.lock()) self->onNotify(method, params);
    });
}

void CProxyClient::startThread() {
    // The thread holds the client until its I/O service runs dry after disconnect. It lets go of
    // the client before it reports the end: the client may be freed here, and with it the client
    // connection, which must go while the portal that made it still exists. Freed on its own
    // thread, the client's loop thread is detached and ends right after.
    m_loop.start([self = shared_from_this(), ended = m_ended]() mutable {
        self.reset();
        *ended = true;
    });
}

// Posting moves the work to the thread that runs the I/O service, so the state is handled there
// without a lock. The captured shared pointer keeps the client alive until the request has run.
void CProxyClient::requestFunc(const std::string& function, const bson::BSONObj& params, int64_t seq,
                               const net::NetConnectionPtr& connection) {
    boost::asio::post(m_ioService, [self = shared_from_this(), function, params, seq, connection] {
        self->do_requestFunc(function, params, seq, connection);
    });
}

void CProxyClient::disconnect() {
    boost::asio::post(m_ioService, [self = shared_from_this()] {
        if (self->m_bClosed) return;
        // The flag is set before the timer and the RPC client are stopped, so handlers ended by
        // that find it and do not start a reconnect. A second disconnect returns at the check
        // above.
        self->m_bClosed = true;
        self->m_timerReconnect.cancel();
        // What the RPC client's "disconnect" pseudo-call does, without a completion.
        if (self->m_pRpcClient) self->m_pRpcClient->stop();
        // With the work released the thread ends once the cancelled handlers have run.
        self->m_loop.releaseWork();
    });
}

// The same document is passed as reply and as error, with the request's seq so the answer can be
// matched to it.
void CProxyClient::answer(const std::string& function, const char* text, int64_t seq) {
    if (!m_pManager) return;
    const bson::BSONObj doc = proxyError(text);
    m_pManager->sendResponse(function, doc, doc, seq, m_pConnection);
}

void CProxyClient::do_requestFunc(const std::string& function, const bson::BSONObj& params, int64_t seq,
                                  const net::NetConnectionPtr&) {
    if (m_bClosed) return;
    std::printf("do_requestFunc, %s, %s\n", function.c_str(), utils::bsonToJson(params).c_str());
    std::fflush(stdout);
    if (function == "login") {
        int cmd = 0;
        utils::getIntField(params, "cmd", cmd);
        // Only a login with cmd 0, or without cmd, is remembered for the reconnect timer. This
        // happens before the state is looked at, so a login that is merely answered with a status
        // text still replaces the older one.
        if (cmd == 0) m_loginParams = params;
    }
    switch (m_nState) {
        case 0:
            // When already logged in, state 0 means that a reconnect is pending, so the request is
            // answered instead of starting another connection.
            if (m_bLogined) {
                answer(function, "后台服务正在自动重新连接服务器", seq);
            } else {
                // The state changes before the connection starts, so requests arriving meanwhile
                // are told to wait and do not connect a second time.
                m_nState = 1;
                connect(function, params, seq);
            }
            break;
        case 1: answer(function, "正在连接PROXY服务器", seq); break;
        case 2:
            if (m_pManager) forward(function, params, seq);
            break;
        case 4: forward(function, params, seq); break;
        case 3: answer(function, "正在登录PROXY服务器", seq); break;
        case 5: answer(function, "连接PROXY服务器失败", seq); break;
        default: break;
    }
}

// The request travels with the completion handler, so onConnectState can forward it once the
// connection stands.
void CProxyClient::connect(const std::string& function, const bson::BSONObj& params, int64_t seq) {
    std::weak_ptr<CProxyClient> weak = weak_from_this();
    m_pRpcClient->post("connect", bson::BSONObj(),
                       [weak, function, params, seq](const bson::BSONObj&, const bson::BSONObj& error, bool) {
                           if (auto self = weak.lock()) self->onConnectState(error, function, params, seq);
                       });
}

void CProxyClient::forward(const std::string& function, const bson::BSONObj& params, int64_t seq) {
    // The identity is taken when the login is sent and kept with its reply, so a later login with
    // other parameters cannot be mixed up with it. For other functions it stays empty, which is
    // how onRequestFunc tells them apart.
    std::optional<ClientInfo> login;
    if (function == "login") login = loginIdentity(params);
    std::weak_ptr<CProxyClient> weak = weak_from_this();
    m_pRpcClient->callAsync(function, params,
                            [weak, function, seq, login](const bson::BSONObj& reply, const bson::BSONObj& error, bool) {
                                if (auto self = weak.lock()) self->onRequestFunc(reply, error, function, seq, login);
                            });
}

void CProxyClient::onConnectState(const bson::BSONObj& error, const std::string& function,
                                  const bson::BSONObj& params, int64_t seq) {
    // The close that disconnect asked for is no reason to connect again.
    if (m_bClosed) return;
    if (!error.isEmpty()) {
        // Back in state 0, a new request of a client not yet logged in can connect at once without
        // waiting for the timer.
        m_nState = 0;
        // The next attempt goes to the next host of the list, so a listed fallback is used.
        if (m_vHosts.size() > 1) createRpcClient();
        m_timerReconnect.expires_after(m_timings.proxyReconnect);
        std::weak_ptr<CProxyClient> weak = weak_from_this();
        m_timerReconnect.async_wait([weak, seq](const boost::system::error_code& ec) {
            if (auto self = weak.lock()) self->onReconnectTimer(ec, seq);
        });
        return;
    }
    m_nState = 2;
    // After an earlier login the reply to the repeated one only sets the state and is not passed
    // on. Otherwise the request is forwarded normally and its reply goes out under its seq.
    if (m_bLogined) {
        std::weak_ptr<CProxyClient> weak = weak_from_this();
        m_pRpcClient->callAsync(function, params, [weak](const bson::BSONObj& reply, const bson::BSONObj& err, bool) {
            if (auto self = weak.lock()) self->onReloginResult(reply, err);
        });
    } else {
        forward(function, params, seq);
    }
}

void CProxyClient::onReconnectTimer(const boost::system::error_code& ec, int64_t seq) {
    // A timer handler already queued when the cancel came still runs without an error, hence the
    // separate check of m_bClosed. A state other than 0 means that a request has started a
    // connection in the meantime.
    if (ec == boost::asio::error::operation_aborted || m_bClosed || m_nState != 0) return;
    connect("login", m_loginParams, seq);
}

void CProxyClient::onReloginResult(const bson::BSONObj& reply, const bson::BSONObj& error) {
    if (m_bClosed || !error.isEmpty()) return;
    // State 4 lets requests through again; state 5 makes do_requestFunc answer them with a failure
    // text. A transport error returns above and leaves the state as it was.
    m_nState = accepted(reply) ? 4 : 5;
}

void CProxyClient::onRequestFunc(const bson::BSONObj& reply, const bson::BSONObj& error, const std::string& function,
                                 int64_t seq, const std::optional<ClientInfo>& login) {
    if (m_bClosed) return;
    std::printf("onRequestFunc,%s, %s\n", function.c_str(), utils::bsonToJson(reply).c_str());
    std::fflush(stdout);
    if (!m_pManager || !m_pConnection) return;
    // An accepted login goes to the manager with this client and the identity, instead of through
    // sendResponse. The state is set first, so the client already counts as logged in when the
    // manager is called. A refused login takes the ordinary path below and leaves the state
    // unchanged.
    if (login && error.isEmpty() && accepted(reply)) {
        m_nState = 4;
        m_pManager->onLoginAccepted(shared_from_this(), *login, reply, seq);
        return;
    }
    m_pManager->sendResponse(function, reply, error, seq, m_pConnection);
}

void CProxyClient::onNotify(const std::string& method, const bson::BSONObj& params) {
    // Notifications are dropped, not stored, while there is no manager or connection to deliver
    // them to.
    if (m_bClosed || !m_pManager || !m_pConnection) return;
    m_pManager->postNotification(method, params, m_pConnection);
}

}  // namespace zaduviriv

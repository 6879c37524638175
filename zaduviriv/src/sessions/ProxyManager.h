// Public header of sessions.
// The account-server proxy: one remote-account client per client connection; it relays the
// "proxy" entry point, admits connections whose login the account server accepted and tells the
// service center to add their users.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "net/NetManager.h"
#include "net/bson/bson.h"
#include "records/AccountInfo.h"

namespace zaduviriv {

class CServiceCenter;

class CProxyManager {
public:
    using ReadyCallback = std::function<void(bool)>;

    explicit CProxyManager(CServiceCenter* center);
    virtual ~CProxyManager();

    // The remote account servers ("proxyip": hosts separated by ";") and their port.
    void setRemote(const std::string& hosts, int port);
    // Starts the manager's thread and calls ready(true) at once, on the caller's thread.
    void start(ReadyCallback ready);
    // Copies the request and posts it to the manager's thread; answered later on the connection.
    void onRequest(const std::string& function, const bson::BSONObj& params, int64_t seq,
                   const net::NetConnectionPtr& connection);
    // Drops the connection's remote-account client with its login.
    void onConnectionClosed(const net::NetConnectionPtr& connection);
    // By connection address ("ip:port"), under the shared lock: the login flag (false for an
    // unknown address) and the identity of the login (client id 2147483647 and no user name for
    // an unknown address).
    bool isClientLogined(const std::string& address);
    ClientInfo getClientInfo(const std::string& address);

private:
    CServiceCenter* m_pServiceCenter;
};

}  // namespace zaduviriv

// Public header of krdaemon.
// Server side of the daemon protocol: "loginClient" and "logoutClient", each {"client_id": int}
// answered {"success": bool}, plus the connection events "onConnected" and "onError". Internal to
// daemon/ (the server derives from it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/RPCRequestProcessor.h"

namespace net {
class NetConnection;
}

namespace Daemon {

using NetConnectionPtr = std::shared_ptr<net::NetConnection>;

class rpc_Daemon_server {
public:
    virtual bool loginClient(int clientId, bool& success, std::int64_t seq, const NetConnectionPtr& conn) = 0;
    virtual bool logoutClient(int clientId, bool& success, std::int64_t seq, const NetConnectionPtr& conn) = 0;
    virtual void onClientConnected(const NetConnectionPtr& conn);
    virtual void onClientLost(const NetConnectionPtr& conn);
    // Asked before each call; a refusal is answered {"error": "not logined"} with status 1.
    virtual bool checkLogined(const std::string& func, const NetConnectionPtr& conn);
    virtual bson::BSONObj handleConnected(const bson::BSONObj& params, std::int64_t seq, const NetConnectionPtr& conn);
    virtual bson::BSONObj handleError(const bson::BSONObj& params, std::int64_t seq, const NetConnectionPtr& conn);
    virtual ~rpc_Daemon_server();

    // Installs the two functions and the two connection events in the processor's table.
    void registerEvents(net::RPCRequestProcessor& processor);

    // Unpack {"client_id"} (INT_MAX when absent), call the operation and answer {"success"}; an
    // operation that returns false answers nothing. Each answer is counted in the traffic
    // statistics under the function name with its size in bytes.
    bson::BSONObj onLoginClient(const bson::BSONObj& params, std::int64_t seq, const NetConnectionPtr& conn);
    bson::BSONObj onLogoutClient(const bson::BSONObj& params, std::int64_t seq, const NetConnectionPtr& conn);

private:
    using Operation = bool (rpc_Daemon_server::*)(int, bool&, std::int64_t, const NetConnectionPtr&);
    bson::BSONObj dispatch(const char* func, Operation op, const bson::BSONObj& params, std::int64_t seq,
                           const NetConnectionPtr& conn);
};

}  // namespace Daemon

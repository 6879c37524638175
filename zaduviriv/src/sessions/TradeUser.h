// Public header of sessions.
// The session of one trading user (client id and user name): its client connections, its
// accounts and bound trader clients, and the client-protocol functions, all run on its own
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Protocol/rpc_ClientTrader_server.h"
#include "net/RPCServer.h"
#include "sessions/ServiceClient.h"

namespace zaduviriv {

class CProxyManager;
class CServiceCenter;
class CTraderClientManager;

class CFtTradeUser : public IServiceClient, public rpc_ClientTrader_server {
public:
    using Completion = std::function<void(bool)>;

    CFtTradeUser(const ClientInfo& client, CServiceCenter* center, CTraderClientManager* clients,
                 CProxyManager* proxy);
    ~CFtTradeUser() override;

    // Configures and starts the user's trading monitor; once, right after construction.
    void initMonitor();
    // The service's RPC server, for replies and pushes.
    void setRpcServer(const std::shared_ptr<net::RPCServer>& server);
    // One client connection ("ip:port") more or less; called on the caller's thread.
    void addAddress(const std::string& address);
    void deleteAddress(const std::string& address);
    // Posts the reload of the user's web configuration and the binding of its trader clients;
    // done (when set) is then called with true on the user's thread.
    void loadConfig(Completion done);
    // Posts one client function to the user's thread, which answers on the connection.
    void postFunc(const std::string& function, const bson::BSONObj& params, int64_t seq,
                  const net::NetConnectionPtr& connection);

protected:
    std::shared_ptr<net::RPCServer> m_pRpcServer;
    CTraderClientManager* m_pClientManager;
    CServiceCenter* m_pServiceCenter;
    CProxyManager* m_pProxyManager;
};

}  // namespace zaduviriv

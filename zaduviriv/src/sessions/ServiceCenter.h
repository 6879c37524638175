// Public header of sessions.
// The service center behind the portal: hands the configuration to the upstream managers, runs
// the service's start steps and releases the portal once they are done, and routes every request
// of the entry points "future_quote", "future_trade" and "proxy" through its own thread to the
// quote-client manager, the trade user of the request or the account-server proxy. It owns the
// map of trade users, which only grows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "net/RPCServer.h"
#include "records/AccountInfo.h"
#include "utils/LoopThread.h"
#include "utils/Singleton.h"

namespace zaduviriv {

class CFtTradeUser;
class CProxyManager;
class CQuoterClientManager;
class CServiceConfig;

// A connection's peer address as the logs and the client checks name it; empty for none.
std::string addressOf(const net::NetConnectionPtr& connection);

class CServiceCenter : public utils::CSingletonT<CServiceCenter> {
public:
    using ReadyCallback = std::function<void()>;
    using Completion = std::function<void(bool)>;

    ~CServiceCenter() override;

    // Each platform's quoter and broker addresses, in ascending id order, and the account server.
    void applyConfig(const CServiceConfig* config);
    void setServer(const std::shared_ptr<net::RPCServer>& server);
    // The web configuration, the quote-client manager and the proxy report ready; ready is called
    // once, on the center's thread, when the last of the quote and proxy steps has run.
    void start(ReadyCallback ready);

    // Portal threads: copy the request and post it to the center's thread.
    void onQuote(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection);
    void onTrade(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection);
    void onProxy(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection);
    void onClientError(const net::NetConnectionPtr& connection);

    // The proxy's thread, after an accepted login of the connection at address: creates the user
    // or adds the address to the known one; done answers the login once.
    void addUser(const std::string& address, const ClientInfo& client, Completion done);
    // Any thread; null for an unknown client id and user name.
    CFtTradeUser* findUser(const ClientInfo& client);
    // Any thread: whether a session of the user name other than except has a connection.
    bool hasConnectedSession(const std::string& userName, const CFtTradeUser* except);
    // The user of the closed connection at address loses that address.
    void testRemoveUserTrader(const std::string& address);
    // Whether the account server accepted the login of the connection at address.
    bool checkClient(const std::string& address);
    // The connection's identity for log lines; "" for a null connection.
    std::string clientDescription(const net::NetConnectionPtr& connection);

protected:
    friend class utils::CSingletonT<CServiceCenter>;
    // The process's quote-client manager.
    CServiceCenter();
    // Tests: a quote-client manager of their own (null: none), not owned.
    explicit CServiceCenter(CQuoterClientManager* quotes);

    // Center thread.
    void do_onQuote(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection);
    void do_onTrade(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection);
    void do_onProxy(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& connection);
    void do_onClientError(const net::NetConnectionPtr& connection);
    void do_taskFlowReady(const ReadyCallback& ready);
    void do_quoteClientsReady(const ReadyCallback& ready);
    void do_proxyManagerReady(const ReadyCallback& ready);
    // Sets the step's bit; true on the change into all three set.
    bool setReady(int bit);

    // The center's thread ("krCenter"); it runs until the process ends.
    utils::LoopThread m_loop;
    boost::asio::io_context& m_ioService;
    std::shared_ptr<net::RPCServer> m_pServer;  // set before the portal's server starts
    CQuoterClientManager* const m_pQuoteManager;
    std::unique_ptr<CProxyManager> m_pProxyManager;
    // Entries are added, never removed: the users live for the life of the process.
    std::map<std::string, CFtTradeUser*> m_mapUsers;  // guarded by m_mutexUsers
    std::shared_mutex m_mutexUsers;
    int m_nReadyBits = 0;  // center thread only: 1 quote clients, 2 proxy, 4 task flow
};

}  // namespace zaduviriv

#include "SessionRecorders.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "TraderClient/TraderClientManager.h"
#include "sessions/ProxyManager.h"
#include "sessions/ServiceClient.h"
#include "sessions/TradeUser.h"

namespace sessionrec {

namespace {

struct State {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, std::pair<zaduviriv::ClientInfo, bool>> clients;
    bool holdStart = false;
    std::function<void(bool)> heldStart;
    bool failUser = false;
    std::function<void(const std::string&)> deleteHook;
    std::vector<PostedFunc> posted;
    bool keepPosted = true;
};

State& state() {
    static State s;
    return s;
}

void record(std::string call) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().calls.push_back(std::move(call));
}

}  // namespace

std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().calls;
}

void clear() {
    std::lock_guard<std::mutex> lock(state().mutex);
    State& s = state();
    s.calls.clear();
    s.clients.clear();
    s.holdStart = false;
    s.heldStart = nullptr;
    s.failUser = false;
    s.deleteHook = nullptr;
    s.posted.clear();
    s.keepPosted = true;
}

void setClient(const std::string& address, const zaduviriv::ClientInfo& client, bool logined) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().clients[address] = {client, logined};
}

void holdProxyStart() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().holdStart = true;
}

void releaseProxyStart() {
    std::function<void(bool)> ready;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().holdStart = false;
        ready.swap(state().heldStart);
    }
    if (ready) ready(true);
}

void failNextUser() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().failUser = true;
}

void onDeleteAddress(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().deleteHook = std::move(hook);
}

void keepPosted(bool keep) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().keepPosted = keep;
}

std::vector<PostedFunc> posted() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().posted;
}

}  // namespace sessionrec

namespace zaduviriv {

using sessionrec::record;
using sessionrec::state;

// ---- A proxy that records the center's calls and answers from the table of setClient.

namespace {

class RecordingProxy : public CProxyManager {
public:
    explicit RecordingProxy(CServiceCenter* center) : CProxyManager(center) {}

    void setRemote(const std::string& hosts, int port) override {
        record("proxy.setRemote(" + hosts + ", " + std::to_string(port) + ")");
    }
    void start(ReadyCallback ready) override {
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().calls.push_back("proxy.start()");
            if (state().holdStart) {
                state().heldStart = std::move(ready);
                return;
            }
        }
        if (ready) ready(true);
    }
    void onRequest(const std::string& function, const bson::BSONObj&, int64_t seq,
                   const net::NetConnectionPtr&) override {
        record("proxy.onRequest(" + function + ", " + std::to_string(seq) + ")");
    }
    void onConnectionClosed(const net::NetConnectionPtr& connection) override {
        const std::string address = connection ? connection->getAddress() : std::string();
        std::lock_guard<std::mutex> lock(state().mutex);
        state().calls.push_back("proxy.onConnectionClosed(" + address + ")");
        state().clients.erase(address);
    }
    bool isClientLogined(const std::string& address) override {
        std::lock_guard<std::mutex> lock(state().mutex);
        const auto found = state().clients.find(address);
        return found != state().clients.end() && found->second.second;
    }
    ClientInfo getClientInfo(const std::string& address) override {
        std::lock_guard<std::mutex> lock(state().mutex);
        const auto found = state().clients.find(address);
        return found == state().clients.end() ? ClientInfo() : found->second.first;
    }
};

}  // namespace

// ---- Session base and trade user (removed by the issue titled 'Trade user: session, dispatch,
// login functions, push relay and server messages').

IServiceClient::IServiceClient(const ClientInfo& client)
    : m_clientInfo(client), m_pWork(boost::asio::make_work_guard(m_ioService)) {}

IServiceClient::~IServiceClient() {
    m_pWork.reset();
    m_ioService.stop();
    if (m_pThread && m_pThread->joinable()) m_pThread->join();
}

void IServiceClient::startThread() {
    record("user.startThread(" + makeClientKey(m_clientInfo) + ")");
    m_pThread = std::make_unique<std::thread>([this] { m_ioService.run(); });
}

CFtTradeUser::CFtTradeUser(const ClientInfo& client, CServiceCenter* center, CTraderClientManager* clients,
                           CProxyManager* proxy)
    : IServiceClient(client), m_pClientManager(clients), m_pServiceCenter(center), m_pProxyManager(proxy) {
    bool fail = false;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        std::swap(fail, state().failUser);
        state().calls.push_back("user.new(" + makeClientKey(client) + ")");
    }
    if (fail) throw std::runtime_error("user creation failed");
}

CFtTradeUser::~CFtTradeUser() {
    // The thread's work refers to this user: it ends before the members go.
    m_pWork.reset();
    m_ioService.stop();
    if (m_pThread && m_pThread->joinable()) m_pThread->join();
}

void CFtTradeUser::initMonitor() { record("user.initMonitor(" + makeClientKey(m_clientInfo) + ")"); }

void CFtTradeUser::setRpcServer(const std::shared_ptr<net::RPCServer>& server) {
    m_pRpcServer = server;
    record("user.setRpcServer(" + makeClientKey(m_clientInfo) + ")");
}

void CFtTradeUser::addAddress(const std::string& address) {
    record("user.addAddress(" + makeClientKey(m_clientInfo) + ", " + address + ")");
}

void CFtTradeUser::deleteAddress(const std::string& address) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        hook = state().deleteHook;
    }
    if (hook) hook(address);
    record("user.deleteAddress(" + makeClientKey(m_clientInfo) + ", " + address + ")");
}

void CFtTradeUser::loadConfig(Completion done) {
    record("user.loadConfig(" + makeClientKey(m_clientInfo) + (done ? ", done)" : ", -)"));
    boost::asio::post(m_ioService, [done] {
        if (done) done(true);
    });
}

void CFtTradeUser::postFunc(const std::string& function, const bson::BSONObj& params, int64_t seq,
                            const net::NetConnectionPtr& connection) {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().keepPosted)
            state().posted.push_back({makeClientKey(m_clientInfo), function, params, seq,
                                  connection ? connection->getAddress() : std::string()});
    }
    boost::asio::post(m_ioService, [params, seq, connection] { net::RPCServer::sendResponse(params, seq, connection, 0); });
}

}  // namespace zaduviriv

namespace sessionrec {

std::unique_ptr<zaduviriv::CProxyManager> makeRecordingProxy(zaduviriv::CServiceCenter* center) {
    return std::make_unique<zaduviriv::RecordingProxy>(center);
}

}  // namespace sessionrec

/*
 * Keeps one process-wide link to a name server and answers tag look-ups through it. useNameServer
 * replaces the old link, installs the new one, starts the threads and connects; resolve then
 * forwards tags to it. The parameters are shared under m_mutex.
 */
#include "net/RPCEngine.h"

#include <algorithm>

#include "utils/StringUtils.h"

namespace net {

std::shared_ptr<RPCEngine> RPCEngine::instance() {
    // The function-local static makes racing first calls create a single engine.
    static const std::shared_ptr<RPCEngine> engine = [] {
        std::shared_ptr<RPCEngine> created(new RPCEngine);
        setServerResolver(created);
        return created;
    }();
    return engine;
}

RPCEngine::RPCEngine() = default;

RPCEngine::~RPCEngine() {
    if (auto c = client()) c->stop();
    m_ioPool.stop();
    m_workPool.stop();
    // The client runs on the I/O pool's service, which dies before the stub's base part: release
    // it here.
    setClient(nullptr);
}

RPCEngineParam RPCEngine::param() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_param;
}

void RPCEngine::startThreads() {
    // A second call starts nothing.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ioPool.start(std::max(1, m_param.ioThreads));
    m_workPool.start(std::max(1, m_param.workThreads));
}

bson::BSONObj RPCEngine::useNameServer(const std::string& address, const RPCClientTimings& timings) {
    dropNameServer();
    std::string host;
    uint16_t port = 0;
    utils::splitHostPort(address, host, port);
    auto link = std::make_shared<RPCClient>(m_ioPool.io(), host, port, timings);
    // Set before setClient, so no call through the stub meets the link without its retry setting.
    NetClientParam p = link->param();
    p.retry = 1;
    link->setParam(p);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_param.nameServiceAddress = address;
    }
    setClient(link);
    startThreads();
    bson::BSONObj error;
    connect(&error);
    return error;
}

bool RPCEngine::resolve(const std::string& tag, Reply reply) {
    if (!client()) return false;
    requestServerAsync(tag, std::move(reply));
    return true;
}

void RPCEngine::dropNameServer() {
    // The stub is cleared before the stop, so a resolve starting meanwhile returns false instead
    // of queueing on a closing link.
    const RPCClientPtr old = client();
    setClient(nullptr);
    if (old) old->stop();
}

}  // namespace net

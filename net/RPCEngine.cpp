#include "net/RPCEngine.h"

#include <algorithm>

#include "utils/StringUtils.h"

namespace net {

std::shared_ptr<RPCEngine> RPCEngine::instance() {
    static const std::shared_ptr<RPCEngine> engine = [] {
        std::shared_ptr<RPCEngine> created(new RPCEngine);
        setServerResolver(created);
        return created;
    }();
    return engine;
}

RPCEngine::RPCEngine()
    : m_ioGuard(boost::asio::make_work_guard(m_io)), m_workGuard(boost::asio::make_work_guard(m_work)) {}

RPCEngine::~RPCEngine() {
    if (auto c = client()) c->stop();
    m_ioGuard.reset();
    m_workGuard.reset();
    m_io.stop();
    m_work.stop();
    for (auto& t : m_threads) t.join();
    // The client runs on m_io, which dies before the stub's base part: release it here.
    setClient(nullptr);
}

RPCEngineParam RPCEngine::param() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_param;
}

void RPCEngine::startThreads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_threads.empty()) return;
    for (int i = 0; i < std::max(1, m_param.ioThreads); ++i) m_threads.emplace_back([this] { m_io.run(); });
    for (int i = 0; i < std::max(1, m_param.workThreads); ++i) m_threads.emplace_back([this] { m_work.run(); });
}

bson::BSONObj RPCEngine::useNameServer(const std::string& address, const RPCClientTimings& timings) {
    dropNameServer();
    std::string host;
    uint16_t port = 0;
    utils::splitHostPort(address, host, port);
    auto link = std::make_shared<RPCClient>(m_io, host, port, timings);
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
    const RPCClientPtr old = client();
    setClient(nullptr);
    if (old) old->stop();
}

}  // namespace net

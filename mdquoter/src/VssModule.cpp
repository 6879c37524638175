/*
 * Runs a market-data module on two io_contexts: the control service on whichever thread calls
 * start, the worker service on a thread of its own. Call startThread before start, because its
 * work guard keeps the control service running while no handler waits. The setters store their
 * pointers without a lock, so they belong before both. The message counters have their own lock
 * and do not depend on this order.
 */
#include "VssModule.h"

#include "QuoterLog.h"
#include "VssManager.h"

namespace mdquoter {

IVssModule::~IVssModule() = default;

VssModule::VssModule(const std::string& name, const std::string& type) : m_name(name), m_type(type) {}

VssModule::~VssModule() {
    m_control.stop();
    // The last owner may let go on the worker itself: it is detached then.
    m_workerLoop.stop();
}

bool VssModule::startThread() {
    std::lock_guard<std::mutex> lock(m_threadLock);
    m_workerLoop.start();
    m_controlGuard = std::make_unique<WorkGuard>(m_control.get_executor());
    return true;
}

void VssModule::start() {
    const std::string source = m_configuration ? m_configuration->getString(m_type, "data_source") : std::string();
    MDQ_INFO(m_logger, (boost::format("%s market data source type: %s") % m_name % source).str());
    if (source == "vde") {
        m_dataSourceOn = true;
        startVde();
    }
    m_control.run();
}

void VssModule::stop() { m_control.stop(); }

void VssModule::updateConfig(const std::vector<CTPConnInfo>& infos) { applyConfig(infos); }

bson::BSONObj VssModule::subscribe(const bson::BSONObj&, int64_t, const net::NetConnectionPtr&) { return bson::BSONObj(); }

bson::BSONObj VssModule::unsubscribe(const bson::BSONObj&, int64_t, const net::NetConnectionPtr&) { return bson::BSONObj(); }

void VssModule::startVde() {}

void VssModule::applyConfig(const std::vector<CTPConnInfo>&) {}

void VssModule::setManager(const std::shared_ptr<IVssManager>& manager) { m_manager = manager; }

void VssModule::setConfig(const std::shared_ptr<utils::Configuration>& configuration) { m_configuration = configuration; }

void VssModule::setLogger(const log4cxx::LoggerPtr& logger) { m_logger = logger; }

int64_t VssModule::nextSeq(int32_t metaId, const std::string& stock) {
    std::lock_guard<std::mutex> lock(m_counterLock);
    return ++m_counters[metaId][stock];
}

void VssModule::nextSeqs(const std::string& stock, const int32_t* metaIds, int64_t* seqs, size_t count) {
    std::lock_guard<std::mutex> lock(m_counterLock);
    // Missing entries start at 0, so a new pair gets 1. A kind listed twice is counted twice:
    // metaIds {5, 5} on a new stock give seqs {1, 2}.
    for (size_t i = 0; i < count; ++i) seqs[i] = ++m_counters[metaIds[i]][stock];
}

void VssModule::shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        // Without the guard run() would still work off its waiting handlers first; the stop below
        // ends it without them.
        m_controlGuard.reset();
    }
    m_control.stop();
    m_workerLoop.stop();
    m_manager.reset();
}

}  // namespace mdquoter

// Public header of mdquoter_core.
// Market-data modules: the interface the manager starts and stops, and the base of every module
// with its two services (control and worker), its start sequence and its message counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <log4cxx/logger.h>

#include "QuoterTypes.h"
#include "mdquoter/utils/Configuration.h"
#include "net/NetManager.h"
#include "net/bson/bson.h"
#include "utils/LoopThread.h"

namespace mdquoter {

class IVssManager;

class IVssModule {
public:
    virtual ~IVssModule();
    // Starts the worker thread; true.
    virtual bool startThread() = 0;
    // Runs on the module thread until stop().
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual std::string getName() const = 0;

protected:
    std::shared_ptr<IVssManager> m_manager;
    std::shared_ptr<utils::Configuration> m_configuration;
    log4cxx::LoggerPtr m_logger;
};

class VssModule : public IVssModule, public std::enable_shared_from_this<VssModule> {
public:
    // type names the module's INI section.
    VssModule(const std::string& name, const std::string& type);
    ~VssModule() override;

    // A work guard on the control service and the worker thread (the worker service is guarded
    // from construction).
    bool startThread() override;
    // Reads [type] data_source; "vde" sets the data-source flag and calls startVde; then runs the
    // control service on the calling thread until stop().
    void start() override;
    void stop() override;
    std::string getName() const override { return m_name; }

    // Applies the accounts of an accepted "reloadConfig" (through applyConfig).
    virtual void updateConfig(const std::vector<CTPConnInfo>& infos);
    // A subscription of the book and its end; the results are not sent.
    virtual bson::BSONObj subscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn);
    virtual bson::BSONObj unsubscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn);
    virtual void startVde();
    virtual void applyConfig(const std::vector<CTPConnInfo>& infos);

    void setManager(const std::shared_ptr<IVssManager>& manager);
    void setConfig(const std::shared_ptr<utils::Configuration>& configuration);
    void setLogger(const log4cxx::LoggerPtr& logger);

    // 1 for the first call of a pair, then one more each call; never reset. Any thread.
    int64_t nextSeq(int32_t metaId, const std::string& stock);
    // The next counter of each kind of the stock (seqs[i] for metaIds[i]), under one lock.
    void nextSeqs(const std::string& stock, const int32_t* metaIds, int64_t* seqs, size_t count);

    bool dataSourceOn() const { return m_dataSourceOn.load(); }
    const std::string& type() const { return m_type; }
    boost::asio::io_context& controlService() { return m_control; }
    boost::asio::io_context& workerService() { return m_worker; }

    // The quoter runs its modules until it is killed; tests end them here: both services stop,
    // the worker thread is joined and the link to the manager is dropped.
    virtual void shutdown();

protected:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    const std::string m_name;
    std::atomic<bool> m_dataSourceOn{false};
    std::mutex m_counterLock;
    std::map<int32_t, std::unordered_map<std::string, int64_t>> m_counters;
    const std::string m_type;
    boost::asio::io_context m_control;
    // The worker thread ("vssWorker"), started by startThread; a handler that throws ends the
    // process.
    utils::LoopThread m_workerLoop{"vssWorker", utils::EOnThrow::EndProcess};
    boost::asio::io_context& m_worker = m_workerLoop.io();

private:
    std::mutex m_threadLock;  // guards the control guard
    std::unique_ptr<WorkGuard> m_controlGuard;
};

}  // namespace mdquoter

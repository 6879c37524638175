// Public header of mdquoter_core.
// The market-data manager: creates the configured modules, owns the subscription book, hands
// every published quote message to the book on a data thread of its own, and is the modules'
// view of the hub.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>
#include <log4cxx/logger.h>

#include "QuoteFrame.h"
#include "QuoterTypes.h"
#include "mdquoter/utils/Configuration.h"
#include "net/NetManager.h"
#include "net/bson/bson.h"

namespace mdquoter {

class CHubServer;
class VssAdaptor;
class VssModule;

// What a module uses of its manager.
class IVssManager {
public:
    // Publishes one quote message to its subscribers (type is not looked at). Any thread.
    virtual void onData(const bson::BSONObj& message, int type) = 0;
    // Sends the message as a response (status 0) on seq to one connection.
    virtual bool sendResponse(const bson::BSONObj& message, int64_t seq, const net::NetConnectionPtr& conn) = 0;
    // True when no subscription references the stock.
    virtual bool isStockUnsubscribed(const std::string& stock) = 0;
    virtual ~IVssManager();
    // The stocks of all subscriptions.
    virtual std::set<std::string> getSubscribes() = 0;
    // Sets the all-down flag that "subscribeStatus" answers and pushes it to every status listener.
    virtual void reportAllDown(bool isAllDown) = 0;
    // The messages of one tick, in order, handed over at once; the default gives each to onData.
    virtual void onDataBatch(std::vector<bson::BSONObj>&& messages, int type);
    // False when no subscription takes live messages (period 0) of the stock and kind: nobody
    // would receive such a message, so the module need not build it. The default says true.
    virtual bool hasLiveSubscription(const std::string& stock, int32_t metaId);
    // Both in one look: false when no subscription references the stock; else live[i] says
    // whether one takes live messages of metaIds[i]. The default asks the two above.
    virtual bool liveSubscriptions(const std::string& stock, const int32_t* metaIds, bool* live, size_t count);
};

class CVssManager;

// One row of the module table: the factory creates and starts a module of that name.
struct ModuleDescriptor {
    std::string name;
    std::string type;
    void (CVssManager::*factory)(const std::string& name);
};

class CVssManager : public IVssManager, public std::enable_shared_from_this<CVssManager> {
public:
    // Makes the module object of a name; the default makes the futures module.
    using ModuleMaker = std::function<std::shared_ptr<VssModule>(const std::string& name)>;

    // Starts the data thread.
    CVssManager(const std::shared_ptr<CHubServer>& hub, const std::shared_ptr<utils::Configuration>& configuration,
                const log4cxx::LoggerPtr& logger, ModuleMaker maker = ModuleMaker());
    ~CVssManager() override;

    static const std::vector<ModuleDescriptor>& moduleTable();

    // Creates the book and every module whose section says start=1.
    void start();
    // The futures module's factory: makes, links and starts the module and its threads.
    void createModule(const std::string& name);
    // Waits for every module thread.
    void join();
    // The first module of that name in creation order, or null.
    std::shared_ptr<VssModule> getModule(const std::string& name) const;
    std::vector<std::shared_ptr<VssModule>> modules() const;
    std::shared_ptr<VssAdaptor> adaptor() const;
    bool isAllDown() const { return m_isAllDown.load(); }

    void onData(const bson::BSONObj& message, int type) override;
    void onDataBatch(std::vector<bson::BSONObj>&& messages, int type) override;
    bool hasLiveSubscription(const std::string& stock, int32_t metaId) override;
    bool liveSubscriptions(const std::string& stock, const int32_t* metaIds, bool* live, size_t count) override;
    void dispatchData(const bson::BSONObj& message);
    // On the data thread: fans out every frame handed over since the last call.
    void dispatchFrames();
    bool sendResponse(const bson::BSONObj& message, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool isStockUnsubscribed(const std::string& stock) override;
    std::set<std::string> getSubscribes() override;
    void reportAllDown(bool isAllDown) override;

    // RPC functions of the quoter protocol.
    bson::BSONObj subscribeByCount(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn);
    bson::BSONObj unsubscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn);
    bson::BSONObj subscribeStatus(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn);
    bson::BSONObj onError(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn);
    bson::BSONObj reloadConfig(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn);
    // The hub saw the connection fail: its subscriptions and its status listener go.
    void onConnectionLost(const net::NetConnectionPtr& conn);

    // The quoter runs until it is killed; tests end the manager here: every module and the data
    // thread stop and are joined, and the links between manager, modules and book are dropped.
    void shutdown();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::shared_ptr<utils::Configuration> m_configuration;
    log4cxx::LoggerPtr m_logger;
    // Responses go out through the framework's static send, so the hub is only named here.
    std::weak_ptr<CHubServer> m_hub;
    boost::thread_group m_moduleThreads;
    mutable std::mutex m_modulesLock;
    std::vector<std::shared_ptr<VssModule>> m_modules;
    std::shared_ptr<boost::asio::io_context> m_dataService;
    std::unique_ptr<WorkGuard> m_dataWork;
    std::future<void> m_dataThreadDone;
    std::shared_ptr<VssAdaptor> m_adaptor;
    // The modules' messages, encoded for the fan-out on the module's own thread (their memory is
    // then let go where it was taken) and handed to the data thread in batches: one wake-up for
    // all that came while it was busy.
    std::mutex m_framesLock;
    std::vector<std::shared_ptr<const QuoteFrame>> m_frames;  // under the lock
    bool m_framesPosted = false;                              // under the lock
    std::vector<std::shared_ptr<const QuoteFrame>> m_dispatching;  // data thread
    std::atomic<bool> m_isAllDown{false};
    ModuleMaker m_maker;
};

}  // namespace mdquoter

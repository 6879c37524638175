/*
 * Links the modules, the subscription book and the data thread. Modules publish from their own
 * threads; the messages are posted to an io_context run by a single thread, which passes them to
 * the book for the fan-out. RPC requests go directly to the book on the caller's thread. The book
 * exists only between start and shutdown, so each use takes its own reference and handles null.
 * The manager must be owned by a shared_ptr, since posted work and modules are given
 * shared_from_this.
 */
#include "VssManager.h"

#include <thread>

#include <boost/asio/post.hpp>

#include "HubConnection.h"
#include "HubServer.h"
#include "QuoterLog.h"
#include "utils/LoopThread.h"
#include "VssAdaptor.h"
#include "VssModule.h"
#include "fuvss/FutureVss.h"
#include "net/RPCServer.h"
#include "utils/BsonUtils.h"

namespace mdquoter {

IVssManager::~IVssManager() = default;

void IVssManager::onDataBatch(std::vector<bson::BSONObj>&& messages, int type) {
    for (const auto& message : messages) onData(message, type);
}

bool IVssManager::hasLiveSubscription(const std::string&, int32_t) { return true; }

// Two separate questions, so the book may change between them. CVssManager overrides this with one
// lookup under one lock.
bool IVssManager::liveSubscriptions(const std::string& stock, const int32_t* metaIds, bool* live, size_t count) {
    if (isStockUnsubscribed(stock)) return false;
    for (size_t i = 0; i < count; ++i) live[i] = hasLiveSubscription(stock, metaIds[i]);
    return true;
}

namespace {

std::shared_ptr<VssModule> makeDefaultModule(const std::string& name) {
    return std::make_shared<fuvss::FutureVss>(name);
}

}  // namespace

CVssManager::CVssManager(const std::shared_ptr<CHubServer>& hub, const std::shared_ptr<utils::Configuration>& configuration,
                         const log4cxx::LoggerPtr& logger, ModuleMaker maker)
    : m_configuration(configuration),
      m_logger(logger),
      m_hub(hub),
      m_dataService(std::make_shared<boost::asio::io_context>()),
      m_dataWork(std::make_unique<WorkGuard>(m_dataService->get_executor())),
      m_maker(maker ? std::move(maker) : ModuleMaker(makeDefaultModule)) {
    // Detached: the thread keeps its service alive and says when it has ended.
    std::promise<void> done;
    m_dataThreadDone = done.get_future();
    std::thread([service = m_dataService, done = std::move(done)]() mutable {
        utils::nameThisThread("mdqData");
        service->run();
        done.set_value();
    }).detach();
}

CVssManager::~CVssManager() {
    // There is no wait for the thread here: posted handlers hold the manager, so the last
    // reference can be released on the data thread itself, which would then wait for its own end.
    m_dataWork.reset();
    m_dataService->stop();
}

const std::vector<ModuleDescriptor>& CVssManager::moduleTable() {
    // "SF" is the name that getModule looks up, while "fuvss" is the configuration section that
    // start reads.
    static const std::vector<ModuleDescriptor> table = {{"SF", "fuvss", &CVssManager::createModule}};
    return table;
}

void CVssManager::start() {
    // The book comes before the modules, because createModule starts their threads and a message
    // published without a book is dropped.
    std::atomic_store(&m_adaptor, std::make_shared<VssAdaptor>(*this, m_logger));
    for (const ModuleDescriptor& row : moduleTable())
        if (m_configuration->getInt(row.type, "start", 0) == 1) (this->*row.factory)(row.name);
}

void CVssManager::createModule(const std::string& name) {
    std::shared_ptr<VssModule> module = m_maker(name);
    // Manager, configuration and logger are set before either thread start, so the module's
    // threads find them in place. The module enters the list last.
    module->setManager(shared_from_this());
    module->setConfig(m_configuration);
    module->setLogger(m_logger);
    module->startThread();
    m_moduleThreads.create_thread([module] { module->start(); });
    std::lock_guard<std::mutex> lock(m_modulesLock);
    m_modules.push_back(module);
}

void CVssManager::join() { m_moduleThreads.join_all(); }

std::shared_ptr<VssModule> CVssManager::getModule(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_modulesLock);
    for (const auto& module : m_modules)
        if (module->getName() == name) return module;
    return nullptr;
}

std::vector<std::shared_ptr<VssModule>> CVssManager::modules() const {
    std::lock_guard<std::mutex> lock(m_modulesLock);
    // Returns a copy, so callers can loop and call into modules without holding the lock.
    return m_modules;
}

// Loaded atomically because shutdown may replace the pointer while other threads read it. The
// returned reference keeps the book alive for the caller's whole call.
std::shared_ptr<VssAdaptor> CVssManager::adaptor() const { return std::atomic_load(&m_adaptor); }

void CVssManager::onData(const bson::BSONObj& message, int) {
    // The handler holds the manager until it has run. Here the frame is encoded on the data
    // thread, whereas onDataBatch encodes on the caller's.
    boost::asio::post(*m_dataService, [self = shared_from_this(), message] { self->dispatchData(message); });
}

void CVssManager::onDataBatch(std::vector<bson::BSONObj>&& messages, int) {
    if (messages.empty()) return;
    {
        std::lock_guard<std::mutex> lock(m_framesLock);
        // A message that cannot be encoded is logged and skipped, and the rest of the batch still
        // goes out in order.
        for (const auto& message : messages) {
            auto frame = QuoteFrame::make(message);
            if (frame)
                m_frames.push_back(std::move(frame));
            else
                MDQ_ERROR(m_logger, std::string("parse bson result error"));
        }
        // One pending handler serves every batch that arrives before it runs. If 3 frames are
        // posted and 2 more come while the data thread is busy, the second call only appends, and
        // one dispatchFrames sends all 5.
        if (m_framesPosted || m_frames.empty()) return;
        m_framesPosted = true;
    }
    boost::asio::post(*m_dataService, [self = shared_from_this()] { self->dispatchFrames(); });
}

void CVssManager::dispatchFrames() {
    {
        std::lock_guard<std::mutex> lock(m_framesLock);
        // The swap and the flag reset share one locked section, so a batch arriving later posts a
        // new handler. The sends then run without the lock and do not hold up the modules.
        m_dispatching.swap(m_frames);
        m_framesPosted = false;
    }
    if (auto book = adaptor())
        for (const auto& frame : m_dispatching) book->sendFrame(*frame);
    // Must be empty before the next swap, or sent frames would return to the queue and go out
    // twice. Clearing also keeps the capacity for reuse.
    m_dispatching.clear();
}

bool CVssManager::hasLiveSubscription(const std::string& stock, int32_t metaId) {
    auto book = adaptor();
    return book && book->hasLiveSubscription(stock, metaId);
}

bool CVssManager::liveSubscriptions(const std::string& stock, const int32_t* metaIds, bool* live, size_t count) {
    auto book = adaptor();
    return book && book->liveSubscriptions(stock, metaIds, live, count);
}

void CVssManager::dispatchData(const bson::BSONObj& message) {
    if (auto book = adaptor()) book->sendSubscribeData(message);
}

bool CVssManager::sendResponse(const bson::BSONObj& message, int64_t seq, const net::NetConnectionPtr& conn) {
    // A quote message (a snapshot) to a hub connection: its bytes copied once, into the frame the
    // queue keeps, instead of into an envelope, a packet and the queue's own copy.
    if (auto* hub = dynamic_cast<HubConnection*>(conn.get())) {
        OutChunk chunk;
        const auto frame = QuoteFrame::make(message);
        // The frame is filled with its own market, so the text needs no change. A message that is
        // not a quote, such as the isAllDown status, makes no frame and takes the general path
        // below.
        if (frame && frame->fill(frame->market(), seq, chunk)) return hub->queue(std::move(chunk));
    }
    return net::RPCServer::sendResponse(message, seq, conn, 0);
}

bool CVssManager::isStockUnsubscribed(const std::string& stock) {
    auto book = adaptor();
    // Without a book every stock counts as unsubscribed.
    return book ? book->isStockUnsubscribed(stock) : true;
}

std::set<std::string> CVssManager::getSubscribes() {
    auto book = adaptor();
    return book ? book->getSubscribes() : std::set<std::string>();
}

void CVssManager::reportAllDown(bool isAllDown) {
    // The flag is set before the push, as subscribeStatus relies on: a listener registered too
    // late for the push reads the new value.
    m_isAllDown = isAllDown;
    if (auto book = adaptor()) book->sendStatus(isAllDown);
}

bson::BSONObj CVssManager::subscribeByCount(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) {
    auto book = adaptor();
    return book ? book->subscribe(params, seq, conn) : bson::BSONObj();
}

bson::BSONObj CVssManager::unsubscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) {
    auto book = adaptor();
    return book ? book->unsubscribe(params, seq, conn) : bson::BSONObj();
}

bson::BSONObj CVssManager::subscribeStatus(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) {
    auto book = adaptor();
    return book ? book->subscribeStatus(params, seq, conn) : bson::BSONObj();
}

bson::BSONObj CVssManager::onError(const bson::BSONObj&, int64_t, const net::NetConnectionPtr& conn) {
    if (auto book = adaptor()) book->onError(conn);
    return bson::BSONObj();
}

void CVssManager::onConnectionLost(const net::NetConnectionPtr& conn) {
    if (auto book = adaptor()) book->onConnectionLost(conn);
}

bson::BSONObj CVssManager::reloadConfig(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr&) {
    const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    // The params carry every account's password: the JSON text masks them.
    MDQ_INFO(root, (boost::format("realoadConfig %1%, %2%") % utils::bsonToJson(params) % seq).str());
    const int mine = m_configuration->getInt("mdquoter", "platform_id", -1);
    const bson::BSONElement id = params["platform_id"];
    const int theirs = id.numberInt();
    // Parsed before the id is compared, so malformed accounts throw even when the request is for
    // another platform, and no module is updated with part of a list.
    const std::vector<CTPConnInfo> infos = readConnInfos(params["infos"]);
    bson::BSONObjBuilder reply;
    // A request without an id names no platform, not platform 0.
    if (!id.eoo() && mine == theirs) {
        for (const auto& module : modules()) module->updateConfig(infos);
        reply.append("success", true);
    } else {
        MDQ_INFO(root, (boost::format("platform_id is not the same! this id is %1%, but update %2%") % mine % theirs).str());
        reply.append("success", false);
    }
    return reply.obj();
}

void CVssManager::shutdown() {
    // Modules are asked to stop before the join, which waits for each start() to return. Their
    // shutdown comes only after those threads have ended.
    for (const auto& module : modules()) module->stop();
    m_moduleThreads.join_all();
    for (const auto& module : modules()) module->shutdown();
    {
        std::lock_guard<std::mutex> lock(m_modulesLock);
        m_modules.clear();
    }
    std::atomic_store(&m_adaptor, std::shared_ptr<VssAdaptor>());
    m_dataWork.reset();
    m_dataService->stop();
    // The data thread must be finished before poll runs leftover handlers on this thread, since
    // m_dispatching has no lock. For the same reason shutdown must not be called from the data
    // thread, which would wait for itself.
    if (m_dataThreadDone.valid()) m_dataThreadDone.wait();
    // Messages still queued hold the manager: let them run (to no book) so none is left behind.
    m_dataService->restart();
    m_dataService->poll();
}

}  // namespace mdquoter

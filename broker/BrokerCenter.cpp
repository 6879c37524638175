/*
 * Hands client requests over to the threads of the broker modules. init loads the modules, gives
 * each its own io_context and thread, then opens the server and starts the delay timer. request
 * and onError pick a module under m_lock and queue work through handOver; drain later runs the
 * batch on the module's thread, where takeUp lowers the pending count before the module is called.
 * m_lock guards the module map, the connection cache and each inbox's queue, and is not held while
 * queued work runs. shutdown ends the modules' loops but joins no thread.
 */
#include "BrokerCenter.h"

#include <chrono>
#include <exception>
#include <thread>

#include <boost/algorithm/string.hpp>
#include <boost/asio/post.hpp>

#include "BrokerLog.h"
#include "BrokerServer.h"
#include "net/RPCServer.h"
#include "platform/DynamicLibrary.h"

namespace broker {

namespace {

// A routing error whose text is answered as "error occurred, %s".
struct RoutingError {
    // Not derived from std::exception, so request needs a catch of its own for it, which also
    // gives these errors their different prefix.
    std::string text;
};

// A short busy wait between polls. Right after a piece of work not sched_yield: on a loaded
// machine a yield hands the core to any other runnable thread for a whole slice (milliseconds),
// and the module, never asleep, gets no wake-up to take it back when a pipelined client's next
// request comes a few microseconds later.
void pause() {
    for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// Runs a module's I/O service, staying awake for `spin` after each piece of work: a busy client's
// next request mostly comes within that time, and catching it awake spares a thread wake-up per
// order. An idle module sleeps as before.
void runModuleService(boost::asio::io_context& service, std::chrono::microseconds spin) {
    using Steady = std::chrono::steady_clock;
    // Without a spin time run() blocks between handlers and returns only once the service is
    // stopped or out of work.
    if (spin.count() <= 0) {
        service.run();
        return;
    }
    Steady::time_point last = Steady::now();
    while (!service.stopped()) {
        // poll() runs what is ready without blocking and returns how many handlers ran. With a
        // spin of 200 us an idle thread pauses for the first 20 us, yields until 200 us, then
        // blocks in run_one.
        if (service.poll() > 0) {
            last = Steady::now();
        } else if (const auto idle = Steady::now() - last; idle < spin) {
            // Later in the wait the host's and the client's threads may need this core to bring the
            // next request at all.
            if (idle < spin / 10)
                pause();
            else
                std::this_thread::yield();
        } else {
            // Sleeps until one handler has run; 0 means the service was stopped or has no work
            // left, so the thread ends.
            if (service.run_one() == 0) break;
            last = Steady::now();
        }
    }
}

}  // namespace

// Whole seconds with the fraction cut: two readings 1.9 s apart differ by 1 or 2.
int64_t systemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ModuleFactory loadModuleLibrary(const std::string& path, const std::string& name) {
    std::string error;
    void* library = platform::loadLibrary(path + "/" + name + ".so", error);
    if (!library) {
        BROKER_WARN((boost::format("Failed to load module: %1%") % name).str());
        BROKER_WARN(error);
        return ModuleFactory();
    }
    void* symbol = platform::findSymbol(library, "createBrokerModuleInstance", error);
    if (!symbol) {
        BROKER_WARN((boost::format("Failed to get broker instance: %1%") % name).str());
        BROKER_WARN(error);
        return ModuleFactory();
    }
    // Only the symbol's name has been checked, so a module must export the function with exactly
    // the CreateBrokerModuleFn signature.
    return reinterpret_cast<CreateBrokerModuleFn>(symbol);
}

// Only stores its parts; loading waits for init, since shared_from_this does not work inside a
// constructor. threads is kept by reference and must outlive the center.
BrokerCenter::BrokerCenter(const std::shared_ptr<boost::asio::io_context>& ioService, boost::thread_group& threads,
                           const BrokerTimings& timings, Clock clock, ModuleLoader loader)
    : m_ioService(ioService),
      m_threads(threads),
      m_delayTimer(std::make_shared<boost::asio::steady_timer>(*ioService)),
      m_timings(timings),
      m_clock(std::move(clock)),
      m_loader(std::move(loader)) {}

BrokerCenter::~BrokerCenter() = default;

// The center must already be owned by a shared_ptr, because the server is given
// shared_from_this(). Modules are loaded first, so the routing table is filled before the server
// opens. Without a valid port the modules still run, but there is neither a server nor a delay
// check.
void BrokerCenter::init(const std::shared_ptr<utils::Configuration>& configuration) {
    m_configuration = configuration;
    loadModules(configuration);
    const int port = configuration->getInt("broker", "port", 0);
    // 0 means no server; a number no port can have is refused the same way, never cut to 16 bits.
    if (port <= 0 || port > 65535) {
        BROKER_INFO((boost::format("init server error, port %1% is not valid") % port).str());
        return;
    }
    BROKER_INFO(std::string("init server"));
    // Published in m_server only after its init returns: if that throws, serverPort stays 0 and
    // the timer is not armed. A port of 70000 would have become 4464 in the cast, hence the range
    // test above.
    auto server = std::make_shared<BrokerServer>();
    server->init(*m_ioService, configuration->getString("broker", "ip"), static_cast<uint16_t>(port),
                 shared_from_this(), m_timings.net);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_server = server;
    }
    armDelayTimer();
}

// A module that fails at some step is logged or skipped and the loop goes on with the next name,
// so one bad entry does not keep the others from loading.
void BrokerCenter::loadModules(const std::shared_ptr<utils::Configuration>& configuration) {
    const std::string path = configuration->getString("broker", "module_path");
    const std::string list = configuration->getString("modules", "broker_modules_list");
    BROKER_INFO(std::string("Loading broker modules..."));
    if (path.empty() || list.empty()) {
        BROKER_WARN("There is no any broker modules in directory: " + path);
        return;
    }
    std::vector<std::string> items;
    // Blanks around names and empty items are dropped: "a, b,,c" loads a, b and c.
    boost::split(items, list, boost::is_any_of(","));
    for (std::string name : items) {
        boost::trim_if(name, boost::is_any_of(" \t"));
        if (name.empty()) continue;

        std::shared_ptr<utils::Configuration> moduleConfiguration = configuration;
        // A conf_file replaces the configuration only for the module's own init; platformId is
        // still read from the host's.
        const std::string conf = configuration->getString(name, "conf_file");
        if (!conf.empty()) {
            moduleConfiguration = std::make_shared<utils::Configuration>(conf);
            if (!moduleConfiguration->load()) {
                BROKER_ERROR((boost::format("failed to load configure file %s") % conf).str());
                continue;
            }
        }
        ModuleFactory factory = m_loader(path, name);
        if (!factory) continue;
        // -1 stands for a missing id and is refused here, so request can use it as an id that
        // matches no module.
        const int id = configuration->getInt(name, "platformId", -1);
        if (id == -1) {
            BROKER_WARN((boost::format("Failed to get platformId: %1%") % name).str());
            continue;
        }
        std::shared_ptr<IBrokerModule> module(factory());
        if (!module) {
            BROKER_WARN((boost::format("Failed to get broker instance: %1%") % name).str());
            continue;
        }
        // The center and the I/O service are set before init, so the module can already use both
        // there. Handlers it posts during init wait until its thread starts below.
        module->m_center = this;
        attachModuleService(module);
        if (!module->init(moduleConfiguration)) {
            BROKER_WARN((boost::format(">>> load module %s failed, error occurred in init") % name).str());
            continue;  // released here: destroyed through its virtual destructor
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            auto found = m_modules.find(id);
            if (found != m_modules.end()) {
                // The first keeps running on its thread, so it must not be destroyed: it stays in
                // m_loaded and only stops receiving requests.
                BROKER_WARN((boost::format("module %1% replaces the module of platformId %2%; the first keeps running") %
                             name % id)
                                .str());
            }
            // The new entry starts with nothing pending and an inbox of its own.
            m_modules[id] = ModuleEntry{module, 0, 0};
            m_loaded.push_back(module);
        }
        auto ioService = module->m_ioService;
        // Started only after init succeeded and the module is registered. The thread shares
        // ownership of the io_context but not of the module, which m_loaded keeps alive.
        m_threads.create_thread([ioService, spin = m_timings.moduleSpin] { runModuleService(*ioService, spin); });
        BROKER_INFO((boost::format(">>> load module %s succeed") % name).str());
    }
    BROKER_INFO(std::string("load all modules done"));
    BROKER_INFO(std::string());
}

// The work guard keeps the io_context from counting as finished while its queue is empty; without
// it the module's loop would end at the first idle moment.
void BrokerCenter::attachModuleService(const std::shared_ptr<IBrokerModule>& module) {
    module->m_ioService = std::make_shared<boost::asio::io_context>();
    module->m_work = std::make_shared<IBrokerModule::Work>(module->m_ioService->get_executor());
}

// Example: last is 100 and the next request comes at 500. Without the reset the module would at
// once seem 400 seconds late.
void BrokerCenter::addPending(ModuleEntry& entry) {
    // An idle module's last is old: it starts owing now, not when it last worked.
    if (entry.pending == 0) entry.last = m_clock();
    ++entry.pending;
}

// Each call matches one addPending, so it must run exactly once per piece of work. The id comes
// from handOver, whose entry exists; operator[] would otherwise insert an empty one.
std::shared_ptr<IBrokerModule> BrokerCenter::takeUp(int id) {
    std::lock_guard<std::mutex> lock(m_lock);
    ModuleEntry& entry = m_modules[id];
    --entry.pending;
    entry.last = m_clock();
    return entry.module;
}

// The caller holds m_lock. Three requests that arrive before the drain runs cause one post and one
// batch of three.
void BrokerCenter::handOver(int id, ModuleEntry& entry, ModuleWork work) {
    addPending(entry);
    Inbox& inbox = *entry.inbox;
    inbox.work.push_back(std::move(work));
    if (inbox.drainPosted) return;
    inbox.drainPosted = true;
    // The weak pointer keeps a queued drain from holding the center alive; if the center is gone,
    // the work is not run.
    boost::asio::post(*entry.module->m_ioService, [weak = weak_from_this(), id, box = entry.inbox] {
        if (auto self = weak.lock()) self->drain(id, box);
    });
}

void BrokerCenter::drain(int id, const std::shared_ptr<Inbox>& inbox) {
    // spare needs no lock because only drain touches it, on the module's thread. The swap gives
    // the inbox this emptied vector, so two buffers take turns and keep their capacity.
    std::vector<ModuleWork> batch = std::move(inbox->spare);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        batch.swap(inbox->work);
        // What comes from here on waits for the next drain, behind what the module posts meanwhile.
        inbox->drainPosted = false;
    }
    // Must run without m_lock: takeUp locks it for each item, and the mutex is not recursive.
    for (const ModuleWork& work : batch) {
        if (work.isError)
            runModuleError(id, work.doc, work.seq, work.conn);
        else
            runModuleRequest(id, work.doc, work.seq, work.conn);
    }
    // Releases the documents and connections now; otherwise spare would hold them until a later
    // drain.
    batch.clear();
    inbox->spare = std::move(batch);
}

// Runs wholly under m_lock, which works because handleError does not take it. No exception from
// routing leaves the method: each becomes an error reply on the same seq.
bson::BSONObj BrokerCenter::request(const bson::BSONObj& params, int64_t seq,
                                    const std::shared_ptr<net::NetConnection>& conn) {
    std::lock_guard<std::mutex> lock(m_lock);
    try {
        // A nonzero encryption is neither routed nor answered with an error.
        if (params["encryption"].Int() != 0) return bson::BSONObj();
        const bson::BSONObj content = params["content"].Obj();
        int id = -1;
        // The cached id wins over the content's: a connection first routed to 3 that later names 5
        // still goes to 3, until onError drops it from the cache.
        auto cached = m_connections.find(conn);
        if (cached != m_connections.end()) {
            id = cached->second;
        } else if (content.hasField("platformId")) {
            id = content["platformId"].numberInt();
        }
        auto found = m_modules.find(id);
        if (found == m_modules.end() || !found->second.module)
            throw RoutingError{(boost::format("can not find platform %1%") % id).str()};
        // Cached only once the module is found, so after a failed request the connection may still
        // name another platform.
        m_connections[conn] = id;
        handOver(id, found->second, ModuleWork{false, content, seq, conn});
    } catch (const RoutingError& e) {
        handleError("error occurred, " + e.text, seq, conn);
    } catch (const std::exception& e) {
        handleError(std::string("exception occurred, ") + e.what(), seq, conn);
    } catch (...) {
        handleError("unknown exception occurred in request", seq, conn);
    }
    return bson::BSONObj();
}

void BrokerCenter::runModuleRequest(int id, const bson::BSONObj& content, int64_t seq,
                                    const std::shared_ptr<net::NetConnection>& conn) {
    // Taken up before the call, so the request now being handled no longer counts as pending;
    // checkDelays sees only those queued behind it.
    std::shared_ptr<IBrokerModule> module = takeUp(id);
    // One throwing module must not end the host: the request is answered with the host's error
    // reply, except "subscribe", whose stream an error reply would end.
    std::string error;
    try {
        module->handleRequest(content, seq, conn);
        return;
    } catch (const std::exception& e) {
        error = std::string("exception occurred, ") + e.what();
    } catch (...) {
        error = "unknown exception occurred in request";
    }
    if (content["func"].strView() == "subscribe") {
        BROKER_ERROR((boost::format("%1% seq: %2%") % error % seq).str());
    } else {
        handleError(error, seq, conn);
    }
}

void BrokerCenter::handleError(const std::string& text, int64_t seq, const std::shared_ptr<net::NetConnection>& conn) {
    BROKER_ERROR((boost::format("%1% seq: %2%") % text % seq).str());
    bson::BSONObjBuilder reply;
    reply.append("success", false);
    reply.append("error", text);
    net::RPCServer::sendResponse(reply.obj(), seq, conn, 1);
}

// The event joins the same inbox as the requests, so the module hears of the loss after the
// requests queued before it. A connection not in the cache falls to id 0, and without a module
// there the event is dropped.
bson::BSONObj BrokerCenter::onError(const bson::BSONObj& params, int64_t seq,
                                    const std::shared_ptr<net::NetConnection>& conn) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto cached = m_connections.find(conn);
    const int id = cached != m_connections.end() ? cached->second : 0;
    auto found = m_modules.find(id);
    if (found != m_modules.end() && found->second.module) {
        handOver(id, found->second, ModuleWork{true, params, seq, conn});
        if (cached != m_connections.end()) m_connections.erase(cached);
    }
    return bson::BSONObj();
}

// An exception here is only logged: no reply is sent for an error event.
void BrokerCenter::runModuleError(int id, const bson::BSONObj& params, int64_t seq,
                                  const std::shared_ptr<net::NetConnection>& conn) {
    std::shared_ptr<IBrokerModule> module = takeUp(id);
    try {
        module->onConnectionError(params, seq, conn);
    } catch (const std::exception& e) {
        BROKER_ERROR((boost::format("exception occurred, %1% seq: %2%") % e.what() % seq).str());
    } catch (...) {
        BROKER_ERROR((boost::format("unknown exception occurred in onConnectionError seq: %1%") % seq).str());
    }
}

// Each wait fires once, so onDelayCheck must arm the next. The weak pointer lets the center be
// destroyed while a wait is pending.
void BrokerCenter::armDelayTimer() {
    m_delayTimer->expires_after(m_timings.delayCheckPeriod);
    std::weak_ptr<BrokerCenter> self = weak_from_this();
    m_delayTimer->async_wait([self](const boost::system::error_code& ec) {
        if (auto center = self.lock()) center->onDelayCheck(ec);
    });
}

void BrokerCenter::onDelayCheck(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    checkDelays();
    armDelayTimer();
}

// With a threshold of 10 and last at 100, nothing happens at 110, and at 111 the module is told.
// It is told again on every pass while it still owes. onDelay runs under m_lock, so it must not
// call a method of the center that takes the lock.
void BrokerCenter::checkDelays() {
    std::lock_guard<std::mutex> lock(m_lock);
    const int64_t now = m_clock();
    for (auto& [id, entry] : m_modules) {
        const int64_t owed = now - entry.last;
        if (entry.pending > 0 && owed > m_timings.delayThresholdSeconds && entry.module) {
            BROKER_INFO((boost::format("module(platformId %1%) delay %2% second") % id % owed).str());
            entry.module->onDelay();
        }
    }
}

uint16_t BrokerCenter::serverPort() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_server ? m_server->port() : 0;
}

// Copies what it needs under the lock and stops it outside, so the calls below do not run with
// m_lock held.
void BrokerCenter::shutdown() {
    std::shared_ptr<BrokerServer> server;
    std::vector<std::shared_ptr<IBrokerModule>> modules;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        server = m_server;
        modules = m_loaded;
    }
    if (server) server->stop();
    // A timer must not be used from two threads at once, so the cancel is posted to the I/O
    // service that runs its handler. It takes effect only while that service runs.
    boost::asio::post(*m_ioService, [timer = m_delayTimer] { timer->cancel(); });
    for (auto& module : modules) {
        module->m_work.reset();
        // stop() does not wait for queued handlers: work not yet drained may never run.
        module->m_ioService->stop();
    }
}

// The entries are copies, but each inbox pointer still leads to the live inbox, which must not be
// read without the lock.
std::map<int, BrokerCenter::ModuleEntry> BrokerCenter::entries() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_modules;
}

// The keys are weak pointers, so a connection already destroyed still counts until onError removes
// it.
size_t BrokerCenter::cachedConnections() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_connections.size();
}

}  // namespace broker

// Public header of broker_core.
// The broker host's center: loads the broker modules, routes each "request" to the module of its
// connection's platform, tells a module of its lost connections and warns about a module that owes
// work for too long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/thread.hpp>

#include "IBrokerModule.h"
#include "mdquoter/utils/Configuration.h"
#include "net/NetParams.h"
#include "net/bson/bson.h"

namespace broker {

class BrokerServer;

// Timer intervals of the host; tests shorten them.
struct BrokerTimings {
    // The delay check runs this often...
    std::chrono::milliseconds delayCheckPeriod{5000};
    // ...and tells a module that has owed work for more than this many seconds.
    int64_t delayThresholdSeconds = 10;
    // A module's thread keeps polling this long after its last piece of work before it sleeps
    // (zero: it sleeps at once).
    std::chrono::microseconds moduleSpin{200};
    net::NetTimings net;
};

// Seconds since the epoch, 64 bits.
using Clock = std::function<int64_t()>;
int64_t systemSeconds();

// Creates one module object.
using ModuleFactory = std::function<IBrokerModule*()>;
// (module folder, module name) -> the module's factory; empty when the library or its factory
// cannot be found (the loader logs why).
using ModuleLoader = std::function<ModuleFactory(const std::string& path, const std::string& name)>;
// Opens path + "/" + name + ".so" and resolves "createBrokerModuleInstance"; the library stays open.
ModuleFactory loadModuleLibrary(const std::string& path, const std::string& name);

class BrokerCenter : public std::enable_shared_from_this<BrokerCenter> {
public:
    // A request or a connection's error event on its way to a module.
    struct ModuleWork {
        bool isError = false;
        bson::BSONObj doc;  // the request's content, or the event's params
        int64_t seq = 0;
        std::shared_ptr<net::NetConnection> conn;
    };
    // What the host has routed to a module and the module's thread has not fetched yet. The work
    // goes over in batches: one hand-over (and at most one wake-up) for all that queued meanwhile.
    struct Inbox {
        std::vector<ModuleWork> work;
        bool drainPosted = false;
        // The module thread's own: the last batch's emptied vector, handed back to keep its room.
        std::vector<ModuleWork> spare;
    };
    struct ModuleEntry {
        std::shared_ptr<IBrokerModule> module;
        // Requests and error events posted to the module and not yet taken up.
        int pending = 0;
        // When the module last took one up, or when it started owing (seconds).
        int64_t last = 0;
        std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    };

    BrokerCenter(const std::shared_ptr<boost::asio::io_context>& ioService, boost::thread_group& threads,
                 const BrokerTimings& timings = BrokerTimings(), Clock clock = systemSeconds,
                 ModuleLoader loader = loadModuleLibrary);
    ~BrokerCenter();

    // Loads the modules and, for a valid port, opens the server and arms the delay check. Listen
    // failures are thrown.
    void init(const std::shared_ptr<utils::Configuration>& configuration);
    void loadModules(const std::shared_ptr<utils::Configuration>& configuration);

    // The "request" handler: routes the envelope's content; always returns {}.
    bson::BSONObj request(const bson::BSONObj& params, int64_t seq, const std::shared_ptr<net::NetConnection>& conn);
    // A lost connection (or a peer's "onError"): told to its module, dropped from the cache.
    bson::BSONObj onError(const bson::BSONObj& params, int64_t seq, const std::shared_ptr<net::NetConnection>& conn);
    // Logs the error and answers {"success": false, "error": text} with status 1 on seq.
    void handleError(const std::string& text, int64_t seq, const std::shared_ptr<net::NetConnection>& conn);
    // The delay timer's handler: checks, then arms the timer again (a cancelled timer ends it).
    void onDelayCheck(const boost::system::error_code& ec);
    // One pass of the check, under the lock.
    void checkDelays();

    // The server's port, 0 without a server.
    uint16_t serverPort() const;
    // Stops the server, the delay check and every module's I/O service, so that the thread group
    // can be joined. The host itself never stops (it is killed); tests and tools call this.
    void shutdown();

    // Read access for tests and tools.
    std::map<int, ModuleEntry> entries() const;
    size_t cachedConnections() const;

private:
    void attachModuleService(const std::shared_ptr<IBrokerModule>& module);
    void runModuleRequest(int id, const bson::BSONObj& content, int64_t seq,
                          const std::shared_ptr<net::NetConnection>& conn);
    void runModuleError(int id, const bson::BSONObj& params, int64_t seq,
                        const std::shared_ptr<net::NetConnection>& conn);
    // Under the lock: the entry starts owing the work, which joins its inbox; a drain is posted to
    // the module's I/O service unless one is posted already.
    void handOver(int id, ModuleEntry& entry, ModuleWork work);
    // On the module's thread: takes what the inbox holds and runs it in the order it came.
    void drain(int id, const std::shared_ptr<Inbox>& inbox);
    // Under the lock: the entry starts owing one more piece of work.
    void addPending(ModuleEntry& entry);
    // Under the lock: the module takes one up; returns it.
    std::shared_ptr<IBrokerModule> takeUp(int id);
    void armDelayTimer();

    // First, so that it goes last: everything below may hold objects of the host's I/O service.
    std::shared_ptr<boost::asio::io_context> m_ioService;
    boost::thread_group& m_threads;
    std::shared_ptr<utils::Configuration> m_configuration;
    mutable std::mutex m_lock;
    std::map<int, ModuleEntry> m_modules;
    std::map<std::weak_ptr<net::NetConnection>, int, std::owner_less<std::weak_ptr<net::NetConnection>>> m_connections;
    std::shared_ptr<BrokerServer> m_server;
    std::shared_ptr<boost::asio::steady_timer> m_delayTimer;

    BrokerTimings m_timings;
    Clock m_clock;
    ModuleLoader m_loader;
    // Every module that was registered, also one replaced by a later module of the same platform id:
    // its thread still runs its I/O service, so it lives as long as the process.
    std::vector<std::shared_ptr<IBrokerModule>> m_loaded;
};

}  // namespace broker

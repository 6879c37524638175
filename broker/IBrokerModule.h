// Public header of broker_interface.
// The interface of a broker module: a trading-platform adapter in a plug-in library, loaded by the
// broker host. Header-only, so a plug-in needs nothing of the host program: it links the framework
// library only, and host and plug-in share one copy of every process-wide object.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "mdquoter/utils/Configuration.h"
#include "net/NetConnection.h"
#include "net/bson/bson.h"

namespace broker {

class BrokerCenter;

class IBrokerModule {
public:
    using Work = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // Slot 0: the host destroys a module through this (one that failed init; the others live as
    // long as the process).
    virtual ~IBrokerModule() = default;
    // Slot 1: once, on the host's start thread, before the module's thread exists. The
    // configuration is the module's own INI file or the host's. False drops the module.
    virtual bool init(const std::shared_ptr<utils::Configuration>& configuration) = 0;
    // Slot 2: never called by the host.
    virtual void reserved() {}
    // Slot 3: on the module's thread, once per routed "request". The module answers on seq through
    // conn (net::RPCServer::sendResponse, status 0); "subscribe" pushes are further responses on its seq.
    virtual void handleRequest(const bson::BSONObj& content, int64_t seq,
                               const std::shared_ptr<net::NetConnection>& conn) = 0;
    // Slot 4: on the module's thread, when a connection whose requests came here is lost
    // (params {"error": text}).
    virtual void onConnectionError(const bson::BSONObj& params, int64_t seq,
                                   const std::shared_ptr<net::NetConnection>& conn) = 0;
    // Slot 5: on the host's thread under the host's center lock, while the module has owed work for
    // more than 10 s: a notice only; it must not call back into the host.
    virtual void onDelay() {}

    // Set by the host after creation and before init: the module's own I/O service, the work that
    // keeps its thread running, and the host's center.
    std::shared_ptr<boost::asio::io_context> m_ioService;
    std::shared_ptr<Work> m_work;
    BrokerCenter* m_center = nullptr;
};

// The factory every module library exports as "createBrokerModuleInstance".
using CreateBrokerModuleFn = IBrokerModule* (*)();

}  // namespace broker

// The export a module library defines: extern "C" so that its name is not mangled.
#define KR_BROKER_MODULE_FACTORY extern "C" __attribute__((visibility("default"))) broker::IBrokerModule* createBrokerModuleInstance()

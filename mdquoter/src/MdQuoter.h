// Public header of mdquoter_core.
// Start-up of the quoter: configuration, logging, banner, hub server, modules and the hub's
// I/O thread.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>
#include <log4cxx/logger.h>

#include "HubServer.h"
#include "VssManager.h"
#include "mdquoter/utils/Configuration.h"

namespace mdquoter {

// The objects the quoter keeps for the whole process.
struct QuoterParts {
    std::shared_ptr<utils::Configuration> configuration;
    log4cxx::LoggerPtr logger;
    std::shared_ptr<boost::asio::io_context> hubService;
    std::shared_ptr<CHubServer> hub;
    std::shared_ptr<CVssManager> manager;
};

// The hub server on [mdquoter] listen_address, the manager with its modules, and the five
// functions on the hub's table; nothing is handled before the hub's service runs. Throws what
// the server throws for an address it cannot listen on.
QuoterParts openQuoter(const std::shared_ptr<utils::Configuration>& configuration, const log4cxx::LoggerPtr& logger,
                       CVssManager::ModuleMaker maker = CVssManager::ModuleMaker(),
                       const net::NetTimings& timings = net::NetTimings());

// The whole start-up; returns once every thread is started: 0, or 1 when the hub cannot listen.
int mdquoterProc(const char* path, boost::thread_group& threads);

}  // namespace mdquoter

/*
 * Brings the process up in order: configuration, logging, hub and manager, then the threads.
 * openQuoter wires the hub and the manager together around an I/O service that is not yet running,
 * and mdquoterProc starts that service only once the wiring is complete. The parts are shared
 * pointers, and the threads' copies keep them alive after mdquoterProc returns.
 */
#include "MdQuoter.h"

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <log4cxx/file.h>
#include <log4cxx/propertyconfigurator.h>

#include "QuoterLog.h"
#include "mdquoter/utils/LogFileSuffix.h"
#include "utils/BuildStamp.h"
#include "utils/StringUtils.h"

namespace mdquoter {

QuoterParts openQuoter(const std::shared_ptr<utils::Configuration>& configuration, const log4cxx::LoggerPtr& logger,
                       CVssManager::ModuleMaker maker, const net::NetTimings& timings) {
    QuoterParts parts;
    parts.configuration = configuration;
    parts.logger = logger;
    parts.hubService = std::make_shared<boost::asio::io_context>();

    std::string host;
    uint16_t port = 0;
    utils::splitHostPort(configuration->getString("mdquoter", "listen_address"), host, port);
    MDQ_INFO(logger, (boost::format("Listening hub on %1%: %2%") % host % port).str());

    // The hub comes first: if the address cannot be used, the exception leaves before a manager
    // exists or a module is started.
    parts.hub = std::make_shared<CHubServer>(host, port, parts.hubService, configuration, logger, timings);
    parts.hub->start(true);

    // The manager takes the hub in its constructor, so the hub can learn of its manager only
    // afterwards.
    parts.manager = std::make_shared<CVssManager>(parts.hub, configuration, logger, std::move(maker));
    parts.manager->start();
    parts.hub->setManager(parts.manager);
    parts.hub->registerFunctions(parts.manager);
    return parts;
}

int mdquoterProc(const char* path, boost::thread_group& threads) {
    // log4cxx takes its character set from the locale when it is first used: without this it
    // writes every non-ASCII byte as '?'.
    std::setlocale(LC_ALL, "C.UTF-8");

    auto configuration = std::make_shared<utils::Configuration>(path, true);
    // A failed load does not end start-up. It goes to stderr here because logging is not set up
    // yet, and to the log after the banner.
    const bool loaded = configuration->load();
    if (!loaded) std::fprintf(stderr, "cannot read configuration file %s\n", configuration->path().c_str());

    const std::string properties = configuration->getString("mdquoter", "log4cxx_property_file");
    if (!properties.empty()) log4cxx::PropertyConfigurator::configure(log4cxx::File(properties));

    // Without a configured platform_id the process id is used, so quoters running at once on one
    // machine get different suffixes.
    const int id = configuration->getInt("mdquoter", "platform_id", static_cast<int>(::getpid()));
    utils::addLogFileSuffix(std::to_string(id), "fa1", "mdquoter");

    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("mdquoter");
    const std::string stars(36, '*');
    MDQ_INFO(logger, std::string());
    MDQ_INFO(logger, stars);
    MDQ_INFO(logger, std::string("********* MdQuoter started *********"));
    MDQ_INFO(logger, "***** " + utils::buildStamp() + " *****");
    MDQ_INFO(logger, stars);
    MDQ_INFO(logger, std::string());
    if (!loaded) MDQ_ERROR(logger, "cannot read configuration file " + configuration->path());

    QuoterParts parts;
    try {
        parts = openQuoter(configuration, logger);
    } catch (const std::exception& e) {
        const std::string address = configuration->getString("mdquoter", "listen_address");
        std::fprintf(stderr, "cannot listen on %s: %s\n", address.c_str(), e.what());
        MDQ_ERROR(logger, (boost::format("cannot listen hub on %1%, error: %2%") % address % e.what()).str());
        return 1;
    }

    // join() gets a detached thread so that waiting in it cannot hold up start-up; the captured
    // pointer keeps the manager alive until it returns.
    std::thread([manager = parts.manager] { manager->join(); }).detach();
    threads.create_thread([parts] {
        // Keeps run() from returning while the hub has nothing to do. The guard is never reset, so
        // the loop ends only when the service is stopped or a handler throws.
        auto work = boost::asio::make_work_guard(*parts.hubService);
        parts.hubService->run();
    });
    return 0;
}

}  // namespace mdquoter

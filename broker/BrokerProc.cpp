/*
 * Starts the broker host: reads the configuration, sets up logging, lets the center load its
 * modules and open its server, then adds the thread that runs the host's I/O service. Logging
 * comes before the center, whose loading steps write to it. The call does not wait for that
 * thread: it returns 0 once it is started, or 1 if init threw.
 */
#include "BrokerProc.h"

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/executor_work_guard.hpp>

#include "BrokerCenter.h"
#include "BrokerLog.h"
#include "mdquoter/utils/Configuration.h"
#include "mdquoter/utils/LogFileSuffix.h"
#include "utils/BuildStamp.h"

namespace broker {

int brokerProc(const char* path, boost::thread_group& threads) {
    // log4cxx takes its character set from the locale when it is first used: without this it
    // writes every non-ASCII byte as '?'.
    std::setlocale(LC_ALL, "C.UTF-8");

    auto configuration = std::make_shared<utils::Configuration>(path);
    const bool loaded = configuration->load();
    // The log is not set up yet, so the failure goes to stderr now and to the log further down;
    // startup goes on.
    if (!loaded) std::fprintf(stderr, "cannot read configuration file %s\n", configuration->path().c_str());

    const std::string properties = configuration->getString("broker", "log4cxx_property_file");
    if (!properties.empty()) utils::CLogCenter::instance()->init(properties);

    // Without a configured platformId the process id keeps the suffixes of hosts running side by
    // side apart.
    const int suffix = configuration->getInt("sfit", "platformId", static_cast<int>(::getpid()));
    utils::addLogFileSuffix(std::to_string(suffix), "fa1", "broker");

    const std::string stars(36, '*');
    BROKER_INFO(std::string());
    BROKER_INFO(stars);
    BROKER_INFO(std::string("******* BrokerCenter started *******"));
    BROKER_INFO("***** " + utils::buildStamp() + " *****");
    BROKER_INFO(stars);
    BROKER_INFO(std::string());
    if (!loaded) BROKER_ERROR("cannot read configuration file " + configuration->path());

    auto ioService = std::make_shared<boost::asio::io_context>();
    auto center = std::make_shared<BrokerCenter>(ioService, threads);
    try {
        center->init(configuration);
    } catch (const std::exception& e) {
        const std::string address =
            configuration->getString("broker", "ip") + ":" + std::to_string(configuration->getInt("broker", "port", 0));
        std::fprintf(stderr, "cannot listen on %s: %s\n", address.c_str(), e.what());
        BROKER_ERROR((boost::format("init broker server error, %1%: %2%") % address % e.what()).str());
        return 1;
    }

    // Read as the host always has; one thread runs the host's I/O service whatever it says.
    (void)configuration->getInt("broker", "thread_num", 5);
    // The lambda's copy of center keeps it alive after this function returns, since the center's
    // own handlers hold it weakly. The work guard keeps run() from returning when nothing is
    // pending, as when no valid port was given.
    threads.create_thread([ioService, center] {
        auto work = boost::asio::make_work_guard(*ioService);
        ioService->run();
    });
    return 0;
}

}  // namespace broker

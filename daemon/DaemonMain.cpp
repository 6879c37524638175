/*
 * Runs the daemon from start to end: load the configuration, start logging, open the server, then
 * wait on its thread. The log's location comes from the configuration, so logging can start only
 * after the load and the version check.
 */
#include "daemon/DaemonMain.h"

#include <exception>
#include <filesystem>
#include <string>

#include "daemon/DaemonConfig.h"
#include "daemon/DaemonServer.h"
#include "utils/BuildStamp.h"
#include "utils/LogCenter.h"
#include "utils/PathUtils.h"

namespace kr::daemon {

int wWinMain(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : std::string();
    CDaemonConfig config;
    config.load(path);
    // An unreadable or unparsable file leaves the version at -1, so this test stops the start for
    // it as well.
    if (config.m_nVersion != 1) return -2;

    const std::string logConfig =
        (std::filesystem::path(utils::getModuleDir()) / getConfigFolder() / config.m_strLogCfg).string();
    utils::CLogCenter::instance()->init(logConfig);
    utils::CLogCenter::instance()->start();

    KR_LOG(utils::LOG_INFO, "%s", "");
    KR_LOG(utils::LOG_INFO, "************************************");
    KR_LOG(utils::LOG_INFO, "********** Daemon started **********");
    KR_LOG(utils::LOG_INFO, "***** %s *****", utils::buildStamp().c_str());
    KR_LOG(utils::LOG_INFO, "************************************");
    KR_LOG(utils::LOG_INFO, "%s", "");

    // Declared after config, whose address it keeps, so it is destroyed first.
    CDaemonServer server;
    try {
        server.init(&config);
    } catch (const std::exception& e) {
        KR_LOG(utils::LOG_ERROR, "Daemon server cannot listen on %s:%d: %s", config.m_strListenIp.c_str(),
                          config.m_nListenPort, e.what());
        return 1;
    }
    server.run();
    // run only starts the portal thread; this wait keeps main from returning.
    server.join();
    return 0;
}

}  // namespace kr::daemon

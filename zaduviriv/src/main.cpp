// KrService <configuration file>: the trade service. Loads the XML configuration, starts logging,
// the local stores and the portal, then waits for the portal's start thread for the life of the
// process ("futureQuit" from a client ends it).
#include <malloc.h>

#include <clocale>
#include <cstdint>
#include <exception>
#include <string>

#include "HugePageHeap.h"
#include "core/ServiceConfig.h"
#include "sessions/ServicePortal.h"
#include "store/PersistService.h"
#include "utils/BuildStamp.h"
#include "utils/LogCenter.h"

namespace {

// Set from the command line, read once by the configuration step.
std::string g_strConfigPath;

// The Windows entry split one command line at blanks; here the shell has split it already, so
// the path is the first argument and further ones are ignored. -1 when there is none.
int parseCommandLine(int argc, char** argv) {
    if (argc < 2) return -1;
    g_strConfigPath = argv[1];
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Where the C library's allocator serves (a build without the thread-caching one), it keeps
    // what its arenas free: under load it gave the tops of its heaps back and took them again, so
    // the order path faulted in fresh pages and changed page protections, and a whole record's
    // buffer was mapped and unmapped at each save.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    zaduviriv::useHugePageHeap();

    // log4cxx takes its character set from the locale when it is first used: without this it
    // writes every non-ASCII byte as '?'.
    std::setlocale(LC_ALL, "C.UTF-8");

    // Steps 1 and 2 fail before the log configuration is read: their only trace is the exit code.
    if (parseCommandLine(argc, argv) != 0) return -1;
    zaduviriv::CServiceConfig* config = zaduviriv::CServiceConfig::instance();
    if (!config->load(g_strConfigPath)) return -1;

    utils::CLogCenter* logCenter = utils::CLogCenter::instance();
    logCenter->init(config->getLogConfigPath());
    utils::setConsoleChannel(1);
    utils::setDebugChannel(9);
    logCenter->start();

    // Always succeeds: a store that cannot be opened now is tried again at the next re-check.
    zaduviriv::CPersistService::instance()->init();

    KR_LOG(utils::LOG_INFO, "%s", "");
    KR_LOG(utils::LOG_INFO, "************************************");
    KR_LOG(utils::LOG_INFO, "******** ZADuviriv started *********");
    KR_LOG(utils::LOG_INFO, "***** %s *****", utils::buildStamp().c_str());
    KR_LOG(utils::LOG_INFO, "************************************");
    KR_LOG(utils::LOG_INFO, "%s", "");

    zaduviriv::CServicePortal* portal = zaduviriv::CServicePortal::instance();
    try {
        portal->start(config);
    } catch (const std::exception& e) {
        // The server binds its address at once: a busy or invalid address ends the start here
        // rather than taking the process down with an uncaught exception.
        const zaduviriv::GlobalConfig& global = config->m_globalConfig;
        KR_LOG(utils::LOG_ERROR, "ZADuviriv portal cannot listen on %s:%u: %s", global.ip.c_str(),
               static_cast<unsigned>(static_cast<uint16_t>(global.port)), e.what());
        return -1;
    }
    portal->startThread();
    portal->join();
    return 0;
}

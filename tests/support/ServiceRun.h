// Internal to tests/: shared by the suites.
// Shared by the suites that run KrService as a child process: a folder laid out like bin/ (the
// program, config/ with its configuration and log settings, logs/), its own application-data
// folder and an ephemeral port. Each test target defines KR_SERVICE, the built program.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NetTestUtil.h"
#include "ProgramRun.h"
#include "TempDir.h"

namespace krtest {

// The folder of one run. The program reads its log settings from config/ beside itself, so it is
// linked (or copied) into the folder.
class ServiceFolder {
public:
    ServiceFolder() {
        namespace fs = std::filesystem;
        fs::create_directories(dir.file("config"));
        fs::create_directories(dir.file("appdata"));
        placeProgram(KR_SERVICE, program());
        dir.write("config/service.properties",
                  "log4j.rootLogger=OFF\n"
                  "log4j.logger.QXStdFile=INFO, f\n"
                  "log4j.additivity.QXStdFile=false\n"
                  "log4j.appender.f=org.apache.log4j.FileAppender\n"
                  "log4j.appender.f.File=logs/KrService.log\n"
                  "log4j.appender.f.layout=org.apache.log4j.PatternLayout\n"
                  "log4j.appender.f.layout.ConversionPattern=%p|%m%n\n");
    }
    std::string program() const { return dir.file("KrService"); }
    // config/service.xml listening on ip:port, with the account server on accountPort (0: a port
    // nobody listens on; the proxy reports ready without it) and `more` (elements such as
    // <Future>) inside the root.
    std::string config(uint16_t port, const std::string& ip = "127.0.0.1", uint16_t accountPort = 0,
                       const std::string& more = std::string()) const {
        return dir.write("config/service.xml",
                         "<KrService><Global logcfg=\"service.properties\" ip=\"" + ip + "\" port=\"" +
                             std::to_string(port) + "\" proxyip=\"127.0.0.1\" proxyport=\"" +
                             std::to_string(accountPort ? accountPort : nettest::freePort()) +
                             "\" portal_thread=\"2\" user_auth=\"" + std::string(40, 'a') + "\"/>" + more +
                             "</KrService>\n");
    }
    std::string log() const { return readWhole(dir.file("logs/KrService.log")); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
    std::string storeFolder() const { return dir.file("appdata/DuDizirArevov/data"); }

    TempDir dir;
};

inline const char* const kPortalRuns = "INFO|ZADuviriv portal begin to run.\n";

// One started service. The application-data folder is the process environment's (the test sets
// it before the start; the child takes a copy).
class Service {
public:
    Service(ServiceFolder& folder, std::vector<std::string> args, const std::string& appData = std::string())
        : m_folder(folder) {
        ::setenv("XDG_DATA_HOME", appData.empty() ? folder.dir.file("appdata").c_str() : appData.c_str(), 1);
        m_run = std::make_unique<ProgramRun>(folder.program().c_str(), folder.dir, std::move(args));
    }
    // True once the portal runs; false when the start ended (or did not get there within 20 s).
    bool waitServing() {
        return nettest::waitUntil([&] { return m_folder.logHas(kPortalRuns) || !m_run->running(); },
                                  std::chrono::seconds(20)) &&
               m_folder.logHas(kPortalRuns);
    }
    ProgramRun& run() { return *m_run; }

private:
    ServiceFolder& m_folder;
    std::unique_ptr<ProgramRun> m_run;
};

// A service that serves on a port found free; a port taken by a parallel test in between is
// retried with another.
struct Serving {
    // The command line made from the configuration's path.
    using Args = std::function<std::vector<std::string>(const std::string& config)>;

    explicit Serving(const std::string& appData = std::string(),
                     const Args& args = [](const std::string& config) { return std::vector<std::string>{config}; },
                     uint16_t accountPort = 0, const std::string& more = std::string()) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            folder = std::make_unique<ServiceFolder>();
            port = nettest::freePort();
            service = std::make_unique<Service>(*folder, args(folder->config(port, "127.0.0.1", accountPort, more)),
                                                appData);
            if (service->waitServing()) return;
            if (!folder->logHas("cannot listen on")) break;
        }
        ADD_FAILURE() << "the service did not start serving\n" << (folder ? folder->log() : std::string());
        service.reset();
    }
    std::unique_ptr<ServiceFolder> folder;
    std::unique_ptr<Service> service;
    uint16_t port = 0;
};

}  // namespace krtest

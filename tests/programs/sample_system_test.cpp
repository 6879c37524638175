// The sample configuration as a whole: KrDaemon on config/KrDaemon.xml, logged in to by
// daemon_probe, starts every program it guards and the trade service gets ready. A running daemon
// kills every process of this user that bears a name it guards, so the programs run as copies under
// names of this test, in a folder laid out like bin/, with the samples' ports moved to free ones.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "NetTestUtil.h"
#include "ProgramRun.h"
#include "SampleLayout.h"
#include "TempDir.h"
#include "platform/ProcessKill.h"
#include "platform/ProcessTable.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nettest::waitUntil;
using sampletest::pidsOf;

// The arguments a process was started with, argv[0] first.
std::vector<std::string> commandLine(int pid) {
    const std::string all = krtest::readWhole("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\0', at);
        args.push_back(all.substr(at, end - at));
        at = end == std::string::npos ? all.size() : end + 1;
    }
    return args;
}

TEST(SampleSystem, TheDaemonStartsEveryGuardedProgramAndTheServiceGetsReady) {
    sampletest::SampleLayout layout;
    layout.layOut(KR_SAMPLES, sampletest::builtPrograms(), KR_MODULES "/KrSimBroker.so", KR_DAEMON);
    if (HasFatalFailure()) return;
    const krtest::TempDir& bin = layout.bin;
    sampletest::PortMap& ports = layout.ports;
    std::map<std::string, std::string>& copyOf = layout.copyOf;
    const auto& leftovers = layout.leftovers;
    const std::string& daemonPath = layout.daemonPath;

    const std::string daemonAddress = ports.address("7300");
    // Each program's line once it serves, in the file it writes (its standard output is the
    // daemon's). The quoter's client is the service, which thus found it at its sample address.
    const struct {
        const char* program;
        const char* file;
        std::string line;
    } ready[] = {
        {"account server", "out.txt", "KrSimAccountServer listening on port " + std::to_string(ports.of("55300"))},
        {"front 1", "logs/KrSimMdFront.log", "front listening on " + ports.address("7201")},
        {"front 2", "logs/KrSimMdFront.log", "front listening on " + ports.address("7202")},
        {"quoter", "logs/KrMdQuoter_0.log", "Listening hub on 127.0.0.1: " + std::to_string(ports.of("7101"))},
        {"quoter", "logs/KrMdQuoter_0.log", "Calc connected 127.0.0.1: "},
        {"broker host", "logs/KrBroker_0.log", ">>> load module KrSimBroker succeed"},
        {"broker host", "logs/KrBroker_0.log", "init broker server listen, " + ports.address("7001")},
        {"trade service", "logs/KrService.log", "zaduviriv center : TaskFlow ready."},
        {"trade service", "logs/KrService.log", "zaduviriv center : QUOTE clients ready."},
        {"trade service", "logs/KrService.log", "zaduviriv center : ProxyManager ready."},
        {"trade service", "logs/KrService.log", "ZADuviriv portal begin to run."},
    };
    const uint16_t brokerPort = ports.of("7001");
    ports.release();

    ::setenv("XDG_DATA_HOME", bin.file("appdata").c_str(), 1);
    krtest::ProgramRun daemon(daemonPath.c_str(), bin, {"config/KrDaemon.xml"});
    {
        nettest::RawPeer listening;
        ASSERT_TRUE(krtest::connectWhenOpen(listening, ports.of("7300"))) << daemon.err();
    }
    krtest::Child probe({KR_DAEMON_PROBE, daemonAddress});
    EXPECT_EQ("loginClient " + daemonAddress + ": { \"success\" : true }", probe.readLine());

    for (const auto& r : ready) {
        EXPECT_TRUE(waitUntil([&] { return krtest::readWhole(bin.file(r.file)).find(r.line) != std::string::npos; }, 20s))
            << r.program << ": " << r.line << "\n"
            << krtest::readWhole(bin.file(r.file));
    }
    // The broker host's line comes just before it listens.
    nettest::RawPeer broker;
    EXPECT_TRUE(krtest::connectWhenOpen(broker, brokerPort));
    // One process per guarded entry (two fronts), the service with its configuration as its only
    // argument.
    for (const auto& [sample, copy] : copyOf)
        EXPECT_EQ(pidsOf(copy).size(), sample == "KrSimMdFront" ? 2u : 1u) << sample;
    const auto service = pidsOf(copyOf["KrService"]);
    if (service.size() == 1) {
        EXPECT_EQ(commandLine(service[0]),
                  (std::vector<std::string>{bin.file(copyOf["KrService"]), "config/KrService.xml"}));
    }

    // The probe goes: the daemon stops every program.
    probe.signal(SIGTERM);
    EXPECT_EQ(0, probe.wait());
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const auto& name : leftovers.names)
                if (!pidsOf(name).empty()) return false;
            return true;
        },
        15s));
    EXPECT_TRUE(daemon.running());
}

}  // namespace

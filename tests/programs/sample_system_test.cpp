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
#include "TempDir.h"
#include "platform/ProcessKill.h"
#include "platform/ProcessTable.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nettest::waitUntil;

std::vector<int> pidsOf(const std::string& name) {
    std::vector<int> pids;
    for (const auto& p : platform::listOwnProcesses())
        if (p.baseName == name) pids.push_back(p.pid);
    return pids;
}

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

// Every sample port ("port=N", port="N", "127.0.0.1:N") becomes a free ephemeral one, the same
// sample port the same new port in every file, so the programs still find each other.
class PortMap {
public:
    std::string rewrite(const std::string& text) {
        std::string out;
        for (size_t at = 0; at < text.size();) {
            const size_t digits = portAt(text, at);
            if (digits == at) {
                out += text[at++];
                continue;
            }
            out.append(text, at, digits - at);
            at = digits;
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
            out += std::to_string(of(text.substr(digits, at - digits)));
        }
        return out;
    }
    // The port that replaced a sample port.
    uint16_t of(const std::string& samplePort) {
        auto found = m_ports.find(samplePort);
        if (found != m_ports.end()) return found->second;
        // Held until the test ends, so no two sample ports get the same free port.
        m_held.push_back(std::make_unique<nettest::RawListener>());
        return m_ports[samplePort] = m_held.back()->port();
    }
    std::string address(const std::string& samplePort) { return "127.0.0.1:" + std::to_string(of(samplePort)); }
    // The ports are given back before the programs bind them.
    void release() { m_held.clear(); }

private:
    // Where the digits of a port start when one of the prefixes is at `at`; `at` otherwise.
    static size_t portAt(const std::string& text, size_t at) {
        for (const char* prefix : {"port=\"", "port=", "127.0.0.1:"}) {
            const size_t end = at + std::strlen(prefix);
            if (text.compare(at, std::strlen(prefix), prefix) == 0 && end < text.size() &&
                std::isdigit(static_cast<unsigned char>(text[end])))
                return end;
        }
        return at;
    }

    std::map<std::string, uint16_t> m_ports;
    std::vector<std::unique_ptr<nettest::RawListener>> m_held;
};

// Kills what a failed run may leave behind: the daemon's programs outlive it.
struct KillAtEnd {
    std::vector<std::string> names;
    ~KillAtEnd() {
        for (const auto& name : names)
            for (int pid : pidsOf(name)) platform::killProcess(pid);
    }
};

TEST(SampleSystem, TheDaemonStartsEveryGuardedProgramAndTheServiceGetsReady) {
    krtest::TempDir bin;
    fs::create_directories(bin.file("logs"));
    fs::create_directories(bin.file("appdata"));
    fs::copy(KR_SAMPLES, bin.file("config"), fs::copy_options::recursive);

    // The daemon's sample under this test's names; every sample with its ports moved.
    const std::string suffix = "_t" + std::to_string(::getpid());
    std::map<std::string, std::string> copyOf;  // sample name -> this test's name
    PortMap ports;
    for (const auto& entry : fs::directory_iterator(bin.file("config"))) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".xml" && ext != ".ini" && ext != ".json") continue;
        std::string text = ports.rewrite(krtest::readWhole(entry.path().string()));
        if (entry.path().filename() == "KrDaemon.xml") {
            const std::string tag = "<Process name=\"";
            for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at)) {
                at += tag.size();
                const std::string name = text.substr(at, text.find('"', at) - at);
                copyOf[name] = name + suffix;
                text.insert(at + name.size(), suffix);
            }
        }
        bin.write("config/" + entry.path().filename().string(), text);
    }
    const std::map<std::string, const char*> built = {
        {"KrSimAccountServer", KR_ACCOUNT_SERVER}, {"KrSimMdFront", KR_MD_FRONT}, {"KrMdQuoter", KR_MD_QUOTER},
        {"KrBroker", KR_BROKER},                   {"KrService", KR_SERVICE}};
    ASSERT_EQ(copyOf.size(), built.size()) << "the daemon's sample guards other programs";
    KillAtEnd leftovers;
    for (const auto& [sample, copy] : copyOf) {
        ASSERT_EQ(built.count(sample), 1u) << sample;
        krtest::placeProgram(built.at(sample), bin.file(copy));
        leftovers.names.push_back(copy);
    }
    fs::create_directories(bin.file("modules"));
    krtest::placeProgram(KR_MODULES "/KrSimBroker.so", bin.file("modules/KrSimBroker.so"));
    const std::string daemonPath = bin.file("KrDaemon" + suffix);
    krtest::placeProgram(KR_DAEMON, daemonPath);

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

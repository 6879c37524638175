// KrDaemon and daemon_probe as processes: exit codes, guarding two sleeper copies, and a daemon
// whose configuration names its own program.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "DaemonTestUtil.h"
#include "daemon/ProcessFunctions.h"
#include "platform/ProcessTable.h"

using namespace daemontest;

namespace {

using nettest::freePort;

std::vector<int> pidsOf(const std::string& name) {
    std::vector<int> pids;
    for (const auto& p : platform::listOwnProcesses())
        if (p.baseName == name) pids.push_back(p.pid);
    return pids;
}

// A daemon folder: config/ with the XML and a log configuration writing INFO to logs/daemon.log.
class DaemonFolder {
public:
    DaemonFolder() {
        fs::create_directories(tmp.file("config"));
        fs::create_directories(tmp.file("logs"));
        writeFile(tmp.file("config/daemon.properties"),
                  "log4j.rootLogger=OFF\n"
                  "log4j.logger.QXStdFile=INFO, f\n"
                  "log4j.additivity.QXStdFile=false\n"
                  "log4j.appender.f=org.apache.log4j.FileAppender\n"
                  "log4j.appender.f.File=" + log() + "\n"
                  "log4j.appender.f.layout=org.apache.log4j.PatternLayout\n"
                  "log4j.appender.f.layout.ConversionPattern=%p|%m%n\n");
    }
    // The configuration file; processes are <Process .../> lines.
    std::string config(const std::string& version, const std::string& ip, uint16_t port,
                       const std::string& processes = std::string()) {
        writeFile(tmp.file("config/daemon.xml"),
                  "<Daemon>" + version + "<Global listen_ip=\"" + ip + "\" listen_port=\"" + std::to_string(port) +
                      "\" logcfg=\"daemon.properties\"/><GuardedProcesses>" + processes + "</GuardedProcesses></Daemon>");
        return tmp.file("config/daemon.xml");
    }
    // A copy of KrDaemon in the folder (logcfg is found relative to the program's own folder).
    std::string program(const std::string& name = "KrDaemon") {
        if (!fs::exists(tmp.file(name))) copyProgram(KR_DAEMON, tmp.path(), name);
        return tmp.file(name);
    }
    std::string log() const { return tmp.file("logs/daemon.log"); }
    std::string logText() const { return readFile(log()); }
    bool logHas(const std::string& line) const { return logText().find(line) != std::string::npos; }

    krtest::TempDir tmp;
};

// Kills what a failed test may have left: the daemon's children outlive it.
struct KillAtEnd {
    std::vector<std::string> names;
    ~KillAtEnd() {
        for (const auto& name : names) kr::daemon::killProcessesByName(name);
    }
};

const std::string kVersion1 = "<ConfigVersion version_id=\"1\"/>";

}  // namespace

TEST(DaemonProgram, EndsWithItsExitCodeWhenItCannotRun) {
    // Held open, so the daemon cannot listen on it.
    const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, ::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(busy, 1));
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t busyPort = ntohs(addr.sin_port);

    const struct {
        const char* what;
        std::string version, ip;
        uint16_t port;
        int exitCode;
        const char* logLine;  // nullptr: no log at all
    } cases[] = {
        {"version 2", "<ConfigVersion version_id=\"2\"/>", "127.0.0.1", 0, 254, nullptr},
        {"no version", "", "127.0.0.1", 0, 254, nullptr},
        {"busy port", kVersion1, "127.0.0.1", busyPort, 1, "ERROR|Daemon server cannot listen on 127.0.0.1:"},
        {"host name", kVersion1, "localhost", 0, 1, "ERROR|Daemon server cannot listen on localhost:0: "},
    };
    for (const auto& c : cases) {
        DaemonFolder folder;
        Child daemon({folder.program(), folder.config(c.version, c.ip, c.port)}, folder.tmp.path());
        EXPECT_EQ(c.exitCode, daemon.wait()) << c.what;
        if (c.logLine) {
            EXPECT_TRUE(folder.logHas("INFO|********** Daemon started **********\n")) << c.what;
            EXPECT_TRUE(folder.logHas(c.logLine)) << c.what << "\n" << folder.logText();
        } else {
            EXPECT_FALSE(fs::exists(folder.log())) << c.what;
        }
    }
    ::close(busy);

    // A file that cannot be read, one without a root element, and no argument at all.
    DaemonFolder folder;
    writeFile(folder.tmp.file("comment.xml"), "<!-- nothing -->");
    const std::string program = folder.program();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{program, folder.tmp.file("missing.xml")},
          std::vector<std::string>{program, folder.tmp.file("comment.xml")}, std::vector<std::string>{program}}) {
        Child daemon(args, folder.tmp.path());
        EXPECT_EQ(254, daemon.wait()) << args.back();
    }
    EXPECT_FALSE(fs::exists(folder.log()));
}

TEST(DaemonProgram, GuardsItsProgramsWhileAProbeIsLoggedIn) {
    DaemonFolder folder;
    const std::string suffix = "_" + std::to_string(::getpid());
    const std::string a = "SleepA" + suffix, b = "SleepB" + suffix;
    KillAtEnd leftovers{{a, b}};
    copyProgram(KR_TEST_SLEEPER, folder.tmp.path(), a);
    copyProgram(KR_TEST_SLEEPER, folder.tmp.path(), b);
    const std::string daemonPath = folder.program();
    const uint16_t port = freePort();
    const std::string config = folder.config(
        kVersion1, "127.0.0.1", port,
        "<Process name=\"" + a + "\" args=\"one\"/><Process name=\"" + b + "\" args=\"two\"/>");

    Child daemon({daemonPath, config}, folder.tmp.path());
    ASSERT_TRUE(waitUntil([&] { return folder.logHas("INFO|Process " + b + " is already dead.\n"); }))
        << folder.logText();
    EXPECT_TRUE(pidsOf(a).empty());

    const std::string address = "127.0.0.1:" + std::to_string(port);
    Child probe({KR_DAEMON_PROBE, address});
    EXPECT_EQ("loginClient " + address + ": { \"success\" : true }", probe.readLine());
    ASSERT_TRUE(waitUntil([&] { return pidsOf(a).size() == 1 && pidsOf(b).size() == 1; }));

    // A killed program is back within the next watch passes.
    const int first = pidsOf(a)[0];
    ::kill(first, SIGKILL);
    ASSERT_TRUE(waitUntil([&] {
        const auto pids = pidsOf(a);
        return pids.size() == 1 && pids[0] != first;
    }));
    // The new copy can be in the process table before the daemon's line is in its log.
    EXPECT_TRUE(waitUntil([&] {
        return folder.logHas("INFO|Old program (pid=" + std::to_string(first) + ") \"" + a + "\" terminiated, restart");
    })) << folder.logText();

    // The probe's connection ends: the daemon kills both and keeps running.
    probe.signal(SIGTERM);
    EXPECT_EQ(0, probe.wait());
    EXPECT_TRUE(waitUntil([&] { return pidsOf(a).empty() && pidsOf(b).empty(); }));
    EXPECT_EQ(platform::ProcessState::Running, platform::processState(daemon.pid()));
}

TEST(DaemonProgram, KillingProgramsByNameSparesTheDaemonItself) {
    DaemonFolder folder;
    const std::string name = "KrDaemon_" + std::to_string(::getpid());
    const std::string daemonPath = folder.program(name);
    const std::string config =
        folder.config(kVersion1, "127.0.0.1", freePort(), "<Process name=\"" + name + "\" args=\"\"/>");

    Child daemon({daemonPath, config}, folder.tmp.path());
    ASSERT_TRUE(waitUntil([&] { return folder.logHas("INFO|Process " + name + " is already dead.\n"); }))
        << folder.logText();
    EXPECT_TRUE(folder.logHas("INFO|Kill program \"" + name + "\".\n"));
    EXPECT_EQ(platform::ProcessState::Running, platform::processState(daemon.pid()));
}

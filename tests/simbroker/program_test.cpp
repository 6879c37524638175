// The broker host program on the sample files loads the paper-trading plug-in, and the probe logs
// an account in through it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "NetTestUtil.h"
#include "ProgramRun.h"
#include "TempDir.h"

namespace {

using krtest::ProgramRun;
using krtest::readWhole;

uint16_t freePort() {
    nettest::RawListener probe;
    return probe.port();
}

// The text with the first line that starts with the key's "key=" replaced by "key=value".
std::string setKey(std::string text, const std::string& key, const std::string& value) {
    const size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return text;
    const size_t end = text.find('\n', at + 1);
    return text.replace(at + 1, end - at - 1, key + "=" + value);
}

// A bin/-like folder: the plug-in in modules/, copies of the sample files in config/, the host's
// port replaced by a free one.
void layOut(const krtest::TempDir& dir, uint16_t port) {
    namespace fs = std::filesystem;
    // The module's state file goes to the folder's data/ (the child inherits the environment).
    ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    fs::create_directories(dir.file("config"));
    fs::create_directories(dir.file("modules"));
    fs::copy_file(KR_SIMBROKER, dir.file("modules/KrSimBroker.so"));
    for (const char* name : {"KrSimBroker.ini", "KrBroker.log4cxx.properties", "broker_probe.ini"})
        fs::copy_file(std::string(KR_CONFIG_DIR) + "/" + name, dir.file(std::string("config/") + name));
    const std::string host = readWhole(std::string(KR_CONFIG_DIR) + "/KrBroker.ini");
    dir.write("config/KrBroker.ini", setKey(host, "port", std::to_string(port)));
}

TEST(SimBrokerProgramTest, TheHostLoadsThePlugInAndTheProbeLogsIn) {
    krtest::TempDir dir;
    const uint16_t port = freePort();
    layOut(dir, port);
    // A copy under a name of its own: a process daemon on the machine stops every "KrBroker".
    std::filesystem::copy_file(KR_BROKER, dir.file("broker_under_test"));
    ProgramRun host(dir.file("broker_under_test").c_str(), dir, {"config/KrBroker.ini"});
    nettest::RawPeer peer;
    ASSERT_TRUE(krtest::connectWhenOpen(peer, port)) << host.err();

    const std::string address = "127.0.0.1:" + std::to_string(port);
    // The sample account, then the same with a wrong password.
    const std::string sample = readWhole(dir.file("config/broker_probe.ini"));
    dir.write("config/wrong.ini", setKey(sample, "password", "wrong"));
    struct Case {
        const char* file;
        int exitCode;
        const char* expected;
    };
    for (const Case& c : {Case{"config/broker_probe.ini", 0, R"("success" : true)"},
                          Case{"config/wrong.ini", 1, R"("ErrorID" : 3)"}}) {
        krtest::TempDir probeDir;
        ProgramRun probe(KR_BROKER_PROBE, probeDir, {address, dir.file(c.file)});
        EXPECT_EQ(c.exitCode, probe.exitCode()) << probe.out() << probe.err();
        const std::string out = probe.out();
        EXPECT_EQ(0u, out.find(R"({ "login" : { "success" : )")) << out;
        EXPECT_NE(std::string::npos, out.find(c.expected)) << out;
        EXPECT_EQ(c.exitCode == 0, out.find(R"({ "account" : { )") != std::string::npos) << out;
        EXPECT_EQ(std::string::npos, out.find("test10001")) << out;
    }
    const std::string log = readWhole(dir.file("logs/KrBroker_0.log"));
    EXPECT_NE(std::string::npos, log.find("sim broker: 2 accounts, 2 instruments")) << log;
    EXPECT_EQ(std::string::npos, log.find("test1000")) << log;
}

TEST(SimBrokerProgramTest, ProbeUsage) {
    krtest::TempDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"127.0.0.1", "x.ini"},
                                                 {"127.0.0.1:1", dir.file("absent.ini")}}) {
        ProgramRun probe(KR_BROKER_PROBE, dir, args);
        EXPECT_EQ(2, probe.exitCode());
    }
}

}  // namespace

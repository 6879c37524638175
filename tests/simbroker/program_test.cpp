// The broker host program on the sample files loads the paper-trading plug-in, and the probe logs
// an account in through it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "NetTestUtil.h"
#include "ProgramRun.h"
#include "SimBrokerLayout.h"
#include "TempDir.h"

namespace {

using krtest::ProgramRun;
using krtest::readWhole;

using simbrokertest::setKey;

TEST(SimBrokerProgramTest, TheHostLoadsThePlugInAndTheProbeLogsIn) {
    krtest::TempDir dir;
    const uint16_t port = simbrokertest::freePort();
    simbrokertest::layOut(dir, port, KR_SIMBROKER, KR_CONFIG_DIR);
    std::unique_ptr<ProgramRun> host;
    ASSERT_TRUE(simbrokertest::startHost(host, dir, KR_BROKER, port)) << host->err();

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

// Reading the daemon's XML configuration.
#include <gtest/gtest.h>

#include "DaemonTestUtil.h"
#include "daemon/DaemonConfig.h"

using namespace daemontest;
namespace kd = kr::daemon;

namespace {

// Each test writes small XML files into a temporary folder, loads them with CDaemonConfig::load
// and compares the public fields afterwards. The inputs go from a complete file, through one with
// attributes left out, to paths that cannot be loaded at all. A fresh config object is used for
// each load, so a field still at its default shows that load did not set it. Where log output
// matters, a Tail on std.log is created before load, so that it picks up what that call writes.
const char* const kFull = R"(<?xml version="1.0"?>
<AnyRoot>
  <ConfigVersion version_id="1"/>
  <Global listen_ip="127.0.0.1" listen_port="7300" logcfg="KrDaemon.log4cxx.properties"/>
  <GuardedProcesses>
    <Process name="KrSimMdFront" args="config/KrSimMdFront1.ini"/>
    <Process name="KrSimMdFront" args="config/KrSimMdFront2.ini"/>
    <Process name="KrBroker" args="config/KrBroker.ini"/>
  </GuardedProcesses>
  <Clients><Client id="7"/><Client id="3"/></Clients>
</AnyRoot>
)";

// Joins each process as "name|args", so that one vector comparison checks names, arguments, order
// and repeats together. A process without args shows as "KrBroker|".
std::vector<std::string> processTexts(const kd::CDaemonConfig& c) {
    std::vector<std::string> out;
    for (const auto& p : c.m_guardedProcesses) out.push_back(p.name + "|" + p.args);
    return out;
}

}  // namespace

TEST(DaemonConfig, ReadsEveryElementAndKeepsRepeatedProcessesInOrder) {
    krtest::TempDir tmp;
    writeFile(tmp.file("daemon.xml"), kFull);
    // The same file is loaded by its plain path and by the path wrapped in double quotes; load
    // must accept both.
    for (const std::string& path : {tmp.file("daemon.xml"), "\"" + tmp.file("daemon.xml") + "\""}) {
        kd::CDaemonConfig c;
        ASSERT_TRUE(c.load(path)) << path;
        EXPECT_EQ(1, c.m_nVersion);
        EXPECT_EQ("127.0.0.1", c.m_strListenIp);
        EXPECT_EQ(7300, c.m_nListenPort);
        EXPECT_EQ("KrDaemon.log4cxx.properties", c.m_strLogCfg);
        EXPECT_EQ((std::vector<std::string>{"KrSimMdFront|config/KrSimMdFront1.ini",
                                            "KrSimMdFront|config/KrSimMdFront2.ini", "KrBroker|config/KrBroker.ini"}),
                  processTexts(c));
        // Ids keep document order: a sorted container would give 3, 7.
        EXPECT_EQ((std::vector<int>{7, 3}), c.m_clientIds);
    }
}

TEST(DaemonConfig, MissingAttributesKeepDefaultsAndANamelessProcessIsSkipped) {
    krtest::TempDir tmp;
    writeFile(tmp.file("daemon.xml"), R"(<Root>
  <ConfigVersion/>
  <Global listen_port="7300"/>
  <GuardedProcesses>
    <Process args="lost"/>
    <Process name="KrBroker"/>
  </GuardedProcesses>
  <Clients><Client/></Clients>
</Root>)");
    logtest::Tail log{"std.log"};
    kd::CDaemonConfig c;
    ASSERT_TRUE(c.load(tmp.file("daemon.xml")));
    EXPECT_EQ(-1, c.m_nVersion);
    EXPECT_EQ("", c.m_strListenIp);
    EXPECT_EQ(7300, c.m_nListenPort);
    EXPECT_EQ("", c.m_strLogCfg);
    EXPECT_EQ(std::vector<std::string>{"KrBroker|"}, processTexts(c));
    // The Client element has no id attribute and must add no entry, not even a default one.
    EXPECT_TRUE(c.m_clientIds.empty());
    EXPECT_NE(std::string::npos, log.next().find("WARN|Daemon config: Process element without a name skipped (line 5)."));
}

TEST(DaemonConfig, UnreadableFileOrNoRootIsAnError) {
    krtest::TempDir tmp;
    writeFile(tmp.file("garbage.xml"), "this is < not xml");
    writeFile(tmp.file("comment.xml"), "<?xml version=\"1.0\"?>\n<!-- no element -->\n");
    // A folder exists under its path but has no text to read, so it must fail like a missing file.
    fs::create_directories(tmp.file("folder.xml"));
    const struct {
        std::string path;
        const char* line;
    } cases[] = {
        {tmp.file("missing.xml"), "ERROR|Daemon load config file error !\n"},
        {tmp.file("garbage.xml"), "ERROR|Daemon load config file error !\n"},
        {tmp.file("folder.xml"), "ERROR|Daemon load config file error !\n"},
        {tmp.file("comment.xml"), "ERROR|Daemon load config error, root element is null !\n"},
    };
    for (const auto& c : cases) {
        logtest::Tail log{"std.log"};
        kd::CDaemonConfig config;
        EXPECT_FALSE(config.load(c.path)) << c.path;
        EXPECT_EQ(-1, config.m_nVersion);
        // Compares the whole captured text, so a second log line for the same failure would fail
        // the test too.
        EXPECT_EQ(c.line, log.next()) << c.path;
    }
}

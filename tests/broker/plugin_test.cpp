// Real plug-in libraries loaded from a temporary folder, and the KrBroker program itself.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <clocale>
#include <filesystem>
#include <regex>

#include "BrokerTestUtil.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "utils/LogCenter.h"
#include "utils/TrafficWatch.h"

namespace {

using namespace brokertest;

using krtest::readWhole;
// Loads broker modules from real shared libraries at two levels: through a BrokerCenter inside
// this process, and through the KrBroker program run as a child in a prepared folder. Both are
// judged by what they log and by a request answered over a socket by the echo plug-in; the program
// also by its exit code and output. The in-process test reads the log set up once by
// BrokerLogEnvironment, while each program run has a folder of its own.
const auto readFile = readWhole;

// The logger "broker" of this process writes to a file of its own.
krtest::TempDir* s_logDir = nullptr;
// Usable only between the environment's SetUp and TearDown, since s_logDir is null before and its
// folder object is deleted after.
std::string brokerLog() { return readFile(s_logDir->file("broker.log")); }

class BrokerLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::setlocale(LC_ALL, "C.UTF-8");
        s_logDir = new krtest::TempDir;
        // With the root logger off and additivity false, only "broker" writes, from INFO upwards.
        // The pattern puts the level and a bar before the message, as in "WARN|text", which is the
        // form the tests search for.
        const std::string properties = s_logDir->write(
            "log4cxx.properties",
            "log4j.rootLogger=OFF\nlog4j.logger.broker=INFO, fa1\nlog4j.additivity.broker=false\n"
            "log4j.appender.fa1=org.apache.log4j.FileAppender\nlog4j.appender.fa1.File=" +
                s_logDir->file("broker.log") +
                "\nlog4j.appender.fa1.layout=org.apache.log4j.PatternLayout\n"
                "log4j.appender.fa1.layout.ConversionPattern=%p|%m%n\n");
        utils::CLogCenter::instance()->init(properties);
    }
    void TearDown() override { delete s_logDir; }
};
// The variable exists to make the call run during static initialisation, before the tests start.
// googletest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const s_environment =
    ::testing::AddGlobalTestEnvironment(new BrokerLogEnvironment);

TEST(BrokerPluginTest, LoadsFromItsFolderWithTheLinesOfEachFailure) {
    krtest::TempDir dir;
    std::filesystem::create_directories(dir.file("modules"));
    std::filesystem::copy_file(KR_ECHO_PLUGIN, dir.file("modules/echo.so"));
    std::filesystem::copy_file(KR_NOFACTORY_PLUGIN, dir.file("modules/nofactory.so"));
    auto io = std::make_shared<boost::asio::io_context>();
    boost::thread_group threads;
    auto configuration = std::make_shared<utils::Configuration>();
    // The list has a name for each outcome: missing has no library, nofactory exports no factory,
    // echo is complete, and noid loads but has no section with a platformId. The blanks round
    // missing must be stripped, as the path expected in the log is modules/missing.so.
    configuration->parse("[broker]\nip=127.0.0.1\nport=" + std::to_string(freePort()) + "\nmodule_path=" +
                         dir.file("modules") + "\n[modules]\nbroker_modules_list= missing , nofactory,,echo,noid\n"
                         "[missing]\nplatformId=1\n[nofactory]\nplatformId=2\n[echo]\nplatformId=3\n");
    std::filesystem::copy_file(KR_ECHO_PLUGIN, dir.file("modules/noid.so"));
    // The log is shared by the whole process, so its present length marks where this center's
    // lines begin.
    const size_t before = brokerLog().size();
    auto center = std::make_shared<broker::BrokerCenter>(io, threads);
    center->init(configuration);
    std::thread ioThread([&] {
        // Keeps run() from returning while there is nothing to do; it lasts until io->stop()
        // below.
        auto work = boost::asio::make_work_guard(*io);
        io->run();
    });

    // Read without waiting, so init must have written the loading lines before it returned.
    const std::string log = brokerLog().substr(before);
    const std::string missing = "WARN|Failed to load module: missing\nWARN|" + dir.file("modules/missing.so") + ": ";
    EXPECT_NE(std::string::npos, log.find(missing)) << log;
    EXPECT_NE(std::string::npos, log.find("WARN|Failed to get broker instance: nofactory\nWARN|")) << log;
    // One search text across several lines also pins their order and that nothing is logged
    // between them.
    EXPECT_NE(std::string::npos, log.find("INFO|>>> load module echo succeed\nWARN|Failed to get platformId: noid\n"
                                          "INFO|load all modules done\nINFO|\n"))
        << log;
    ASSERT_EQ(1u, center->entries().count(3));

    RawPeer peer;
    peer.connect(center->serverPort());
    peer.write(envelope(R"({"func": "login", "platformId": 3})", 7));
    Received reply = readPacket(peer);
    EXPECT_EQ(7, reply.header.seq);
    EXPECT_EQ(R"({ "status" : 0, "params" : { "func" : "login", "platformId" : 3 } })", reply.doc().toString());

    // Host and plug-in share the framework's process-wide objects.
    void* library = ::dlopen(dir.file("modules/echo.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle only for a library that is already loaded, so null would mean
    // that the center does not have echo.so open.
    ASSERT_NE(nullptr, library);
    auto probe = reinterpret_cast<void* (*)()>(::dlsym(library, "echoPluginTrafficWatch"));
    ASSERT_NE(nullptr, probe);
    // If the plug-in carried its own copy of the singleton, the two addresses would differ.
    EXPECT_EQ(utils::CTrafficWatch::instance().get(), probe());

    // The center shuts down while the I/O thread is still running. Only then does stop() end run()
    // despite the work guard, which lets the join return.
    center->shutdown();
    io->stop();
    ioThread.join();
    threads.join_all();
}

class Program : public krtest::ProgramRun {
public:
    Program(const krtest::TempDir& dir, std::vector<std::string> args) : ProgramRun(KR_BROKER, dir, std::move(args)) {}
};

// A bin/-like folder: the echo plug-in in modules/, config/b.ini and its log4cxx file.
void layOut(const krtest::TempDir& dir, uint16_t port) {
    std::filesystem::create_directories(dir.file("config"));
    std::filesystem::create_directories(dir.file("modules"));
    std::filesystem::copy_file(KR_ECHO_PLUGIN, dir.file("modules/echo.so"));
    dir.write("config/b.log4cxx.properties",
              "log4j.rootLogger=OFF\nlog4j.logger.broker=INFO, fa1\nlog4j.additivity.broker=false\n"
              "log4j.appender.fa1=org.apache.log4j.FileAppender\nlog4j.appender.fa1.File=logs/broker.log\n"
              "log4j.appender.fa1.layout=org.apache.log4j.PatternLayout\n"
              "log4j.appender.fa1.layout.ConversionPattern=%p|%m%n\n");
    // Only echo is in the module list, with platform 0. The tests still expect the log as
    // broker_4.log, not the broker.log named above: the suffix equals the platformId of [sfit], a
    // section that no listed module uses.
    dir.write("config/b.ini", "[broker]\nlog4cxx_property_file=config/b.log4cxx.properties\nip=127.0.0.1\nport=" +
                                  std::to_string(port) + "\nthread_num=5\nmodule_path=modules\n"
                                  "[modules]\nbroker_modules_list=echo\n[echo]\nplatformId=0\n[sfit]\nplatformId=4\n");
}

TEST(BrokerProgramTest, WritesItsBannerToTheSuffixedLogAndServes) {
    krtest::TempDir dir;
    const uint16_t port = freePort();
    layOut(dir, port);
    Program program(dir, {"config/b.ini"});
    const std::string log = dir.file("logs/broker_4.log");
    // The program is a separate process, so its log is polled until the listen line appears; its
    // error output is shown if that never happens.
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("init broker server listen") != std::string::npos; },
                          std::chrono::seconds(20)))
        << program.err();
    RawPeer peer;
    ASSERT_TRUE(krtest::connectWhenOpen(peer, port));
    peer.setReadTimeout(10000);
    peer.write(envelope(R"({"func": "login", "platformId": 0})", 3));
    EXPECT_EQ(0, readPacket(peer).doc()["status"].numberInt());

    const std::string text = readFile(log);
    const std::string stars(36, '*');
    const std::string banner = "INFO|\nINFO|" + stars + "\nINFO|******* BrokerCenter started *******\nINFO|***** ";
    ASSERT_EQ(0u, text.find(banner)) << text;
    const size_t stampEnd = text.find(" *****\n", banner.size());
    ASSERT_NE(std::string::npos, stampEnd);
    // The day may be padded with a blank, as in "Mar  1", hence the optional digit or blank before
    // the last digit.
    EXPECT_TRUE(std::regex_match(text.substr(banner.size(), stampEnd - banner.size()),
                                 std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9 ]?[0-9] [0-9:]{8} [0-9]{4}")));
    // The closing " *****" and its newline are 7 characters, so the next line has to start exactly
    // at stampEnd + 7.
    EXPECT_EQ(stampEnd + 7, text.find("INFO|" + stars + "\nINFO|\nINFO|Loading broker modules...\n")) << text;
    EXPECT_NE(std::string::npos, text.find("INFO|init server\nINFO|init broker server listen, 127.0.0.1:" +
                                           std::to_string(port) + "\n"));
}

TEST(BrokerProgramTest, UsageBusyPortAndMissingConfiguration) {
    // A single blank argument counts as no file name: both cases print the usage text and end with
    // 0.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{" "}}) {
        krtest::TempDir dir;
        Program program(dir, args);
        EXPECT_EQ(0, program.exitCode());
        EXPECT_EQ("Usage:\nBroker.exe  <config file name>\n", program.out());
    }
    {
        krtest::TempDir dir;
        // Holds its port until the end of this block, so the program cannot listen on it and must
        // end with 1.
        RawListener busy;
        layOut(dir, busy.port());
        Program program(dir, {"config/b.ini"});
        EXPECT_EQ(1, program.exitCode());
        const std::string text = readFile(dir.file("logs/broker_4.log"));
        EXPECT_NE(std::string::npos,
                  text.find("ERROR|init broker server error, 127.0.0.1:" + std::to_string(busy.port()) + ": "))
            << text;
    }
    {
        krtest::TempDir dir;
        Program program(dir, {"config/absent.ini"});
        // This run is not expected to end, so the test waits for error output instead of an exit
        // code.
        ASSERT_TRUE(waitUntil([&] { return !program.err().empty(); }));
        // log4cxx may add its own note about the unconfigured logger.
        EXPECT_EQ(0u, program.err().find("cannot read configuration file config/absent.ini\n")) << program.err();
        // -1 stands for a program that has not ended within the 300 ms.
        EXPECT_EQ(-1, program.exitCode(std::chrono::milliseconds(300)));  // running, without a server
    }
}

}  // namespace

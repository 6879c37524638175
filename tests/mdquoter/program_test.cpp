// The quoter program itself, started as a process from a folder laid out like bin/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "NetTestUtil.h"
#include "QuoterTestUtil.h"
#include "TempDir.h"

extern char** environ;

namespace {

using namespace nettest;

// The program run in a folder, its output in files of that folder.
class Quoter {
public:
    Quoter(const krtest::TempDir& dir, std::vector<std::string> args) : m_dir(dir) {
        std::vector<char*> argv{const_cast<char*>(KR_MDQUOTER)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
        posix_spawn_file_actions_addopen(&actions, 1, dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(0, posix_spawn(&m_pid, KR_MDQUOTER, &actions, nullptr, argv.data(), environ));
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Quoter() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // The exit code, or -1 when it is still running after the limit.
    int exitCode(std::chrono::milliseconds limit = 20s) {
        int status = 0;
        if (!waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit)) return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string out() const { return qtest::readFile(m_dir.file("out.txt")); }
    std::string err() const { return qtest::readFile(m_dir.file("err.txt")); }

private:
    const krtest::TempDir& m_dir;
    pid_t m_pid = -1;
};

uint16_t freePort() {
    RawListener probe;
    return probe.port();
}

const char* const kProperties =
    "log4j.rootLogger=INFO, fa1\n"
    "log4j.logger.mdquoter=INFO, fa1\n"
    "log4j.additivity.mdquoter=false\n"
    "log4j.appender.fa1=org.apache.log4j.FileAppender\n"
    "log4j.appender.fa1.File=logs/md.log\n"
    "log4j.appender.fa1.layout=org.apache.log4j.PatternLayout\n"
    "log4j.appender.fa1.layout.ConversionPattern=%p|%m%n\n";

// A bin/-like folder: config/q.ini and its log4cxx file.
void layOut(const krtest::TempDir& dir, const std::string& listen) {
    std::filesystem::create_directories(dir.file("config"));
    dir.write("config/q.log4cxx.properties", kProperties);
    dir.write("config/q.ini", "[mdquoter]\nlog4cxx_property_file=config/q.log4cxx.properties\nplatform_id=3\n"
                              "listen_address=" + listen + "\n[fuvss]\nstart=1\ndata_source=vde\n");
}

TEST(ProgramTest, WritesItsBannerToTheSuffixedLogAndListens) {
    krtest::TempDir dir;
    const uint16_t port = freePort();
    layOut(dir, "127.0.0.1:" + std::to_string(port));
    Quoter quoter(dir, {"config/q.ini"});
    const std::string log = dir.file("logs/md_3.log");
    ASSERT_TRUE(waitUntil([&] { return qtest::readFile(log).find("Listening hub") != std::string::npos; }, 20s))
        << quoter.err();
    RawPeer peer;
    ASSERT_TRUE(waitUntil([&] {
        try {
            peer.connect(port);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }));
    const std::string text = qtest::readFile(log);
    const std::string stars(36, '*');
    const std::string banner = "INFO|\nINFO|" + stars + "\nINFO|********* MdQuoter started *********\nINFO|***** ";
    ASSERT_EQ(0u, text.find(banner)) << text;
    const size_t stamp = banner.size();
    const size_t stampEnd = text.find(" *****\n", stamp);
    ASSERT_NE(std::string::npos, stampEnd);
    // "Thu Dec 27 18:51:41 2012": weekday, month, day, time, year.
    EXPECT_TRUE(std::regex_match(text.substr(stamp, stampEnd - stamp),
                                 std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{1,2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}")));
    EXPECT_EQ(stampEnd + 7, text.find("INFO|" + stars + "\nINFO|\nINFO|Listening hub on 127.0.0.1: " + std::to_string(port) + "\n"));
}

TEST(ProgramTest, WithoutAPathItPrintsItsUsage) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"  "}}) {
        krtest::TempDir dir;
        Quoter quoter(dir, args);
        EXPECT_EQ(0, quoter.exitCode());
        EXPECT_EQ("Usage: mdquoter <config file>\n", quoter.out());
    }
}

TEST(ProgramTest, ABusyPortEndsItWithAnErrorLine) {
    krtest::TempDir dir;
    RawListener busy;
    const std::string address = "127.0.0.1:" + std::to_string(busy.port());
    layOut(dir, address);
    Quoter quoter(dir, {"config/q.ini"});
    EXPECT_EQ(1, quoter.exitCode());
    const std::string text = qtest::readFile(dir.file("logs/md_3.log"));
    EXPECT_NE(std::string::npos, text.find("ERROR|cannot listen hub on " + address + ", error: ")) << text;
}

TEST(ProgramTest, AMissingConfigurationIsReportedAndTheDefaultsServe) {
    krtest::TempDir dir;
    Quoter quoter(dir, {"\"config/absent.ini\""});
    ASSERT_TRUE(waitUntil([&] { return quoter.err().find("config/absent.ini") != std::string::npos; }));
    EXPECT_EQ("cannot read configuration file config/absent.ini\n", quoter.err());
    EXPECT_EQ(-1, quoter.exitCode(300ms));  // still running, on 0.0.0.0 port 0
}

}  // namespace

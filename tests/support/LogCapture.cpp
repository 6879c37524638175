/*
 * Sends each log channel to a file of its own in a fresh temporary folder, so that tests can check
 * what was logged. A global test environment, registered while statics are initialised, creates
 * the folder, writes the configuration and starts the log centre before the first test, then
 * removes the folder after the last. A Tail must therefore be made inside a test or fixture, once
 * the folder is known.
 */
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "utils/LogCenter.h"

namespace logtest {

namespace {

std::string s_folder;

// SetUp fills in @DIR@. Additivity is off so that a message stays out of the root logger's
// appenders; a line in std.log reads like INFO|text.
const char* const kProperties = R"(log4j.rootLogger=OFF
log4j.logger.QXStdFile=DEBUG, std
log4j.additivity.QXStdFile=false
log4j.logger.QXConsole=DEBUG, con
log4j.additivity.QXConsole=false
log4j.logger.QXDbgFile=DEBUG, dbg
log4j.additivity.QXDbgFile=false
log4j.logger.TrafficTest=INFO, traffic
log4j.additivity.TrafficTest=false

log4j.appender.std=org.apache.log4j.FileAppender
log4j.appender.std.File=@DIR@/std.log
log4j.appender.std.layout=org.apache.log4j.PatternLayout
log4j.appender.std.layout.ConversionPattern=%p|%m%n

log4j.appender.con=org.apache.log4j.FileAppender
log4j.appender.con.File=@DIR@/console.log
log4j.appender.con.layout=org.apache.log4j.PatternLayout
log4j.appender.con.layout.ConversionPattern=%p|%m%n

log4j.appender.dbg=org.apache.log4j.FileAppender
log4j.appender.dbg.File=@DIR@/debug.log
log4j.appender.dbg.layout=org.apache.log4j.PatternLayout
log4j.appender.dbg.layout.ConversionPattern=%p|%F:%L|%m%n

log4j.appender.traffic=org.apache.log4j.FileAppender
log4j.appender.traffic.File=@DIR@/traffic.log
log4j.appender.traffic.layout=org.apache.log4j.PatternLayout
log4j.appender.traffic.layout.ConversionPattern=%m%n
)";

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp writes the unique name over the six X in place, hence the mutable string.
        std::string base = (std::filesystem::temp_directory_path() / "kr-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(&base[0]), nullptr);
        s_folder = base;

        std::string text = kProperties;
        for (size_t pos; (pos = text.find("@DIR@")) != std::string::npos;) text.replace(pos, 5, s_folder);
        std::string propertyFile = s_folder + "/log4cxx.properties";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // init gets its path.
        std::ofstream(propertyFile) << text;

        // The start-up order of the programs.
        utils::CLogCenter::instance()->init(propertyFile);
        utils::setConsoleChannel(1);
        utils::setDebugChannel(9);
        utils::CLogCenter::instance()->start();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(s_folder, ec);
    }
};

[[maybe_unused]] ::testing::Environment* const s_environment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

const std::string& folder() { return s_folder; }

// Starts at the current end of the file; one that does not exist yet counts as 0 bytes, so all its
// later text is new.
Tail::Tail(const std::string& fileName) : m_path(s_folder + "/" + fileName) {
    std::error_code ec;
    auto size = std::filesystem::file_size(m_path, ec);
    m_offset = ec ? 0 : static_cast<size_t>(size);
}

// With 120 bytes at the last call and 150 now, this returns the 30 added and moves the offset to
// 150.
std::string Tail::next() {
    std::ifstream in(m_path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // substr would throw for an offset beyond the end of the text.
    if (text.size() < m_offset) return std::string();
    std::string added = text.substr(m_offset);
    m_offset = text.size();
    return added;
}

}  // namespace logtest

/*
 * Sends messages through the log center's console, debug and standard channels and compares the
 * exact text that reaches each log file. A Tail is opened on a file before the calls, and each
 * next() gives what was written since the last one. The loggers are shared by the whole process,
 * so a test that changes a level has to set it back.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "platform/CodePage.h"
#include "utils/LogCenter.h"

namespace {

using logtest::Tail;

TEST(LogCenter, EachCallReachesOnlyItsChannel) {
    Tail stdFile("std.log"), console("console.log"), debug("debug.log");

    // The first number selects what is written: the console takes 1 and drops 2 and 9, while the
    // debug file takes 9 and drops 1 and 3.
    utils::logConsole(1, "console %d", 1);
    utils::logConsole(2, "console %d", 2);
    utils::logConsole(9, "console %d", 9);
    utils::logDbgFile(3, "debug %d", 3);
    utils::logDbgFile(1, "debug %d", 1);
    utils::logDbgFile(9, "debug %s", "nine");
    utils::logStdFile(utils::LOG_INFO, "std %s", "info");
    // Names the logger directly and passes a log level, so the number check of logDbgFile does not
    // apply.
    utils::CLogCenter::instance()->doLog("QXDbgFile", utils::LOG_WARN, "direct");

    EXPECT_EQ(console.next(), "DEBUG|console 1\n");
    // The location is the log center's own, whoever calls.
    EXPECT_EQ(debug.next(), "DEBUG|qxLog:256|debug nine\nWARN|qxLog:256|direct\n");
    EXPECT_EQ(stdFile.next(), "INFO|std info\n");
}

TEST(LogCenter, TextsOf512CharactersOrMoreAreCutTo511) {
    Tail stdFile("std.log");
    std::string text;
    // The running alphabet makes a shifted or wrongly placed cut visible, which a single repeated
    // letter would hide.
    for (int i = 0; i < 2000; ++i) text += static_cast<char>('a' + i % 26);

    for (size_t length : {1u, 510u, 511u, 512u, 513u, 600u, 2000u}) {
        utils::logStdFile(utils::LOG_INFO, "%s", text.substr(0, length).c_str());
        std::string expected = "INFO|" + text.substr(0, std::min<size_t>(length, 511)) + "\n";
        EXPECT_EQ(stdFile.next(), expected) << length;
    }
    // The cut counts the formatted text, not the arguments.
    utils::logStdFile(utils::LOG_INFO, "[%s]", text.substr(0, 511).c_str());
    // The opening bracket takes one of the 511 places, so 510 letters remain and the closing
    // bracket is lost.
    EXPECT_EQ(stdFile.next(), "INFO|[" + text.substr(0, 510) + "\n");
}

TEST(LogCenter, LevelsMapToLog4cxxLevels) {
    Tail stdFile("std.log");
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("QXStdFile");

    // The file's logger is at DEBUG: TRACE is not written.
    EXPECT_FALSE(utils::logEnabled(utils::LOG_TRACE));
    EXPECT_TRUE(utils::logEnabled(utils::LOG_DEBUG));
    // Level 0 is TRACE and is dropped here, so the output starts at level 1.
    for (int level = 0; level <= 5; ++level) utils::logStdFile(level, "level %d", level);
    EXPECT_EQ(stdFile.next(), "DEBUG|level 1\nINFO|level 2\nWARN|level 3\nERROR|level 4\nFATAL|level 5\n");

    logger->setLevel(log4cxx::Level::getTrace());
    EXPECT_TRUE(utils::logEnabled(utils::LOG_TRACE));
    utils::logStdFile(utils::LOG_TRACE, "level %d", 0);
    // Levels outside 0-5 go to the nearest end.
    utils::logStdFile(-3, "below");
    utils::logStdFile(42, "above");
    EXPECT_EQ(stdFile.next(), "TRACE|level 0\nTRACE|below\nFATAL|above\n");

    // The threshold now lies above WARN, so only the second of the two calls is written.
    logger->setLevel(log4cxx::Level::getError());
    utils::logStdFile(utils::LOG_WARN, "off");
    utils::logStdFile(utils::LOG_ERROR, "on");
    EXPECT_EQ(stdFile.next(), "ERROR|on\n");

    // The console channel writes at DEBUG, so its logger's level gates it too.
    Tail console("console.log");
    log4cxx::LoggerPtr consoleLogger = log4cxx::Logger::getLogger("QXConsole");
    consoleLogger->setLevel(log4cxx::Level::getInfo());
    utils::logConsole(1, "hidden");
    consoleLogger->setLevel(log4cxx::Level::getDebug());
    EXPECT_EQ(console.next(), "");
    // Back to DEBUG, the level the other tests rely on when they expect their INFO lines.
    logger->setLevel(log4cxx::Level::getDebug());
}

TEST(LogCenter, ChineseTextIsWrittenAsGbkBytes) {
    Tail stdFile("std.log");
    utils::logStdFile(utils::LOG_INFO, "%s", "委托已撤单");
    utils::logStdFile(utils::LOG_ERROR, "下单失败: %d", -1);

    std::string written = stdFile.next();
    // Narrow literals are GBK: the file holds the same bytes...
    EXPECT_EQ(written, std::string("INFO|委托已撤单\nERROR|下单失败: -1\n"));
    // ...and they read back as GBK.
    std::string utf8;
    // The target code page comes first and the source second.
    ASSERT_TRUE(platform::convertCodePage("UTF-8", "GBK", written, utf8, ""));
    EXPECT_EQ(utf8, std::string(u8"INFO|委托已撤单\nERROR|下单失败: -1\n"));
}

TEST(LogCenter, ConcurrentCallsWriteWholeLines) {
    Tail stdFile("std.log");
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) utils::logStdFile(utils::LOG_INFO, "thread %d line %d", t, i);
        });
    // All threads must be done before the file is read, or late lines would be missing from the
    // count.
    for (std::thread& th : threads) th.join();

    std::istringstream lines(stdFile.next());
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) seen.insert(line);
    // Each of the 4 * 200 = 800 texts is different, so a lost line or two lines run together would
    // lower the count.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(seen.count("INFO|thread 3 line 199"), 1u);
}

}  // namespace

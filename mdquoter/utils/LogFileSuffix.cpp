/*
 * Finds a named appender on a named log4cxx logger and reads or changes the file it writes to.
 * addLogFileSuffix reads the current name, builds the new one and sets it; both steps look the
 * appender up afresh.
 */
#include "mdquoter/utils/LogFileSuffix.h"

#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/logger.h>

namespace utils {

namespace {

log4cxx::FileAppenderPtr findFileAppender(const std::string& loggerName, const std::string& appenderName) {
    LOG4CXX_DECODE_CHAR(logger, loggerName);
    LOG4CXX_DECODE_CHAR(appender, appenderName);
    log4cxx::AppenderPtr found = log4cxx::Logger::getLogger(logger)->getAppender(appender);
    if (!found) return log4cxx::FileAppenderPtr();
    // The cast gives null for an appender of another kind, so callers need one null test for both
    // cases.
    return log4cxx::cast<log4cxx::FileAppender>(found);
}

}  // namespace

std::string getAppenderFile(const std::string& loggerName, const std::string& appenderName) {
    log4cxx::FileAppenderPtr appender = findFileAppender(loggerName, appenderName);
    if (!appender) return std::string();
    LOG4CXX_ENCODE_CHAR(file, appender->getFile());
    return file;
}

void setAppenderFile(const std::string& loggerName, const std::string& appenderName, const std::string& fileName) {
    log4cxx::FileAppenderPtr appender = findFileAppender(loggerName, appenderName);
    if (!appender) return;
    LOG4CXX_DECODE_CHAR(file, fileName);
    appender->setFile(file);
    log4cxx::helpers::Pool pool;
    // setFile only stores the name; activateOptions opens the file under it.
    appender->activateOptions(pool);
}

void addLogFileSuffix(const std::string& suffix, const std::string& appenderName, const std::string& loggerName) {
    const std::string name = getAppenderFile(loggerName, appenderName);
    // Without a file appender there is nothing to rename (an empty name would become "_<suffix>").
    if (name.empty()) return;
    const size_t dot = name.rfind('.');
    // "logs/quoter.log" with suffix "2" becomes "logs/quoter_2.log"; without a dot, "quoter"
    // becomes "quoter_2". A second call adds to the name already changed.
    const std::string renamed = dot == std::string::npos ? name + "_" + suffix
                                                         : name.substr(0, dot) + "_" + suffix + name.substr(dot);
    setAppenderFile(loggerName, appenderName, renamed);
}

}  // namespace utils

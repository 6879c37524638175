#include "utils/LogCenter.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>
#include <log4cxx/file.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/propertyconfigurator.h>

namespace utils {

namespace {

constexpr size_t kLogBuffer = 512;

int s_consoleChannel = 0;
int s_debugChannel = 0;

const char* const kStdFile = "QXStdFile";
const char* const kConsole = "QXConsole";
const char* const kDbgFile = "QXDbgFile";

log4cxx::LevelPtr toLevel(int level) {
    static const int values[] = {log4cxx::Level::TRACE_INT, log4cxx::Level::DEBUG_INT, log4cxx::Level::INFO_INT,
                                 log4cxx::Level::WARN_INT,  log4cxx::Level::ERROR_INT, log4cxx::Level::FATAL_INT};
    // Levels outside 0-5 are clamped to the nearest end.
    if (level < 0) level = 0;
    if (level > 5) level = 5;
    return log4cxx::Level::toLevel(values[level]);
}

// Formats into a stack buffer and writes; the caller has already checked that the level is on.
void formatAndLog(const char* logger, int level, const char* format, va_list args) {
    char buffer[kLogBuffer] = {0};
    int n = std::vsnprintf(buffer, kLogBuffer, format, args);
    if (n < 0) return;
    // vsnprintf keeps the first 511 characters of a longer text: it is written cut, never dropped.
    CLogCenter::instance()->doLog(logger, level, std::string(buffer));
}

}  // namespace

struct CLogCenter::Impl {
    boost::asio::io_context io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::unique_ptr<boost::thread> thread;
};

CLogCenter::CLogCenter() : m_bEnabled(true), m_impl(new Impl) {}

CLogCenter::~CLogCenter() {
    if (!m_impl->io.stopped()) m_impl->io.stop();
    if (m_impl->thread) m_impl->thread->join();
    m_impl->work.reset();
    delete m_impl;
}

void CLogCenter::init(const std::string& propertyFile) {
    std::setlocale(LC_ALL, "C.UTF-8");
    log4cxx::PropertyConfigurator::configure(log4cxx::File(propertyFile));
    m_impl->work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        m_impl->io.get_executor());
}

void CLogCenter::start() {
    if (m_impl->thread) return;
    m_impl->thread = std::make_unique<boost::thread>([this] { m_impl->io.run(); });
}

bool CLogCenter::isEnabledFor(const char* loggerName, int level) const {
    if (!m_bEnabled) return false;
    return log4cxx::Logger::getLogger(loggerName)->isEnabledFor(toLevel(level));
}

void CLogCenter::doLog(const char* loggerName, int level, const std::string& message) {
    if (!m_bEnabled) return;
    log4cxx::LevelPtr lv = toLevel(level);
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(loggerName);
    if (!logger->isEnabledFor(lv)) return;
    // The location is always the log center's own, never the caller's.
    static const log4cxx::spi::LocationInfo location(
        "qxLog", "qxLog", "void utils::CLogCenter::doLog(const char*, int, const std::string&)", 256);
    logger->forcedLog(lv, message, location);
}

void setConsoleChannel(int channel) { s_consoleChannel = channel; }
void setDebugChannel(int channel) { s_debugChannel = channel; }
int consoleChannel() { return s_consoleChannel; }
int debugChannel() { return s_debugChannel; }

bool logEnabled(int level) { return CLogCenter::instance()->isEnabledFor(kStdFile, level); }

void logStdFile(int level, const char* format, ...) {
    if (!CLogCenter::instance()->isEnabledFor(kStdFile, level)) return;
    va_list args;
    va_start(args, format);
    formatAndLog(kStdFile, level, format, args);
    va_end(args);
}

void logConsole(int channel, const char* format, ...) {
    if (channel != s_consoleChannel || !CLogCenter::instance()->isEnabledFor(kConsole, LOG_DEBUG)) return;
    va_list args;
    va_start(args, format);
    formatAndLog(kConsole, LOG_DEBUG, format, args);
    va_end(args);
}

void logDbgFile(int channel, const char* format, ...) {
    if (channel != s_debugChannel || !CLogCenter::instance()->isEnabledFor(kDbgFile, LOG_DEBUG)) return;
    va_list args;
    va_start(args, format);
    formatAndLog(kDbgFile, LOG_DEBUG, format, args);
    va_end(args);
}

}  // namespace utils

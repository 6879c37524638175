#include "utils/LogCenter.h"

#include <atomic>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <memory>

#include <log4cxx/file.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/propertyconfigurator.h>

#include "utils/LoopThread.h"

// Messages go to log4cxx as its own string type, unconverted: that needs its UTF-8 char build.
static_assert(LOG4CXX_LOGCHAR_IS_UTF8, "log4cxx must be built with UTF-8 char log strings");

namespace utils {

namespace {

constexpr size_t kLogBuffer = 512;

std::atomic<int> s_consoleChannel{0};
std::atomic<int> s_debugChannel{0};

const char* const kStdFile = "QXStdFile";
const char* const kConsole = "QXConsole";
const char* const kDbgFile = "QXDbgFile";

const log4cxx::LevelPtr& toLevel(int level) {
    // Kept for the life of the process (never destroyed): threads may log while it exits.
    static const log4cxx::LevelPtr* const levels = new log4cxx::LevelPtr[6]{
        log4cxx::Level::toLevel(log4cxx::Level::TRACE_INT), log4cxx::Level::toLevel(log4cxx::Level::DEBUG_INT),
        log4cxx::Level::toLevel(log4cxx::Level::INFO_INT),  log4cxx::Level::toLevel(log4cxx::Level::WARN_INT),
        log4cxx::Level::toLevel(log4cxx::Level::ERROR_INT), log4cxx::Level::toLevel(log4cxx::Level::FATAL_INT)};
    if (level < LOG_TRACE) level = LOG_TRACE;
    if (level > LOG_FATAL) level = LOG_FATAL;
    return levels[level];
}

enum EChannel { STD_FILE = 0, CONSOLE = 1, DBG_FILE = 2 };

// The three loggers of the entry functions, looked up once and never released (log4cxx keeps
// logger objects for the life of the process, across reconfiguration).
const log4cxx::LoggerPtr& channelLogger(EChannel channel) {
    static const log4cxx::LoggerPtr* const loggers = new log4cxx::LoggerPtr[3]{
        log4cxx::Logger::getLogger(kStdFile), log4cxx::Logger::getLogger(kConsole),
        log4cxx::Logger::getLogger(kDbgFile)};
    return loggers[channel];
}

bool isOn(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level) {
    return CLogCenter::instance()->enabled() && logger->isEnabledFor(level);
}

void write(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level, const std::string& message) {
    // The location is always the log center's own, never the caller's.
    static const log4cxx::spi::LocationInfo location(
        "qxLog", "qxLog", "void utils::CLogCenter::doLog(const char*, int, const std::string&)", 256);
    logger->forcedLogLS(level, message, location);
}

// The core of the three printf-style fronts: nothing is formatted when the channel's logger is off
// for the level. Formats into a stack buffer; a longer text keeps its first 511 characters and is
// still written, whatever its length.
void formatAndWrite(EChannel channel, const log4cxx::LevelPtr& level, const char* format, va_list args) {
    const log4cxx::LoggerPtr& logger = channelLogger(channel);
    if (!isOn(logger, level)) return;
    char buffer[kLogBuffer] = {0};
    if (std::vsnprintf(buffer, kLogBuffer, format, args) < 0) return;
    write(logger, level, std::string(buffer));
}

}  // namespace

struct CLogCenter::Impl {
    // Nothing is posted to it; it ends at once when started before any configuration.
    LoopThread loop{"krLog", EOnThrow::EndProcess};
    bool configured = false;
};

CLogCenter::CLogCenter() : m_bEnabled(true), m_impl(new Impl) {
    // log4cxx picks its character set from the locale when it is first used.
    std::setlocale(LC_ALL, "C.UTF-8");
}

CLogCenter::~CLogCenter() {
    m_impl->loop.stop();
    delete m_impl;
}

void CLogCenter::init(const std::string& propertyFile) {
    log4cxx::PropertyConfigurator::configure(log4cxx::File(propertyFile));
    m_impl->configured = true;
}

void CLogCenter::start() {
    if (!m_impl->configured) m_impl->loop.releaseWork();
    m_impl->loop.start();
}

bool CLogCenter::isEnabledFor(const char* loggerName, int level) const {
    return m_bEnabled && log4cxx::Logger::getLogger(loggerName)->isEnabledFor(toLevel(level));
}

void CLogCenter::doLog(const char* loggerName, int level, const std::string& message) {
    if (!m_bEnabled) return;
    const log4cxx::LevelPtr& lv = toLevel(level);
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(loggerName);
    if (!logger->isEnabledFor(lv)) return;
    write(logger, lv, message);
}

void setConsoleChannel(int channel) { s_consoleChannel.store(channel, std::memory_order_relaxed); }
void setDebugChannel(int channel) { s_debugChannel.store(channel, std::memory_order_relaxed); }
int consoleChannel() { return s_consoleChannel.load(std::memory_order_relaxed); }
int debugChannel() { return s_debugChannel.load(std::memory_order_relaxed); }

bool logEnabled(int level) { return isOn(channelLogger(STD_FILE), toLevel(level)); }

const char* exceptionText() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void logStdFile(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    formatAndWrite(STD_FILE, toLevel(level), format, args);
    va_end(args);
}

void logConsole(int channel, const char* format, ...) {
    if (channel != consoleChannel()) return;
    va_list args;
    va_start(args, format);
    formatAndWrite(CONSOLE, toLevel(LOG_DEBUG), format, args);
    va_end(args);
}

void logDbgFile(int channel, const char* format, ...) {
    if (channel != debugChannel()) return;
    va_list args;
    va_start(args, format);
    formatAndWrite(DBG_FILE, toLevel(LOG_DEBUG), format, args);
    va_end(args);
}

}  // namespace utils

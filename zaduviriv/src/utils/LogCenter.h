// Public header of krframework.
// The log center: log4cxx configured once per process, and the printf-style log fronts with their
// channels ("QXStdFile", "QXConsole", "QXDbgFile").
#pragma once

#include <string>

#include "utils/Singleton.h"

namespace utils {

// Levels of a log call: 0 TRACE, 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR, 5 FATAL.
enum ELogLevel { LOG_TRACE = 0, LOG_DEBUG = 1, LOG_INFO = 2, LOG_WARN = 3, LOG_ERROR = 4, LOG_FATAL = 5 };

// Process-wide logging front over log4cxx. Every call writes synchronously on the caller's thread.
// Creating it sets the C.UTF-8 locale, before log4cxx is first used: otherwise log4cxx writes every
// non-ASCII byte as '?'. With it, the GBK bytes of our texts reach the files unchanged.
class CLogCenter : public CSingletonT<CLogCenter> {
public:
    ~CLogCenter() override;
    // Configures log4cxx from a property file (the path's bytes as they stand). A missing or faulty
    // file leaves log4cxx with whatever configuration it ends up with.
    void init(const std::string& propertyFile);
    // Starts the log thread (an I/O service kept alive for the life of the process).
    void start();
    // Writes one finished text to the named logger when it is enabled for the level. Levels below
    // 0 count as TRACE and above 5 as FATAL.
    void doLog(const char* loggerName, int level, const std::string& message);
    bool isEnabledFor(const char* loggerName, int level) const;
    bool enabled() const { return m_bEnabled; }

private:
    friend class CSingletonT<CLogCenter>;
    CLogCenter();
    struct Impl;
    bool m_bEnabled;
    Impl* m_impl;
};

// Channel settings of logConsole and logDbgFile (start-up sets 1 and 9).
void setConsoleChannel(int channel);
void setDebugChannel(int channel);
int consoleChannel();
int debugChannel();

// True when "QXStdFile" writes that level: test it before building an expensive text.
bool logEnabled(int level);

// Writes to "QXStdFile" at the level (printf-style); the arguments are evaluated and formatted
// only when that level is on. The form for every new log call.
#define KR_LOG(level, ...)                                                                  \
    do {                                                                                    \
        if (::utils::logEnabled(level)) ::utils::logStdFile(level, __VA_ARGS__);            \
    } while (0)

// Inside a catch block: the handled exception's what(), or "unknown exception" for one that is
// not a std::exception. Valid until the catch block ends.
const char* exceptionText() noexcept;

// printf-style; a text of 512 characters or more is cut to its first 511 and written. Nothing is
// formatted when the logger or channel is off. Never pass outside text as the format: use "%s".
void logStdFile(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes at DEBUG to "QXConsole" only when channel equals the console channel setting.
void logConsole(int channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes at DEBUG to "QXDbgFile" only when channel equals the debug channel setting.
void logDbgFile(int channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace utils

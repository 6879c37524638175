/*
 * Counts messages and bytes per traffic name and logs the rates from a repeating timer. record()
 * adds to the counters on the callers' threads, while the timer chain runs on the io context:
 * arm() starts a wait, report() handles its end, has writeReport() log the figures and arms the
 * next wait. Both sides share the counters under one mutex. Window figures restart with each
 * report, total figures keep growing. stop() breaks the chain with a flag and a posted cancel.
 */
#include "utils/TrafficWatch.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <boost/asio/post.hpp>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "utils/LogCenter.h"
#include "utils/LoopThread.h"

namespace utils {

namespace {

std::int64_t systemSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Formats a line of any length (traffic names are not bounded).
std::string formatLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatLine(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (n < 0) return std::string();
    // vsnprintf returns the length the whole text needs, without its terminator: 255 characters
    // still fit here, 256 need the second pass.
    if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first pass used up the argument list, so it has to be started again.
    va_start(args, format);
    std::vsnprintf(&big[0], big.size(), format, args);
    va_end(args);
    big.resize(static_cast<size_t>(n));
    return big;
}

}  // namespace

std::shared_ptr<CTrafficWatch> CTrafficWatch::instance() {
    // The process-wide watch and the thread that runs its timer; never freed, the thread runs
    // until the process ends.
    struct TrafficService {
        LoopThread loop{"krTraffic", EOnThrow::EndProcess};
        std::shared_ptr<CTrafficWatch> watch;
    };
    static const TrafficService* const service = [] {
        auto* created = new TrafficService;
        // Armed before the loop starts, so the thread finds the first wait already queued.
        created->watch = create(created->loop.io(), "QXStdFile");
        created->loop.start();
        return created;
    }();
    return service->watch;
}

std::shared_ptr<CTrafficWatch> CTrafficWatch::create(boost::asio::io_context& io, const std::string& loggerName,
                                                     Timings timings, Clock clock) {
    // The constructor cannot arm the timer itself: arm() calls shared_from_this(), which needs a
    // shared_ptr that already owns the object.
    std::shared_ptr<CTrafficWatch> watch(new CTrafficWatch(io, loggerName, timings, std::move(clock)));
    watch->arm();
    return watch;
}

CTrafficWatch::CTrafficWatch(boost::asio::io_context& io, const std::string& loggerName, Timings timings,
                             Clock clock)
    : m_timer(io), m_timings(timings), m_clock(clock ? std::move(clock) : Clock(systemSeconds)) {
    // The log center sets the locale log4cxx needs before log4cxx is first used.
    CLogCenter::instance();
    m_logger = log4cxx::Logger::getLogger(loggerName);
}

void CTrafficWatch::arm() {
    m_timer.expires_after(m_timings.reportPeriod);
    // The handler holds a reference, so a pending wait keeps the watch alive after its callers
    // have let go, until stop() ends the chain.
    std::shared_ptr<CTrafficWatch> self = shared_from_this();
    m_timer.async_wait([self](const boost::system::error_code& ec) { self->report(ec); });
}

void CTrafficWatch::stop() {
    // Posted to the timer's own executor: the timer is not safe to touch from other threads.
    m_stopped = true;
    std::shared_ptr<CTrafficWatch> self = shared_from_this();
    boost::asio::post(m_timer.get_executor(), [self] { self->m_timer.cancel(); });
}

void CTrafficWatch::record(const std::string& name, double bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_counters.find(name);
    if (it == m_counters.end()) {
        // The first message creates the entry with both message counts at 1, so the report's
        // division by totalMessages never meets zero. The clock is called with the mutex held and
        // must not call back into the watch.
        m_counters.emplace(name, Counter{m_clock(), bytes, bytes, 1, 1});
        return;
    }
    Counter& c = it->second;
    c.windowBytes += bytes;
    c.totalBytes += bytes;
    c.windowMessages += 1;
    c.totalMessages += 1;
}

void CTrafficWatch::report(const boost::system::error_code& ec) {
    if (ec || m_stopped) return;  // cancelled or stopped: not re-armed
    writeReport();
    arm();
}

void CTrafficWatch::writeReport() {
    static const log4cxx::spi::LocationInfo location(
        "TrafficWatch", "TrafficWatch", "void utils::CTrafficWatch::report(const boost::system::error_code&)", 0);
    const log4cxx::LevelPtr& info = log4cxx::Level::getInfo();
    // Each line checks the level itself and is formatted only when it will be written.
    auto on = [&] { return m_logger->isEnabledFor(info); };
    auto write = [&](const std::string& line) { m_logger->forcedLogLS(info, line, location); };

    if (on()) write("--------------- traffic report ---------------");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::int64_t now = m_clock();
        for (auto& entry : m_counters) {
            Counter& c = entry.second;
            double elapsed = static_cast<double>(now - c.windowStart);
            double byteRate = 0;
            double messageRate = 0;
            // A clock that has not advanced, or has gone back, gives zero rates. Example: 3072000
            // bytes in 300 messages over 30 s give 100.00K/s and 10.00pkg/s.
            if (elapsed > 0.00001) {
                byteRate = c.windowBytes / elapsed / 1024;
                messageRate = c.windowMessages / elapsed;
            }
            c.windowStart = now;
            c.windowBytes = 0;
            c.windowMessages = 0;
            if (on())
                write(formatLine("%s: %.2fK/s[%.2fM], %.2fpkg/s[%.2fMpkg], %.2fB/pkg", entry.first.c_str(),
                                 byteRate, c.totalBytes / 1048576, messageRate, c.totalMessages / 1048576,
                                 c.totalBytes / c.totalMessages));
        }
    }
    if (on()) write("");
}

std::map<std::string, CTrafficWatch::Counter, std::less<>> CTrafficWatch::counters() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
}

}  // namespace utils

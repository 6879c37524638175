// Public header of krframework.
// Message and byte counts per traffic name (RPC function or push name), with a rate report
// written to the log every period.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace log4cxx {
class Logger;
}

namespace utils {

// Timer intervals of the traffic watch; tests shorten them.
struct TrafficTimings {
    std::chrono::milliseconds reportPeriod{std::chrono::seconds(30)};
};

class CTrafficWatch : public std::enable_shared_from_this<CTrafficWatch> {
public:
    using Timings = TrafficTimings;
    // Seconds since 1970; the system clock unless a test gives its own.
    using Clock = std::function<std::int64_t()>;

    struct Counter {
        std::int64_t windowStart;
        double windowBytes;
        double totalBytes;
        double windowMessages;
        double totalMessages;
    };

    // The process-wide watch: period 30 s, reports to "QXStdFile", its own timer thread. Created
    // once even when the first calls come from several threads together.
    static std::shared_ptr<CTrafficWatch> instance();

    // A watch whose timer runs on `io`, armed at once. stop() cancels it.
    static std::shared_ptr<CTrafficWatch> create(boost::asio::io_context& io, const std::string& loggerName,
                                                 Timings timings = Timings(), Clock clock = Clock());

    CTrafficWatch(const CTrafficWatch&) = delete;
    CTrafficWatch& operator=(const CTrafficWatch&) = delete;

    // Counts one message of `bytes` bytes under `name`. Any thread.
    void record(const std::string& name, double bytes);
    // The timer handler: writes one report and re-arms, unless the wait was cancelled.
    void report(const boost::system::error_code& ec);
    void stop();

    // A copy of the counters, for inspection.
    std::map<std::string, Counter, std::less<>> counters() const;

private:
    CTrafficWatch(boost::asio::io_context& io, const std::string& loggerName, Timings timings, Clock clock);
    void arm();
    void writeReport();

    boost::asio::steady_timer m_timer;
    // Set by stop(): a wait that had already expired when the cancel ran must not re-arm.
    std::atomic<bool> m_stopped{false};
    mutable std::mutex m_mutex;
    std::map<std::string, Counter, std::less<>> m_counters;
    Timings m_timings;
    std::shared_ptr<log4cxx::Logger> m_logger;
    Clock m_clock;
};

}  // namespace utils

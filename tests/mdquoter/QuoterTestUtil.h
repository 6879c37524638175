// Internal to tests/mdquoter/: included by its own suites only.
// Helpers of the quoter suites: a temporary folder, an in-memory capture of a log4cxx logger, and
// a module that records what the book and the manager ask of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <log4cxx/logger.h>

#include "VssModule.h"

namespace qtest {

// An array value for obj().
struct Arr {
    bson::BSONObj items;
};

inline void appendAll(bson::BSONObjBuilder&) {}
template <class V, class... Rest>
void appendAll(bson::BSONObjBuilder& b, std::string_view key, const V& value, const Rest&... rest) {
    if constexpr (std::is_same_v<V, Arr>)
        b.appendArray(key, value.items);
    else
        b.append(key, value);
    appendAll(b, rest...);
}
// A document of key, value, key, value ...
template <class... A>
bson::BSONObj obj(const A&... keysAndValues) {
    bson::BSONObjBuilder b;
    appendAll(b, keysAndValues...);
    return b.obj();
}
// An array of the values.
template <class... A>
Arr arr(const A&... values) {
    bson::BSONArrayBuilder b;
    (b.append(values), ...);
    return Arr{b.arr()};
}

std::string readFile(const std::string& path);

struct LogLine {
    std::string level;  // "DEBUG", "INFO", ...
    std::string text;
};

// Every line the logger writes (DEBUG and up) while the object lives; the logger's level and
// additivity are restored afterwards. An empty name captures the root logger.
class LogCapture {
public:
    explicit LogCapture(const std::string& loggerName);
    ~LogCapture();
    std::vector<LogLine> lines() const;
    // How many lines of that level carry exactly the text.
    size_t count(const std::string& level, const std::string& text) const;
    // The first line whose text contains the part, or "".
    std::string find(const std::string& part) const;

    struct Sink;

private:
    log4cxx::LoggerPtr m_logger;
    log4cxx::LevelPtr m_oldLevel;
    std::shared_ptr<Sink> m_sink;
    log4cxx::AppenderPtr m_appender;
};

// A module that records every call of the book and the manager.
class RecordingModule : public mdquoter::VssModule {
public:
    struct Call {
        std::string op;  // "subscribe", "unsubscribe"
        std::string stock;
        int64_t seq;
    };
    explicit RecordingModule(const std::string& name) : VssModule(name, "fuvss") {}

    // Set before any request: the message a subscription of the stock gets at once, as a
    // response through the manager; none when it gives an empty one.
    std::function<bson::BSONObj(const std::string& stock)> snapshotFor;

    bson::BSONObj subscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) override;
    bson::BSONObj unsubscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr& conn) override;
    void applyConfig(const std::vector<mdquoter::CTPConnInfo>& infos) override;

    std::vector<Call> calls() const;
    std::vector<std::vector<mdquoter::CTPConnInfo>> configs() const;
    int vdeStarts() const;
    void startVde() override;

private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::vector<std::vector<mdquoter::CTPConnInfo>> m_configs;
    int m_vdeStarts = 0;
};

}  // namespace qtest

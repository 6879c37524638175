/*
 * Gives the quoter suites a file reader, an in-memory log capture and a recording module. A
 * captured logger passes its events to an appender, which stores level and text in a sink shared
 * with the LogCapture; readers work on a copy taken under the sink's lock. The module keeps its
 * records under a mutex of its own and also hands out copies, so a test can look while other
 * threads write. A subscription is recorded before its snapshot is sent, so whoever has the
 * snapshot can also find the call.
 */
#include "QuoterTestUtil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/spi/loggingevent.h>

#include "VssManager.h"

namespace qtest {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// just like an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Owned jointly by the capture and its appender, so the appender can still write to it if log4cxx
// holds on to the appender a little longer.
struct LogCapture::Sink {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

namespace {

using namespace log4cxx;
using namespace log4cxx::helpers;

class CaptureAppender : public log4cxx::AppenderSkeleton {
public:
    DECLARE_LOG4CXX_OBJECT(CaptureAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(CaptureAppender)
    LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
    END_LOG4CXX_CAST_MAP()

    CaptureAppender() = default;
    explicit CaptureAppender(std::shared_ptr<LogCapture::Sink> sink) : m_sink(std::move(sink)) {}
    void close() override {}
    bool requiresLayout() const override { return false; }

protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        LOG4CXX_ENCODE_CHAR(level, event->getLevel()->toString());
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        // The quoter hands its texts to log4cxx unconverted: the bytes are the message's own.
        m_sink->lines.push_back({level, event->getMessage()});
    }

private:
    std::shared_ptr<LogCapture::Sink> m_sink;
};

IMPLEMENT_LOG4CXX_OBJECT(CaptureAppender)

}  // namespace

// The old level is read before the body changes it. The sink must be declared before the appender,
// which is built from it.
LogCapture::LogCapture(const std::string& loggerName)
    : m_logger(loggerName.empty() ? ::log4cxx::Logger::getRootLogger() : ::log4cxx::Logger::getLogger(loggerName)),
      m_oldLevel(m_logger->getLevel()),
      m_sink(std::make_shared<Sink>()),
      m_appender(std::make_shared<CaptureAppender>(m_sink)) {
    m_logger->setLevel(::log4cxx::Level::getDebug());
    m_logger->addAppender(m_appender);
}

LogCapture::~LogCapture() {
    m_logger->removeAppender(m_appender);
    // A logger without a level of its own had a null one saved here; setting that back lets it
    // inherit again.
    m_logger->setLevel(m_oldLevel);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(m_sink->mutex);
    return m_sink->lines;
}

size_t LogCapture::count(const std::string& level, const std::string& text) const {
    size_t n = 0;
    for (const auto& line : lines()) n += (line.level == level && line.text == text) ? 1 : 0;
    return n;
}

std::string LogCapture::find(const std::string& part) const {
    for (const auto& line : lines())
        if (line.text.find(part) != std::string::npos) return line.text;
    return std::string();
}

bson::BSONObj RecordingModule::subscribe(const bson::BSONObj& params, int64_t seq,
                                         const net::NetConnectionPtr& conn) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back({"subscribe", params["stock"].str(), seq});
    }
    // Runs after the mutex is released, so neither the callback nor the manager is called with it
    // held. An empty snapshot sends nothing.
    if (snapshotFor) {
        const bson::BSONObj snapshot = snapshotFor(params["stock"].str());
        if (!snapshot.isEmpty() && m_manager) m_manager->sendResponse(snapshot, seq, conn);
    }
    return bson::BSONObj();
}

bson::BSONObj RecordingModule::unsubscribe(const bson::BSONObj& params, int64_t seq, const net::NetConnectionPtr&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back({"unsubscribe", params["stock"].str(), seq});
    return bson::BSONObj();
}

void RecordingModule::applyConfig(const std::vector<mdquoter::CTPConnInfo>& infos) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_configs.push_back(infos);
}

void RecordingModule::startVde() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_vdeStarts;
}

std::vector<RecordingModule::Call> RecordingModule::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<std::vector<mdquoter::CTPConnInfo>> RecordingModule::configs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_configs;
}

int RecordingModule::vdeStarts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vdeStarts;
}

}  // namespace qtest

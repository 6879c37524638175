// The paper-trading broker's clock, trading-day roll-over and state file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "SimBroker.h"
#include "SimInternal.h"
#include "broker/BrokerLog.h"
#include "mdquoter/utils/Configuration.h"

namespace simbroker {

namespace {

// The clock's time in UTC+8, whatever the machine's zone, in the strftime format.
std::string utc8(int64_t seconds, const char* format) {
    const std::time_t t = static_cast<std::time_t>(seconds + 8 * 3600);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string SimBroker::today() const { return utc8(m_clock(), "%Y%m%d"); }

std::string SimBroker::now() const { return utc8(m_clock(), "%H:%M:%S"); }

void SimBroker::rollIfNewDay() {
    if (m_fixedDay) return;
    const std::string day = today();
    if (day != m_state.tradingDay) rollOver(day);
}

void SimBroker::rollOver(const std::string& day) {
    BROKER_INFO("sim broker: trading day " + m_state.tradingDay + " ends, " + day + " begins");
    for (Account& a : m_state.accounts) {
        a.statement = statement(a);
        a.statementDay = m_state.tradingDay;
        a.preBalance = a.balance();
        a.deposit = a.withdraw = a.commission = a.closeProfit = 0;
        a.orders.clear();
        a.working.clear();
        a.trades.clear();
        // Every position is now history; its day's closing figures start again.
        for (auto& p : a.positions) {
            p.CloseVolume = 0;
            p.CloseAmount = 0;
            p.CloseProfitByTrade = 0;
        }
    }
    m_state.tradingDay = day;
    changed();
}

bool SimBroker::loadState() {
    if (m_statePath.empty()) {
        BROKER_WARN(std::string("sim broker: no application-data folder, the books are not kept"));
        return true;
    }
    std::string bytes;
    if (!utils::readWholeFile(m_statePath, bytes)) return true;  // none yet: the INI file's books
    State saved;
    try {
        saved.fromBson(bson::BSONObj::fromBuffer(bytes.data(), bytes.size()));
    } catch (const std::exception&) {
        return false;
    }
    if (saved.tradingDay.size() != 8) return false;
    // The accounts that the INI file still names; their broker stays the INI file's.
    for (Account& a : saved.accounts) {
        auto found = m_accounts.find(a.id);
        if (found == m_accounts.end()) continue;
        a.brokerId = found->second->brokerId;
        *found->second = a;
        found->second->indexWorking();
    }
    m_state.nextSessionId = std::max(m_state.nextSessionId, saved.nextSessionId);
    m_state.nextOrderSysId = std::max(m_state.nextOrderSysId, saved.nextOrderSysId);
    m_state.nextTradeId = std::max(m_state.nextTradeId, saved.nextTradeId);
    const std::string day = m_state.tradingDay;
    m_state.tradingDay = saved.tradingDay;
    if (day != saved.tradingDay) rollOver(day);
    return true;
}

void SimBroker::changed() {
    if (m_statePath.empty()) return;
    if (!m_saveTimer) return saveState();
    if (m_savePending) return;
    m_savePending = true;
    m_saveTimer->expires_after(m_timings.saveDelay);
    m_saveTimer->async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        m_savePending = false;
        saveState();
    });
}

void SimBroker::saveState() {
    if (!m_writer.joinable()) {
        writeState(m_state, m_statePath);
        return;
    }
    auto copy = std::make_unique<State>(m_state);
    std::lock_guard<std::mutex> lock(m_writeLock);
    m_toWrite = std::move(copy);
    m_writeWake.notify_one();
}

void SimBroker::writerLoop() {
    std::unique_lock<std::mutex> lock(m_writeLock);
    for (;;) {
        m_writeWake.wait(lock, [this] { return m_toWrite || m_stopWriter; });
        if (!m_toWrite) return;
        std::unique_ptr<State> state = std::move(m_toWrite);
        lock.unlock();
        writeState(*state, m_statePath);
        lock.lock();
    }
}

bool SimBroker::writeState(const State& state, const std::string& path) {
    bson::BSONObjBuilder b;
    state.toBson(b);
    const bson::BSONObj doc = b.obj();
    // A whole file or the old one: written beside it, then renamed over it.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && writeAll(fd, doc.objdata(), static_cast<size_t>(doc.objsize())) && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) BROKER_ERROR("sim broker: cannot write the state file " + path + ": " + std::strerror(errno));
    return ok;
}

}  // namespace simbroker

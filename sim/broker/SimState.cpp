// The paper-trading broker's clock, trading-day roll-over and state file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <type_traits>

#include "SimBroker.h"
#include "SimInternal.h"
#include "broker/BrokerLog.h"
#include "mdquoter/utils/Configuration.h"
#include "records/FieldIO.h"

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

namespace {

template <class R>
void readList(const bson::BSONElement& e, DayList<R>& out) {
    // As a record reads a vector: resized to the item count, each item read key by key.
    const std::vector<bson::BSONElement> items = utils::detail::arrayItems(e);
    out.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) utils::readElement(items[i], out[i]);
}

}  // namespace

void Account::fromBson(const bson::BSONObj& doc) {
    AccountHead::fromBson(doc);
    const bson::BSONElement o = doc["orders"];
    if (!o.eoo()) readList(o, orders);
    const bson::BSONElement t = doc["trades"];
    if (!t.eoo()) readList(t, trades);
    AccountStatement::fromBson(doc);
}

void Account::toBson(bson::BSONObjBuilder& b) const {
    AccountHead::toBson(b);
    writeDayList(b, "orders", orders);
    writeDayList(b, "trades", trades);
    AccountStatement::toBson(b);
}

bool Account::operator==(const Account& other) const {
    return AccountHead::operator==(other) && orders == other.orders && trades == other.trades &&
           AccountStatement::operator==(other);
}

void SimBroker::readClock() const {
    // Every request asks for the date and most for the time: formatted once a second.
    const int64_t seconds = m_clock();
    if (seconds == m_clockSeconds) return;
    m_clockSeconds = seconds;
    m_today = utc8(seconds, "%Y%m%d");
    m_now = utc8(seconds, "%H:%M:%S");
}

std::string SimBroker::today() const {
    readClock();
    return m_today;
}

std::string SimBroker::now() const {
    readClock();
    return m_now;
}

void SimBroker::rollIfNewDay() {
    if (m_fixedDay) return;
    const std::string day = today();
    if (day != m_state.tradingDay) rollOver(day);
}

void SimBroker::rollOver(const std::string& day) {
    m_pushed.clear();  // the lists' places are free again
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
    // The day's orders and trades start again: the change log cannot say that, a new file does.
    m_needSnapshot = true;
    changed();
}

namespace {

// Records by index, read whole before anything changes: an index past the end would leave a hole.
template <class R>
std::vector<std::pair<size_t, R>> readIndexed(const bson::BSONElement& items, size_t size) {
    std::vector<std::pair<size_t, R>> out;
    for (const bson::BSONElement& item : items.Array()) {
        const bson::BSONObj entry = item.Obj();
        const long long index = entry["i"].Long();
        if (index < 0 || static_cast<size_t>(index) > size) throw std::runtime_error("a change leaves a hole");
        if (static_cast<size_t>(index) == size) ++size;
        R record;
        record.fromBson(entry["r"].Obj());
        out.emplace_back(static_cast<size_t>(index), std::move(record));
    }
    return out;
}

template <class List, class R>
void putIndexed(List& list, std::vector<std::pair<size_t, R>>& records) {
    for (auto& [index, record] : records) {
        if (index == list.size())
            list.push_back(std::move(record));
        else
            list[index] = std::move(record);
    }
}

}  // namespace

void applyChanges(State& state, const bson::BSONObj& changes) {
    struct Change {
        Account* account;
        bson::BSONObj head;
        std::vector<std::pair<size_t, zaduviriv::OrderDetail>> orders;
        std::vector<std::pair<size_t, zaduviriv::DealDetail>> trades;
    };
    // All or nothing: everything is read and checked before the state changes.
    const std::string day = changes["day"].String();
    const int sessions = changes["ns"].Int(), orders = changes["no"].Int(), trades = changes["nt"].Int();
    std::vector<Change> list;
    for (const bson::BSONElement& e : changes["a"].Array()) {
        const bson::BSONObj change = e.Obj();
        const std::string id = change["id"].String();
        auto found = std::find_if(state.accounts.begin(), state.accounts.end(),
                                  [&](const Account& a) { return a.id == id; });
        if (found == state.accounts.end()) throw std::runtime_error("a change of an unknown account " + id);
        Change c{&*found, bson::BSONObj(), {}, {}};
        if (change.hasField("head")) {
            // Only the members it names; read once here so that a bad one throws before any change.
            c.head = change["head"].Obj();
            Account check;
            check.fromBson(c.head);
        }
        c.orders = readIndexed<zaduviriv::OrderDetail>(change["o"], found->orders.size());
        c.trades = readIndexed<zaduviriv::DealDetail>(change["t"], found->trades.size());
        list.push_back(std::move(c));
    }
    state.tradingDay = day;
    state.nextSessionId = sessions;
    state.nextOrderSysId = orders;
    state.nextTradeId = trades;
    for (Change& c : list) {
        Account& account = *c.account;
        if (!c.head.isEmpty()) account.fromBson(c.head);
        putIndexed(account.orders, c.orders);
        putIndexed(account.trades, c.trades);
    }
}

std::string journalPath(const std::string& statePath, int generation) {
    return statePath + ".journal-" + std::to_string(generation);
}

std::vector<std::pair<int, std::string>> journals(const std::string& statePath) {
    std::vector<std::pair<int, std::string>> found;
    const std::filesystem::path state(statePath);
    const std::string prefix = state.filename().string() + ".journal-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(state.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        found.emplace_back(std::atoi(digits.c_str()), entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

void removeJournalsBelow(const std::string& statePath, int generation) {
    for (const auto& [number, path] : journals(statePath))
        if (number < generation) ::unlink(path.c_str());
}

SavedState readSavedState(const std::string& statePath, State& saved, int logsBelow) {
    std::string bytes;
    if (!utils::readWholeFile(statePath, bytes)) return SavedState::None;
    try {
        saved.fromBson(bson::BSONObj::fromBuffer(bytes.data(), bytes.size()));
    } catch (const std::exception&) {
        return SavedState::Damaged;
    }
    if (saved.tradingDay.size() != 8) return SavedState::Damaged;
    // The change logs that continue the file, each record a batch of changes; a record cut short
    // by the end of the process ends the log, and with it the replay.
    for (int generation = saved.journal; generation > 0 && generation < logsBelow; ++generation) {
        std::string log;
        if (!utils::readWholeFile(journalPath(statePath, generation), log)) break;
        size_t at = 0;
        while (log.size() - at >= 5) {
            int32_t length = 0;
            std::memcpy(&length, log.data() + at, 4);
            if (length < 5 || static_cast<size_t>(length) > log.size() - at ||
                !bson::BSONObj::valid(log.data() + at, static_cast<size_t>(length)))
                break;
            try {
                applyChanges(saved, bson::BSONObj::fromBuffer(log.data() + at, static_cast<size_t>(length)));
            } catch (const std::exception& e) {
                BROKER_ERROR(std::string("sim broker: a change-log record does not fit, the replay ends: ") + e.what());
                return SavedState::Read;
            }
            at += static_cast<size_t>(length);
        }
        if (at != log.size()) {
            BROKER_WARN("sim broker: change log " + journalPath(statePath, generation) + " ends in a cut record");
            break;
        }
    }
    return SavedState::Read;
}

bool SimBroker::loadState() {
    if (m_statePath.empty()) {
        BROKER_WARN(std::string("sim broker: no application-data folder, the books are not kept"));
        return true;
    }
    const auto logs = journals(m_statePath);
    if (!logs.empty()) m_generation = logs.back().first;
    State saved;
    const SavedState read = readSavedState(m_statePath, saved);
    if (read == SavedState::None) return true;  // none yet: the INI file's books
    if (read == SavedState::Damaged) return false;
    m_generation = std::max(m_generation, saved.journal);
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
    m_changed = true;
    scheduleFlush();
}

void SimBroker::changed(Account& account) {
    account.fundsChanged = true;
    changed();
}

void SimBroker::changedHashes(Account& account) {
    account.hashesChanged = true;
    changed();
}

void SimBroker::changedOrder(Account& account, size_t index) {
    if (index < account.ordersSaved) account.ordersChanged.push_back(index);
    changed(account);
}

void SimBroker::scheduleFlush() {
    if (m_flushPosted) return;
    m_flushPosted = true;
    // Behind the requests already handed over: they join the batch.
    post([this] { flush(); });
}

void SimBroker::flush() {
    m_flushPosted = false;
    saveChanges();
    m_pushed.clear();
    m_out.send();
}

void SimBroker::saveChanges() {
    if (!m_ready || !m_changed) return;
    if (!m_ioService) {
        // No module thread (a tool or test drives the module): whole files, at once.
        if (writeState(m_state, m_statePath)) markSaved();
        m_changed = false;
        return;
    }
    if (m_needSnapshot || !m_journal) {
        startGeneration();
        return;
    }
    const bson::BSONObj record = changeRecord();
    const char* data = record.objdata();
    const size_t size = static_cast<size_t>(record.objsize());
    m_recordBytes = size;
    if (!writeAll(m_journal->fd, data, size)) {
        // A record cut short would end every later replay: cut it off and start a new file.
        BROKER_ERROR("sim broker: cannot write the change log " + journalPath(m_statePath, m_generation) + ": " +
                     std::strerror(errno));
        if (::ftruncate(m_journal->fd, m_journalBytes) != 0) m_journal.reset();
        m_needSnapshot = true;
        return;
    }
    m_journalBytes += static_cast<int64_t>(size);
    m_changed = false;
    markSaved();
    // One sync asked per writer round: the writer takes it with the others, so a batch wakes it
    // only when it has none yet (a new log always asks).
    if (m_journal != m_syncAsked || !m_syncPending.exchange(true)) {
        m_syncPending = true;
        m_syncAsked = m_journal;
        WriterItem item;
        item.journal = m_journal;
        toWriter(std::move(item));
    }
    if (m_journalBytes > std::max(m_timings.foldBytes, m_timings.foldRatio * m_snapshotBytes.load())) rotateJournal();
}

bson::BSONObj SimBroker::changeRecord() {
    // Room for a record like the last one: batches come in runs of a size, and a record grown
    // piece by piece is copied each time it grows.
    bson::BSONObjBuilder b(std::max<size_t>(4096, m_recordBytes + m_recordBytes / 4));
    b.append("day", m_state.tradingDay);
    b.append("ns", m_state.nextSessionId);
    b.append("no", m_state.nextOrderSysId);
    b.append("nt", m_state.nextTradeId);
    {
        bson::BSONArrayBuilder accounts = b.subarrayStart("a");
        for (Account& a : m_state.accounts) {
            const bool more = a.orders.size() > a.ordersSaved || a.trades.size() > a.tradesSaved;
            if (!a.fundsChanged && !a.hashesChanged && !more && a.ordersChanged.empty()) continue;
            bson::BSONObjBuilder change = accounts.subobjStart();
            change.append("id", a.id);
            if (a.fundsChanged || a.hashesChanged) {
                // Members by their names in the state file; what is not named stays as it is.
                bson::BSONObjBuilder head = change.subobjStart("head");
                if (a.fundsChanged) {
                    utils::writeField(head, "bankBalance", a.bankBalance);
                    utils::writeField(head, "preBalance", a.preBalance);
                    utils::writeField(head, "deposit", a.deposit);
                    utils::writeField(head, "withdraw", a.withdraw);
                    utils::writeField(head, "commission", a.commission);
                    utils::writeField(head, "closeProfit", a.closeProfit);
                    utils::writeField(head, "positions", a.positions);
                }
                if (a.hashesChanged) {
                    utils::writeField(head, "userHash", a.userHash);
                    utils::writeField(head, "fundHash", a.fundHash);
                    utils::writeField(head, "bankHash", a.bankHash);
                }
            }
            auto put = [&change, this](const char* key, const auto& list, size_t from, const std::vector<size_t>& more) {
                bson::BSONArrayBuilder items = change.subarrayStart(key);
                auto one = [&](size_t i) {
                    bson::BSONObjBuilder item = items.subobjStart();
                    item.append("i", static_cast<long long>(i));
                    const bson::BSONObj* pushed = pushedDoc(&list[i]);
                    if (pushed) {
#ifndef NDEBUG
                        const bson::BSONObj now = recordDoc(list[i]);
                        assert(now.objsize() == pushed->objsize() &&
                               std::memcmp(now.objdata(), pushed->objdata(), static_cast<size_t>(now.objsize())) == 0);
#endif
                        item.append("r", *pushed);
                        return;
                    }
                    bson::BSONObjBuilder r = item.subobjStart("r");
                    list[i].toBson(r);
                };
                for (size_t i : more)
                    if (i < from) one(i);
                for (size_t i = from; i < list.size(); ++i) one(i);
            };
            put("o", a.orders, a.ordersSaved, a.ordersChanged);
            put("t", a.trades, a.tradesSaved, std::vector<size_t>());
        }
    }
    return b.obj();
}

const bson::BSONObj* SimBroker::pushedDoc(const void* record) const {
    for (auto it = m_pushed.rbegin(); it != m_pushed.rend(); ++it)
        if (it->first == record) return &it->second;
    return nullptr;
}

void SimBroker::markSaved() {
    m_pushed.clear();
    for (Account& a : m_state.accounts) {
        a.ordersSaved = a.orders.size();
        a.tradesSaved = a.trades.size();
        a.ordersChanged.clear();
        a.fundsChanged = a.hashesChanged = false;
    }
}

bool SimBroker::startGeneration() {
    const int generation = m_generation + 1;
    m_state.journal = generation;
    const bool written = writeSnapshot(m_state, generation);
    m_state.journal = 0;
    if (!written) return false;
    auto journal = std::make_shared<JournalFile>();
    journal->fd = ::open(journalPath(m_statePath, generation).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    m_generation = generation;
    removeJournalsBelow(m_statePath, generation);
    if (journal->fd < 0) {
        // The state file holds everything so far; the next change tries again.
        BROKER_ERROR("sim broker: cannot open the change log " + journalPath(m_statePath, generation) + ": " + std::strerror(errno));
        m_journal.reset();
        return false;
    }
    m_journal = journal;
    m_journalBytes = 0;
    m_changed = false;
    m_needSnapshot = false;
    markSaved();
    return true;
}

void SimBroker::rotateJournal() {
    const int generation = m_generation + 1;
    auto journal = std::make_shared<JournalFile>();
    journal->fd = ::open(journalPath(m_statePath, generation).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (journal->fd < 0) {
        BROKER_ERROR("sim broker: cannot open the change log " + journalPath(m_statePath, generation) + ": " + std::strerror(errno));
        return;  // the current one goes on
    }
    m_journal = journal;
    m_generation = generation;
    m_journalBytes = 0;
    WriterItem item;
    item.fold = generation;
    toWriter(std::move(item));
}

SimBroker::JournalFile::~JournalFile() {
    if (fd >= 0) ::close(fd);
}

bool SimBroker::writeSnapshot(State& state, int generation) {
    std::lock_guard<std::mutex> lock(m_snapshotLock);
    // The module thread writes one for a new day while the writer may fold an older log.
    if (generation <= m_snapshotGeneration) return true;
    state.journal = generation;
    if (!writeState(state, m_statePath)) return false;
    m_snapshotGeneration = generation;
    std::error_code ec;
    m_snapshotBytes = static_cast<int64_t>(std::filesystem::file_size(m_statePath, ec));
    return true;
}

void SimBroker::toWriter(WriterItem item) {
    if (!m_writer.joinable()) return;
    std::lock_guard<std::mutex> lock(m_writeLock);
    m_toWrite.push_back(std::move(item));
    m_writeWake.notify_one();
}

void SimBroker::writerLoop() {
    // Syncs and folds wait when the machine is busy; the module's thread goes first.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    ChunkPool::takeFreshOnThisThread();
    std::vector<WriterItem> items;
    std::unique_lock<std::mutex> lock(m_writeLock);
    for (;;) {
        m_writeWake.wait(lock, [this] { return !m_toWrite.empty() || m_stopWriter; });
        if (m_toWrite.empty()) return;
        items.swap(m_toWrite);
        // From here a change appended asks for a sync again.
        m_syncPending = false;
        lock.unlock();
        std::shared_ptr<JournalFile> unsynced;
        for (WriterItem& item : items) {
            if (unsynced && unsynced != item.journal) ::fdatasync(unsynced->fd);
            unsynced = item.journal;
            if (item.fold > 0) fold(item.fold);
        }
        items.clear();
        if (unsynced) ::fdatasync(unsynced->fd);
        unsynced.reset();
        lock.lock();
        // Syncs coalesce over the interval; a stop cuts the wait short.
        m_writeWake.wait_for(lock, m_timings.saveDelay, [this] { return m_stopWriter; });
    }
}

void SimBroker::fold(int generation) {
    State state;
    if (readSavedState(m_statePath, state, generation) != SavedState::Read) {
        BROKER_ERROR("sim broker: cannot read the state file to fold its change logs " + m_statePath);
        return;
    }
    if (writeSnapshot(state, generation)) removeJournalsBelow(m_statePath, generation);
}

bool SimBroker::writeState(const State& state, const std::string& path) {
    // Room for the whole document at once: the last file of this path and what may have come
    // since, so that building a large one does not copy it over and over as it grows.
    std::error_code ec;
    const auto last = std::filesystem::file_size(path, ec);
    bson::BSONObjBuilder b(ec ? size_t(1) << 16 : static_cast<size_t>(last) * 2 + (size_t(1) << 16));
    state.toBson(b);
    const bson::BSONObj doc = b.obj();
    // A whole file or the old one: written beside it, then renamed over it.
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

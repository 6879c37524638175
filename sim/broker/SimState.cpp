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

// An account as the state file has it: the head, the day's orders and trades, the statement.
template <class Orders, class Trades>
void writeAccount(bson::BSONObjBuilder& b, const AccountHead& head, const Orders& orders, const Trades& trades,
                  const AccountStatement& statement) {
    head.toBson(b);
    writeDayList(b, "orders", orders);
    writeDayList(b, "trades", trades);
    statement.toBson(b);
}

}  // namespace

void Account::fromBson(const bson::BSONObj& doc) {
    AccountHead::fromBson(doc);
    const bson::BSONElement o = doc["orders"];
    if (!o.eoo()) readList(o, orders);
    const bson::BSONElement t = doc["trades"];
    if (!t.eoo()) readList(t, trades);
    AccountStatement::fromBson(doc);
    positionsChanged();
}

void Account::toBson(bson::BSONObjBuilder& b) const { writeAccount(b, *this, orders, trades, *this); }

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

// Records by index, checked whole before anything changes: an index past the end would leave a hole.
template <class R>
std::vector<std::pair<size_t, bson::BSONObj>> readIndexed(const bson::BSONElement& items, size_t size, bool check) {
    std::vector<std::pair<size_t, bson::BSONObj>> out;
    for (const bson::BSONElement& item : items.Array()) {
        const bson::BSONObj entry = item.Obj();
        const long long index = entry["i"].Long();
        if (index < 0 || static_cast<size_t>(index) > size) throw std::runtime_error("a change leaves a hole");
        if (static_cast<size_t>(index) == size) ++size;
        bson::BSONObj doc = entry["r"].Obj();
        if (check) {
            R record;
            record.fromBson(doc);
        }
        out.emplace_back(static_cast<size_t>(index), std::move(doc));
    }
    return out;
}

void putIndexed(std::vector<bson::BSONObj>& list, std::vector<std::pair<size_t, bson::BSONObj>>& docs) {
    for (auto& [index, doc] : docs) {
        if (index == list.size())
            list.push_back(std::move(doc));
        else
            list[index] = std::move(doc);
    }
}

// The documents of a day's list, each sharing the buffer it was read from.
void takeDocs(const bson::BSONElement& list, std::vector<bson::BSONObj>& out) {
    out.clear();
    if (list.eoo()) return;
    const std::vector<bson::BSONElement> items = utils::detail::arrayItems(list);
    out.reserve(items.size());
    for (const bson::BSONElement& item : items) out.push_back(item.Obj());
}

// The books of a state file as a restart reads them, the lists left as documents.
void readBooks(const bson::BSONObj& doc, SavedBooks& books) {
    bson::BSONObjBuilder header;
    for (const bson::BSONElement& e : doc)
        if (e.fieldNameView() != "accounts") header.append(e);
    books.header = State();
    books.header.fromBson(header.obj());
    books.accounts.clear();
    const bson::BSONElement accounts = doc["accounts"];
    if (accounts.eoo()) return;
    for (const bson::BSONElement& item : utils::detail::arrayItems(accounts)) {
        const bson::BSONObj a = item.Obj();
        SavedAccount saved;
        saved.head.fromBson(a);
        saved.statement.fromBson(a);
        takeDocs(a["orders"], saved.orders);
        takeDocs(a["trades"], saved.trades);
        books.accounts.push_back(std::move(saved));
    }
}

}  // namespace

bson::BSONObj SavedBooks::document() const {
    // Room for the whole file at once, so that the buffer is not copied over and over as it grows.
    size_t room = size_t(1) << 16;
    for (const SavedAccount& a : accounts) {
        for (const bson::BSONObj& d : a.orders) room += static_cast<size_t>(d.objsize()) + 16;
        for (const bson::BSONObj& d : a.trades) room += static_cast<size_t>(d.objsize()) + 16;
    }
    bson::BSONObjBuilder b(room);
    // The header's members in their own order, the accounts in their place among them.
    bson::BSONObjBuilder headerBuilder;
    header.toBson(headerBuilder);
    for (const bson::BSONElement& e : headerBuilder.obj()) {
        if (e.fieldNameView() != "accounts") {
            b.append(e);
            continue;
        }
        bson::BSONArrayBuilder list = b.subarrayStart("accounts");
        for (const SavedAccount& a : accounts) {
            bson::BSONObjBuilder one = list.subobjStart();
            writeAccount(one, a.head, a.orders, a.trades, a.statement);
        }
    }
    return b.obj();
}

void SavedBooks::toState(State& state) const {
    state = header;
    state.accounts.clear();
    state.accounts.resize(accounts.size());
    for (size_t i = 0; i < accounts.size(); ++i) {
        const SavedAccount& saved = accounts[i];
        Account& a = state.accounts[i];
        static_cast<AccountHead&>(a) = saved.head;
        static_cast<AccountStatement&>(a) = saved.statement;
        a.orders.resize(saved.orders.size());
        for (size_t k = 0; k < saved.orders.size(); ++k) a.orders[k].fromBson(saved.orders[k]);
        a.trades.resize(saved.trades.size());
        for (size_t k = 0; k < saved.trades.size(); ++k) a.trades[k].fromBson(saved.trades[k]);
    }
}

void applyChanges(SavedBooks& books, const bson::BSONObj& changes, bool checkRecords) {
    struct Change {
        SavedAccount* account;
        bson::BSONObj head;
        std::vector<std::pair<size_t, bson::BSONObj>> orders;
        std::vector<std::pair<size_t, bson::BSONObj>> trades;
        std::vector<std::pair<size_t, bson::BSONObj>> positions;
    };
    // All or nothing: everything is read and checked before the books change.
    const std::string day = changes["day"].String();
    const int sessions = changes["ns"].Int(), orders = changes["no"].Int(), trades = changes["nt"].Int();
    std::vector<Change> list;
    for (const bson::BSONElement& e : changes["a"].Array()) {
        const bson::BSONObj change = e.Obj();
        const std::string_view id = change["id"].strView();
        auto found = std::find_if(books.accounts.begin(), books.accounts.end(),
                                  [&](const SavedAccount& a) { return a.head.id == id; });
        if (found == books.accounts.end())
            throw std::runtime_error("a change of an unknown account " + std::string(id));
        Change c{&*found, bson::BSONObj(), {}, {}, {}};
        size_t positions = found->head.positions.size();
        if (change.hasField("head")) {
            // Only the members it names; read once here so that a bad one throws before any change.
            c.head = change["head"].Obj();
            AccountHead check;
            check.fromBson(c.head);
            if (c.head.hasField("positions")) positions = check.positions.size();
        }
        c.orders = readIndexed<zaduviriv::OrderDetail>(change["o"], found->orders.size(), checkRecords);
        c.trades = readIndexed<zaduviriv::DealDetail>(change["t"], found->trades.size(), checkRecords);
        // Positions added since the last record (older logs have the whole list in the head only).
        if (change.hasField("p")) c.positions = readIndexed<zaduviriv::PositionDetail>(change["p"], positions, true);
        list.push_back(std::move(c));
    }
    books.header.tradingDay = day;
    books.header.nextSessionId = sessions;
    books.header.nextOrderSysId = orders;
    books.header.nextTradeId = trades;
    for (Change& c : list) {
        if (!c.head.isEmpty()) c.account->head.fromBson(c.head);
        putIndexed(c.account->orders, c.orders);
        putIndexed(c.account->trades, c.trades);
        auto& held = c.account->head.positions;
        for (const auto& [index, doc] : c.positions) {
            zaduviriv::PositionDetail p;
            p.fromBson(doc);
            if (index == held.size()) held.push_back(std::move(p));
            else held[index] = std::move(p);
        }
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

namespace {

// Reads a change log front to back through one buffer of about READ_BYTES, so that a fold reads
// a large log without a fresh buffer of its size (a page fault per page of it) nor a second copy.
class LogReader {
public:
    static constexpr size_t READ_BYTES = 1 << 20;

    ~LogReader() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // Only a regular file has a length to read.
    bool open(const std::string& path) {
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        m_left = static_cast<uint64_t>(st.st_size);
        return true;
    }
    // Bytes of the file not yet taken by next().
    uint64_t left() const { return m_left; }
    // The next n bytes, held until the next call; null when the file has fewer left or a read fails.
    const char* next(size_t n) {
        if (n > m_left) return nullptr;
        if (m_end - m_at < n) {
            if (m_end > m_at) std::memmove(m_buffer.data(), m_buffer.data() + m_at, m_end - m_at);
            m_end -= m_at;
            m_at = 0;
            if (m_buffer.size() < std::max(n, READ_BYTES)) m_buffer.resize(std::max(n, READ_BYTES));
            while (m_end < n) {
                const ssize_t got = ::read(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return nullptr;
                m_end += static_cast<size_t>(got);
            }
        }
        const char* p = m_buffer.data() + m_at;
        m_at += n;
        m_left -= n;
        return p;
    }
    // Gives back the last n bytes next() took.
    void unget(size_t n) {
        m_at -= n;
        m_left += n;
    }

private:
    int m_fd = -1;
    uint64_t m_left = 0;
    std::vector<char> m_buffer;
    size_t m_at = 0, m_end = 0;
};

}  // namespace

bool replayLogs(const std::string& statePath, SavedBooks& books, int from, int below, bool checkRecords) {
    for (int generation = from; generation > 0 && generation < below; ++generation) {
        LogReader log;
        if (!log.open(journalPath(statePath, generation))) return false;
        while (log.left() >= 5) {
            const char* head = log.next(4);
            if (!head) break;
            int32_t length = 0;
            std::memcpy(&length, head, 4);
            log.unget(4);
            if (length < 5 || static_cast<uint64_t>(length) > log.left()) break;
            const char* data = log.next(static_cast<size_t>(length));
            if (!data) break;
            bson::BSONObj record;
            try {
                record = bson::BSONObj::fromBuffer(data, static_cast<size_t>(length));
            } catch (const bson::BSONException&) {
                log.unget(static_cast<size_t>(length));
                break;
            }
            try {
                applyChanges(books, record, checkRecords);
            } catch (const std::exception& e) {
                BROKER_ERROR(std::string("sim broker: a change-log record does not fit, the replay ends: ") + e.what());
                return false;
            }
        }
        if (log.left() != 0) {
            BROKER_WARN("sim broker: change log " + journalPath(statePath, generation) + " ends in a cut record");
            return false;
        }
    }
    return true;
}

SavedState readSavedBooks(const std::string& statePath, SavedBooks& books, int logsBelow) {
    std::string bytes;
    if (!utils::readWholeFile(statePath, bytes)) return SavedState::None;
    try {
        readBooks(bson::BSONObj::fromBuffer(bytes.data(), bytes.size()), books);
    } catch (const std::exception&) {
        return SavedState::Damaged;
    }
    bytes = std::string();
    if (books.header.tradingDay.size() != 8) return SavedState::Damaged;
    // A log missing, cut short or with a record that does not fit ends the replay: the books as
    // they stood after the last batch read.
    replayLogs(statePath, books, books.header.journal, logsBelow, true);
    return SavedState::Read;
}

SavedState readSavedState(const std::string& statePath, State& saved, int logsBelow) {
    SavedBooks books;
    const SavedState read = readSavedBooks(statePath, books, logsBelow);
    if (read != SavedState::Read) return read;
    try {
        books.toState(saved);
    } catch (const std::exception&) {
        return SavedState::Damaged;  // an order or a trade of the state file of the wrong shape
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
    if (m_journalBytes > m_timings.foldBytes && m_journalBytes > m_timings.foldRatio * stateBytes()) rotateJournal();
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
            const bool wholePositions = a.positionsRewritten || a.positions.size() < a.positionsSaved;
            const bool more = a.orders.size() > a.ordersSaved || a.trades.size() > a.tradesSaved ||
                              (!wholePositions && a.positions.size() > a.positionsSaved);
            if (!a.fundsChanged && !a.hashesChanged && !wholePositions && !more && a.ordersChanged.empty()) continue;
            bson::BSONObjBuilder change = accounts.subobjStart();
            change.append("id", a.id);
            if (a.fundsChanged || a.hashesChanged || wholePositions) {
                // Members by their names in the state file; what is not named stays as it is.
                bson::BSONObjBuilder head = change.subobjStart("head");
                if (a.fundsChanged) {
                    utils::writeField(head, "bankBalance", a.bankBalance);
                    utils::writeField(head, "preBalance", a.preBalance);
                    utils::writeField(head, "deposit", a.deposit);
                    utils::writeField(head, "withdraw", a.withdraw);
                    utils::writeField(head, "commission", a.commission);
                    utils::writeField(head, "closeProfit", a.closeProfit);
                }
                if (wholePositions) utils::writeField(head, "positions", a.positions);
                if (a.hashesChanged) {
                    utils::writeField(head, "userHash", a.userHash);
                    utils::writeField(head, "fundHash", a.fundHash);
                    utils::writeField(head, "bankHash", a.bankHash);
                }
            }
            // Orders and trades were pushed as documents that the record reuses; positions never are.
            auto put = [&change, this](const char* key, const auto& list, size_t from, const std::vector<size_t>& more,
                                       bool pushedAs = true) {
                bson::BSONArrayBuilder items = change.subarrayStart(key);
                auto one = [&](size_t i) {
                    bson::BSONObjBuilder item = items.subobjStart();
                    item.append("i", static_cast<long long>(i));
                    const bson::BSONObj* pushed = pushedAs ? pushedDoc(&list[i]) : nullptr;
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
            if (!wholePositions && a.positions.size() > a.positionsSaved)
                put("p", a.positions, a.positionsSaved, std::vector<size_t>(), false);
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
        a.positionsSaved = a.positions.size();
        a.positionsRewritten = false;
        a.fundsChanged = a.hashesChanged = false;
    }
}

bool SimBroker::startGeneration() {
    const int generation = m_generation + 1;
    m_state.journal = generation;
    const bool written = writeSnapshot(generation, stateDocument(m_state, m_statePath));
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
    m_folding.emplace_back(m_generation, m_journalBytes);
    m_journal = journal;
    m_generation = generation;
    m_journalBytes = 0;
    WriterItem item;
    item.fold = generation;
    toWriter(std::move(item));
}

int64_t SimBroker::stateBytes() {
    // The state file the log continues: the last one written, and the logs since that the writer
    // has yet to fold into one (a fold that lags must not make every log after it a fold).
    const int generation = m_snapshotGeneration.load();
    int64_t bytes = m_snapshotBytes.load();
    m_folding.erase(std::remove_if(m_folding.begin(), m_folding.end(),
                                   [generation](const std::pair<int, int64_t>& log) { return log.first < generation; }),
                    m_folding.end());
    for (const auto& log : m_folding) bytes += log.second;
    return bytes;
}

SimBroker::JournalFile::~JournalFile() {
    if (fd >= 0) ::close(fd);
}

bool SimBroker::writeSnapshot(int generation, const bson::BSONObj& doc) {
    std::lock_guard<std::mutex> lock(m_snapshotLock);
    // The module thread writes one for a new day while the writer may fold an older log.
    if (generation <= m_snapshotGeneration) return true;
    if (!writeDocument(doc, m_statePath)) return false;
    // The size first: the module's thread reads the generation, then the size.
    m_snapshotBytes = doc.objsize();
    m_snapshotGeneration = generation;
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
    {
        // A state file the module's thread wrote since (a new day) holds what no log says.
        std::lock_guard<std::mutex> lock(m_snapshotLock);
        if (m_books && m_snapshotGeneration > m_books->header.journal) m_books.reset();
    }
    if (!m_books) {
        auto books = std::make_unique<SavedBooks>();
        if (readSavedBooks(m_statePath, *books, 0) != SavedState::Read) {
            BROKER_ERROR("sim broker: cannot read the state file to fold its change logs " + m_statePath);
            return;
        }
        m_books = std::move(books);
    }
    // A newer state file holds these logs already.
    if (m_books->header.journal > generation) return;
    // Only the logs since the last fold are read: the books hold the rest. The records are this
    // process's own, each read as a whole document; a log that cannot be read to its end leaves
    // the files as they are.
    if (!replayLogs(m_statePath, *m_books, m_books->header.journal, generation, false)) {
        BROKER_ERROR("sim broker: cannot fold the change logs of " + m_statePath + " below " + std::to_string(generation));
        m_books.reset();
        return;
    }
    m_books->header.journal = generation;
    if (writeSnapshot(generation, m_books->document())) removeJournalsBelow(m_statePath, generation);
}

bson::BSONObj SimBroker::stateDocument(const State& state, const std::string& path) {
    // Room for the whole document at once: the last file of this path and what may have come
    // since, so that building a large one does not copy it over and over as it grows.
    std::error_code ec;
    const auto last = std::filesystem::file_size(path, ec);
    bson::BSONObjBuilder b(ec ? size_t(1) << 16 : static_cast<size_t>(last) * 2 + (size_t(1) << 16));
    state.toBson(b);
    return b.obj();
}

bool SimBroker::writeState(const State& state, const std::string& path) {
    return writeDocument(stateDocument(state, path), path);
}

bool SimBroker::writeDocument(const bson::BSONObj& doc, const std::string& path) {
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

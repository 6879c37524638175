// Public header of simbroker_core.
// A paper-trading broker module: accounts, instruments and rates from its INI file, orders filled
// on its own thread by a fill mode, books of positions and funds that follow the fills, bank
// transfers, settlement statements and password changes. Its accounts live in one state file of
// the application-data folder, and a new trading day rolls them over. It speaks the broker
// protocol to the service through the broker host.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/IBrokerModule.h"
#include "DayList.h"
#include "broker/ResponseBatch.h"
#include "records/BrokerRecords.h"
#include "records/ExchangeRecords.h"

namespace simbroker {

// How an order is filled: whole at its limit, half then the rest, left resting, or refused.
enum class FillMode { Limit, Partial, Resting, Reject };
bool parseFillMode(const std::string& text, FillMode& mode);

struct Instrument {
    zaduviriv::InstrumentDetail detail;
    zaduviriv::CommissionRateDetail commission;
    double marginRatio = 0.1;
    bool hasFillMode = false;
    FillMode fillMode = FillMode::Limit;
};

// One account and its books: what the state file keeps of it. Passwords only as crypt(3) hashes.
// Its members in the order the state file has them: the head, then the day's orders and trades
// (DayList, written by hand), then the statement.
#define KR_FIELDS_SimAccountHead(FIELD)                    \
    FIELD(std::string, id)                                 \
    FIELD(std::string, brokerId)                           \
    FIELD(std::string, userHash)                           \
    FIELD(std::string, fundHash)                           \
    FIELD(std::string, bankHash)                           \
    FIELD(std::string, bankAccount)                        \
    FIELD(double, bankBalance, 0)                          \
    FIELD(double, preBalance, 0)                           \
    FIELD(double, deposit, 0)                              \
    FIELD(double, withdraw, 0)                             \
    FIELD(double, commission, 0)                           \
    FIELD(double, closeProfit, 0)                          \
    FIELD(std::vector<zaduviriv::PositionDetail>, positions)
#define KR_FIELDS_SimAccountStatement(FIELD) \
    FIELD(std::string, statementDay)         \
    FIELD(std::string, statement)

struct AccountHead {
    KR_RECORD(AccountHead, KR_FIELDS_SimAccountHead)
};
struct AccountStatement {
    KR_RECORD(AccountStatement, KR_FIELDS_SimAccountStatement)
};

// positions: one per opening trade, Volume what is left; orders and trades: the day's;
// statement: the settlement statement of statementDay, the last day rolled over.
struct Account : AccountHead, AccountStatement {
    DayList<zaduviriv::OrderDetail> orders;
    DayList<zaduviriv::DealDetail> trades;

    // Members by their keys, those the document has (as a record reads them).
    void fromBson(const bson::BSONObj& doc);
    void toBson(bson::BSONObjBuilder& b) const;
    bool operator==(const Account& other) const;
    bool operator!=(const Account& other) const { return !(*this == other); }

    // Indices into orders of those still working (queued or part traded): beside the record, not
    // in it, and rebuilt when the orders are read.
    std::vector<size_t> working;
    // What the state file lacks of the account: orders and trades from these counts on, the
    // orders listed, the funds and positions, the passwords' hashes.
    size_t ordersSaved = 0;
    size_t tradesSaved = 0;
    std::vector<size_t> ordersChanged;
    // Positions from this count on; a close changes or removes older ones, and the whole list goes
    // then (an open only adds one: a list written whole at every open grows the log quadratically).
    size_t positionsSaved = 0;
    bool positionsRewritten = false;
    bool fundsChanged = false;
    bool hashesChanged = false;
    void indexWorking();
    static bool isWorking(const zaduviriv::OrderDetail& order);
    // The margin of the first marginCount positions (SIZE_MAX: none summed yet). Every order's
    // funds check asks for it: a pass over every position the day opened made each order slower
    // than the one before.
    mutable double marginSum = 0;
    mutable size_t marginCount = SIZE_MAX;

    double margin() const;
    // After a change of the positions other than an open (an open only adds one at the end).
    void positionsChanged() const { marginCount = SIZE_MAX; }
    double balance() const { return preBalance + deposit - withdraw + closeProfit - commission; }
    double available() const { return balance() - margin(); }
    zaduviriv::AccountDetail detail(const std::string& tradingDay) const;
};

// What the state file holds.
#define KR_FIELDS_SimState(FIELD)     \
    FIELD(int, journal, 0)            \
    FIELD(std::string, tradingDay)    \
    FIELD(int, nextSessionId, 1)      \
    FIELD(int, nextOrderSysId, 1)     \
    FIELD(int, nextTradeId, 1)        \
    FIELD(std::vector<Account>, accounts)

// journal: the first change log that continues the file (0: none does).
struct State {
    KR_RECORD(State, KR_FIELDS_SimState)
};

// The books as the state file and the change log hold them: each of the day's orders and trades
// stays the document it was written as, so that replaying change records and writing the file
// again never read nor rebuild the records.
struct SavedAccount {
    AccountHead head;
    std::vector<bson::BSONObj> orders;
    std::vector<bson::BSONObj> trades;
    AccountStatement statement;
};
struct SavedBooks {
    State header;  // every member of the state file but the accounts
    std::vector<SavedAccount> accounts;

    // The state file's document, byte for byte as the state itself writes it.
    bson::BSONObj document() const;
    // The state these books hold; throws (bson::BSONException) on a record of the wrong shape.
    void toState(State& state) const;
};

// Applies one batch of changes, as the change log holds it, to the books; throws
// (bson::BSONException, std::runtime_error) on a record that does not fit them, before any change.
// checkRecords reads every order and trade it carries as a record first (a restart); a fold takes
// the records this process wrote as they are.
void applyChanges(SavedBooks& books, const bson::BSONObj& changes, bool checkRecords = true);

// The state file and the change logs that continue it (those below the generation given), read
// as a restart reads them.
enum class SavedState { None, Read, Damaged };
SavedState readSavedState(const std::string& statePath, State& state, int logsBelow = INT_MAX);
SavedState readSavedBooks(const std::string& statePath, SavedBooks& books, int logsBelow = INT_MAX);
// Replays the change logs of the generations from..below-1 into the books, each record a batch of
// changes; a record cut short by the end of the process ends the log, and with it the replay. True
// when every one of them was there and read to its end.
bool replayLogs(const std::string& statePath, SavedBooks& books, int from, int below, bool checkRecords);
// The change log of a generation, beside the state file; the logs there, by generation.
std::string journalPath(const std::string& statePath, int generation);
std::vector<std::pair<int, std::string>> journals(const std::string& statePath);
void removeJournalsBelow(const std::string& statePath, int generation);

// The SHA-512 crypt(3) hash of the text with a random salt; "" on failure.
std::string hashPassword(const std::string& text);
bool checkPassword(const std::string& text, const std::string& hash);

struct SimBrokerTimings {
    // The change log is flushed to the disk this often while it grows. A sync makes the file
    // system commit, and appends wait for that: rarely, so that the order path seldom does.
    std::chrono::milliseconds saveDelay{5000};
    // The log is folded into a new state file once it is this large and foldRatio times the state
    // file it continues: each fold writes the whole state, so they come less often as it grows.
    int64_t foldBytes = 64 << 20;
    int64_t foldRatio = 4;
};

class SimBroker : public broker::IBrokerModule {
public:
    using Connection = std::shared_ptr<net::NetConnection>;
    // Seconds since the epoch; trading days and times are its date and time in UTC+8.
    using Clock = std::function<int64_t()>;

    explicit SimBroker(SimBrokerTimings timings = SimBrokerTimings(), Clock clock = Clock());
    ~SimBroker() override;

    bool init(const std::shared_ptr<utils::Configuration>& configuration) override;
    void handleRequest(const bson::BSONObj& content, int64_t seq, const Connection& conn) override;
    void onConnectionError(const bson::BSONObj& params, int64_t seq, const Connection& conn) override;
    void onDelay() override;

    const std::string& tradingDay() const { return m_state.tradingDay; }
    // The state file; empty when the application-data folder is unknown.
    const std::string& statePath() const { return m_statePath; }

    // Test hooks, run on the module's thread.
    // An order of the account placed by another terminal (its own session and source tag).
    void hookForeignOrder(const std::string& account, const std::string& instrument, int direction, int offset,
                          double price, int volume, const std::string& tag);
    // Push 3 to every stream.
    void hookInstrumentStatus(const std::string& instrument, int status);
    // Push 7 to the account's streams.
    void hookLoginError(const std::string& account, int errorId, const std::string& text);
    // Push 9 to the account's streams.
    void hookNotice(const std::string& account, const std::string& text);
    // The fill mode of one instrument, or of every instrument without its own when empty.
    void hookFillMode(FillMode mode, const std::string& instrument = std::string());

private:
    struct Session {
        std::string account;  // empty until a login succeeds
        int sessionId = 0;
        int nextRequestId = 1;
        int64_t streamSeq = -1;  // the "subscribe" call, -1 until one comes
        Connection conn;
    };
    using Handler = void (SimBroker::*)(const bson::BSONObj& content, int64_t seq, Session& session);

    bool loadConfiguration(const utils::Configuration& c);
    void reply(const bson::BSONObj& params, int64_t seq, const Connection& conn, int status = 0);
    void refuse(int64_t seq, const Connection& conn, int errorId, const std::string& text);
    void push(const std::string& account, int type, const bson::BSONObj& body);
    // The same with the params written by build(params), or as the record's fields.
    template <class Build>
    void pushBuilt(const std::string& account, const Build& build);
    // A day's order or trade, whose pushed document the change log takes again.
    void pushRecord(const std::string& account, int type, const zaduviriv::OrderDetail& record);
    void pushRecord(const std::string& account, int type, const zaduviriv::DealDetail& record);
    template <class R>
    void pushListed(const std::string& account, int type, const R& record);
    // The document last pushed of that record in this batch; null when it was not pushed.
    const bson::BSONObj* pushedDoc(const void* record) const;
    void post(std::function<void()> work);

    void login(const bson::BSONObj& content, int64_t seq, Session& session);
    void query(const bson::BSONObj& content, int64_t seq, Session& session);
    void order(const bson::BSONObj& content, int64_t seq, Session& session);
    void cancel(const bson::BSONObj& content, int64_t seq, Session& session);
    void queryBankAmount(const bson::BSONObj& content, int64_t seq, Session& session);
    void bankTransfer(const bson::BSONObj& content, int64_t seq, Session& session);
    void querySettlementInfo(const bson::BSONObj& content, int64_t seq, Session& session);
    void queryTransferSerial(const bson::BSONObj& content, int64_t seq, Session& session);
    void updateUserPassword(const bson::BSONObj& content, int64_t seq, Session& session);
    void updateTradingAccountPassword(const bson::BSONObj& content, int64_t seq, Session& session);
    // Replies "content" ErrorResponse after checking the old password against the hash and
    // storing the new one's.
    void changePassword(const bson::BSONObj& content, int64_t seq, Session& session, std::string Account::*hash);

    // Checks and books an order of the account; pushes what follows. The session ids and tag are
    // those of the terminal that placed it.
    void placeOrder(Account& account, zaduviriv::OrderDetail& o, double volume);
    void fill(Account& account, zaduviriv::OrderDetail& order, int volume);
    // Push 4 (insert) or 5 (action) with both forms of the order's identity.
    void pushOrderError(const std::string& account, int type, int errorId, const std::string& text,
                        const zaduviriv::OrderDetail& order);
    // The error text when the order cannot be placed; "" when it can.
    std::string checkOrder(Account& account, const zaduviriv::OrderDetail& order);
    // The opening trades a close of that order takes from, in the order they are closed.
    std::vector<zaduviriv::PositionDetail*> closable(Account& account, const zaduviriv::OrderDetail& order);
    FillMode fillModeOf(const std::string& instrument) const;
    // The settlement statement of the account as it stands, GBK text.
    std::string statement(const Account& account) const;

    // UTC+8 of the clock: "YYYYMMDD" and "HH:MM:SS".
    std::string today() const;
    std::string now() const;
    void readClock() const;
    // A new trading day: positions become history, orders and trades go, funds carry over.
    void rollOver(const std::string& day);
    void rollIfNewDay();

    // Reads the state file and its change logs into the accounts the INI file names; false when
    // the state file is damaged.
    bool loadState();
    // Something of the state changed (of the account, of one of its orders): it goes to the file
    // with the batch's replies.
    void changed();
    void changed(Account& account);
    void changedOrder(Account& account, size_t index);
    void changedHashes(Account& account);
    // Ends the batch: the changes go to the file first, then the replies and pushes go out.
    void scheduleFlush();
    void flush();
    void saveChanges();
    // The changes since the last save as one change-log record.
    bson::BSONObj changeRecord();
    void markSaved();
    // A new state file of the whole state and an empty change log after it (start, new day).
    bool startGeneration();
    // Continues in a new change log; the writer folds the old one into a new state file.
    void rotateJournal();
    // About the size of the state file the change log continues.
    int64_t stateBytes();
    // Writes the document as the state file of that generation, unless a later one is written.
    bool writeSnapshot(int generation, const bson::BSONObj& doc);
    static bson::BSONObj stateDocument(const State& state, const std::string& path);
    static bool writeState(const State& state, const std::string& path);
    static bool writeDocument(const bson::BSONObj& doc, const std::string& path);
    void writerLoop();
    // The writer's fold: its books, brought up to the logs below the generation, written as the
    // state file of that generation.
    void fold(int generation);

    struct JournalFile {
        int fd = -1;
        ~JournalFile();
    };
    // Work of the writer thread, in order: a log to sync, or logs to fold.
    struct WriterItem {
        std::shared_ptr<JournalFile> journal;
        int fold = 0;
    };
    void toWriter(WriterItem item);

    SimBrokerTimings m_timings;
    Clock m_clock;
    // The clock's last second and its texts.
    mutable int64_t m_clockSeconds = INT64_MIN;
    mutable std::string m_today, m_now;
    State m_state;
    std::map<std::string, Account*> m_accounts;  // into m_state.accounts, by id
    std::map<std::string, Instrument> m_instruments;
    std::vector<zaduviriv::ExchangeDetail> m_exchanges;
    std::vector<zaduviriv::BankDetail> m_banks;
    std::map<net::NetConnection*, Session> m_sessions;
    std::map<std::string, Handler> m_handlers;
    bool m_fixedDay = false;
    std::string m_sourceTag = "lmqv_pc";
    FillMode m_fillMode = FillMode::Limit;
    int m_frontId = 1;
    std::string m_statePath;
    // "order_times": one line "<steady-clock ns> <OrderRef>" per "order" as it arrives, for the
    // order-path benchmark; -1 when unset.
    int m_orderTimes = -1;
    // The batch: replies and pushes wait here until the changes behind them are in the file.
    broker::ResponseBatch m_out;
    // The batch's pushed documents of the day's orders and trades, by the record's place.
    std::vector<std::pair<const void*, bson::BSONObj>> m_pushed;
    bool m_flushPosted = false;
    bool m_ready = false;  // init is done: changes are saved from here on
    bool m_filling = false;  // holds the chunk pool's filler
    bool m_changed = false;
    bool m_needSnapshot = false;
    // The change log being written (module thread), its generation and size.
    std::shared_ptr<JournalFile> m_journal;
    int m_generation = 0;
    int64_t m_journalBytes = 0;
    size_t m_recordBytes = 0;  // the last record's size
    // The latest state file written and its size; both threads write them, under the lock.
    std::mutex m_snapshotLock;
    std::atomic<int> m_snapshotGeneration{0};
    std::atomic<int64_t> m_snapshotBytes{0};
    // The logs handed to the writer to fold (generation, size), until a state file holds them.
    std::vector<std::pair<int, int64_t>> m_folding;
    // The writer thread syncs the log and folds it into new state files; the module thread never
    // copies the books nor waits for the disk.
    std::thread m_writer;
    std::mutex m_writeLock;
    std::condition_variable m_writeWake;
    std::vector<WriterItem> m_toWrite;
    // A sync of the log is queued and the writer has not taken it yet; the last log asked for.
    std::atomic<bool> m_syncPending{false};
    std::shared_ptr<JournalFile> m_syncAsked;
    bool m_stopWriter = false;
    // The writer thread's own copy of the books as of its last fold (header.journal: the first log
    // they lack); null until read from the files.
    std::unique_ptr<SavedBooks> m_books;
};

}  // namespace simbroker

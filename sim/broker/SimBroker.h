// A paper-trading broker module: accounts, instruments and rates from its INI file, orders filled
// on its own thread by a fill mode, books of positions and funds that follow the fills, bank
// transfers, settlement statements and password changes. Its accounts live in one state file of
// the application-data folder, and a new trading day rolls them over. It speaks the broker
// protocol to the service through the broker host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "broker/IBrokerModule.h"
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
#define KR_FIELDS_SimAccount(FIELD)                        \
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
    FIELD(std::vector<zaduviriv::PositionDetail>, positions) \
    FIELD(std::vector<zaduviriv::OrderDetail>, orders)     \
    FIELD(std::vector<zaduviriv::DealDetail>, trades)      \
    FIELD(std::string, statementDay)                       \
    FIELD(std::string, statement)

// positions: one per opening trade, Volume what is left; orders and trades: the day's;
// statement: the settlement statement of statementDay, the last day rolled over.
struct Account {
    KR_RECORD(Account, KR_FIELDS_SimAccount)

    // Indices into orders of those still working (queued or part traded): beside the record, not
    // in it, and rebuilt when the orders are read.
    std::vector<size_t> working;
    void indexWorking();
    static bool isWorking(const zaduviriv::OrderDetail& order);

    double margin() const;
    double balance() const { return preBalance + deposit - withdraw + closeProfit - commission; }
    double available() const { return balance() - margin(); }
    zaduviriv::AccountDetail detail(const std::string& tradingDay) const;
};

// What the state file holds.
#define KR_FIELDS_SimState(FIELD)     \
    FIELD(std::string, tradingDay)    \
    FIELD(int, nextSessionId, 1)      \
    FIELD(int, nextOrderSysId, 1)     \
    FIELD(int, nextTradeId, 1)        \
    FIELD(std::vector<Account>, accounts)

struct State {
    KR_RECORD(State, KR_FIELDS_SimState)
};

// The SHA-512 crypt(3) hash of the text with a random salt; "" on failure.
std::string hashPassword(const std::string& text);
bool checkPassword(const std::string& text, const std::string& hash);

struct SimBrokerTimings {
    // A change reaches the state file this long after it, at the latest.
    std::chrono::milliseconds saveDelay{500};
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
    // A new trading day: positions become history, orders and trades go, funds carry over.
    void rollOver(const std::string& day);
    void rollIfNewDay();

    // Reads the state file into the accounts the INI file names; false when it is damaged.
    bool loadState();
    // Saves the state within the save delay (at once without a module thread).
    void changed();
    // Hands a copy of the state to the writer thread (writes it here without one).
    void saveState();
    static bool writeState(const State& state, const std::string& path);
    void writerLoop();

    SimBrokerTimings m_timings;
    Clock m_clock;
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
    std::unique_ptr<boost::asio::steady_timer> m_saveTimer;
    bool m_savePending = false;
    // The writer thread takes the latest copy; the module thread never waits for the disk.
    std::thread m_writer;
    std::mutex m_writeLock;
    std::condition_variable m_writeWake;
    std::unique_ptr<State> m_toWrite;
    bool m_stopWriter = false;
};

}  // namespace simbroker

// A paper-trading broker module: accounts, instruments and rates from its INI file, orders filled
// on its own thread by a fill mode, books of positions and funds that follow the fills. It speaks
// the broker protocol to the service through the broker host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

struct Account {
    std::string id;
    std::string passwordHash;  // crypt(3) SHA-512, never the text
    std::string brokerId;
    double preBalance = 0;
    double deposit = 0;
    double withdraw = 0;
    double commission = 0;
    double closeProfit = 0;
    std::vector<zaduviriv::PositionDetail> positions;  // one per opening trade, Volume what is left
    std::vector<zaduviriv::OrderDetail> orders;        // the day's
    std::vector<zaduviriv::DealDetail> trades;         // the day's

    double margin() const;
    double balance() const { return preBalance + deposit - withdraw + closeProfit - commission; }
    double available() const { return balance() - margin(); }
    zaduviriv::AccountDetail detail(const std::string& tradingDay) const;
};

// The SHA-512 crypt(3) hash of the text with a random salt; "" on failure.
std::string hashPassword(const std::string& text);
bool checkPassword(const std::string& text, const std::string& hash);

class SimBroker : public broker::IBrokerModule {
public:
    using Connection = std::shared_ptr<net::NetConnection>;
    // Where a reply or push goes; the default sends it on the connection.
    using Sender = std::function<void(const bson::BSONObj& params, int64_t seq, const Connection& conn, int status)>;

    SimBroker();
    ~SimBroker() override;

    bool init(const std::shared_ptr<utils::Configuration>& configuration) override;
    void handleRequest(const bson::BSONObj& content, int64_t seq, const Connection& conn) override;
    void onConnectionError(const bson::BSONObj& params, int64_t seq, const Connection& conn) override;
    void onDelay() override;

    const std::string& tradingDay() const { return m_tradingDay; }

private:
    struct Session {
        std::string account;  // empty until a login succeeds
        int sessionId = 0;
        int nextRequestId = 1;
        int64_t streamSeq = -1;  // the "subscribe" call, -1 until one comes
        Connection conn;
    };

    bool loadConfiguration(const utils::Configuration& c);
    void reply(const bson::BSONObj& params, int64_t seq, const Connection& conn, int status = 0);
    void refuse(int64_t seq, const Connection& conn, int errorId, const std::string& text);
    void push(const std::string& account, int type, const bson::BSONObj& body);

    void login(const bson::BSONObj& content, int64_t seq, Session& session);
    void query(const std::string& func, const bson::BSONObj& content, int64_t seq, Session& session);
    void order(const bson::BSONObj& content, int64_t seq, Session& session);
    void cancel(const bson::BSONObj& content, int64_t seq, Session& session);
    void fill(Account& account, zaduviriv::OrderDetail& order, int volume);
    // Push 4 (insert) or 5 (action) with both forms of the order's identity.
    void pushOrderError(const std::string& account, int type, int errorId, const std::string& text,
                        const zaduviriv::OrderDetail& order);
    // The error text when the order cannot be placed; "" when it can.
    std::string checkOrder(const Account& account, const zaduviriv::OrderDetail& order) const;
    // The opening trades a close of that order takes from, in the order they are closed.
    std::vector<zaduviriv::PositionDetail*> closable(Account& account, const zaduviriv::OrderDetail& order);
    FillMode fillModeOf(const std::string& instrument) const;
    std::string now() const;

    std::map<std::string, Account> m_accounts;
    std::map<std::string, Instrument> m_instruments;
    std::vector<zaduviriv::ExchangeDetail> m_exchanges;
    std::vector<zaduviriv::BankDetail> m_banks;
    std::map<net::NetConnection*, Session> m_sessions;
    std::string m_tradingDay;
    std::string m_sourceTag = "lmqv_pc";
    FillMode m_fillMode = FillMode::Limit;
    int m_frontId = 1;
    int m_nextSessionId = 1;
    int m_nextOrderSysId = 1;
    int m_nextTradeId = 1;
};

}  // namespace simbroker

// Public header of TradingMonitor.
// The per-user trading monitor: order-rate alarms on the orders the user feeds it, and a check
// thread that compares each main account's positions with the broker's and with the sum of its
// sub-accounts', raising throttled alarms through its signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>
#include <log4cxx/logger.h>

#include "net/bson/bson.h"
#include "records/AccountInfo.h"
#include "records/BrokerRecords.h"
#include "records/TradeRecords.h"

namespace zaduviriv {

class CTraderClient;

enum ALARMTYPE {
    ALARM_ORDER_RATE = 0,        // too many orders of one account within the window
    ALARM_POSITION = 1,          // the service's positions differ from the broker's
    ALARM_POSITION_STATICS = 2,  // a main account's statistics differ from its sub-accounts' sum
};

// Always held by a shared pointer: the check thread holds one until it ends. The owner writes
// the settings before start() and calls stop() before it lets the monitor go.
class TradingMonitor : public std::enable_shared_from_this<TradingMonitor> {
public:
    using PositionList = std::vector<std::shared_ptr<CFtPositionDetail>>;
    using StaticsList = std::vector<std::shared_ptr<CFtPositionStatics>>;
    // The trader client of a user name and account; empty when there is none.
    using ClientFinder = std::function<std::shared_ptr<CTraderClient>(const std::string&, const CAccountInfo&)>;
    // Whole seconds since 1970.
    using Clock = std::function<std::int64_t()>;

    // The eight switches and thresholds start unset (2147483647); the owner writes them.
    explicit TradingMonitor(const std::string& userName);
    ~TradingMonitor();
    TradingMonitor(const TradingMonitor&) = delete;
    TradingMonitor& operator=(const TradingMonitor&) = delete;

    // Seams: where the trader clients come from (default: the trader-client manager) and the
    // clock of the alarm throttle (default: the system clock). Set before the monitor is shared.
    void setClientFinder(ClientFinder finder);
    void setClock(Clock clock);

    // Replaces the account list (main and sub-accounts). Any thread.
    void setAccounts(const std::vector<CAccountInfo>& accounts);

    // Starts the detached check thread on checkAllPosition, holding the monitor until it ends.
    void start();
    // Clears the running flag for good and wakes the check thread's pause at once; a round under
    // way still finishes.
    void stop();
    // The check thread's body, on whatever thread runs it: sets the running flag (unless stop()
    // came first), then a round over the main accounts and a pause of m_nCheckInterval seconds
    // while the flag is set.
    void checkAllPosition();

    // The feeding thread's calls: every order push and every deal push of an own account.
    void onOrder(const CFtOrderDetail& order);
    void markTraded(const CFtDealDetail& deal);

    // The two position checks of one main account (the check thread's round).
    void checkPosition(const CAccountInfo& account);
    void checkPositionStatics(const CAccountInfo& account, const std::vector<CAccountInfo>& accounts);

    // True when the service's position details and the broker's differ: records match on
    // instrument, trade id and trading day; zero-volume records on either side count for nothing.
    static bool comparePositions(const PositionList& service, const std::vector<PositionDetail>& counter);
    // True when a main account's statistics differ from the sum of its sub-accounts' (per
    // instrument, direction and hedge flag), or the two sides hold positions in a different
    // number of instruments.
    static bool comparePositionStatics(const std::vector<StaticsList>& subAccounts, const StaticsList& main);
    // Today's (today) or the history volume of the first record of the instrument, direction and
    // hedge flag; 0 when there is none.
    static int getStaticsVolume(const StaticsList& list, const std::string& instrument, int direction,
                                int hedgeFlag, bool today);

    // From the user's trader client of the account, once it is logged in and initialised; else
    // false with {"succss": false} in error.
    bool queryPositions(const CAccountInfo& account, PositionList& positions, bson::BSONObj& error);
    bool queryPositionStatics(const CAccountInfo& account, StaticsList& statics, bson::BSONObj& error);
    // The broker's position details through the client's blocking call; without a client both
    // outputs stay untouched. A non-empty error is a failure.
    void queryPositionCTP(const CAccountInfo& account, std::vector<PositionDetail>& positions, bson::BSONObj& error);

    // Raises the alarm unless its key (account key, ";", type) was raised m_nAlarmInterval
    // seconds ago or less.
    void sendmsg(ALARMTYPE type, const std::string& text, const CAccountInfo& account);
    // The sub-account name, or the account id for a main account.
    static std::string getAccountName(const CAccountInfo& account);

    // Raised on the thread of the alarm (the feeding thread or the check thread), outside every
    // lock of the monitor; a slot must not block.
    boost::signals2::signal<void(ALARMTYPE, const std::string&, const CAccountInfo&)> sigAlarm;

private:
    log4cxx::LoggerPtr m_logger;  // the root logger
    std::shared_mutex m_accountsMutex;

public:
    // Settings, written by the owner before start() (read by both threads afterwards).
    int m_nMainAccountOrderSeconds;
    int m_nMainAccountOrderCount;
    int m_nSubAccountOrderSeconds;
    int m_nSubAccountOrderCount;
    int m_nCheckMainAccountOrders;
    int m_nCheckSubAccountOrders;
    int m_nCheckPosition;
    int m_nCheckPositionStatics;

private:
    // The rate window of one account key and its check.
    void checkOrderRate(const CFtOrderDetail& order);
    std::shared_ptr<CTraderClient> findClient(const CAccountInfo& account);
    void resetTradeCounter(const std::string& key);
    int readTradeCounter(const std::string& key);
    void info(const std::string& text);

    std::vector<CAccountInfo> m_accounts;  // guarded by m_accountsMutex
    // The feeding thread's alone.
    std::map<std::string, std::deque<CFtOrderDetail>> m_orderWindows;
    std::map<std::string, CFtOrderDetail> m_seenOrders;
    std::map<std::string, std::int64_t> m_alarmTimes;  // guarded by m_alarmMutex
    std::mutex m_alarmMutex;
    std::shared_mutex m_tradeCounterMutex;
    std::map<std::string, int> m_tradeCounters;  // guarded by m_tradeCounterMutex

public:
    int m_nCheckInterval;  // seconds between two rounds
    int m_nAlarmInterval;  // seconds an alarm key stays quiet

private:
    std::atomic<bool> m_bRunning{false};
    bool m_bStopped = false;  // guarded by m_sleepMutex
    // The pause between rounds waits on this, so stop() ends it at once.
    std::mutex m_sleepMutex;
    std::condition_variable m_sleepWake;
    const std::string m_strUserName;
    ClientFinder m_findClient;
    Clock m_clock;
};

}  // namespace zaduviriv

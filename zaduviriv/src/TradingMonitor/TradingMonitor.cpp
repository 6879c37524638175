/*
 * Watches one user's accounts from two threads. The feeding thread passes orders through a
 * per-account window that detects bursts, and counts deals; the check thread goes round the main
 * accounts and compares position sets. The deal counters link the two: a check zeroes the
 * account's counter, queries both sides and gives up if a deal came in between. A client that is
 * missing or not ready ends a check without an alarm. Alarms from both threads pass through
 * sendmsg, which throttles them per account and type before raising the signal.
 */
#include "TradingMonitor/TradingMonitor.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <set>
#include <thread>
#include <tuple>

#include "TraderClient/TraderClient.h"
#include "TraderClient/TraderClientManager.h"
#include "utils/BsonUtils.h"
#include "utils/LogCenter.h"
#include "utils/TimeUtils.h"

namespace zaduviriv {

namespace {

// What an unset setting does depends on its test: the order switches are compared with 0, so unset
// counts as on, while the position checks ask for exactly 1, so unset is off. An unset order count
// asks for 2147483647 orders before a rate alarm.
constexpr int kUnset = std::numeric_limits<int>::max();

std::int64_t systemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The insert time of an order in seconds; false when the date or time is not a complete
// "YYYYMMDD hh:mm:ss" (an empty time must not count as midnight of 1970).
bool insertTime(const CFtOrderDetail& order, std::int64_t& seconds) {
    // Separators are skipped and digits counted: a date with or without dashes plus a full time
    // gives 8 + 6 = 14. An empty time gives 8 and one such as 9:30:00 gives 13, so both are
    // refused.
    const std::string text = order.m_strInsertDate + " " + order.m_strInsertTime;
    size_t digits = 0;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)))
            ++digits;
        else if (c != '-' && c != ' ' && c != ':')
            return false;
    }
    if (digits != 14) return false;
    try {
        seconds = utils::parseDateTime(text);
    } catch (...) {
        return false;
    }
    return true;
}

bson::BSONObj queryFailed() {
    bson::BSONObjBuilder b;
    b.append("succss", false);
    return b.obj();
}

}  // namespace

TradingMonitor::TradingMonitor(const std::string& userName)
    : m_logger(log4cxx::Logger::getRootLogger()),
      m_nMainAccountOrderSeconds(kUnset),
      m_nMainAccountOrderCount(kUnset),
      m_nSubAccountOrderSeconds(kUnset),
      m_nSubAccountOrderCount(kUnset),
      m_nCheckMainAccountOrders(kUnset),
      m_nCheckSubAccountOrders(kUnset),
      m_nCheckPosition(kUnset),
      m_nCheckPositionStatics(kUnset),
      m_nCheckInterval(kUnset),
      m_nAlarmInterval(kUnset),
      m_strUserName(userName),
      m_findClient([](const std::string& user, const CAccountInfo& account) {
          return CTraderClientManager::instance()->findClient(user, account);
      }),
      m_clock(systemSeconds) {}

TradingMonitor::~TradingMonitor() = default;

void TradingMonitor::setClientFinder(ClientFinder finder) { m_findClient = std::move(finder); }

void TradingMonitor::setClock(Clock clock) { m_clock = std::move(clock); }

void TradingMonitor::setAccounts(const std::vector<CAccountInfo>& accounts) {
    std::unique_lock<std::shared_mutex> lock(m_accountsMutex);
    m_accounts = accounts;
}

void TradingMonitor::info(const std::string& text) {
    if (m_logger->isInfoEnabled()) m_logger->forcedLogLS(log4cxx::Level::getInfo(), text, LOG4CXX_LOCATION);
}

// ---- Order rate.

void TradingMonitor::onOrder(const CFtOrderDetail& order) {
    // Every status change of an order is pushed again: only its first sighting counts.
    if (!m_seenOrders.emplace(order.m_strTagKey, order).second) return;
    checkOrderRate(order);
}

void TradingMonitor::checkOrderRate(const CFtOrderDetail& order) {
    const CAccountInfo& account = order.m_accountInfo;
    const std::string key = account.toKey();
    auto found = m_orderWindows.find(key);
    if (found == m_orderWindows.end()) {
        // The first order of an account only opens its window: it raises no alarm, whatever the
        // count, and is kept even when the check is switched off.
        m_orderWindows[key].push_back(order);
        return;
    }
    const bool main = account.m_strSubAccount.empty();
    const int seconds = main ? m_nMainAccountOrderSeconds : m_nSubAccountOrderSeconds;
    const int count = main ? m_nMainAccountOrderCount : m_nSubAccountOrderCount;
    const int enabled = main ? m_nCheckMainAccountOrders : m_nCheckSubAccountOrders;
    if (enabled == 0) return;

    // Room is made before the push, so with a positive count the window holds at most that many.
    // With count 3 and 10 seconds, orders at 0, 4 and 8 s fill it and 8 - 0 = 8 raises the alarm;
    // one at 20 s pushes out the first, and 20 - 4 = 16 stays quiet. A count of 0 empties the
    // window each time, and the size of 1 after the push does not equal it, so nothing is raised.
    std::deque<CFtOrderDetail>& window = found->second;
    while (!window.empty() && static_cast<std::int64_t>(window.size()) >= count) window.pop_front();
    window.push_back(order);
    if (static_cast<std::int64_t>(window.size()) != count) return;

    std::int64_t first = 0;
    std::int64_t last = 0;
    if (!insertTime(window.front(), first) || !insertTime(window.back(), last)) return;
    if (seconds >= last - first) {
        sendmsg(ALARM_ORDER_RATE,
                "[监控] 账号" + getAccountName(account) + "在" + std::to_string(seconds) + "秒内委托数量超过阈值" +
                    std::to_string(count) + "笔",
                account);
    }
}

void TradingMonitor::markTraded(const CFtDealDetail& deal) {
    if (!deal.m_accountInfo.m_strSubAccount.empty()) return;
    std::unique_lock<std::shared_mutex> lock(m_tradeCounterMutex);
    ++m_tradeCounters[deal.m_accountInfo.toKey()];
}

// Both position checks use the same counter in the order reset, query, read. In a round they run
// one after the other; two checks of one account at once would wipe each other's marks.
void TradingMonitor::resetTradeCounter(const std::string& key) {
    std::unique_lock<std::shared_mutex> lock(m_tradeCounterMutex);
    m_tradeCounters[key] = 0;
}

int TradingMonitor::readTradeCounter(const std::string& key) {
    std::shared_lock<std::shared_mutex> lock(m_tradeCounterMutex);
    // A lookup with [] would insert a missing key, which the shared lock does not permit while
    // other readers are inside.
    const auto found = m_tradeCounters.find(key);
    return found == m_tradeCounters.end() ? 0 : found->second;
}

// ---- Check thread.

void TradingMonitor::start() {
    // shared_from_this throws unless a shared pointer owns the monitor. The captured copy keeps it
    // alive in the detached thread, so dropping the owner's pointer without stop() leaves the
    // rounds running.
    std::shared_ptr<TradingMonitor> self = shared_from_this();
    std::thread([self] { self->checkAllPosition(); }).detach();
}

void TradingMonitor::stop() {
    {
        // Under the pause's mutex, so the flag cannot change between the thread's test and its wait.
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_bStopped = true;
        m_bRunning = false;
    }
    m_sleepWake.notify_all();
}

void TradingMonitor::checkAllPosition() {
    {
        // The body sets the flag itself, however the thread was started; a stop that came first
        // still wins.
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        if (!m_bStopped) m_bRunning = true;
    }
    while (m_bRunning) {
        info("checkAllPosition begin");
        std::vector<CAccountInfo> accounts;
        {
            std::shared_lock<std::shared_mutex> lock(m_accountsMutex);
            // Copied so that the slow broker queries run without the lock; a setAccounts during
            // the round takes effect in the next one.
            accounts = m_accounts;
        }
        for (const CAccountInfo& account : accounts) {
            if (!account.m_strSubAccount.empty()) continue;
            checkPosition(account);
            checkPositionStatics(account, accounts);
        }
        info("checkAllPosition end");
        std::unique_lock<std::mutex> lock(m_sleepMutex);
        // The predicate is tested before waiting and after each wake-up: a stop during the round
        // skips the pause, and a spurious wake-up does not cut it short.
        m_sleepWake.wait_for(lock, std::chrono::seconds(m_nCheckInterval), [this] { return !m_bRunning; });
    }
    info("checkAllPosition exit");
}

// ---- Position checks.

void TradingMonitor::checkPosition(const CAccountInfo& account) {
    info("checkPosition" + account.m_strAccountID + account.m_strSubAccount);
    if (m_nCheckPosition != 1) return;
    const std::string key = account.toKey();
    resetTradeCounter(key);
    try {
        PositionList service;
        bson::BSONObj error;
        if (!queryPositions(account, service, error)) return;
        std::vector<PositionDetail> counter;
        queryPositionCTP(account, counter, error);
        if (!error.isEmpty()) {
            info("queryPositionCTP error: " + utils::bsonToJson(error));
            return;
        }
        // A deal during the queries makes the two sides of different moments.
        if (readTradeCounter(key) != 0) return;
        if (comparePositions(service, counter)) {
            sendmsg(ALARM_POSITION,
                    "[监控] 账号" + getAccountName(account) + "持仓发现异常, 请关闭所有Veltrane客户端重启", account);
        }
    } catch (...) {
        KR_LOG(utils::LOG_ERROR, "TradingMonitor checkPosition %s%s stopped: %s", account.m_strAccountID.c_str(),
               account.m_strSubAccount.c_str(), utils::exceptionText());
    }
}

void TradingMonitor::checkPositionStatics(const CAccountInfo& account, const std::vector<CAccountInfo>& accounts) {
    info("checkPositionStatics " + account.m_strAccountID + account.m_strSubAccount);
    if (m_nCheckPositionStatics != 1) return;
    std::vector<CAccountInfo> subAccounts;
    for (const CAccountInfo& other : accounts) {
        if (!other.m_strSubAccount.empty() && other.m_nPlatformID == account.m_nPlatformID &&
            other.m_nBrokerID == account.m_nBrokerID && other.m_strAccountID == account.m_strAccountID &&
            other.m_nAccountType == account.m_nAccountType)
            subAccounts.push_back(other);
    }
    // Without sub-accounts the sum would be 0, and any position of the main account would look
    // like a difference.
    if (subAccounts.empty()) return;
    const std::string key = account.toKey();
    resetTradeCounter(key);
    // The client's getter throws for a sub-account it has no book of yet; on the check thread
    // that must end the check, not the process.
    try {
        bson::BSONObj error;
        StaticsList main;
        if (!queryPositionStatics(account, main, error)) return;
        std::vector<StaticsList> subs(subAccounts.size());
        // One sub-account that cannot be read ends the whole check: a partial sum could differ
        // from the main account for no real reason.
        for (size_t i = 0; i < subAccounts.size(); ++i)
            if (!queryPositionStatics(subAccounts[i], subs[i], error)) return;
        if (readTradeCounter(key) != 0) return;
        if (comparePositionStatics(subs, main)) {
            sendmsg(ALARM_POSITION_STATICS,
                    "[监控] 账号" + getAccountName(account) + "持仓与子账号持仓和不一致, 请关闭所有Veltrane客户端重启",
                    account);
        }
    } catch (...) {
        KR_LOG(utils::LOG_ERROR, "TradingMonitor checkPositionStatics %s%s stopped: %s",
               account.m_strAccountID.c_str(), account.m_strSubAccount.c_str(), utils::exceptionText());
    }
}

bool TradingMonitor::comparePositions(const PositionList& service, const std::vector<PositionDetail>& counter) {
    // Without the direction: the broker's detail and the service's agree on these three.
    using Key = std::tuple<std::string, std::string, std::string>;
    // Matched records are erased, so what stays in left is what the broker lacks, and a repeated
    // broker record finds nothing and counts as a difference. Of two service records with one key,
    // emplace keeps the first.
    std::map<Key, int> left;
    for (const auto& position : service) {
        if (!position) continue;
        left.emplace(Key(position->m_strInstrumentID, position->m_strTradeID, position->m_strTradingDay),
                     position->m_nVolume);
    }
    for (const PositionDetail& position : counter) {
        if (position.Volume == 0) continue;
        const auto found = left.find(Key(position.InstrumentID, position.TradeID, position.TradingDay));
        if (found == left.end() || found->second != position.Volume) return true;
        left.erase(found);
    }
    // Volumes are summed instead of testing for an empty map, since zero-volume service records
    // stay in it. Service A 2 and B 0 against broker A 2: A is erased, B adds 0, no difference. If
    // the broker lacks A, the rest is 2 and the result true.
    std::int64_t rest = 0;
    for (const auto& entry : left) rest += entry.second;
    return rest >= 1;
}

int TradingMonitor::getStaticsVolume(const StaticsList& list, const std::string& instrument, int direction,
                                     int hedgeFlag, bool today) {
    for (const auto& statics : list) {
        if (statics && statics->m_strInstrumentID == instrument && statics->m_nDirection == direction &&
            statics->m_nHedgeFlag == hedgeFlag)
            return today ? statics->m_nTodayPosition : statics->m_nHistoryPosition;
    }
    return 0;
}

bool TradingMonitor::comparePositionStatics(const std::vector<StaticsList>& subAccounts, const StaticsList& main) {
    const auto holds = [](const std::shared_ptr<CFtPositionStatics>& s) {
        return s && (s->m_nTodayPosition != 0 || s->m_nHistoryPosition != 0);
    };
    std::set<std::string> mainInstruments;
    for (const auto& statics : main) {
        if (!holds(statics)) continue;
        mainInstruments.insert(statics->m_strInstrumentID);
        const std::string& instrument = statics->m_strInstrumentID;
        // Today's and history volumes are balanced separately, so a surplus in one cannot hide a
        // shortage in the other. Main 5 and 3 against subs 2 and 1 plus 3 and 2 leaves 0 and 0; if
        // the second sub-account held 2 today instead of 3, today would keep 1 and the result be
        // true.
        std::int64_t today = statics->m_nTodayPosition;
        std::int64_t history = statics->m_nHistoryPosition;
        for (const StaticsList& sub : subAccounts) {
            today -= getStaticsVolume(sub, instrument, statics->m_nDirection, statics->m_nHedgeFlag, true);
            history -= getStaticsVolume(sub, instrument, statics->m_nDirection, statics->m_nHedgeFlag, false);
        }
        if (today != 0 || history != 0) return true;
    }
    // The loop above starts from the main account's records and cannot see an instrument held by
    // sub-accounts alone. Once it has passed, each main instrument is also held by some
    // sub-account, so equal sizes mean equal sets: main with A against subs with A and B gives 1
    // and 2, a difference.
    std::set<std::string> subInstruments;
    for (const StaticsList& sub : subAccounts)
        for (const auto& statics : sub)
            if (holds(statics)) subInstruments.insert(statics->m_strInstrumentID);
    return mainInstruments.size() != subInstruments.size();
}

// ---- Queries.

std::shared_ptr<CTraderClient> TradingMonitor::findClient(const CAccountInfo& account) {
    return m_findClient ? m_findClient(m_strUserName, account) : nullptr;
}

namespace {

// The client's records of the account's book when the client is logged in and initialised.
template <class List, class Get>
bool queryReady(const std::shared_ptr<CTraderClient>& client, const CAccountInfo& account, List& out,
                bson::BSONObj& error, Get get) {
    // A client still initialising is refused like a missing one, and out stays as it was.
    if (client && client->isLogined() && client->isInitDone()) {
        out = get(*client, account.m_strSubAccount);
        return true;
    }
    error = queryFailed();
    return false;
}

}  // namespace

bool TradingMonitor::queryPositions(const CAccountInfo& account, PositionList& positions, bson::BSONObj& error) {
    return queryReady(findClient(account), account, positions, error,
                      [](CTraderClient& c, const std::string& sub) { return c.getPositions(sub); });
}

bool TradingMonitor::queryPositionStatics(const CAccountInfo& account, StaticsList& statics, bson::BSONObj& error) {
    return queryReady(findClient(account), account, statics, error,
                      [](CTraderClient& c, const std::string& sub) { return c.getPositionStatics(sub); });
}

void TradingMonitor::queryPositionCTP(const CAccountInfo& account, std::vector<PositionDetail>& positions,
                                      bson::BSONObj& error) {
    if (const std::shared_ptr<CTraderClient> client = findClient(account))
        client->queryPositionDetail(positions, &error);
}

// ---- Alarms.

std::string TradingMonitor::getAccountName(const CAccountInfo& account) { return account.getAccountName(); }

void TradingMonitor::sendmsg(ALARMTYPE type, const std::string& text, const CAccountInfo& account) {
    const std::string accountKey = account.toKey();
    // The type is part of the key, so a position alarm does not silence a rate alarm of the same
    // account.
    const std::string key = accountKey + ";" + std::to_string(static_cast<int>(type));
    const std::int64_t now = m_clock();
    bool known = false;
    {
        // Tested and stamped in one step: both threads raise alarms.
        std::lock_guard<std::mutex> lock(m_alarmMutex);
        const auto found = m_alarmTimes.find(key);
        if (found != m_alarmTimes.end()) {
            // The limit is inclusive: with an interval of 60 and an alarm at second 100, one at
            // 160 is dropped and one at 161 goes out. A dropped alarm does not renew the stamp, so
            // a lasting condition is reported again after the interval.
            if (static_cast<std::int64_t>(m_nAlarmInterval) >= now - found->second) return;
            known = true;
        }
        m_alarmTimes[key] = now;
    }
    info(accountKey + (known ? "sendmsg" : "sendmsg, ") + text);
    sigAlarm(type, text, account);
}

}  // namespace zaduviriv

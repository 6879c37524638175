// Public header of trading.
// The book of one instrument inside one account book: its orders, deals, deal statistics,
// position details and statistics, the order tasks trading it, the latest quote and the money
// aggregates the account sums into its funds.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "books/AccountDynamics.h"
#include "records/BrokerRecords.h"
#include "records/OrderKeys.h"
#include "records/TaskRecords.h"
#include "records/TradeRecords.h"
#include "records/TraderInstrument.h"

namespace zaduviriv {

class CFtQuoteRequest;
class CTraderClient;
class CTraderSubAccount;
class Task;
struct TraderTestAccess;

// Always held by a shared pointer; callbacks that outlive a call (the quote callback, the order
// re-query reply) hold it by one. No lock of its own: the client serialises every call.
class CTraderInstrumentRef : public std::enable_shared_from_this<CTraderInstrumentRef> {
public:
    using OrderMap = std::map<std::string, std::shared_ptr<CFtOrderDetail>>;
    using DealMap = std::map<std::string, std::shared_ptr<CFtDealDetail>>;
    using DealStaticsMap = std::map<std::string, std::shared_ptr<CFtDealStatics>>;
    using PositionMap = std::map<std::string, std::shared_ptr<CFtPositionDetail>>;
    // By (direction, hedge flag).
    using PositionStaticsMap = std::map<std::pair<int, int>, std::shared_ptr<CFtPositionStatics>>;
    using TaskMap = std::map<int, std::shared_ptr<Task>>;

    // The dynamics start at zero; instrument may be empty.
    CTraderInstrumentRef(const std::string& instrumentId, const std::shared_ptr<CTraderInstrument>& instrument,
                         const std::shared_ptr<CTraderClient>& client, const std::shared_ptr<CTraderSubAccount>& owner);
    ~CTraderInstrumentRef();

    // ---- Quotes, orders, errors.
    // Subscribes the instrument's quotes (onPrice) and keeps the new handle.
    void subscribeQuote();
    void initOrder(const std::vector<OrderDetail>& orders);
    std::shared_ptr<CFtOrderDetail> onOrder(const OrderDetail& order);
    void onOrderInsertError(const OrderTag& tag, int errorId, const std::string& errorMsg);
    void onOrderActionError(const OrderTag& tag, int errorId, const std::string& errorMsg);
    // The reply of the order re-query after a cancel error 25 or 26.
    void onQueryOrderReply(const OrderTag& tag, const std::vector<OrderDetail>& orders, const bson::BSONObj& error);

    // ---- Tasks.
    // A new Task (through the client's task factory), kept and not started; empty when the id is
    // held already.
    std::shared_ptr<Task> createTask(const std::shared_ptr<CFtTaskDetail>& detail);
    void updateOrderTask(CFtTaskDetail detail);
    bool updateTask(const CFtTaskOpRecord& record, int taskId);
    bool removeTask(int taskId);
    bool startTask(int taskId);
    int withdrawlAllTask(const std::string& user, const std::string& reason);
    void onTaskChanged(const std::shared_ptr<Task>& task);
    std::shared_ptr<CFtOrderDetail> findOrder(const OrderTag& tag, const std::shared_ptr<CFtTaskDetail>& detail);
    std::vector<std::shared_ptr<CFtDealDetail>> getTaskDeals(const CFtOrderDetail& order,
                                                             const std::shared_ptr<CFtTaskDetail>& detail);

    // ---- Identity and the trading-day clear.
    void setAccountInfo(const CAccountInfo& info);
    void clear();

    // ---- Deals and positions.
    void initPositions(const std::vector<PositionDetail>& positions);
    void initDeal(const std::vector<DealDetail>& deals);
    // Empty when the deal was booked already.
    std::shared_ptr<CFtDealDetail> onDeal(const DealDetail& deal);
    int forceClose(const DealDetail& deal);
    int adjustPosition(const CFtPositionAdjust& adjust, const std::vector<std::shared_ptr<CFtPositionDetail>>& source);
    void applyDealToPositions(const std::shared_ptr<CFtDealDetail>& deal);
    void openPosition(const std::shared_ptr<CFtDealDetail>& deal);
    void closePosition(const std::shared_ptr<CFtDealDetail>& deal);
    // One closing step over today's (today true) or the history positions; lowers remaining.
    void closePositionsFrom(const std::shared_ptr<CFtDealDetail>& deal, int& remaining, bool today);
    void updateDealStatics(const CFtDealDetail& deal);

    // ---- Valuation and frozen amounts.
    void onPrice(const CFtPriceData& quote);
    void onCommissionRateUpdated();
    void onMarginRateUpdated();
    // The statistic of (direction, hedge flag), created when missing.
    std::shared_ptr<CFtPositionStatics> getPositionStatics(int direction, int hedgeFlag);
    void rebuildPositionStatics();
    void updatePositionProfits();
    void sumCloseProfit();
    void sumCommission();
    void sumMargin();
    void sumOpenVolume();
    void updateOrderFrozen();
    void updateTaskFrozen();
    void calcTaskFrozen(double& margin, double& commission);
    void calcTaskFrozenOf(Task& task, double& margin, double& commission);

    // ---- Order resolution and closable volume.
    // The volume of the next child order; direction and offset flag out.
    int resolveOrder(int operation, int hedgeFlag, int wanted, int& direction, int& offsetFlag);
    // The statistic is looked up, never created; today's volume for offset '3', else history.
    int getClosableVolume(int offsetFlag, int direction, int hedgeFlag);
    int resolveCloseFirst(int hedgeFlag, int direction, int wanted, bool todayFirst, int& offsetFlag);
    int resolveOpenCloseFirst(int hedgeFlag, int direction, int wanted, bool todayFirst, int& offsetFlag);
    bool hasOppositeOrder(int direction, double price);
    bool getFreeClosableVolume(int direction, int hedgeFlag, int& volume);
    bool getFreeClosableByOffset(int direction, int hedgeFlag, int offsetFlag, int& volume);
    bool getOpenNumByFunds(int direction, int hedgeFlag, double price, double money, int& contracts);
    bool getCloseFirstOrderNum(int direction, int hedgeFlag, double price, double available, int& volume);

    // ---- Read access.
    const std::string& getInstrumentId() const { return m_strInstrumentID; }
    const std::shared_ptr<CTraderInstrument>& getInstrument() const { return m_instrument; }
    const std::shared_ptr<CFtAccountDynamics>& getAccountDynamics() const { return m_dynamics; }
    const std::shared_ptr<CFtPriceData>& getLatestQuote() const { return m_latestQuote; }
    const std::shared_ptr<CTraderSubAccount>& getOwner() const { return m_owner; }
    const OrderMap& getOrders() const { return m_orders; }
    const DealMap& getDeals() const { return m_deals; }
    const DealStaticsMap& getDealStatics() const { return m_dealStatics; }
    // Valued at the last moving quote first (a quote values them only when they are read).
    const PositionMap& getPositions() const {
        valuePendingPositions();
        return m_positions;
    }
    const PositionStaticsMap& getPositionStaticsMap() const { return m_positionStatics; }
    const TaskMap& getTasks() const { return m_tasks; }
    // The tasks that still work with their ids, in id order (a snapshot: a call into one may
    // change the book).
    std::vector<std::pair<int, std::shared_ptr<Task>>> getUnfinishedTasks();

private:
    friend struct TraderTestAccess;

    // Keeps a working task in the index of unfinished tasks.
    void indexTask(const std::shared_ptr<Task>& task);
    // Keeps the position in the index of held positions while its volume is not zero.
    void indexPosition(const std::string& key, const std::shared_ptr<CFtPositionDetail>& position);
    // Books a new deal of m_deals into the opened volume of its side.
    void countOpenVolume(const CFtDealDetail& deal);

    OrderMap m_orders;
    DealMap m_deals;
    DealStaticsMap m_dealStatics;
    PositionMap m_positions;
    PositionStaticsMap m_positionStatics;
    TaskMap m_tasks;
    std::shared_ptr<CTraderInstrument> m_instrument;
    std::shared_ptr<CFtPriceData> m_latestQuote;
    std::shared_ptr<CTraderSubAccount> m_owner;
    std::shared_ptr<CTraderClient> m_client;
    std::string m_strInstrumentID;
    std::shared_ptr<CFtQuoteRequest> m_quoteHandle;
    // The orders of the book that are not finished, by identity.
    std::set<std::shared_ptr<CFtOrderDetail>> m_liveOrders;
    // Every order of the book that is not finished (m_liveOrders leaves out some errored ones).
    std::set<std::shared_ptr<CFtOrderDetail>> m_openOrders;
    // The tasks of m_tasks that may still work, in id order: every unfinished task is here; a
    // finished one leaves at the next walk (a final status stays final). The day's finished tasks
    // are most of m_tasks, so the order path walks this one.
    TaskMap m_unfinishedTasks;
    // The positions of m_positions with a volume other than zero, in key order: what a close can
    // take and what the statistics' volumes and costs count.
    PositionMap m_heldPositions;
    // The opened volume of the day's deals by (direction, hedge flag), counted as each deal is booked.
    std::map<std::pair<int, int>, int> m_openVolume;
    // The rebuild's sums over the positions up to lastKey in key order. While no position up to it
    // changes (and the instrument's rates stay), a rebuild adds only the positions after it: a
    // deal that opens a position at the end of the order walks that one alone, and every sum
    // keeps the order of a whole walk.
    struct PositionSums {
        struct Side {
            int todayPosition = 0, historyPosition = 0;
            double todayOpenCost = 0, historyOpenCost = 0, todayPositionCost = 0, historyPositionCost = 0,
                   margin = 0, closeFloat = 0;
        };
        std::map<std::pair<int, int>, Side> sides;
        double currMargin = 0;
        std::string lastKey;
        bool valid = false;
        // What the held positions' costs and margins were computed with.
        const void* rates[5] = {};
        double multiple = 0;
    };
    PositionSums m_positionSums;
    // The positions' profits were last walked at these quote fields and valued by every booking
    // since at the same quote: a deal's rebuild then leaves them as they are.
    struct ProfitStamp {
        bool current = false;
        const void* instrument = nullptr;
        // The volume multiple, last price, previous settlement and settlement.
        double values[4] = {};
    };
    ProfitStamp m_profitStamp;
    // A moving quote that changed only the last price leaves the positions as they are and keeps
    // what it would have valued them at here; a read of the positions (or a change of them
    // otherwise than by a booking) values them then. A booking values its position at the stored
    // quote, and its rebuild makes that quote the pending one, so a late valuation gives every
    // position what valuing all of them at each quote gave, which was most of the trader thread's
    // work on a day of many positions.
    struct PendingValuation {
        bool pending = false;
        bool valued = false;  // whether the quote values positions at all
        double last = 0, settlement = 0, multiple = 0;
    };
    mutable PendingValuation m_pendingValuation;
    void valuePendingPositions() const;
    // True when the instrument's rate pointers and multiple are the ones the sums were made with;
    // fill records the present ones.
    bool sumsRatesMatch(bool fill);
    // A position changed otherwise than by a booking after the last one: the next rebuild walks
    // every position, and the profits are walked again.
    void positionsChanged();
    // Walks the positions' profits at the latest quote unless they are current for it.
    void updatePositionDetailsProfits(bool force);
    std::shared_ptr<CFtAccountDynamics> m_dynamics;
};

}  // namespace zaduviriv

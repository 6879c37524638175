// Internal to tests/: the test access of the trader client and its books (the friend they
// declare): sets the login state, adds books, reaches private handlers and members, and replaces
// the task factory. Suites add what they need here.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TraderClient/TraderClient.h"
#include "TraderClient/TraderClientManager.h"
#include "TraderClient/TraderInitData.h"
#include "TraderClient/TraderInstrumentGroup.h"
#include "TraderClient/TraderRequestControl.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"
#include "tasks/Task.h"

namespace zaduviriv {

struct TraderTestAccess {
    using ClientPtr = std::shared_ptr<CTraderClient>;

    // ---- Login state (under the client lock).
    static void setLoginResponse(const ClientPtr& c, const LoginResponse& response) {
        std::lock_guard lock(c->m_clientLock);
        c->m_loginResponse = response;
    }
    static void setLoginParam(const ClientPtr& c, const LoginParam& param) {
        std::lock_guard lock(c->m_clientLock);
        c->m_loginParam = param;
    }
    static void setLogined(const ClientPtr& c, bool logined) { c->m_loginRef->m_bLogined = logined; }
    static void setInProgress(const ClientPtr& c, bool inProgress) {
        std::lock_guard lock(c->m_clientLock);
        c->m_loginRef->m_bInProgress = inProgress;
    }
    static void setLastText(const ClientPtr& c, const std::string& text) {
        std::lock_guard lock(c->m_clientLock);
        c->m_loginRef->m_strLastText = text;
    }
    static void setInitDone(const ClientPtr& c, bool done) {
        std::lock_guard lock(c->m_clientLock);
        c->m_bInitDone = done;
    }
    // Logged in and initialised: what the price path and the trading checks wait for.
    static void setReady(const ClientPtr& c) {
        setLogined(c, true);
        setInitDone(c, true);
    }
    static CTraderClient::LoginRef& loginRef(const ClientPtr& c) { return *c->m_loginRef; }
    static LoginParam loginParam(const ClientPtr& c) {
        std::lock_guard lock(c->m_clientLock);
        return c->m_loginParam;
    }
    static std::vector<BankDetail> banks(const ClientPtr& c) {
        std::lock_guard lock(c->m_clientLock);
        return c->m_vBanks;
    }
    static void checkSubAccountPositions(const ClientPtr& c) { c->checkSubAccountPositions(); }

    // ---- The manager's broker address of a platform ("" when it has none).
    static std::string brokerAddress(CTraderClientManager& manager, int platformId) {
        return manager.getBrokerAddress(platformId, std::string());
    }

    // ---- Books.
    static CTraderClient::SubAccountMap& books(const ClientPtr& c) { return c->m_subAccounts; }
    static void addBook(const ClientPtr& c, const std::shared_ptr<CTraderSubAccount>& book) {
        std::lock_guard lock(c->m_clientLock);
        c->m_subAccounts[book->getAccountInfo().m_strSubAccount] = book;
    }
    // A new book of the client for the configuration (sub-account id, alias, open date, ...):
    // the main account under "", a sub-account with the main identity, the alias as account name
    // and the id as sub-account; added to the client's map.
    static std::shared_ptr<CTraderSubAccount> makeBook(const ClientPtr& c, const CFtAccountConfig& config) {
        CAccountInfo info = c->getAccountInfo();
        if (!config.m_strSubAccountID.empty()) {
            info.m_strAccountName = config.m_strAlias;
            info.m_strSubAccount = config.m_strSubAccountID;
        }
        auto book = std::make_shared<CTraderSubAccount>(config, info, c);
        addBook(c, book);
        return book;
    }
    static std::shared_ptr<CTraderInitData>& initData(const ClientPtr& c) { return c->m_initData; }
    static std::shared_ptr<CTraderInstrumentGroup>& instrumentGroup(const ClientPtr& c) { return c->m_instrumentGroup; }
    static std::shared_ptr<CTraderRequestControl>& requestControl(const ClientPtr& c) { return c->m_requestControl; }

    // ---- Tasks: the factory every book of the client makes its tasks with.
    static void setTaskFactory(const ClientPtr& c, CTraderClient::TaskFactory factory) {
        std::lock_guard lock(c->m_clientLock);
        c->m_taskFactory = std::move(factory);
    }

    // ---- Private handlers.
    static void onTimer(const ClientPtr& c, const boost::system::error_code& ec,
                        const CTraderClient::TimerHandler& handler) {
        c->onTimer(ec, handler);
    }

    // ---- Instrument group: its pending rates, its started flag and its private handlers.
    using RateItem = CTraderInstrumentGroup::RateItem;
    static std::list<RateItem>& pendingRates(CTraderInstrumentGroup& g) { return g.m_pendingRates; }
    static std::map<std::string, std::shared_ptr<CTraderInstrument>>& instruments(CTraderInstrumentGroup& g) {
        return g.m_instruments;
    }
    static bool started(const CTraderInstrumentGroup& g) { return g.m_bStarted; }
    static void onMarginRate(CTraderInstrumentGroup& g, const MarginRateDetail& reply, const RateItem& item,
                             const bson::BSONObj& error = bson::BSONObj()) {
        g.onMarginRate(reply, item, error);
    }
    static void onCommissionRate(CTraderInstrumentGroup& g, const CommissionRateDetail& reply, const RateItem& item,
                                 const bson::BSONObj& error = bson::BSONObj()) {
        g.onCommissionRate(reply, item, error);
    }
    static void saveFeeRates(CTraderInstrumentGroup& g) { g.saveFeeRates(); }

    // ---- Pushes of the "subscribe" stream, as the transport hands them over.
    static void onPush(const ClientPtr& c, const bson::BSONObj& push, const bson::BSONObj& error = bson::BSONObj()) {
        c->onPush(push, error, false);
    }
    // Opens the "subscribe" stream as the login does, its responses going to onPush (the
    // binding holds the client weakly: a test's stream does not keep it alive).
    static int64_t subscribe(const ClientPtr& c) {
        std::weak_ptr<CTraderClient> weak = c;
        return c->post("subscribe", bson::BSONObj(),
                       [weak](const bson::BSONObj& result, const bson::BSONObj& error, bool first) {
                           if (auto client = weak.lock()) client->onPush(result, error, first);
                       });
    }

    // ---- Book members.
    static CFtAccountConfig& config(CTraderSubAccount& book) { return book.m_config; }
    static InverstorDetail& investor(CTraderSubAccount& book) { return book.m_investor; }
    static CFtAccountDynamics& dynamics(CTraderSubAccount& book) { return book.m_dynamics; }
    static std::shared_ptr<CFtAccountDetail>& accountDetail(CTraderSubAccount& book) { return book.m_accountDetail; }
    static std::shared_ptr<CTradeRuler>& ruler(CTraderSubAccount& book) { return book.m_ruler; }
    static std::shared_ptr<CTraderStopLoss>& stopLoss(CTraderSubAccount& book) { return book.m_traderStopLoss; }
    static std::vector<PositionDetail>& initPositions(CTraderSubAccount& book) { return book.m_initPositions; }
    static void bookPositions(CTraderSubAccount& book, const std::vector<PositionDetail>& positions) {
        book.initPositions(positions);
    }
    // The tag sets as a test may change them: the next save walks them whole.
    static std::set<OrderTag>& orderTags(CTraderSubAccount& book) {
        book.m_tagMarks.all = true;
        book.m_ownSysIdsKnown = false;
        return book.m_orderTags;
    }
    static std::set<std::string>& selfDealTags(CTraderSubAccount& book) {
        book.m_tagMarks.all = true;
        return book.m_selfDealTags;
    }
    static std::set<std::string>& receivedDealTags(CTraderSubAccount& book) {
        book.m_tagMarks.all = true;
        return book.m_receivedDealTags;
    }
    static CTraderSubAccount::InstrumentRefMap& instrumentRefs(CTraderSubAccount& book) { return book.m_instrumentRefs; }
    static int32_t& lastRiskAlarm(CTraderSubAccount& book) { return book.m_nLastRiskAlarm; }
    static double& otherCloseProfit(CTraderSubAccount& book) { return book.m_dOtherCloseProfit; }

    // ---- Instrument-book members.
    static CTraderInstrumentRef::OrderMap& orders(CTraderInstrumentRef& ref) { return ref.m_orders; }
    static std::set<std::shared_ptr<CFtOrderDetail>>& liveOrders(CTraderInstrumentRef& ref) { return ref.m_liveOrders; }
    static std::shared_ptr<CFtPriceData>& latestQuote(CTraderInstrumentRef& ref) { return ref.m_latestQuote; }
    static std::shared_ptr<CFtQuoteRequest>& quoteHandle(CTraderInstrumentRef& ref) { return ref.m_quoteHandle; }
    static CTraderInstrumentRef::DealMap& deals(CTraderInstrumentRef& ref) { return ref.m_deals; }
    static CTraderInstrumentRef::DealStaticsMap& dealStatics(CTraderInstrumentRef& ref) { return ref.m_dealStatics; }
    static CTraderInstrumentRef::PositionMap& positions(CTraderInstrumentRef& ref) { return ref.m_positions; }
    static CTraderInstrumentRef::PositionStaticsMap& positionStatics(CTraderInstrumentRef& ref) {
        return ref.m_positionStatics;
    }
    static CTraderInstrumentRef::TaskMap& tasks(CTraderInstrumentRef& ref) { return ref.m_tasks; }

    // ---- Task members.
    static std::list<std::shared_ptr<Order>>& workingOrders(Task& task) { return task.m_orders; }
    static bool orderTimerArmed(const Task& task) { return task.m_bOrderTimerArmed; }
};

}  // namespace zaduviriv

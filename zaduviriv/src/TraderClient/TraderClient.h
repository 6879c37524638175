// Public header of trading.
// The service's link to the broker host for one main trading account: a reconnecting RPC client
// whose broker stub sends every broker function as the RPC function "request" inside the
// protocol's envelope, the login state, the account books of the main account and its
// sub-accounts, the signals through which every change of the books reaches the rest of the
// service, and the account operations that tasks, projects and client sessions call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/signal.hpp>

#include "Protocol/rpc_Broker.h"
#include "TraderClient/RPCClient.h"
#include "records/AccountInfo.h"
#include "records/BrokerRecords.h"
#include "records/TaskRecords.h"
#include "records/TradeConfig.h"
#include "records/TradeRecords.h"
#include "records/TraderInstrument.h"
#include "store/PersistService.h"
#include "tasks/TaskTimings.h"
#include "utils/SpinRecursiveMutex.h"

namespace zaduviriv {

class CFtQuoteRequest;
class CTraderInitData;
class CTraderInstrumentGroup;
class CTraderInstrumentRef;
class CTraderRequestControl;
class CTraderSubAccount;
class Task;
// Defined only in tests: sets the login state, adds books, calls private handlers and replaces
// the task factory.
struct TraderTestAccess;

// Timer intervals of a trader client and the clock its pacing and alarm throttle read; the
// defaults are the system's own, only tests shorten them.
struct CTraderClientTimings {
    CRPCClientTimings link;
    // A login not answered within this is answered "登录超时" and asked again.
    std::chrono::milliseconds loginDeadline{30000};
    // A failed login is tried again this long after its disconnection.
    std::chrono::milliseconds relogin{3000};
    // Query queue pacing: the wait before the next query is (threshold - elapsed) truncated to
    // whole units, times the unit, and 0 when negative.
    std::chrono::milliseconds pacingThreshold{1500};
    std::chrono::milliseconds pacingUnit{1000};
    // Fee-rate pump: one query per interval; the cache is written every save interval.
    std::chrono::milliseconds rate{1000};
    std::chrono::milliseconds save{5000};
    // The login test's own deadline.
    std::chrono::milliseconds loginTest{10000};
    // A sub-account's risk alarm is raised at most once per this.
    std::chrono::seconds riskThrottle{3600};
    // The client's order tasks and child orders.
    TaskTimings task;
    // Seconds since 1970 (to the millisecond); empty: the system clock (utils::nowSeconds).
    std::function<double()> clock;
};

// Always held by a shared pointer (std::make_shared): reply bindings and the books hold one, so
// the client lives until each pending reply has been handled. Its one enable_shared_from_this is
// CRPCClient's. connect and disconnect exist in both bases: name the base at the call site.
//
// Every public operation, reply handler and timer completion runs under the client lock (a
// recursive mutex), unless its comment says it takes none; the books, tasks and orders of the
// client run under it too. Signals fire with the lock held: a receiver must not wait for another
// thread that needs this client's lock.
class CTraderClient : public CRPCClient, public rpc_Broker_client {
public:
    // The transport's form (CRPCClient has one of the same shape for sendRequest).
    using ReplyCallback = rpc_Broker_client::ReplyCallback;
    // (flag, status, text, login response); status 0 logged in and initialised, 2 logged in or
    // logging in, 3 failed or timed out.
    using LoginCallback = std::function<void(bool, int, const std::string&, const LoginResponse&)>;
    // (ok, error id, text) of a login test.
    using LoginTestCallback = std::function<void(bool, int, const std::string&)>;
    using PriceCallback = std::function<void(const CFtPriceData&)>;
    using TimerPtr = std::shared_ptr<boost::asio::steady_timer>;
    using TimerHandler = std::function<void(const boost::system::error_code&)>;
    // Makes the Task of a task record in an instrument book; empty: the production Task.
    using TaskFactory = std::function<std::shared_ptr<Task>(const std::shared_ptr<CTraderClient>&,
                                                            const std::shared_ptr<CFtTaskDetail>&,
                                                            const std::shared_ptr<CTraderInstrumentRef>&)>;
    using SubAccountMap = std::map<std::string, std::shared_ptr<CTraderSubAccount>>;

    // The login bookkeeping: the pending login callback, the two flags and the last result text.
    // Its handlers hold it by a shared pointer and reach the client through a weak pointer, so a
    // handler whose client is gone does nothing.
    class LoginRef : public std::enable_shared_from_this<LoginRef> {
    public:
        // The deadline timer is made on the I/O service (none for an inert client).
        explicit LoginRef(const std::shared_ptr<boost::asio::io_context>& ioService);
        ~LoginRef();
        LoginRef(const LoginRef&) = delete;
        LoginRef& operator=(const LoginRef&) = delete;

        // Stores the callback (a pending one is replaced without being called), clears both flags
        // and the text, and starts the login deadline when there is a timer and an owner.
        void arm(const LoginCallback& callback);
        // Stores the text and the result, answers a pending callback once (false, 2 or 3, text,
        // response), cancels the deadline and clears the callback.
        void finish(bool ok, const std::string& text, const LoginResponse& response);
        // The deadline: answers (logged-in flag, 3, "登录超时"), keeps the callback pending and
        // asks the owner for a new login; a cancelled wait does nothing.
        void onTimeout(const boost::system::error_code& ec);

        bool isLogined() const { return m_bLogined.load(); }

    private:
        friend class CTraderClient;
        friend struct TraderTestAccess;

        TimerPtr m_timer;
        LoginCallback m_callback;
        // Written on the client's thread under the client lock; isLogined reads it without.
        std::atomic<bool> m_bLogined{false};
        bool m_bInProgress = false;
        // Set by CTraderClient::login before it arms (the client is in its shared pointer by
        // then).
        std::weak_ptr<CTraderClient> m_owner;
        std::string m_strLastText;
    };

    // account: the main account (empty sub-account); brokerAddress: host, ':' and port.
    CTraderClient(const CAccountInfo& account, const std::string& brokerAddress,
                  const CTraderClientTimings& timings = CTraderClientTimings());
    ~CTraderClient() override;

    // ---- Transport.
    // The envelope {"encryption": 0, "content": {"func": func, <fields, flat, in their order>}}.
    static bson::BSONObj makeRequest(const std::string& func, const bson::BSONObj& fields);

    // Every broker function as "request" with the envelope.
    bson::BSONObj call(const std::string& func, const bson::BSONObj& params) override;
    void callAsync(const std::string& func, const bson::BSONObj& params, ReplyCallback callback) override;
    bson::BSONObj callStream(const std::string& func, const bson::BSONObj& params, ReplyCallback callback,
                             int64_t& seq) override;
    int64_t post(const std::string& func, const bson::BSONObj& params, ReplyCallback callback) override;

    // Under the client lock: cancels the re-login, login-deadline and queue timers and lets go of
    // what holds the client back (instrument group, whose rate and save timers go with it, request
    // control, init data, books). Then, with the lock released (a handler may be waiting
    // for it), the link's shutdown, which joins the client's thread (or lets it end when called
    // on it); last, the reply bindings still registered (a "subscribe" stays registered while its
    // connection lives, and a closed connection keeps its pending calls) let go of the client, so
    // the last outside holder frees it. Idempotent; the destructor calls it first.
    void shutdown() override;

    // Runs the callback (when not empty) under the client lock.
    void onRequestReply(const bson::BSONObj& result, const bson::BSONObj& error, bool first,
                        const ReplyCallback& callback);

    // The client lock: every public operation, reply handler and timer completion holds it.
    utils::SpinRecursiveMutex& clientLock() const { return m_clientLock; }
    const CTraderClientTimings& timings() const { return m_timings; }
    // Seconds since 1970 by the timings' clock. Takes no lock.
    double nowSeconds() const;

    // ---- Identity, login state and timers.
    // The owning user's name (set by the manager before init); used in logs and the store key.
    void setUserName(const std::string& userName);
    std::string getUserName() const;
    // The main account (takes and releases the client lock before returning).
    const CAccountInfo& getAccountInfo() const;
    // The user name, "____" and the main account's base key: the prefix of the client's keys in
    // the trade-data store.
    std::string getStoreKey() const;
    // The last successful login's TradingDay: the client's trading day.
    std::string getTradingDay() const;
    // The logged-in flag of the login bookkeeping. Takes no lock.
    bool isLogined() const;
    bool isInitDone() const;
    // "登录成功", "初始化过程中", "登录中", "登录失败," + the last text, or "未连接".
    std::string getLoginStatusText() const;

    // Cancels the timer's pending wait, sets it to expire that long from now and waits; the
    // handler then runs through onTimer (under the client lock) with the completion's error
    // code, also when the wait was cancelled. An empty timer does nothing.
    void startTimer(int seconds, const TimerHandler& handler, const TimerPtr& timer);
    void startTimerMs(int64_t milliseconds, const TimerHandler& handler, const TimerPtr& timer);
    // A new one-shot timer on the client's I/O service; empty for an inert client.
    TimerPtr makeTimer() const;
    // Runs the effect (an order leaving, a task's change reported) once the store updates made
    // so far are on disk: at once when nothing waits, else later on the client's thread under
    // the client lock, in the order of the calls. The thread goes on meanwhile.
    void afterSaved(std::function<void()> effect);

    // ---- Construction-time init, login and the login test.
    void init();
    void login(const LoginParam& param, const LoginCallback& callback);
    // The stub's blocking "login" stays callable beside the client's own.
    using rpc_Broker_client::login;
    void logintest(const LoginParam& param, const LoginTestCallback& callback);
    // For a sub-account configuration not yet known creates and loads its book; then, new or
    // known, applies the configuration and its enabled flag.
    void addSubAccount(const CFtAccountConfig& config);
    void saveInitInfos();

    // ---- Account operations (the empty sub-account name is the main account).
    bool setSubAccountEnabled(bool enabled, const std::string& subAccount);
    void setUserOnline(const std::string& user, bool online, const std::string& subAccount);
    bool isCombinationAllowed(const std::string& instrument1, int operation1, const std::string& instrument2,
                              int operation2, int groupType, const std::string& subAccount);
    bool isInstrumentAllowed(const std::string& instrument, const std::string& subAccount);
    // groupType is the book's check mode, passed on unchanged; noParent is the book's no-parent
    // flag. May lower the parameter's volume.
    bool checkOrder(std::string& message, CFtPlaceOrderParam& param, int& groupType, bool noParent,
                    const std::string& subAccount);
    // A new task record (status 1, a new task id, the book's account) whose task the book holds,
    // created and not started; empty when the book (or its instrument book) is missing.
    std::shared_ptr<CFtTaskDetail> createOrderTask(const CFtPlaceOrderParam& param, const std::string& subAccount);
    void updateOrderTask(const std::string& subAccount, CFtTaskDetail task);
    // The number withdrawn; -1 when the book is missing.
    int withdrawlAllTask(const std::string& user, const std::string& reason, const std::string& subAccount);
    void removeTask(int taskId, const std::string& subAccount);
    bool updateTask(int taskId, const std::string& subAccount, const CFtTaskOpRecord& record);
    // The account state before an order; the first failing check's text in message.
    bool canTrade(const std::string& subAccount, std::string& message);
    bool hasOppositeOrder(const std::string& instrument, int direction, double price);
    // The book's orderable volume without a margin cap.
    bool getCanOrderNum(int operation, const std::string& instrument, int hedgeFlag, int& volume,
                        const std::string& subAccount, double price);
    std::vector<CommissionRateDetail> getCommissionRates();
    bool getInvestor(const std::string& subAccount, InverstorDetail& investor);
    void selectStock(const std::string& instrument);
    std::vector<BankDetail> getBanks();
    std::string getBrokerStatus(const CAccountInfo& caller);

    // ---- Instruments (take no lock: their callers, the books, hold it).
    std::shared_ptr<CTraderInstrument> getInstrument(const std::string& instrument);
    void selectInstrument(const std::string& instrument);
    bool isInstrumentTrading(const std::string& instrument);
    // Called by the instrument group when a rate arrives: every book recomputes, in map order
    // (commission: then the commission-rate signal for that book).
    void onMarginRateUpdated(const std::string& instrument);
    void onCommissionRateUpdated(const std::string& instrument, const std::shared_ptr<CommissionRateDetail>& rate);

    // ---- Quotes.
    // Subscribes the instrument at the quoter of the platform; each quote is copied and posted to
    // the client's thread, where, once the client is logged in and initialised, the price signal
    // and then the callback get it. Dropping the handle ends the subscription.
    std::shared_ptr<CFtQuoteRequest> subscribeQuote(const PriceCallback& callback, int platformId,
                                                    const std::string& market, const std::string& instrument);
    // On the client's thread, under the client lock: the price signal, then the callback, only
    // when logged in and initialised; otherwise the quote is dropped.
    void dispatchQuote(const CFtPriceData& price, const PriceCallback& callback);

    // ---- Emits: each fires its signal with a new copy of the record (an empty pointer is
    // dropped with a level-4 line). Their callers hold the client lock; emitMessage takes it.
    void emitOrderDetail(const std::shared_ptr<CFtOrderDetail>& order);
    void emitDealDetail(const std::shared_ptr<CFtDealDetail>& deal);
    void emitDealStatics(const std::shared_ptr<CFtDealStatics>& statics);
    void emitPositionDetail(const std::shared_ptr<CFtPositionDetail>& position);
    void emitPositionStatics(const std::shared_ptr<CFtPositionStatics>& statics);
    void emitAccountDetail(const std::shared_ptr<CFtAccountDetail>& account);
    void emitTaskDetail(const std::shared_ptr<CFtTaskDetail>& task);
    void emitMessage(const CAccountInfo& account, const std::string& text);
    // The stop-loss orders of an account (its sub-account name in m_strSubAccount) and the
    // stop of one task: signals 16 and 17.
    void emitStopLoss(const CAccountInfo& account, const std::vector<CFtPlaceOrderParam>& orders, bool runAtOnce);
    void emitTaskStopLoss(const CFtTaskDetail& task);

    // ---- Locked getters: new copies of the named book's records, in the book's order. An
    // unknown name logs a level-4 line and throws {"ErrorID": 1, "ErrorMsg": "未找到相应的子账户"}.
    std::vector<std::shared_ptr<CFtTaskDetail>> getTasks(const std::string& subAccount);
    std::vector<std::shared_ptr<CFtOrderDetail>> getOrders(const std::string& subAccount);
    std::vector<std::shared_ptr<CFtDealDetail>> getDeals(const std::string& subAccount);
    std::vector<std::shared_ptr<CFtDealStatics>> getDealStatics(const std::string& subAccount);
    std::vector<std::shared_ptr<CFtPositionDetail>> getPositions(const std::string& subAccount);
    std::vector<std::shared_ptr<CFtPositionStatics>> getPositionStatics(const std::string& subAccount);
    // A new copy of the book's funds record with m_strStatus the login status text; empty (and a
    // level-4 line) for an unknown name.
    std::shared_ptr<CFtAccountDetail> getAccountDetail(const std::string& subAccount);

    // ---- Order identifiers of the current login.
    int nextOrderRef();
    int getFrontID();
    int getSessionID();

    // ---- Tasks: a new Task through the task factory (the production Task when none is set).
    std::shared_ptr<Task> newTask(const std::shared_ptr<CFtTaskDetail>& detail,
                                  const std::shared_ptr<CTraderInstrumentRef>& book);

    // ---- Signals, in their order. Record-carrying signals carry a new copy in a new pointer.
    boost::signals2::signal<void(std::shared_ptr<CFtOrderDetail>)> sigOrderDetail;              // 1
    boost::signals2::signal<void(std::shared_ptr<CFtDealDetail>)> sigDealDetail;                // 2
    boost::signals2::signal<void(std::shared_ptr<CFtDealStatics>)> sigDealStatics;              // 3
    boost::signals2::signal<void(std::shared_ptr<CFtPositionDetail>)> sigPositionDetail;        // 4
    boost::signals2::signal<void(const CAccountInfo&, const std::vector<std::shared_ptr<CFtPositionDetail>>&)>
        sigPositions;                                                                           // 5
    boost::signals2::signal<void(std::shared_ptr<CFtPositionStatics>)> sigPositionStatics;      // 6
    boost::signals2::signal<void(std::shared_ptr<CFtAccountDetail>)> sigAccountDetail;          // 7
    boost::signals2::signal<void(std::shared_ptr<CFtTaskDetail>)> sigTaskDetail;                // 8
    boost::signals2::signal<void(CFtPriceData)> sigPrice;                                       // 9
    boost::signals2::signal<void(const CAccountInfo&, std::string)> sigTradeDateChanged;        // 10
    boost::signals2::signal<void(const CAccountInfo&)> sigInitCompleted;                        // 11
    boost::signals2::signal<void(const CAccountInfo&, int, std::string)> sigLoginStatus;        // 12
    boost::signals2::signal<void(const CAccountInfo&, std::string)> sigMessage;                 // 13
    boost::signals2::signal<void(const CAccountInfo&, std::shared_ptr<CommissionRateDetail>)>
        sigCommissionRate;                                                                      // 14
    boost::signals2::signal<void(const CAccountInfo&, bool)> sigAccountEnabled;                 // 15
    boost::signals2::signal<void(const CAccountInfo&, const std::vector<CFtPlaceOrderParam>&, bool)>
        sigStopLoss;                                                                            // 16
    boost::signals2::signal<void(const CFtTaskDetail&)> sigTaskStopLoss;                        // 17
    boost::signals2::signal<void(const CFtTaskDetail&)> sigTaskStarted;                         // 18

protected:
    friend struct TraderTestAccess;
    friend class CTraderRequestControl;
    friend class CTraderInstrumentGroup;

    std::shared_ptr<CTraderClient> sharedSelf() { return std::static_pointer_cast<CTraderClient>(shared_from_this()); }
    // The reply binding of callAsync and post.
    ReplyCallback bindReply(ReplyCallback callback);
    // Every timer completion: under the client lock, the handler with the error code.
    void onTimer(const boost::system::error_code& ec, const TimerHandler& handler);
    // The book of that name, or empty (caller holds the lock).
    std::shared_ptr<CTraderSubAccount> findSubAccount(const std::string& subAccount) const;
    // The level-4 "sub-account NOT exist" line of the operation.
    void logMissingBook(const char* func, const std::string& subAccount) const;
    // The book of that name; otherwise that line and the thrown {"ErrorID": 1, ...} object.
    std::shared_ptr<CTraderSubAccount> requireSubAccount(const char* func, const std::string& subAccount) const;

    // Login (on the client's thread under the lock).
    // The link's connect with onConnected, which hears every attempt and every loss.
    void connectBroker();
    void doLogin();
    void onConnected(bool ok);
    void onMyLogin(bool success, int errorId, const std::string& errorMsg, const LoginResponse& response,
                   const bson::BSONObj& error);
    void onLoginSuccess(const LoginResponse& response);
    void onLoginFailed(int code, const std::string& text);
    void onDisconnected(bool ok, int code);
    void onReloginTimer(const boost::system::error_code& ec);

    // Initialisation after a login.
    void onRequestControlDone();
    void onQueryPositionForInit(size_t expectedTrades, const std::vector<PositionDetail>& positions,
                                const bson::BSONObj& error);
    void onInitCompleted();
    void checkSubAccountPositions();
    void onTradeDateChanged(const LoginResponse& response);
    // The final position query with the trade count it expects; a failed one is asked again after
    // the queue's pacing wait from its send time.
    void queryPositionForInit(size_t expectedTrades);

    // The login test (on the temporary client's and the client's I/O threads, without the lock).
    void sendLoginTest(const std::shared_ptr<CRPCClient>& tester, bool connected, const LoginParam& param,
                       const LoginTestCallback& callback);
    using LoginTestResultHandler = std::function<void(bool, int, const std::string&, const LoginResponse&,
                                                      const bson::BSONObj&)>;
    void onLoginTestResponse(const bson::BSONObj& reply, const bson::BSONObj& error,
                             const LoginTestResultHandler& handler);
    void onLoginTestResult(const std::shared_ptr<CRPCClient>& tester, bool ok, int code, const std::string& text,
                           const LoginResponse& response, const bson::BSONObj& error,
                           const LoginTestCallback& callback);
    void onLoginTestTimeout(const TimerPtr& timer, const LoginTestCallback& callback,
                            const boost::system::error_code& ec);

    // Pushes on the "subscribe" stream (on the client's thread; onPush takes the lock).
    void onPush(const bson::BSONObj& result, const bson::BSONObj& error, bool first);
    void on_pushOrder(const OrderDetail& order);
    bool onPushTrade(const DealDetail& deal);
    void onPushInstrumentStatus(const InstrumentStatusDetail& status);
    void onPushOrderInsertError(const OrderTag& tag, int errorId, const std::string& errorMsg);
    void onPushOrderActionError(const OrderTag& tag, int errorId, const std::string& errorMsg);
    void onPushLoginError(const std::string& errorMsg, int errorId);
    void onPushBankTransfer(const BankTransferResult& result);
    // The unmatched-trade alarm text, and the forced close of a closing trade that no
    // sub-account took (main: the main account's book, or empty).
    std::string unmatchedTradeAlarm(const DealDetail& deal) const;
    void forceCloseUnmatched(const DealDetail& deal, const std::shared_ptr<CTraderSubAccount>& main);

    // A quote on the quote client's thread: copied and posted to the client's thread. Takes no
    // lock. Holds the client only through a weak pointer: a subscription does not keep it.
    static void onQuote(const std::weak_ptr<CTraderClient>& client, const CFtPriceData& price,
                        const PriceCallback& callback);

    // State of the client, in its order: the destructor releases it backwards, from the init
    // data to the user name.
    std::string m_strUserName;
    mutable utils::SpinRecursiveMutex m_clientLock;
    CDurableGate m_saved;
    CAccountInfo m_mainAccount;
    LoginParam m_loginParam;
    // Written under the client lock; isInitDone reads it without the lock (a project's strand asks
    // it before every order check, and the lock is the client's busiest).
    std::atomic<bool> m_bInitDone{false};
    bool m_bTradingDayValid = true;
    LoginResponse m_loginResponse;
    int m_nOrderRef = 0;
    std::vector<BankDetail> m_vBanks;
    std::shared_ptr<LoginRef> m_loginRef;
    TimerPtr m_reloginTimer;
    std::shared_ptr<CTraderRequestControl> m_requestControl;
    SubAccountMap m_subAccounts;
    std::shared_ptr<CTraderInstrumentGroup> m_instrumentGroup;
    std::shared_ptr<CTraderInitData> m_initData;

    const CTraderClientTimings m_timings;
    TaskFactory m_taskFactory;

    // Set by init, the source that makes books: lets go of what ties each book, its instrument
    // books and the client together. A hook, so the shell (and shutdown) links without the books.
    using BookRelease = void (*)(SubAccountMap& books);
    static std::atomic<BookRelease> s_releaseBooks;

private:
    struct Anchor;

    std::mutex m_anchorMutex;
    // Shared by every binding alive; it holds the client, so the client lives while any does.
    std::weak_ptr<Anchor> m_anchor;
    bool m_bShutdown = false;  // guarded by m_anchorMutex
};

}  // namespace zaduviriv

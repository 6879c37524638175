// Public header of sessions.
// The session of one trading user (client id and user name): its client connections, its
// accounts and bound trader clients, and the client-protocol functions, all run on its own
// thread. Events of the user's trader clients, of the product center, of its trading monitor and
// of its projects are posted to that thread and relayed to every connection of the user.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>

#include "Protocol/rpc_ClientTrader_server.h"
#include "TradingMonitor/TradingMonitor.h"
#include "net/RPCServer.h"
#include "projects/ProjectSession.h"
#include "records/AccountInfo.h"
#include "records/TradeRecords.h"
#include "sessions/ServiceClient.h"
#include "sessions/ServiceTimings.h"

namespace utils {
class CMySQLSimpleClient;
}

namespace zaduviriv {

class CFtProject;
class CFtSubAccountSettlementWrapper;
class CProxyManager;
class CServiceCenter;
class CTraderClient;
class CTraderClientManager;

class CFtTradeUser : public IServiceClient, public rpc_ClientTrader_server, public IProjectSession {
public:
    using Completion = std::function<void(bool)>;

    // timings: the activity interval and the clock of server messages (the center passes the
    // service's own).
    CFtTradeUser(const ClientInfo& client, CServiceCenter* center, CTraderClientManager* clients,
                 CProxyManager* proxy, const CServiceTimings& timings = CServiceTimings());
    ~CFtTradeUser() override;

    // Not the RPC slot "logout" (which keeps the base default): nothing calls it.
    virtual bool logout(const CAccountInfo& account, int64_t seq, const net::NetConnectionPtr& conn);

    // Configures and starts the user's trading monitor; once, right after construction.
    void initMonitor();
    // The service's RPC server, for replies and pushes.
    void setRpcServer(const std::shared_ptr<net::RPCServer>& server);
    // One client connection ("ip:port") more or less; called on the caller's thread.
    void addAddress(const std::string& address);
    void deleteAddress(const std::string& address);
    // Posts the reload of the user's web configuration and the binding of its trader clients;
    // done (when set) is then called with true on the user's thread.
    void loadConfig(Completion done);
    // Posts one client function to the user's thread, which answers on the connection.
    void postFunc(const std::string& function, const bson::BSONObj& params, int64_t seq,
                  const net::NetConnectionPtr& connection);

    const std::string& userName() const { return m_clientInfo.m_strUserName; }
    const ClientInfo& clientInfo() const { return m_clientInfo; }

    // Any thread: the bound client whose main account equals the account (sub-account included),
    // or empty.
    std::shared_ptr<CTraderClient> getTraderClient(const CAccountInfo& account);
    // Exact match in the accounts of the user's projects.
    bool isOwnAccount(const CAccountInfo& account);
    // The account's history and statements may be read: it, or its main account, is the user's.
    bool mayReadHistory(const CAccountInfo& account);
    // Some account of the user's projects has the account's base key.
    bool hasAccount(const CAccountInfo& account);
    // The user's running projects that the registry holds, in configuration order.
    std::vector<std::shared_ptr<CFtProject>> getProjects();
    // The user's bound trader clients, in binding order (a copy).
    std::vector<std::shared_ptr<CTraderClient>> boundClients();
    // The expiry records of the instruments the user's accounts hold.
    std::vector<InstrumentExpireDetail> computeInstrumentExpires();

    // ---- IProjectSession (any thread; all but the two queries only post).
    void sendServerMsg(const std::string& project, const std::string& text) override;
    void onUpdateTaskGroup(const CFtTaskGroupDetail& group) override;
    void onSendMsg(const CAccountInfo& account, const std::string& text) override;
    bool isIdle() const override { return m_bIdle.load(); }
    bool hasAddresses() const override;

    // ---- Client functions (user thread).
    bool login(const CAccountInfo& account, bool& success, int& nStatus, std::string& ErrorMsg,
               LoginResponse& response, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool logintest(const CAccountInfo& account, std::vector<std::string> const& addresses, std::string extra_info,
                   bool& success, int& ErrorID, std::string& ErrorMsg, int64_t seq,
                   const net::NetConnectionPtr& conn) override;
    bool qxKeepAlive(bool& success, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool futureQuit(int64_t seq, const net::NetConnectionPtr& conn) override;
    bool getTradingDate(int platformId, std::string& tradeDate, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool queryExchangeList(std::vector<ExchangeDetail>& exchanges, int64_t seq,
                           const net::NetConnectionPtr& conn) override;
    bool queryInstrumentList(std::vector<InstrumentDetail>& instruments, int64_t seq,
                             const net::NetConnectionPtr& conn) override;
    bool queryBrokerStatus(const std::vector<CAccountInfo>& account, std::vector<std::string>& content, int64_t seq,
                           const net::NetConnectionPtr& conn) override;
    bool queryQuoterStatus(const CAccountInfo& account, std::string& content, int64_t seq,
                           const net::NetConnectionPtr& conn) override;
    bool queryAccountIsInitilized(const CAccountInfo& account, bool& isInitilized, int64_t seq,
                                  const net::NetConnectionPtr& conn) override;
    bool queryServerMsg(std::string projectName, std::vector<CFtServerMsg>& content, int64_t seq,
                        const net::NetConnectionPtr& conn) override;

    // ---- Task, query, history and bank functions (user thread).
    bool cancel(const CAccountInfo& account, int task_id, bool& success, int64_t seq,
                const net::NetConnectionPtr& conn) override;
    bool cancelAll(const CAccountInfo& account, std::string user, bool& success, int64_t seq,
                   const net::NetConnectionPtr& conn) override;
    bool cancelAllByTaskGroup(std::string project, std::string user, bool& success, int64_t seq,
                              const net::NetConnectionPtr& conn) override;
    bool updateTask(const CFtTaskDetail& task, const ETaskOperator& op, bool& success, int64_t seq,
                    const net::NetConnectionPtr& conn) override;
    bool queryTask(const CAccountInfo& account, std::vector<CFtTaskDetail>& content, int64_t seq,
                   const net::NetConnectionPtr& conn) override;
    bool createTaskGroup(std::string project_name, const std::vector<CFtTaskGroupParam>& params,
                         const ETaskGroupType& groupType, bool& success, int& groupId, int64_t seq,
                         const net::NetConnectionPtr& conn) override;
    bool updateTaskGroup(std::string project_name, int taskGroupId, const ETaskOperator& op, std::string user,
                         bool& success, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool queryTaskGroup(std::string project_name, std::vector<CFtTaskGroupDetail>& content, int64_t seq,
                        const net::NetConnectionPtr& conn) override;
    bool queryOrder(const CAccountInfo& account, std::vector<CFtOrderDetail>& content, int64_t seq,
                    const net::NetConnectionPtr& conn) override;
    bool queryAccount(const CAccountInfo& account, CFtAccountDetail& content, int64_t seq,
                      const net::NetConnectionPtr& conn) override;
    bool queryDeal(const CAccountInfo& account, std::vector<CFtDealDetail>& content, int64_t seq,
                   const net::NetConnectionPtr& conn) override;
    bool queryPositionDetail(const CAccountInfo& account, std::vector<CFtPositionDetail>& content, int64_t seq,
                             const net::NetConnectionPtr& conn) override;
    bool queryDealStatics(const CAccountInfo& account, std::vector<CFtDealStatics>& content, int64_t seq,
                          const net::NetConnectionPtr& conn) override;
    bool queryPositionStatics(const CAccountInfo& account, std::vector<CFtPositionStatics>& content, int64_t seq,
                              const net::NetConnectionPtr& conn) override;
    bool queryHistoryOrder(const CAccountInfo& account, std::string startTime, std::string endTime,
                           std::vector<CFtOrderDetail>& content, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool queryHistoryDeal(const CAccountInfo& account, std::string startTime, std::string endTime,
                          std::vector<CFtDealDetail>& content, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool queryHistoryPosition(const CAccountInfo& account, std::string timeTag, std::vector<CFtPositionDetail>& content,
                              int64_t seq, const net::NetConnectionPtr& conn) override;
    bool queryHistoryAccount(const CAccountInfo& account, std::string timeTag, CFtAccountDetail& content, int64_t seq,
                             const net::NetConnectionPtr& conn) override;
    bool queryBanks(const CAccountInfo& account, std::vector<BankDetail>& content, int64_t seq,
                    const net::NetConnectionPtr& conn) override;
    bool queryBankAmount(const CAccountInfo& account, const CFtBankAccountParam& param, std::string& BankAccount,
                         double& UseAmount, double& FetchAmount, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool bankTransfer(const CAccountInfo& account, const CFtBankTransferParam& param, bool& success, int64_t seq,
                      const net::NetConnectionPtr& conn) override;
    bool queryTransferSerial(const CAccountInfo& account, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool updateUserPassword(const CAccountInfo& account, std::string OldPassword, std::string NewPassword,
                            bool& success, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool updateTradingAccountPassword(const CAccountInfo& account, std::string AccountID, std::string OldPassword,
                                      std::string NewPassword, bool& success, int64_t seq,
                                      const net::NetConnectionPtr& conn) override;
    bool selectStock(std::string instrument, bool& success, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool getCanOrderNum(const CAccountInfo& account, std::string market, std::string instrument, int hedgeFlag,
                        const EPriceType& priceType, double floatPrice, std::vector<int>& nums, int64_t seq,
                        const net::NetConnectionPtr& conn) override;

    // Completions of deferred functions (any thread): they hold only copies of the request's
    // sequence number and connection, and the project for the hand-over after the reply.
    static void onCreateTaskGroupResult(int groupId, const std::shared_ptr<CFtProject>& project, int64_t seq,
                                        const net::NetConnectionPtr& conn);
    static void onQueryBankAmountResult(const BankAmountDetail& result, const bson::BSONObj& error, int64_t seq,
                                        const net::NetConnectionPtr& conn);

    // Completions of the trader client's login and of the login test (any thread).
    void onLoginResult(bool success, int status, const std::string& text, const LoginResponse& response,
                       const CAccountInfo& account, int64_t seq, const net::NetConnectionPtr& conn);
    void onLoginTestResult(bool success, int errorId, const std::string& text,
                           const std::shared_ptr<CTraderClient>& client, int64_t seq,
                           const net::NetConnectionPtr& conn);

    // ---- Event handlers (the raising thread: they only post).
    void onUpdateOrder(std::shared_ptr<CFtOrderDetail> order);
    void onUpdateDeal(std::shared_ptr<CFtDealDetail> deal);
    void onUpdateDealStatics(std::shared_ptr<CFtDealStatics> statics);
    void onUpdatePosition(std::shared_ptr<CFtPositionDetail> position);
    void onUpdatePositions(const CAccountInfo& account, const std::vector<std::shared_ptr<CFtPositionDetail>>& positions);
    void onUpdatePositionStatics(std::shared_ptr<CFtPositionStatics> statics);
    void onUpdateAccount(std::shared_ptr<CFtAccountDetail> account);
    void onUpdatePrice(const CFtPriceData& price);
    void onInitComplete(const CAccountInfo& account);
    void onLoginStatus(const CAccountInfo& account, int status, const std::string& text);
    void onUpdateCommissionRate(const CAccountInfo& account, std::shared_ptr<CommissionRateDetail> rate);
    void onAccountEnable(const CAccountInfo& account, bool enabled);
    void onGlobalDateChange(const std::string& date);
    void onExchangeList(const std::vector<ExchangeDetail>& exchanges);
    void onInstrumentList(const std::vector<InstrumentDetail>& instruments);
    // The monitor's alarm: a server message to each project of the account (posted).
    void onMonitorAlarm(ALARMTYPE type, const std::string& text, const CAccountInfo& account);

    // ---- Settlement and configuration functions (user thread).
    bool queryFutureTradeConfig(std::vector<CAccountInfo>& accounts, std::vector<CFtAccountConfig>& accountConfigs,
                                std::vector<CFtAccountGroupConfig>& groups, std::vector<CFtBrokerInfo>& brokers,
                                int64_t seq, const net::NetConnectionPtr& conn) override;
    // An id holding the key separator refuses the whole configuration (thrown error document).
    bool updateFutureTradeConfig(const std::vector<CAccountInfo>& accounts,
                                 const std::vector<CFtAccountConfig>& accountConfigs,
                                 const std::vector<CFtAccountGroupConfig>& groups,
                                 const std::vector<CFtBrokerInfo>& brokers, bool& success, int64_t seq,
                                 const net::NetConnectionPtr& conn) override;
    bool uploadFutureConfig(std::string config, bool& success, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool deleteFutureConfig(bool& success, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool queryFutureConfig(std::string& config, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool getInstrumentExpires(std::vector<InstrumentExpireDetail>& content, int64_t seq,
                              const net::NetConnectionPtr& conn) override;
    bool getOrderServerMaxNum(int& num, int64_t seq, const net::NetConnectionPtr& conn) override;
    bool queryInstrumentCommissionRate(const CAccountInfo& account, std::vector<CommissionRateDetail>& content,
                                       int64_t seq, const net::NetConnectionPtr& conn) override;
    bool queryInvestor(const CAccountInfo& account, InverstorDetail& content, int64_t seq,
                       const net::NetConnectionPtr& conn) override;
    // Answered later, from the local store or the account's broker; an account that is not the
    // user's (nor a sub-account of one of its main accounts) is refused before either is read.
    bool querySettlementInfo(const CAccountInfo& account, std::string TradingDay,
                             std::vector<SettlementDetail>& content, int64_t seq,
                             const net::NetConnectionPtr& conn) override;
    // The local store's answer (user thread) and the broker's (the trader client's thread, under
    // its lock: never throws, always replies).
    void onLocalSettlementInfo(const std::vector<SettlementDetail>& statements, const bson::BSONObj& error,
                               bool local, const CAccountInfo& account, const std::string& tradingDay,
                               int64_t seq, const net::NetConnectionPtr& conn);
    void onServerSettlementInfo(const std::vector<SettlementDetail>& statements, const bson::BSONObj& error,
                                bool added, const CAccountInfo& account, const std::string& tradingDay,
                                const std::weak_ptr<CTraderClient>& client, int64_t seq,
                                const net::NetConnectionPtr& conn);

protected:
    // ---- User thread.
    void doFunc(const std::string& function, const bson::BSONObj& params, int64_t seq,
                const net::NetConnectionPtr& connection);
    void do_loadConfig(const Completion& done);
    void do_adjustClients();
    void do_releaseClients();
    void do_bindTraderClient(const std::shared_ptr<CTraderClient>& client);
    void do_unbindTraderClient(const std::shared_ptr<CTraderClient>& client);
    void do_bindExchangeSignals();
    void do_unbindExchangeSignals();
    // At each function: notes its time and starts the idle wait unless one is under way.
    void noteActivity();
    void waitForActivity(std::chrono::steady_clock::time_point until);
    void onActivityTimeout(const boost::system::error_code& ec);

    void do_updateOrder(const std::shared_ptr<CFtOrderDetail>& order);
    void do_updateDeal(const std::shared_ptr<CFtDealDetail>& deal);
    void do_updateDealStatics(const std::shared_ptr<CFtDealStatics>& statics);
    void do_updatePosition(const std::shared_ptr<CFtPositionDetail>& position);
    void do_updatePositions(const CAccountInfo& account, const std::vector<std::shared_ptr<CFtPositionDetail>>& positions);
    void do_updatePositionStatics(const std::shared_ptr<CFtPositionStatics>& statics);
    void do_updateAccount(const std::shared_ptr<CFtAccountDetail>& account);
    void do_updatePrice(const CFtPriceData& price);
    void do_onInitComplete(const CAccountInfo& account);
    void do_onLoginStatus(const CAccountInfo& account, int status, const std::string& text);
    void do_onSendMsg(const CAccountInfo& account, const std::string& text);
    void do_onUpdateCommissionRate(const CAccountInfo& account, const std::shared_ptr<CommissionRateDetail>& rate);
    void do_onAccountEnable(const CAccountInfo& account, bool enabled);
    void do_onGlobalDateChange(const std::string& date);
    void do_onExchangeList(const std::vector<ExchangeDetail>& exchanges);
    void do_onInstrumentList(const std::vector<InstrumentDetail>& instruments);
    void do_updateTaskGroup(const CFtTaskGroupDetail& group);
    void do_sendServerMsg(const std::string& project, const std::string& text);

    // Posts fn to the user's thread (with the other pushes of a batch open on the calling thread).
    void post(std::function<void()> fn);
    // Under the address lock: send(connection) for each address that has a connection, then
    // after(), still under the lock.
    void forEachConnection(const std::function<void(const net::NetConnectionPtr&)>& send,
                           const std::function<void()>& after = nullptr);
    // The function line of a user-thread member.
    void logFunc(const char* qualifiedName) const;
    // Seconds since 1970 by the timings' clock.
    std::int64_t now() const;

    const CServiceTimings m_timings;
    std::shared_ptr<net::RPCServer> m_pRpcServer;
    CTraderClientManager* m_pClientManager;
    CServiceCenter* m_pServiceCenter;
    CProxyManager* m_pProxyManager;
    std::unique_ptr<CFtSubAccountSettlementWrapper> m_pSettlementWrapper;
    std::unique_ptr<utils::CMySQLSimpleClient> m_pMySQLClient;
    std::set<CAccountInfo> m_setAccounts;  // guarded by m_mutexAccounts
    // Changed on the user thread only; read from other threads (settlement replies) as copies.
    std::list<std::shared_ptr<CTraderClient>> m_listClients;  // guarded by m_mutexClients
    mutable std::mutex m_mutexClients;
    std::set<std::string> m_setAddresses;  // guarded by m_mutexAddresses
    mutable std::recursive_mutex m_mutexAddresses;
    std::recursive_mutex m_mutexAccounts;
    net::HandlerTable m_mapFunctions;
    std::map<std::string, CFtPriceData> m_mapQuotes;  // user thread
    // Read by the projects from their strands; written on the user thread.
    std::atomic<bool> m_bIdle{true};
    boost::asio::steady_timer m_timerActivity;
    // User thread: the last function's time, and whether the idle wait is under way.
    std::chrono::steady_clock::time_point m_lastActivity;
    bool m_bActivityWait = false;
    // Group creations asked for and not yet answered, and the steady-clock time (ns) of the last
    // answer: a user whose groups are still being made is not idle (its tasks would wait for it).
    // Shared with the answers, which come on the projects' strands.
    struct PendingCreations {
        std::atomic<int> count{0};
        std::atomic<std::int64_t> lastAnswerNs{0};
    };
    std::shared_ptr<PendingCreations> m_pendingCreations = std::make_shared<PendingCreations>();
    std::shared_ptr<TradingMonitor> m_pMonitor;
    // User thread: the 13 connections of each bound client.
    std::map<const CTraderClient*, std::vector<boost::signals2::connection>> m_mapBindings;
    std::vector<boost::signals2::connection> m_vExchangeBindings;
    boost::signals2::connection m_alarmBinding;
    // User thread: the client of the last login test, kept until the next one.
    std::shared_ptr<CTraderClient> m_pLoginTestClient;
};

}  // namespace zaduviriv

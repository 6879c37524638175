// The trade user's task and task-group functions, the queries of an account's live books and of
// its history, and the bank, password and orderable-volume functions.
#include "TraderClient/QuoterClientManager.h"
#include "TraderClient/TraderClient.h"
#include "projects/Project.h"
#include "projects/ProjectRegistry.h"
#include "sessions/TradeUser.h"
#include "records/FieldIO.h"
#include "sessions/TradeUserRules.h"
#include "settlement/SubAccountSettlementWrapper.h"
#include "utils/LogCenter.h"
#include "utils/MySQLClient.h"
#include "webconfig/ServiceWebConfig.h"

namespace zaduviriv {

namespace {

// The client's records as the reply carries them: copies, empty entries left out.
template <class Record>
std::vector<Record> copies(const std::vector<std::shared_ptr<Record>>& records) {
    // Null pointers are skipped, so three entries with one null give two records, still in the
    // client's order. The result holds values of its own and shares nothing with the client's
    // pointers.
    std::vector<Record> out;
    // The size counts the null entries too, so it is an upper bound and the loop never has to grow
    // the vector.
    out.reserve(records.size());
    for (const auto& record : records)
        if (record) out.push_back(*record);
    return out;
}

// queryHistoryPosition and queryHistoryAccount announce themselves through this line instead of
// through logFunc.
void logHistoryFunc(const std::string& user, const char* qualifiedName) {
    utils::logDbgFile(4, "Trader user %s do func \"%s\" in its thread.", user.c_str(), qualifiedName);
}

// A password change reports its outcome in the reply's own ErrorID and ErrorMsg as well as in the
// call's error document: either one that is set makes the change fail.
bson::BSONObj passwordOutcome(const ErrorResponse& response, const bson::BSONObj& error) {
    // An error of the call itself wins: it is handed on as it came, and the response's own fields
    // are not looked at.
    if (!error.isEmpty()) return error;
    // An ErrorID that was never filled in counts as success just like 0; without the first test a
    // response lacking the field would be taken for a failure. With ErrorID 3 the function goes on
    // and returns a document holding 3 and the message, and since that document is not empty the
    // change is reported as failed.
    if (utils::isUnset(response.ErrorID) || response.ErrorID == 0) return bson::BSONObj();
    bson::BSONObjBuilder b;
    b.append("ErrorID", response.ErrorID).append("ErrorMsg", response.ErrorMsg);
    return b.obj();
}

// Chains two adapters: passwordOutcome folds the response and the call's error into one document,
// and passwordResultCallback turns that document into the pair (ok, error) that the reply senders
// take. The returned callback owns reply, so it can still run after the requesting method has
// returned.
rpc_Broker_client::ErrorResponseCallback passwordCallback(rpc_ClientTrader_server::PasswordReply reply) {
    return [done = rpc_ClientTrader_server::passwordResultCallback(std::move(reply))](
               const ErrorResponse& response, const bson::BSONObj& error) { done(passwordOutcome(response, error)); };
}

}  // namespace

// ---- Tasks and task groups

bool CFtTradeUser::cancel(const CAccountInfo& account, int task_id, bool& success, int64_t,
                          const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::cancel");
    success = false;
    const auto client = getTraderClient(account);
    // A missing client is an error here, thrown as a document, whereas the live queries further
    // down answer normally without one.
    if (!client) throw accountNotFoundError(account);
    std::shared_ptr<CFtTaskDetail> task;
    // Only the book of the account's own sub-account is searched, so a task id that belongs to
    // another sub-account is not found. The first match ends the search.
    for (const auto& t : client->getTasks(account.m_strSubAccount))
        if (t && t->m_nTaskId == task_id) {
            task = t;
            break;
        }
    if (!task) return false;
    // The request names only the account and the task id; the project's name comes from the task
    // that was found.
    const auto project = CFtProjectRegistry::instance()->findProject(userName(), task->m_strProjectName);
    if (!project) {
        bson::BSONObjBuilder b;
        b.append("error", "找不到对应的项目");
        throw b.obj();
    }
    // The project gets the whole task from the client's book, not just its id, and its verdict
    // becomes the call's result.
    success = project->updateTask(*task, TASK_OP_CANCEL, userName(), std::string());
    return success;
}

// Cancels across projects: the web configuration lists the project names for this user and
// account, and each project found in the registry is told to cancel for that account. If the
// configuration lists no name, the loop does not run and success stays false, but the call is
// still answered because it returns true.
bool CFtTradeUser::cancelAll(const CAccountInfo& account, std::string user, bool& success, int64_t,
                             const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::cancelAll");
    success = false;
    // Resolved once before the loop, so that each project is given the same operator name.
    const std::string op = taskOperator(userName(), user, "zaduviriv::CFtTradeUser::cancelAll");
    for (const std::string& name : CServiceWebConfig::instance()->getAccountProject(userName(), account)) {
        if (const auto project = CFtProjectRegistry::instance()->findProject(userName(), name))
            project->cancelAll(account, op, std::string());
        success = true;
    }
    return true;
}

// Works on one named project and takes no account, so no trader client is involved. An unknown
// project leaves success false, and the true return value still sends that answer.
bool CFtTradeUser::cancelAllByTaskGroup(std::string project, std::string user, bool& success, int64_t,
                                        const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::cancelAllByTaskGroup");
    success = false;
    const std::string op = taskOperator(userName(), user, "zaduviriv::CFtTradeUser::cancelAllByTaskGroup");
    if (const auto found = CFtProjectRegistry::instance()->findProject(userName(), project)) {
        found->cancelAllByTaskGroup(op);
        success = true;
    }
    return true;
}

// Here the task arrives whole in the request, so unlike cancel there is no search in a client's
// book: the record's own project name leads to the project. An unknown project is answered with
// success false.
bool CFtTradeUser::updateTask(const CFtTaskDetail& task, const ETaskOperator& op, bool& success, int64_t,
                              const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::updateTask");
    success = false;
    if (const auto project = CFtProjectRegistry::instance()->findProject(userName(), task.m_strProjectName))
        success = project->updateTask(task, op, userName(), std::string());
    return true;
}

// Answers in one of two ways. An unknown project is answered at once, by returning true with
// success false and groupId -1. Otherwise the method returns false and the reply comes from the
// callback through onCreateTaskGroupResult; returning true there as well would send a second
// answer for the same seq.
bool CFtTradeUser::createTaskGroup(std::string project_name, const std::vector<CFtTaskGroupParam>& params,
                                   const ETaskGroupType& groupType, bool& success, int& groupId, int64_t seq,
                                   const net::NetConnectionPtr& conn) {
    logFunc("zaduviriv::CFtTradeUser::createTaskGroup");
    // -1 stands for "no group", the same value onCreateTaskGroupResult tests for.
    groupId = -1;
    success = false;
    const auto project = CFtProjectRegistry::instance()->findProject(userName(), project_name);
    if (!project) {
        KR_LOG(1, "Can not find project %s.", project_name.c_str());
        return true;
    }
    // Raised before the project is called, because the callback lowers it again: if the callback
    // ran before createTaskGroup returned, counting afterwards would take the count below its true
    // value.
    ++m_pendingCreations->count;
    project->createTaskGroup(params, groupType, userName(), userName(),
                             [project, seq, conn, pending = m_pendingCreations](int id) {
                                 // The answer counts as the user's last activity: its group's tasks
                                 // check next that their sponsor is on line.
                                 pending->lastAnswerNs = std::chrono::steady_clock::now().time_since_epoch().count();
                                 // Lowered only after the time is stamped. In the other order
                                 // there would be a moment with no creation pending and still the
                                 // old activity time, and the user could look idle just when the
                                 // new group's tasks check for their sponsor.
                                 --pending->count;
                                 onCreateTaskGroupResult(id, project, seq, conn);
                             },
                             true);
    return false;
}

// Ends a creation begun in createTaskGroup. Id 7 is answered as (true, 7) and then handed over
// with transmitTask(7); id -1 is answered as (false, -1) and nothing is handed over. The error
// document is empty in both cases, so a failure travels in the reply's fields and not as an error
// response.
void CFtTradeUser::onCreateTaskGroupResult(int groupId, const std::shared_ptr<CFtProject>& project, int64_t seq,
                                           const net::NetConnectionPtr& conn) {
    // The client hears of its group before the hand-over can push the group's first changes.
    reply_createTaskGroup(groupId != -1, groupId, bson::BSONObj(), seq, conn);
    if (groupId != -1 && project) project->transmitTask(groupId);
}

// The operator name goes through taskOperator, which weighs the session's user against the one
// named in the request; updateTask, by contrast, passes the session's user directly. An unknown
// project is logged and answered with success false.
bool CFtTradeUser::updateTaskGroup(std::string project_name, int taskGroupId, const ETaskOperator& op,
                                   std::string user, bool& success, int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::updateTaskGroup");
    success = false;
    const std::string name = taskOperator(userName(), user, "zaduviriv::CFtTradeUser::updateTaskGroup");
    if (const auto project = CFtProjectRegistry::instance()->findProject(userName(), project_name))
        success = project->updateTaskGroup(taskGroupId, op, name, std::string());
    else
        KR_LOG(1, "Can not find project %s.", project_name.c_str());
    return true;
}

// The project's groups pass through taskGroupsOfProject together with the requested name before
// they reach the reply. For an unknown project content stays as it came in, and the call is
// answered all the same.
bool CFtTradeUser::queryTaskGroup(std::string project_name, std::vector<CFtTaskGroupDetail>& content, int64_t,
                                  const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryTaskGroup");
    if (const auto project = CFtProjectRegistry::instance()->findProject(userName(), project_name))
        content = taskGroupsOfProject(project->getTaskGroups(), project_name);
    else
        KR_LOG(1, "Can not find project %s.", project_name.c_str());
    return true;
}

// ---- Live books: the bound client's copies of the book of the account's sub-account

bool CFtTradeUser::queryTask(const CAccountInfo& account, std::vector<CFtTaskDetail>& content, int64_t,
                             const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryTask");
    // The pattern of the live queries: without a bound client content is left alone and the method
    // still returns true, so the caller gets a normal reply and not an error.
    if (const auto client = getTraderClient(account)) {
        // The assignment replaces whatever content held; nothing is appended.
        content = copies(client->getTasks(account.m_strSubAccount));
        // The log text is made from the copies, so it shows what the reply will carry.
        KR_LOG(2, "%s", queryTaskLogText(content).c_str());
    }
    return true;
}

bool CFtTradeUser::queryOrder(const CAccountInfo& account, std::vector<CFtOrderDetail>& content, int64_t,
                              const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryOrder");
    if (const auto client = getTraderClient(account)) content = copies(client->getOrders(account.m_strSubAccount));
    return true;
}

bool CFtTradeUser::queryDeal(const CAccountInfo& account, std::vector<CFtDealDetail>& content, int64_t,
                             const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryDeal");
    if (const auto client = getTraderClient(account)) content = copies(client->getDeals(account.m_strSubAccount));
    return true;
}

bool CFtTradeUser::queryPositionDetail(const CAccountInfo& account, std::vector<CFtPositionDetail>& content,
                                       int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryPositionDetail");
    if (const auto client = getTraderClient(account))
        content = copies(client->getPositions(account.m_strSubAccount));
    return true;
}

bool CFtTradeUser::queryDealStatics(const CAccountInfo& account, std::vector<CFtDealStatics>& content, int64_t,
                                    const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryDealStatics");
    if (const auto client = getTraderClient(account))
        content = copies(client->getDealStatics(account.m_strSubAccount));
    return true;
}

bool CFtTradeUser::queryPositionStatics(const CAccountInfo& account, std::vector<CFtPositionStatics>& content,
                                        int64_t, const net::NetConnectionPtr&) {
    utils::logConsole(1, "%s", "DO func queryPositionStatics");
    logFunc("zaduviriv::CFtTradeUser::queryPositionStatics");
    if (const auto client = getTraderClient(account)) {
        content = copies(client->getPositionStatics(account.m_strSubAccount));
        // Written only when a client was found, so a start line without its end line points to an
        // account with no bound client.
        utils::logConsole(1, "%s", "DO func queryPositionStatics end.");
    }
    return true;
}

// Fills one record instead of a list. The client may have no detail for the sub-account and give a
// null pointer; content then keeps its incoming values, just as it does without a client.
bool CFtTradeUser::queryAccount(const CAccountInfo& account, CFtAccountDetail& content, int64_t,
                                const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryAccount");
    if (const auto client = getTraderClient(account))
        if (const auto detail = client->getAccountDetail(account.m_strSubAccount)) content = *detail;
    return true;
}

// ---- History, from the database: an account the user may not read is refused before any
// statement reaches it.

bool CFtTradeUser::queryHistoryOrder(const CAccountInfo& account, std::string startTime, std::string endTime,
                                     std::vector<CFtOrderDetail>& content, int64_t, const net::NetConnectionPtr&) {
    // The right to read is decided by mayReadHistory alone, so history can be queried without a
    // bound trader client. The refusal is thrown as an error document, which keeps it distinct
    // from an empty result.
    if (!mayReadHistory(account)) throw accountNotFoundError(account);
    // Without a database client the query is skipped and content is answered as it came in.
    if (m_pMySQLClient)
        CFtSubAccountSettlementWrapper::queryHistoryOrders(*m_pMySQLClient, account, startTime, endTime, content);
    return true;
}

bool CFtTradeUser::queryHistoryDeal(const CAccountInfo& account, std::string startTime, std::string endTime,
                                    std::vector<CFtDealDetail>& content, int64_t, const net::NetConnectionPtr&) {
    // The same gate as for orders; it has to stay ahead of the database call, since the query
    // itself is given only the account and the time range.
    if (!mayReadHistory(account)) throw accountNotFoundError(account);
    if (m_pMySQLClient)
        CFtSubAccountSettlementWrapper::queryHistoryDeals(*m_pMySQLClient, account, startTime, endTime, content);
    return true;
}

bool CFtTradeUser::queryHistoryPosition(const CAccountInfo& account, std::string timeTag,
                                        std::vector<CFtPositionDetail>& content, int64_t,
                                        const net::NetConnectionPtr&) {
    // Logged ahead of the access check, so refused requests show up in the log too.
    logHistoryFunc(userName(), "zaduviriv::CFtTradeUser::queryHistoryPosition");
    if (!mayReadHistory(account)) throw accountNotFoundError(account);
    // Positions are asked for by one time tag, not by a start and an end as orders and deals are.
    if (m_pMySQLClient) CFtSubAccountSettlementWrapper::queryHistoryPositions(*m_pMySQLClient, account, timeTag, content);
    return true;
}

// Same order of steps as queryHistoryPosition, but the result is a single account record, filled
// in place by the query.
bool CFtTradeUser::queryHistoryAccount(const CAccountInfo& account, std::string timeTag, CFtAccountDetail& content,
                                       int64_t, const net::NetConnectionPtr&) {
    logHistoryFunc(userName(), "zaduviriv::CFtTradeUser::queryHistoryAccount");
    if (!mayReadHistory(account)) throw accountNotFoundError(account);
    if (m_pMySQLClient) CFtSubAccountSettlementWrapper::queryHistoryAccounts(*m_pMySQLClient, account, timeTag, content);
    return true;
}

// ---- Banks, passwords and the orderable volume

bool CFtTradeUser::queryBanks(const CAccountInfo& account, std::vector<BankDetail>& content, int64_t,
                              const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryBanks");
    // The banks are asked of the client as a whole; the account's sub-account plays no part.
    if (const auto client = getTraderClient(account)) content = client->getBanks();
    return true;
}

// The output parameters are unnamed because they are not filled here: the method returns false,
// and the values reach the caller later through reply_queryBankAmount.
bool CFtTradeUser::queryBankAmount(const CAccountInfo& account, const CFtBankAccountParam& param, std::string&,
                                   double&, double&, int64_t seq, const net::NetConnectionPtr& conn) {
    logFunc("zaduviriv::CFtTradeUser::queryBankAmount");
    const auto client = getTraderClient(account);
    if (!client) return false;
    client->queryBankAmountAsync(param.m_strBankID, param.m_strBankBranchID, param.m_strBankPassword,
                                 param.m_strFundPassword,
                                 [seq, conn](const BankAmountDetail& result, const bson::BSONObj& error) {
                                     // The lambda holds only seq and conn and no pointer to the
                                     // session, so the answer can be passed on without touching
                                     // this object.
                                     onQueryBankAmountResult(result, error, seq, conn);
                                 });
    return false;
}

// Hands over the amounts together with the error and decides nothing itself: when error is set,
// the sender transmits only the error and drops the three values.
void CFtTradeUser::onQueryBankAmountResult(const BankAmountDetail& result, const bson::BSONObj& error, int64_t seq,
                                           const net::NetConnectionPtr& conn) {
    reply_queryBankAmount(result.BankAccount, result.UseAmount, result.FetchAmount, error, seq, conn);
}

bool CFtTradeUser::bankTransfer(const CAccountInfo& account, const CFtBankTransferParam& param, bool&, int64_t seq,
                                const net::NetConnectionPtr& conn) {
    logFunc("zaduviriv::CFtTradeUser::bankTransfer");
    // The amount is checked before the client is looked up, so a refused amount is answered even
    // for an account without a bound client.
    const bson::BSONObj refused = transferAmountError(param);
    if (!refused.isEmpty()) {
        // The refusal goes out through the sender, and the false that follows keeps the stub from
        // writing a second reply.
        reply_bankTransfer(false, refused, seq, conn);
        return false;
    }
    const auto client = getTraderClient(account);
    if (!client) return false;
    // Borrowed from the password functions because it does just what is needed here: an empty
    // error document becomes ok = true, any other becomes ok = false with the document attached.
    // The flag the host sends along is ignored; the error alone decides.
    const auto done = passwordResultCallback(
        [seq, conn](bool ok, const bson::BSONObj& error) { reply_bankTransfer(ok, error, seq, conn); });
    // The host only acknowledges here; the transfer's outcome comes later as the client's push.
    client->bankTransferAsync(param.m_nDirection, param.m_strBankID, param.m_strBankBranchID, param.m_strBankAccount,
                              param.m_strBankPassword, param.m_strFundPassword, param.m_dAmount,
                              [done](bool, const bson::BSONObj& error) { done(error); });
    return false;
}

bool CFtTradeUser::queryTransferSerial(const CAccountInfo&, int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryTransferSerial");
    return false;
}

// Returns false in every case; the outcome comes through passwordCallback, which reports ok only
// if the call had no error and the response's ErrorID is unset or 0.
bool CFtTradeUser::updateUserPassword(const CAccountInfo& account, std::string OldPassword, std::string NewPassword,
                                      bool&, int64_t seq, const net::NetConnectionPtr& conn) {
    logFunc("zaduviriv::CFtTradeUser::updateUserPassword");
    const auto client = getTraderClient(account);
    if (!client) return false;
    client->updateUserPasswordAsync(OldPassword, NewPassword,
                                    passwordCallback([seq, conn](bool ok, const bson::BSONObj& error) {
                                        reply_updateUserPassword(ok, error, seq, conn);
                                    }));
    return false;
}

// Follows updateUserPassword, with the AccountID passed on to say which trading account's password
// changes. A missing client is logged here with the account's name.
bool CFtTradeUser::updateTradingAccountPassword(const CAccountInfo& account, std::string AccountID,
                                                std::string OldPassword, std::string NewPassword, bool&, int64_t seq,
                                                const net::NetConnectionPtr& conn) {
    logFunc("zaduviriv::CFtTradeUser::updateTradingAccountPassword");
    const auto client = getTraderClient(account);
    if (!client) {
        KR_LOG(1, "Can not find client for account %s.", account.getAccountName().c_str());
        return false;
    }
    client->updateTradingAccountPasswordAsync(AccountID, OldPassword, NewPassword,
                                              passwordCallback([seq, conn](bool ok, const bson::BSONObj& error) {
                                                  reply_updateTradingAccountPassword(ok, error, seq, conn);
                                              }));
    return false;
}

// The request names no account, so the instrument is passed to each client bound to the user. The
// answer is success whatever their number, even none.
bool CFtTradeUser::selectStock(std::string instrument, bool& success, int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::selectStock");
    for (const auto& client : boundClients())
        if (client) client->selectStock(instrument);
    success = true;
    return true;
}

bool CFtTradeUser::getCanOrderNum(const CAccountInfo& account, std::string market, std::string instrument,
                                  int hedgeFlag, const EPriceType& priceType, double floatPrice, std::vector<int>& nums,
                                  int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::getCanOrderNum");
    // Cleared first, so that an account without a bound client is answered with an empty list.
    nums.clear();
    const auto client = getTraderClient(account);
    if (!client) return true;
    // The quote is looked up by the account's platform, the market and the instrument. The market
    // serves only this lookup; the client's volume query below does not take it.
    const auto quote = CQuoterClientManager::instance()->getLatestPrice(account.m_nPlatformID, market, instrument);
    // canOrderNums picks the operations and the price from the quote, priceType and floatPrice,
    // and calls back for each volume it needs. The lambda adds what stays the same between those
    // calls: instrument, hedge flag and sub-account.
    nums = canOrderNums(quote, priceType, floatPrice, [&](int operation, double price, int& volume) {
        return client->getCanOrderNum(operation, instrument, hedgeFlag, volume, account.m_strSubAccount, price);
    });
    return true;
}

}  // namespace zaduviriv

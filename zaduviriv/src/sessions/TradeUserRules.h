// Public header of sessions.
// The checks and small computations behind a trade user's functions that need none of its state:
// which accounts a user may read, who operates a task, whether an uploaded configuration or a bank
// transfer is acceptable, whether a counter's settlement statement is final, and which held
// instruments expire soon. The user's members call them with copies of what they hold.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/bson/bson.h"
#include "records/AccountInfo.h"
#include "records/BrokerRecords.h"
#include "records/ClientProtocol.h"
#include "records/ExchangeRecords.h"
#include "records/OrderRules.h"
#include "records/TaskRecords.h"
#include "records/TradeConfig.h"
#include "records/TradeRecords.h"

namespace zaduviriv {

// --- Accounts and operators -------------------------------------------------------------------

// The account with its sub-account cleared.
CAccountInfo mainAccountOf(const CAccountInfo& account);
// History and settlement of an account may be read when the account itself, or its main account,
// is one of the user's (the set of the user's project accounts, matched as the set orders them).
bool mayReadAccount(const CAccountInfo& account, const std::set<CAccountInfo>& own);
// {"error": "找不到交易账号 " + the account's name}: the answer for an account that is not the
// user's or has no trader client.
bson::BSONObj accountNotFoundError(const CAccountInfo& account);

// The operator of a task or task-group change is always the session's user: the request's "user"
// is never used for the operation. A non-empty value that differs gets a level-4 line naming the
// function, so a client that tries to act as someone else is seen.
std::string taskOperator(const std::string& sessionUser, const std::string& requested,
                         const char* function);

// --- Tasks and task groups ----------------------------------------------------------------------

// "queryTaskGroup": of the project's groups (copies, id order; null ones skipped), each with only
// the tasks of the requested project, in their order; a group left without a task is omitted.
std::vector<CFtTaskGroupDetail> taskGroupsOfProject(const std::vector<std::shared_ptr<CFtTaskGroupDetail>>& groups,
                                                    const std::string& projectName);
// The whole "queryTask" log message: "Trade user reponse to queryTask : (" then, per task,
// "tid=<id>,status=<status>,msg=<msg>" and two blanks, then ")".
std::string queryTaskLogText(const std::vector<CFtTaskDetail>& tasks);

// --- Orderable volume ---------------------------------------------------------------------------

// The account's orderable volume for one operation type at a price (the trader client's check).
using CanOrderCheck = std::function<bool(int operation, double price, int& volume)>;
// "getCanOrderNum": nothing without a quote or with an unset last price; else one count for each
// operation type 0 to 15 in order, at the order price of that operation (the last price as the
// fixed price, moved by floatPrice), 0 where the check fails.
std::vector<int> canOrderNums(const PriceSnapshot& quote, int priceType, double floatPrice, const CanOrderCheck& check);

// --- Uploaded configuration and bank transfers --------------------------------------------------

// "____" joins the parts of account keys, so an id holding it would make two accounts one; the
// web configuration would skip such an account silently. Empty when every account id, sub-account
// and configured sub-account id is free of it, else {"error": "账号ID不能包含____"}: the whole
// configuration is refused.
bson::BSONObj tradeConfigIdError(const std::vector<CAccountInfo>& accounts,
                                 const std::vector<CFtAccountConfig>& configs);

// Empty when the amount is a finite positive number, else {"error": "转账金额无效"} (unset, NaN,
// infinite, zero or negative): such a transfer never reaches the broker.
bson::BSONObj transferAmountError(const CFtBankTransferParam& param);

// --- Settlement statements ----------------------------------------------------------------------

// Days from `from` to `to` (both YYYYMMDD); empty when either is not an eight-digit calendar date.
// Never throws.
std::optional<int> daysBetween(const std::string& from, const std::string& to);

// The statement text of a counter's answer: the contents in order, joined, trimmed of white space.
std::string settlementText(const std::vector<SettlementDetail>& statements);
// The trading days of the statements for the debug lines: each cut to 10 characters and followed
// by " <br> ".
std::string settlementDays(const std::vector<SettlementDetail>& statements);

// Whether a counter's statement for a main account is kept in the local store, and the summary of
// the decision for the debug line.
struct CSettlementKeep {
    bool store = false;
    std::string summary;
};
// A text of 10 or more characters is final. A shorter one (an empty statement) is final only when
// the requested day lies more than 5 days before the account's trading day; without a trader
// client (hasClient false) or without its funds record (accountTradingDay null), or when a day
// does not read as a date, it is not. `added` only words the summary.
CSettlementKeep decideSettlementKeep(const std::string& text, const std::string& requestedDay, bool hasClient,
                                     const std::string* accountTradingDay, bool added);

// --- Instrument expiry --------------------------------------------------------------------------

// An account's position statistics as its trader client hands them out (null entries skipped).
using PositionStaticsSource =
    std::function<std::vector<std::shared_ptr<CFtPositionStatics>>(const CAccountInfo&)>;
using ExpiresSource = std::function<std::vector<InstrumentExpireDetail>(int platformId)>;

// The held instruments that expire soon: the instruments of every account's position statistics
// with a today plus history position above 0 (an unset count counts as 0; a source that throws
// for one account skips that account), matched against the expiry list of the largest platform
// id among the accounts; in instrument-id order. No accounts: empty, no list asked for.
std::vector<InstrumentExpireDetail> computeInstrumentExpires(const std::set<CAccountInfo>& accounts,
                                                             const PositionStaticsSource& positionsOf,
                                                             const ExpiresSource& expiresOf);
// The same with the user's trader clients (CTraderClientManager::findClient) and the product
// center's expiry lists.
std::vector<InstrumentExpireDetail> computeInstrumentExpires(const std::string& userName,
                                                             const std::set<CAccountInfo>& accounts);

}  // namespace zaduviriv

// Public header of sessions.
// The client protocol of the trade entry point as one table: every function with its request
// parameters and reply fields (key and type, in wire order) and how it is answered, and every push
// with its parameter fields. The server stub generates its virtual functions, request stubs,
// handler table, reply senders and push functions from it; nothing restates a key elsewhere.
// Public to the sessions layer's users (the trade user implements the functions; tests use the
// expansion macros to override every function at once).
//
// A table entry is F(index, name, reply, inputs, outputs): inputs and outputs are sequences of
// (type, key) pairs, written (T1, key1)(T2, key2)..., possibly empty; the key is also the name of
// the C++ parameter, and types are named as inside namespace zaduviriv. reply is AT_ONCE (the
// stub replies when the implementation returns true), LATER (in addition, a reply sender answers
// afterwards) or NEVER (no reply fields at all). A push entry is P(name, fields), fields as above.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "records/ClientProtocol.h"
#include "records/TradeConfig.h"

namespace zaduviriv {

// How a value is handed in: texts and numbers by value, records, lists and enumerations by
// constant reference.
template <class T>
using ClientInArg = std::conditional_t<std::is_arithmetic_v<T> || std::is_same_v<T, std::string>, T, const T&>;

}  // namespace zaduviriv

// clang-format off
#define KR_CLIENT_TRADER_FUNCTIONS(F) \
    F(0, login, LATER, (CAccountInfo, account), \
      (bool, success)(int, nStatus)(std::string, ErrorMsg)(LoginResponse, response)) \
    F(1, logout, AT_ONCE, (CAccountInfo, account), (bool, success)) \
    F(2, queryExchangeList, AT_ONCE, , (std::vector<ExchangeDetail>, exchanges)) \
    F(3, queryInstrumentList, AT_ONCE, , (std::vector<InstrumentDetail>, instruments)) \
    F(4, queryFutureTradeConfig, AT_ONCE, , \
      (std::vector<CAccountInfo>, accounts)(std::vector<CFtAccountConfig>, accountConfigs) \
      (std::vector<CFtAccountGroupConfig>, groups)(std::vector<CFtBrokerInfo>, brokers)) \
    F(5, updateFutureTradeConfig, AT_ONCE, \
      (std::vector<CAccountInfo>, accounts)(std::vector<CFtAccountConfig>, accountConfigs) \
      (std::vector<CFtAccountGroupConfig>, groups)(std::vector<CFtBrokerInfo>, brokers), \
      (bool, success)) \
    F(6, futureQuit, NEVER, , ) \
    F(7, uploadFutureConfig, AT_ONCE, (std::string, config), (bool, success)) \
    F(8, deleteFutureConfig, AT_ONCE, , (bool, success)) \
    F(9, queryFutureConfig, AT_ONCE, , (std::string, config)) \
    F(10, cancel, AT_ONCE, (CAccountInfo, account)(int, task_id), (bool, success)) \
    F(11, cancelAll, AT_ONCE, (CAccountInfo, account)(std::string, user), (bool, success)) \
    F(12, cancelAllByTaskGroup, AT_ONCE, (std::string, project)(std::string, user), (bool, success)) \
    F(13, queryOrder, AT_ONCE, (CAccountInfo, account), (std::vector<CFtOrderDetail>, content)) \
    F(14, queryHistoryOrder, AT_ONCE, (CAccountInfo, account)(std::string, startTime)(std::string, endTime), \
      (std::vector<CFtOrderDetail>, content)) \
    F(15, queryAccount, AT_ONCE, (CAccountInfo, account), (CFtAccountDetail, content)) \
    F(16, queryHistoryAccount, AT_ONCE, (CAccountInfo, account)(std::string, timeTag), (CFtAccountDetail, content)) \
    F(17, queryDeal, AT_ONCE, (CAccountInfo, account), (std::vector<CFtDealDetail>, content)) \
    F(18, queryHistoryDeal, AT_ONCE, (CAccountInfo, account)(std::string, startTime)(std::string, endTime), \
      (std::vector<CFtDealDetail>, content)) \
    F(19, queryPositionDetail, AT_ONCE, (CAccountInfo, account), (std::vector<CFtPositionDetail>, content)) \
    F(20, queryHistoryPosition, AT_ONCE, (CAccountInfo, account)(std::string, timeTag), \
      (std::vector<CFtPositionDetail>, content)) \
    F(21, queryBanks, AT_ONCE, (CAccountInfo, account), (std::vector<BankDetail>, content)) \
    F(22, queryBankAmount, LATER, (CAccountInfo, account)(CFtBankAccountParam, param), \
      (std::string, BankAccount)(double, UseAmount)(double, FetchAmount)) \
    F(23, bankTransfer, LATER, (CAccountInfo, account)(CFtBankTransferParam, param), (bool, success)) \
    F(24, queryTransferSerial, NEVER, (CAccountInfo, account), ) \
    F(25, querySettlementInfo, LATER, (CAccountInfo, account)(std::string, TradingDay), \
      (std::vector<SettlementDetail>, content)) \
    F(26, updateUserPassword, LATER, \
      (CAccountInfo, account)(std::string, OldPassword)(std::string, NewPassword), (bool, success)) \
    F(27, updateTradingAccountPassword, LATER, \
      (CAccountInfo, account)(std::string, AccountID)(std::string, OldPassword)(std::string, NewPassword), \
      (bool, success)) \
    F(28, queryTask, AT_ONCE, (CAccountInfo, account), (std::vector<CFtTaskDetail>, content)) \
    F(29, updateTask, AT_ONCE, (CFtTaskDetail, task)(ETaskOperator, op), (bool, success)) \
    F(30, queryTaskGroup, AT_ONCE, (std::string, project_name), (std::vector<CFtTaskGroupDetail>, content)) \
    F(31, createTaskGroup, LATER, \
      (std::string, project_name)(std::vector<CFtTaskGroupParam>, params)(ETaskGroupType, groupType), \
      (bool, success)(int, groupId)) \
    F(32, updateTaskGroup, AT_ONCE, \
      (std::string, project_name)(int, taskGroupId)(ETaskOperator, op)(std::string, user), (bool, success)) \
    F(33, queryDealStatics, AT_ONCE, (CAccountInfo, account), (std::vector<CFtDealStatics>, content)) \
    F(34, queryPositionStatics, AT_ONCE, (CAccountInfo, account), (std::vector<CFtPositionStatics>, content)) \
    F(35, queryAccountIsInitilized, AT_ONCE, (CAccountInfo, account), (bool, isInitilized)) \
    F(36, queryBrokerStatus, AT_ONCE, (std::vector<CAccountInfo>, account), (std::vector<std::string>, content)) \
    F(37, queryQuoterStatus, AT_ONCE, (CAccountInfo, account), (std::string, content)) \
    F(38, logintest, LATER, \
      (CAccountInfo, account)(std::vector<std::string>, addresses)(std::string, extra_info), \
      (bool, success)(int, ErrorID)(std::string, ErrorMsg)) \
    F(39, selectStock, AT_ONCE, (std::string, instrument), (bool, success)) \
    F(40, getCanOrderNum, AT_ONCE, \
      (CAccountInfo, account)(std::string, market)(std::string, instrument)(int, hedgeFlag) \
      (EPriceType, priceType)(double, floatPrice), \
      (std::vector<int>, nums)) \
    F(41, queryServerMsg, AT_ONCE, (std::string, projectName), (std::vector<CFtServerMsg>, content)) \
    F(42, syncConfig, AT_ONCE, (ClientInfo, client)(std::string, configStr), (bool, success)) \
    F(43, getInstrumentExpires, AT_ONCE, , (std::vector<InstrumentExpireDetail>, content)) \
    F(44, getOrderServerMaxNum, AT_ONCE, , (int, num)) \
    F(45, queryInstrumentCommissionRate, AT_ONCE, (CAccountInfo, account), \
      (std::vector<CommissionRateDetail>, content)) \
    F(46, queryInvestor, AT_ONCE, (CAccountInfo, account), (InverstorDetail, content)) \
    F(47, askOrderComfirm, AT_ONCE, (CAccountInfo, account), (bool, success)) \
    F(48, qxKeepAlive, AT_ONCE, , (bool, success)) \
    F(49, updateQXUserPassword, AT_ONCE, (std::string, user)(std::string, oldPass)(std::string, newPass), \
      (bool, success)) \
    F(50, getTradingDate, AT_ONCE, (int, platformId), (std::string, tradeDate))

#define KR_CLIENT_TRADER_PUSHES(P) \
    P(pushExchangeList, (std::vector<ExchangeDetail>, exchanges)) \
    P(pushInstrumentList, (std::vector<InstrumentDetail>, instruments)) \
    P(pushOrder, (CFtOrderDetail, order)) \
    P(pushDeal, (CFtDealDetail, deal)) \
    P(pushDealStatics, (CFtDealStatics, deal)) \
    P(pushPosition, (CFtPositionDetail, position)) \
    P(pushPositions, (CAccountInfo, account)(std::vector<CFtPositionDetail>, position)) \
    P(pushPositionStatics, (CFtPositionStatics, position)) \
    P(pushAccountInfo, (CFtAccountDetail, account)) \
    P(pushTaskGroup, (CFtTaskGroupDetail, taskGroup)) \
    P(pushDateChange, (std::string, date)) \
    P(pushInitComplete, (CAccountInfo, accountInfo)) \
    P(pushLoginStatus, (CAccountInfo, accountInfo)(int, status)(std::string, errorMsg)) \
    P(pushInstrumentExpire, (std::vector<InstrumentExpireDetail>, content)) \
    P(pushInstumentCommissionRate, (CAccountInfo, account)(std::string, instrument)(CommissionRateDetail, commisstion)) \
    P(pushAccountEnable, (CAccountInfo, account)(bool, enable))
// clang-format on

// Expansions of a (type, key) sequence. Each walks the sequence by alternating two macros and
// ends on a name that the final paste turns into nothing, so empty sequences work too.
#define KR_CT_END(...) KR_CT_END_I(__VA_ARGS__)
#define KR_CT_END_I(...) __VA_ARGS__##_END

// Input parameters, each followed by a comma: "ClientInArg<T> key,".
#define KR_CT_IN_PARAMS(seq) KR_CT_END(KR_CT_IN_A seq)
#define KR_CT_IN_A(T, k) ::zaduviriv::ClientInArg<T> k, KR_CT_IN_B
#define KR_CT_IN_B(T, k) ::zaduviriv::ClientInArg<T> k, KR_CT_IN_A
#define KR_CT_IN_A_END
#define KR_CT_IN_B_END

// Output parameters, each followed by a comma: "T& key,".
#define KR_CT_OUT_PARAMS(seq) KR_CT_END(KR_CT_OUT_A seq)
#define KR_CT_OUT_A(T, k) T& k, KR_CT_OUT_B
#define KR_CT_OUT_B(T, k) T& k, KR_CT_OUT_A
#define KR_CT_OUT_A_END
#define KR_CT_OUT_B_END

// Keys as texts, each followed by a comma.
#define KR_CT_KEYS(seq) KR_CT_END(KR_CT_KEY_A seq)
#define KR_CT_KEY_A(T, k) #k, KR_CT_KEY_B
#define KR_CT_KEY_B(T, k) #k, KR_CT_KEY_A
#define KR_CT_KEY_A_END
#define KR_CT_KEY_B_END

// Parameter names, each preceded by a comma: ", key".
#define KR_CT_NAMES(seq) KR_CT_END(KR_CT_NAME_A seq)
#define KR_CT_NAME_A(T, k) , k KR_CT_NAME_B
#define KR_CT_NAME_B(T, k) , k KR_CT_NAME_A
#define KR_CT_NAME_A_END
#define KR_CT_NAME_B_END

// The tokens given when the reply mode is LATER, nothing otherwise.
#define KR_CT_WHEN_LATER(mode, ...) KR_CT_WHEN_LATER_##mode(__VA_ARGS__)
#define KR_CT_WHEN_LATER_LATER(...) __VA_ARGS__
#define KR_CT_WHEN_LATER_AT_ONCE(...)
#define KR_CT_WHEN_LATER_NEVER(...)

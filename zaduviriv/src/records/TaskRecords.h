// Public header of records.
// The records of order tasks: a task's parameters, the task with the orders it sent and the
// operations users applied to it, and the task group that bundles one instruction's tasks over
// several accounts. Enumerations travel as 32-bit integers; a member that its creator must set
// starts at the unset 2147483647, so a document without the key never leaves it undefined.
#pragma once

#include <string>
#include <vector>

#include "records/AccountInfo.h"
#include "records/BrokerRecords.h"
#include "records/Record.h"

namespace zaduviriv {

// What an order task does; the long/short side and the close order of each lie with the
// operation-type rules.
enum EOperationType : int {
    OPT_OPEN_LONG = 0,
    OPT_CLOSE_YESTERDAY_LONG = 1,
    OPT_CLOSE_TODAY_LONG = 2,
    OPT_OPEN_SHORT = 3,
    OPT_CLOSE_YESTERDAY_SHORT = 4,
    OPT_CLOSE_TODAY_SHORT = 5,
    OPT_CLOSE_LONG_TODAY_FIRST = 6,
    OPT_CLOSE_LONG_YESTERDAY_FIRST = 7,
    OPT_CLOSE_SHORT_TODAY_FIRST = 8,
    OPT_CLOSE_SHORT_YESTERDAY_FIRST = 9,
    OPT_OPEN_SHORT_CLOSE_TODAY_FIRST = 10,
    OPT_OPEN_SHORT_CLOSE_YESTERDAY_FIRST = 11,
    OPT_OPEN_LONG_CLOSE_TODAY_FIRST = 12,
    OPT_OPEN_LONG_CLOSE_YESTERDAY_FIRST = 13,
};

// How a task splits its volume into child orders.
enum EFutureOrderType : int {
    ORDER_FIRST_SHARE = 0,    // a first order of a share of the total, then single lots
    ORDER_SINGLE_LOTS = 1,    // orders of the single-order volume
    ORDER_WHOLE_REPEAT = 2,   // the whole remainder at once, sent again after a cancel
    ORDER_WHOLE_ONCE = 3,     // the whole volume at once; cancelled volume is not sent again
};

// Where a task takes the price of its orders from.
enum EPriceType : int {
    PRICE_OPPOSITE_BEST = 0,
    PRICE_OWN_BEST = 1,
    PRICE_LAST = 2,
    PRICE_FIXED = 3,
};

// The state of a task or task group; every status above TASK_CANCELLING is final.
enum ETaskStatus : int {
    TASK_UNKNOWN = 0,
    TASK_WAITING = 1,
    TASK_SUBMITTING = 2,
    TASK_RUNNING = 3,
    TASK_PAUSED = 4,
    TASK_CANCELLING = 5,
    TASK_FINISHED = 6,
    TASK_CANCELLED = 7,
    TASK_REJECTED = 8,
    TASK_ABNORMAL = 9,
};

// The kind of operation recorded on a task or task group.
enum ETaskOperator : int {
    TASK_OP_ACCEPT = 0,
    TASK_OP_REJECT = 1,
    TASK_OP_RUN = 2,
    TASK_OP_CANCEL = 3,
    TASK_OP_PAUSE = 4,
    TASK_OP_RESUME = 5,
    TASK_OP_ABANDON = 6,
};

// The kind of instruction of a new task group ("groupType" of "createTaskGroup"): 1 and 2 a
// two-leg combination, 3 parameters that stand alone; any other value a plain instruction.
enum ETaskGroupType : int {
    TASK_GROUP_PLAIN = 0,
    TASK_GROUP_PAIR = 1,
    TASK_GROUP_PAIR_ALT = 2,
    TASK_GROUP_STANDALONE = 3,
};

// The parameters of one order task ("param" of a task-group entry, "m_param" of a task).
#define KR_FIELDS_CFtPlaceOrderParam(FIELD)      \
    FIELD(EOperationType, m_eOperationType)      \
    FIELD(bool, m_bParallel, false)              \
    FIELD(double, m_dPrice)                      \
    FIELD(int, m_nHedgeFlag)                     \
    FIELD(EFutureOrderType, m_eOrderType)        \
    FIELD(EPriceType, m_ePriceType)              \
    FIELD(std::string, m_strMarket)              \
    FIELD(std::string, m_strProduct)             \
    FIELD(std::string, m_strStockCode)           \
    FIELD(double, m_dFloatPrice)                 \
    FIELD(double, m_dSingleFloat)                \
    FIELD(double, m_dSingleNum)                  \
    FIELD(double, m_dOrderInterval)              \
    FIELD(double, m_dCancelInterval)             \
    FIELD(double, m_dTotalNum)                   \
    FIELD(double, m_dFirstRate)                  \
    FIELD(double, m_dFirstCancelInterval)        \
    FIELD(bool, m_bIsStopLoss, false)            \
    FIELD(bool, m_bFirstRun, false)              \
    FIELD(std::string, m_strSource)

struct CFtPlaceOrderParam {
    KR_RECORD(CFtPlaceOrderParam, KR_FIELDS_CFtPlaceOrderParam)
};

// One order that a task sent, with the tag that finds it again at the counter.
#define KR_FIELDS_CFtTaskRequest(FIELD)  \
    FIELD(std::string, m_strInstrument)  \
    FIELD(OrderTag, m_tag)               \
    FIELD(double, m_price)               \
    FIELD(int, m_nDirection)             \
    FIELD(int, m_nOffsetFlag)            \
    FIELD(int, m_nHedgeFlag)             \
    FIELD(int, m_num)                    \
    FIELD(double, m_cancelInterval)      \
    FIELD(int, m_startTime)

struct CFtTaskRequest {
    KR_RECORD(CFtTaskRequest, KR_FIELDS_CFtTaskRequest)
};

// One operation applied to a task or task group: its id from the group's counter, the time in
// seconds since 1970 (low 32 bits), the user and the reason; "m_bIsGroup" for a whole group.
#define KR_FIELDS_CFtTaskOpRecord(FIELD) \
    FIELD(int, m_nOpId)                  \
    FIELD(ETaskOperator, m_eOperator)    \
    FIELD(int, m_nTimeTag)               \
    FIELD(std::string, m_strUser)        \
    FIELD(std::string, m_strReason)      \
    FIELD(bool, m_bIsGroup, false)

struct CFtTaskOpRecord {
    KR_RECORD(CFtTaskOpRecord, KR_FIELDS_CFtTaskOpRecord)
};

// One order task of one account. Its tag key is the account's key, "____" and the task id; its
// times are seconds since 1970 as 32-bit integers.
#define KR_FIELDS_CFtTaskDetail(FIELD)                 \
    FIELD(CAccountInfo, m_accountInfo)                 \
    FIELD(std::string, m_strTagKey)                    \
    FIELD(int, m_nGroupId)                             \
    FIELD(int, m_nTaskId)                              \
    FIELD(int, m_nTaskIndex)                           \
    FIELD(int, m_nBusinessNum)                         \
    FIELD(ETaskStatus, m_eStatus)                      \
    FIELD(std::string, m_strMsg)                       \
    FIELD(CFtPlaceOrderParam, m_param)                 \
    FIELD(int, m_startTime)                            \
    FIELD(int, m_endTime)                              \
    FIELD(int, m_cencelTime)                           \
    FIELD(std::vector<CFtTaskRequest>, m_requests)     \
    FIELD(std::string, m_strCloser)                    \
    FIELD(std::string, m_strLastOpUser)                \
    FIELD(std::string, m_strProjectName)               \
    FIELD(std::string, m_strStopReason)                \
    FIELD(std::vector<CFtTaskOpRecord>, m_vOpRecords)  \
    FIELD(std::string, m_strSponsor)

struct CFtTaskDetail {
    KR_RECORD(CFtTaskDetail, KR_FIELDS_CFtTaskDetail)
};

// A task group: one order instruction of a project with its tasks over several accounts, the
// users it passes through and the operations applied to it. "m_nOpIdCounter" is the last
// operation id handed out, for the group's and its tasks' operations alike.
#define KR_FIELDS_CFtTaskGroupDetail(FIELD)              \
    FIELD(int, m_nGroupId)                               \
    FIELD(std::vector<CFtTaskDetail>, m_vTasks)          \
    FIELD(int, m_nBusinessNum)                           \
    FIELD(ETaskStatus, m_eStatus)                        \
    FIELD(std::string, m_strMsg)                         \
    FIELD(int, m_startTime)                              \
    FIELD(int, m_endTime)                                \
    FIELD(int, m_cencelTime)                             \
    FIELD(std::string, m_strUser)                        \
    FIELD(std::string, m_strNextUser)                    \
    FIELD(std::string, m_strTerminator)                  \
    FIELD(std::vector<std::string>, m_vUsers)            \
    FIELD(std::vector<std::string>, m_vUserIdentities)   \
    FIELD(std::string, m_strProjectName)                 \
    FIELD(bool, m_isGroupOrder, false)                   \
    FIELD(bool, m_isCloseAll, false)                     \
    FIELD(std::string, m_strSource)                      \
    FIELD(std::vector<CFtTaskOpRecord>, m_vOpRecords)    \
    FIELD(int, m_nOpIdCounter, 0)                        \
    FIELD(std::string, m_strSponsor)

struct CFtTaskGroupDetail {
    KR_RECORD(CFtTaskGroupDetail, KR_FIELDS_CFtTaskGroupDetail)
};

}  // namespace zaduviriv

// The fixed keys of the task records' own writers (utils::writeField(builder, value)).
KR_ENUM_FIELD_KEY(zaduviriv::EOperationType, "m_eOperationType")
KR_ENUM_FIELD_KEY(zaduviriv::EFutureOrderType, "m_eOrderType")
KR_ENUM_FIELD_KEY(zaduviriv::EPriceType, "m_ePriceType")
KR_ENUM_FIELD_KEY(zaduviriv::ETaskStatus, "m_eStatus")
KR_ENUM_FIELD_KEY(zaduviriv::ETaskOperator, "m_eOperator")
KR_FIELD_KEY(zaduviriv::CFtPlaceOrderParam, "m_param")
KR_FIELD_KEY(zaduviriv::OrderTag, "m_tag")
KR_FIELD_KEY(std::vector<zaduviriv::OrderTag>, "orderTags")
KR_FIELD_KEY(std::vector<zaduviriv::CFtTaskRequest>, "m_requests")
KR_FIELD_KEY(std::vector<zaduviriv::CFtTaskOpRecord>, "m_vOpRecords")
KR_FIELD_KEY(zaduviriv::CFtTaskGroupDetail, "taskGroup")

// Public header of records.
// Client-protocol records besides the trading configuration: the parameters clients send (bank
// queries and transfers, task-group entries), the server messages kept for and pushed to a user,
// and the fixed keys under which records and record arrays go into replies and pushes.
//
// Each fixed key is a KR_FIELD_KEY: utils::writeField(b, value) appends the value under it (a
// record as an embedded document, a vector as an array of them, an empty vector as an empty
// array). Arrays whose key the caller chooses use the three-argument utils::writeField.
#pragma once

#include <string>
#include <vector>

#include "records/AccountInfo.h"
#include "records/BrokerRecords.h"
#include "records/ExchangeRecords.h"
#include "records/Record.h"
#include "records/TaskRecords.h"
#include "records/TradeRecords.h"

namespace zaduviriv {

// The "param" of "queryBankAmount". Read only; the passwords are never written back.
#define KR_FIELDS_CFtBankAccountParam(FIELD)                    \
    FIELD(std::string, m_strBankID)                             \
    FIELD(std::string, m_strBankBranchID)                       \
    FIELD(std::string, m_strBankPassword, ::utils::kSecret)     \
    FIELD(std::string, m_strFundPassword, ::utils::kSecret)

struct CFtBankAccountParam {
    KR_RECORD(CFtBankAccountParam, KR_FIELDS_CFtBankAccountParam)
};

// The "param" of "bankTransfer". An amount the client leaves out stays unset, which the transfer
// check refuses.
#define KR_FIELDS_CFtBankTransferParam(FIELD)                   \
    FIELD(int, m_nDirection)                                    \
    FIELD(std::string, m_strBankID)                             \
    FIELD(std::string, m_strBankBranchID)                       \
    FIELD(std::string, m_strBankAccount)                        \
    FIELD(std::string, m_strBankPassword, ::utils::kSecret)     \
    FIELD(std::string, m_strFundPassword, ::utils::kSecret)     \
    FIELD(double, m_dAmount)

struct CFtBankTransferParam {
    KR_RECORD(CFtBankTransferParam, KR_FIELDS_CFtBankTransferParam)
};

// One entry of the "params" of "createTaskGroup" (the project code builds its stop-loss groups the
// same way): the accounts, the weight of each (numbers read as ints, 2.7 as 2) and the task's
// parameters. A position type the client leaves out stays unset.
#define KR_FIELDS_CFtTaskGroupParam(FIELD)          \
    FIELD(std::vector<CAccountInfo>, account)       \
    FIELD(int, positionType)                        \
    FIELD(std::vector<int>, weights)                \
    FIELD(CFtPlaceOrderParam, param)

struct CFtTaskGroupParam {
    KR_RECORD(CFtTaskGroupParam, KR_FIELDS_CFtTaskGroupParam)
};

// One message of the service to a user; msgTime is seconds since 1970 (low 32 bits), as the
// sender fills it.
#define KR_FIELDS_CFtServerMsg(FIELD) \
    FIELD(int, msgLevel)              \
    FIELD(int, msgTime)               \
    FIELD(std::string, projectName)   \
    FIELD(std::string, msgContent)

struct CFtServerMsg {
    KR_RECORD(CFtServerMsg, KR_FIELDS_CFtServerMsg)
};

}  // namespace zaduviriv

KR_FIELD_KEY(zaduviriv::LoginResponse, "response")
KR_FIELD_KEY(zaduviriv::CommissionRateDetail, "commisstion")
KR_FIELD_KEY(zaduviriv::CFtServerMsg, "msg")
KR_FIELD_KEY(zaduviriv::CFtOrderDetail, "order")
KR_FIELD_KEY(zaduviriv::CFtDealDetail, "deal")
KR_FIELD_KEY(zaduviriv::CFtPositionDetail, "position")
KR_FIELD_KEY(zaduviriv::CFtDealStatics, "deal")
KR_FIELD_KEY(zaduviriv::CFtPositionStatics, "position")
KR_FIELD_KEY(std::vector<zaduviriv::ExchangeDetail>, "exchanges")
KR_FIELD_KEY(std::vector<zaduviriv::InstrumentDetail>, "instruments")
KR_FIELD_KEY(std::vector<zaduviriv::BankDetail>, "content")
KR_FIELD_KEY(std::vector<zaduviriv::SettlementDetail>, "content")
KR_FIELD_KEY(std::vector<zaduviriv::CFtServerMsg>, "content")
KR_FIELD_KEY(std::vector<zaduviriv::CFtDealStatics>, "content")
KR_FIELD_KEY(std::vector<zaduviriv::CFtPositionStatics>, "content")
KR_FIELD_KEY(std::vector<zaduviriv::InstrumentExpireDetail>, "content")

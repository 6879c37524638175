// Public header of records.
// The service's own records of an account's orders, trades, position details and funds, the
// statistics derived from them, and the small position and quote records. Every record but the
// last three starts with the account ("m_accountInfo", its password written blank) and the
// record's key within the service ("m_strTagKey"). Members named "m_" plus a CTP field carry that
// field of the broker record; the spellings of "m_dComssion", "m_dTaskFrozenMaergin",
// "m_dClostFloat" and "m_bStoped" are the keys stored files and clients already hold.
#pragma once

#include <string>
#include <vector>

#include "records/AccountInfo.h"
#include "records/BrokerRecords.h"
#include "records/Numeric.h"
#include "records/Record.h"

namespace zaduviriv {

// An order of the account. "m_nTaskId" is -1 when no order task sent it.
#define KR_FIELDS_CFtOrderDetail(FIELD)            \
    FIELD(CAccountInfo, m_accountInfo)             \
    FIELD(std::string, m_strTagKey)                \
    FIELD(std::string, m_strInstrumentID)          \
    FIELD(std::string, m_strOrderRef)              \
    FIELD(std::string, m_strAccountID)             \
    FIELD(int, m_nOrderPriceType)                  \
    FIELD(int, m_nDirection)                       \
    FIELD(std::string, m_strCombOffsetFlag)        \
    FIELD(std::string, m_strCombHedgeFlag)         \
    FIELD(double, m_dLimitPrice)                   \
    FIELD(int, m_nVolumeTotalOriginal)             \
    FIELD(int, m_nTimeCondition)                   \
    FIELD(std::string, m_strGTDDate)               \
    FIELD(int, m_nVolumeCondition)                 \
    FIELD(int, m_nMinVolume)                       \
    FIELD(int, m_nContingentCondition)             \
    FIELD(double, m_dStopPrice)                    \
    FIELD(int, m_nForceCloseReason)                \
    FIELD(int, m_nIsAutoSuspend)                   \
    FIELD(std::string, m_strBusinessUnit)          \
    FIELD(int, m_nRequestID)                       \
    FIELD(std::string, m_strOrderLocalID)          \
    FIELD(std::string, m_strExchangeID)            \
    FIELD(std::string, m_strParticipantID)         \
    FIELD(std::string, m_strClientID)              \
    FIELD(std::string, m_strExchangeInstID)        \
    FIELD(std::string, m_strTraderID)              \
    FIELD(int, m_nInstallID)                       \
    FIELD(int, m_nOrderSubmitStatus)               \
    FIELD(int, m_nNotifySequence)                  \
    FIELD(std::string, m_strTradingDay)            \
    FIELD(int, m_nSettlementID)                    \
    FIELD(std::string, m_strOrderSysID)            \
    FIELD(int, m_nOrderSource)                     \
    FIELD(int, m_nOrderStatus)                     \
    FIELD(int, m_eOrderType)                       \
    FIELD(int, m_nVolumeTraded)                    \
    FIELD(int, m_nVolumeTotal)                     \
    FIELD(std::string, m_strInsertDate)            \
    FIELD(std::string, m_strInsertTime)            \
    FIELD(std::string, m_strActiveTime)            \
    FIELD(std::string, m_strSuspendTime)           \
    FIELD(std::string, m_strUpdateTime)            \
    FIELD(std::string, m_strCancelTime)            \
    FIELD(std::string, m_strActiveTraderID)        \
    FIELD(std::string, m_strClearingPartID)        \
    FIELD(int, m_nSequenceNo)                      \
    FIELD(int, m_nFrontID)                         \
    FIELD(int, m_nSessionID)                       \
    FIELD(std::string, m_strUserProductInfo)       \
    FIELD(std::string, m_strStatusMsg)             \
    FIELD(int, m_nUserForceClose)                  \
    FIELD(std::string, m_strActiveUserID)          \
    FIELD(int, m_nBrokerOrderSeq)                  \
    FIELD(std::string, m_strRelativeOrderSysID)    \
    FIELD(int, m_nErrorID)                         \
    FIELD(std::string, m_strErrorMsg)              \
    FIELD(int, m_nTaskId, -1)

struct CFtOrderDetail {
    KR_RECORD(CFtOrderDetail, KR_FIELDS_CFtOrderDetail)
};

// A trade of the account. Commission, amount and close profit are the service's own and start
// at 0; "m_nTaskId" is -1 when no task's order traded.
#define KR_FIELDS_CFtDealDetail(FIELD)      \
    FIELD(CAccountInfo, m_accountInfo)      \
    FIELD(std::string, m_strTagKey)         \
    FIELD(std::string, m_strBrokerID)       \
    FIELD(std::string, m_strInstrumentID)   \
    FIELD(std::string, m_strOrderRef)       \
    FIELD(std::string, m_strAccountID)      \
    FIELD(std::string, m_strExchangeID)     \
    FIELD(std::string, m_strTradeID)        \
    FIELD(int, m_nDirection)                \
    FIELD(std::string, m_strOrderSysID)     \
    FIELD(std::string, m_strParticipantID)  \
    FIELD(std::string, m_strClientID)       \
    FIELD(int, m_nTradingRole)              \
    FIELD(std::string, m_strExchangeInstID) \
    FIELD(int, m_nOffsetFlag)               \
    FIELD(int, m_nHedgeFlag)                \
    FIELD(double, m_dPrice)                 \
    FIELD(int, m_nVolume)                   \
    FIELD(std::string, m_strTradeDate)      \
    FIELD(std::string, m_strTradeTime)      \
    FIELD(int, m_nTradeType)                \
    FIELD(int, m_nPriceSource)              \
    FIELD(std::string, m_strTraderID)       \
    FIELD(std::string, m_strOrderLocalID)   \
    FIELD(std::string, m_strClearingPartID) \
    FIELD(std::string, m_strBusinessUnit)   \
    FIELD(int, m_nSequenceNo)               \
    FIELD(std::string, m_strTradingDay)     \
    FIELD(int, m_nSettlementID)             \
    FIELD(int, m_nBrokerOrderSeq)           \
    FIELD(int, m_nTradeSource)              \
    FIELD(double, m_dComssion, 0.0)         \
    FIELD(double, m_dTradeAmount, 0.0)      \
    FIELD(double, m_dCloseProfit, 0.0)      \
    FIELD(int, m_nTaskId, -1)

struct CFtDealDetail {
    KR_RECORD(CFtDealDetail, KR_FIELDS_CFtDealDetail)
};

// One position detail of the account (the part of a position that one opening trade made);
// "m_dInstrumentValue" is the service's own and starts at 0.
#define KR_FIELDS_CFtPositionDetail(FIELD)     \
    FIELD(CAccountInfo, m_accountInfo)         \
    FIELD(std::string, m_strTagKey)            \
    FIELD(std::string, m_strInstrumentID)      \
    FIELD(std::string, m_strBrokerID)          \
    FIELD(int, m_nHedgeFlag)                   \
    FIELD(int, m_nDirection)                   \
    FIELD(std::string, m_strOpenDate)          \
    FIELD(std::string, m_strTradeID)           \
    FIELD(int, m_nVolume)                      \
    FIELD(double, m_dOpenPrice)                \
    FIELD(std::string, m_strTradingDay)        \
    FIELD(int, m_nSettlementID)                \
    FIELD(int, m_nTradeType)                   \
    FIELD(std::string, m_strCombInstrumentID)  \
    FIELD(std::string, m_strExchangeID)        \
    FIELD(double, m_dCloseProfitByDate)        \
    FIELD(double, m_dCloseProfitByTrade)       \
    FIELD(double, m_dPositionProfitByDate)     \
    FIELD(double, m_dPositionProfitByTrade)    \
    FIELD(double, m_dMargin)                   \
    FIELD(double, m_dExchMargin)               \
    FIELD(double, m_dMarginRateByMoney)        \
    FIELD(double, m_dMarginRateByVolume)       \
    FIELD(double, m_dLastSettlementPrice)      \
    FIELD(double, m_dSettlementPrice)          \
    FIELD(int, m_nCloseVolume)                 \
    FIELD(double, m_dCloseAmount)              \
    FIELD(double, m_dPositionProfit)           \
    FIELD(double, m_dFloatProfit)              \
    FIELD(double, m_dCloseProfit)              \
    FIELD(double, m_dOpenCost)                 \
    FIELD(double, m_dPositionCost)             \
    FIELD(double, m_dInstrumentValue, 0.0)

struct CFtPositionDetail {
    KR_RECORD(CFtPositionDetail, KR_FIELDS_CFtPositionDetail)
};

// The funds of the account. From "m_dTaskFrozenMaergin" on the members are the service's own:
// what order tasks freeze, the risk, the net asset value, the initial balance, a status text,
// the stopped flag, the highest margin rate and the instrument value.
#define KR_FIELDS_CFtAccountDetail(FIELD)         \
    FIELD(CAccountInfo, m_accountInfo)            \
    FIELD(std::string, m_strTagKey)               \
    FIELD(double, m_dPreMortgage)                 \
    FIELD(double, m_dPreCredit)                   \
    FIELD(double, m_dPreDeposit)                  \
    FIELD(double, m_dPreBalance)                  \
    FIELD(double, m_dPreMargin)                   \
    FIELD(double, m_dInterestBase)                \
    FIELD(double, m_dInterest)                    \
    FIELD(double, m_dDeposit)                     \
    FIELD(double, m_dWithdraw)                    \
    FIELD(double, m_dFrozenMargin)                \
    FIELD(double, m_dFrozenCash)                  \
    FIELD(double, m_dFrozenCommission)            \
    FIELD(double, m_dCurrMargin)                  \
    FIELD(double, m_dCashIn)                      \
    FIELD(double, m_dCommission)                  \
    FIELD(double, m_dCloseProfit)                 \
    FIELD(double, m_dPositionProfit)              \
    FIELD(double, m_dBalance)                     \
    FIELD(double, m_dAvailable)                   \
    FIELD(double, m_dWithdrawQuota)               \
    FIELD(double, m_dReserve)                     \
    FIELD(std::string, m_strTradingDay)           \
    FIELD(int, m_nSettlementID)                   \
    FIELD(double, m_dCredit)                      \
    FIELD(double, m_dMortgage)                    \
    FIELD(double, m_dExchangeMargin)              \
    FIELD(double, m_dDeliveryMargin)              \
    FIELD(double, m_dExchangeDeliveryMargin)      \
    FIELD(double, m_dTaskFrozenMaergin)           \
    FIELD(double, m_dTaskFrozenCommission)        \
    FIELD(double, m_dRisk)                        \
    FIELD(double, m_dNav, 0.0)                    \
    FIELD(double, m_dInitBalance, 0.0)            \
    FIELD(std::string, m_strStatus)               \
    FIELD(bool, m_bStoped, true)                  \
    FIELD(double, m_dMaxMarginRate)               \
    FIELD(double, m_dInstrumentValue, 0.0)

struct CFtAccountDetail {
    KR_RECORD(CFtAccountDetail, KR_FIELDS_CFtAccountDetail)
};

// The trades of the account summed per instrument and trade side.
#define KR_FIELDS_CFtDealStatics(FIELD)   \
    FIELD(CAccountInfo, m_accountInfo)    \
    FIELD(std::string, m_strTagKey)       \
    FIELD(std::string, m_strInstrumentID) \
    FIELD(std::string, m_strExchangeID)   \
    FIELD(int, m_nDirection)              \
    FIELD(int, m_nOffsetFlag)             \
    FIELD(int, m_nHedgeFlag)              \
    FIELD(double, m_dPrice)               \
    FIELD(int, m_nVolume)                 \
    FIELD(double, m_dFee)                 \
    FIELD(int, m_nTimes)

struct CFtDealStatics {
    KR_RECORD(CFtDealStatics, KR_FIELDS_CFtDealStatics)
};

// The positions of the account summed per instrument, direction and hedge flag: today's block,
// then the earlier ("history") block. Volumes and amounts start at 0; the averages, the open
// prices and the history open cost start unset until a position gives them.
#define KR_FIELDS_CFtPositionStatics(FIELD)       \
    FIELD(CAccountInfo, m_accountInfo)            \
    FIELD(std::string, m_strTagKey)               \
    FIELD(std::string, m_strInstrumentID)         \
    FIELD(int, m_nDirection)                      \
    FIELD(int, m_nHedgeFlag)                      \
    FIELD(int, m_nTodayPosition, 0)               \
    FIELD(int, m_nTodayTaskOpenFrozen, 0)         \
    FIELD(int, m_nTodayTaskCloseFrozen, 0)        \
    FIELD(int, m_nTodayCloseFrozen, 0)            \
    FIELD(double, m_dTodayOpenCost, 0.0)          \
    FIELD(double, m_dTodayPositionCost, 0.0)      \
    FIELD(double, m_dTodayAvgPrice)               \
    FIELD(double, m_dTodayPositionProfit, 0.0)    \
    FIELD(double, m_dTodayFloatProfit, 0.0)       \
    FIELD(double, m_dTodayOpenPrice)              \
    FIELD(int, m_nHistoryPosition, 0)             \
    FIELD(int, m_nHistoryTaskCloseFrozen, 0)      \
    FIELD(int, m_nHistoryCloseFrozen, 0)          \
    FIELD(double, m_dHistoryOpenCost)             \
    FIELD(double, m_dHistoryPositionCost, 0.0)    \
    FIELD(double, m_dHistoryAvgPrice)             \
    FIELD(double, m_dHistoryPositionProfit, 0.0)  \
    FIELD(double, m_dHistoryFloatProfit, 0.0)     \
    FIELD(double, m_dHistoryOpenPrice)            \
    FIELD(double, m_dMargin, 0.0)                 \
    FIELD(double, m_dClostFloat, 0.0)             \
    FIELD(int, m_nOpenTimes, 0)                   \
    FIELD(int, m_nOpenVolume, 0)                  \
    FIELD(int, m_nCancelTimes, 0)                 \
    FIELD(double, m_dTodayValue, 0.0)             \
    FIELD(double, m_dHistoryValue, 0.0)

struct CFtPositionStatics {
    KR_RECORD(CFtPositionStatics, KR_FIELDS_CFtPositionStatics)
};

// One adjustment of a position by the account books (a negative volume takes volume off);
// written only to show it in the log. Its user fills every member.
#define KR_FIELDS_CFtPositionAdjust(FIELD) \
    FIELD(std::string, m_strInstrumentID)  \
    FIELD(int, m_nDirection)               \
    FIELD(int, m_nHedgeFlag)               \
    FIELD(bool, m_bIsToday, false)         \
    FIELD(int, m_nVolume)

struct CFtPositionAdjust {
    KR_RECORD(CFtPositionAdjust, KR_FIELDS_CFtPositionAdjust)
};

// What tells two position details apart in the maps of the reconciliation and the trading
// monitor; never written.
struct CFtPositionKey {
    std::string m_strInstrumentID;
    std::string m_strTradeID;
    std::string m_strTradingDay;
    int m_nDirection = utils::kUnsetInt;

    CFtPositionKey() = default;
    explicit CFtPositionKey(const CFtPositionDetail& position);

    // By instrument id, trade id and trading day as texts, then by direction as a signed int.
    bool operator<(const CFtPositionKey& other) const;
};

// A depth quote of one instrument under the CTP depth-market-data names. The quote client owns
// its wire forms: it writes this table inside its "C" document and reads quotes by its own
// stricter type rules.
#define KR_FIELDS_CFtPriceData(FIELD)     \
    FIELD(std::string, TradingDay)        \
    FIELD(std::string, InstrumentID)      \
    FIELD(std::string, ExchangeID)        \
    FIELD(std::string, ExchangeInstID)    \
    FIELD(double, LastPrice)              \
    FIELD(double, PreSettlementPrice)     \
    FIELD(double, PreClosePrice)          \
    FIELD(double, PreOpenInterest)        \
    FIELD(double, OpenPrice)              \
    FIELD(double, HighestPrice)           \
    FIELD(double, LowestPrice)            \
    FIELD(int, Volume)                    \
    FIELD(double, Turnover)               \
    FIELD(double, OpenInterest)           \
    FIELD(double, ClosePrice)             \
    FIELD(double, SettlementPrice)        \
    FIELD(double, UpperLimitPrice)        \
    FIELD(double, LowerLimitPrice)        \
    FIELD(double, PreDelta)               \
    FIELD(double, CurrDelta)              \
    FIELD(std::string, UpdateTime)        \
    FIELD(int, UpdateMillisec)            \
    FIELD(double, BidPrice1)              \
    FIELD(int, BidVolume1)                \
    FIELD(double, AskPrice1)              \
    FIELD(int, AskVolume1)                \
    FIELD(double, BidPrice2)              \
    FIELD(int, BidVolume2)                \
    FIELD(double, AskPrice2)              \
    FIELD(int, AskVolume2)                \
    FIELD(double, BidPrice3)              \
    FIELD(int, BidVolume3)                \
    FIELD(double, AskPrice3)              \
    FIELD(int, AskVolume3)                \
    FIELD(double, BidPrice4)              \
    FIELD(int, BidVolume4)                \
    FIELD(double, AskPrice4)              \
    FIELD(int, AskVolume4)                \
    FIELD(double, BidPrice5)              \
    FIELD(int, BidVolume5)                \
    FIELD(double, AskPrice5)              \
    FIELD(int, AskVolume5)                \
    FIELD(double, AveragePrice)

struct CFtPriceData {
    KR_RECORD(CFtPriceData, KR_FIELDS_CFtPriceData)
};

}  // namespace zaduviriv

// The stored account books keep the counter's initial position details under this key.
KR_FIELD_KEY(std::vector<zaduviriv::PositionDetail>, "initPositions")

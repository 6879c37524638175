/*
 * Builds the column tables for the order, deal, position and account history. Each macro makes a
 * HistoryColumn out of one member name, which supplies the SQL column, the value kind and the
 * accessor for the member. The HistoryTable constructor joins the names into the select list, and
 * readHistoryRow later walks the same entries by index, so an entry's position here is its
 * position in the result row. Each table is built on the first call of its function and then
 * shared by const reference.
 */
#include "settlement/HistoryColumns.h"

namespace zaduviriv {

// The tables list the columns in select order. KR_ID fills the record's account identity, KR_OWN
// the record's own member, KR_SKIP selects without keeping (the trading password is not handed on).
// In orders and deals the account id is the record's own member; the identity's stays empty.
#define KR_OWN(NAME) history::own<R, decltype(R::NAME), &R::NAME, historyKindOf(#NAME)>(#NAME)
// The accessor goes through r.m_accountInfo, so every record type used here needs that member. The
// name also decides the C++ type: m_nBrokerID starts with "m_n", gives HistoryKind::Int and must
// be an int, or the static_assert in history::identity stops the build. The check matters because
// readHistoryRow casts the void* by kind alone.
#define KR_ID(NAME) \
    history::identity<R, decltype(CAccountInfo::NAME), &CAccountInfo::NAME, historyKindOf(#NAME)>(#NAME)
// With a null member, readHistoryRow drops the value but still advances its index, so the columns
// behind it stay in step with the row.
#define KR_SKIP(NAME) HistoryColumn<R>{#NAME, historyKindOf(#NAME), false, nullptr}
// Every table opens with the identity and the record's key; positions and accounts have the
// account id between the two parts.
#define KR_IDENTITY_HEAD KR_ID(m_nPlatformID), KR_ID(m_nBrokerID), KR_ID(m_nAccountType)
// The gbk wrapper sets toGbk on the account name, so a name that does not convert makes
// readHistoryRow give up the whole row, not just this field. m_strTagKey is KR_OWN, so each record
// type must declare it itself.
#define KR_IDENTITY_TAIL \
    KR_SKIP(m_strPassword), history::gbk(KR_ID(m_strAccountName)), KR_ID(m_strSubAccount), KR_OWN(m_strTagKey)

// The alias R must be in scope before the macros are used, as they expand to it. Besides the
// account name, m_strStatusMsg is converted to GBK, and a failure in either one rejects the order.
const HistoryTable<CFtOrderDetail>& orderHistoryTable() {
    using R = CFtOrderDetail;
    // A local static is initialised once even when threads arrive together, and it lives until the
    // program ends, so callers may keep the reference. The select list starts
    // "m_nPlatformID,m_nBrokerID,m_nAccountType,m_strPassword", which puts the skipped password at
    // index 3.
    static const HistoryTable<R> table("details_cftorderdetail", {
        KR_IDENTITY_HEAD, KR_IDENTITY_TAIL, KR_OWN(m_strInstrumentID), KR_OWN(m_strOrderRef),
        KR_OWN(m_strAccountID), KR_OWN(m_nOrderPriceType), KR_OWN(m_nDirection), KR_OWN(m_strCombOffsetFlag),
        KR_OWN(m_strCombHedgeFlag), KR_OWN(m_dLimitPrice), KR_OWN(m_nVolumeTotalOriginal),
        KR_OWN(m_nTimeCondition), KR_OWN(m_strGTDDate), KR_OWN(m_nVolumeCondition), KR_OWN(m_nMinVolume),
        KR_OWN(m_nContingentCondition), KR_OWN(m_dStopPrice), KR_OWN(m_nForceCloseReason),
        KR_OWN(m_nIsAutoSuspend), KR_OWN(m_strBusinessUnit), KR_OWN(m_nRequestID), KR_OWN(m_strOrderLocalID),
        KR_OWN(m_strExchangeID), KR_OWN(m_strParticipantID), KR_OWN(m_strClientID),
        KR_OWN(m_strExchangeInstID), KR_OWN(m_strTraderID), KR_OWN(m_nInstallID), KR_OWN(m_nOrderSubmitStatus),
        KR_OWN(m_nNotifySequence), KR_OWN(m_strTradingDay), KR_OWN(m_nSettlementID), KR_OWN(m_strOrderSysID),
        KR_OWN(m_nOrderSource), KR_OWN(m_nOrderStatus), KR_OWN(m_eOrderType), KR_OWN(m_nVolumeTraded),
        KR_OWN(m_nVolumeTotal), KR_OWN(m_strInsertDate), KR_OWN(m_strInsertTime), KR_OWN(m_strActiveTime),
        KR_OWN(m_strSuspendTime), KR_OWN(m_strUpdateTime), KR_OWN(m_strCancelTime),
        KR_OWN(m_strActiveTraderID), KR_OWN(m_strClearingPartID), KR_OWN(m_nSequenceNo), KR_OWN(m_nFrontID),
        KR_OWN(m_nSessionID), KR_OWN(m_strUserProductInfo), history::gbk(KR_OWN(m_strStatusMsg)),
        KR_OWN(m_nUserForceClose), KR_OWN(m_strActiveUserID), KR_OWN(m_nBrokerOrderSeq),
        KR_OWN(m_strRelativeOrderSysID), KR_OWN(m_nErrorID), KR_OWN(m_strErrorMsg),
    });
    return table;
}

// Two broker columns are read here: m_nBrokerID as an integer into the account identity, and
// m_strBrokerID as text into the deal itself.
const HistoryTable<CFtDealDetail>& dealHistoryTable() {
    using R = CFtDealDetail;
    // Each name is both the SQL column and the C++ member, so m_dComssion must be spelled alike in
    // the MySQL table and in CFtDealDetail; renaming one side alone breaks the query or the build.
    static const HistoryTable<R> table("details_cftdealdetail", {
        KR_IDENTITY_HEAD, KR_IDENTITY_TAIL, KR_OWN(m_strBrokerID), KR_OWN(m_strInstrumentID),
        KR_OWN(m_strOrderRef), KR_OWN(m_strAccountID), KR_OWN(m_strExchangeID), KR_OWN(m_strTradeID),
        KR_OWN(m_nDirection), KR_OWN(m_strOrderSysID), KR_OWN(m_strParticipantID), KR_OWN(m_strClientID),
        KR_OWN(m_nTradingRole), KR_OWN(m_strExchangeInstID), KR_OWN(m_nOffsetFlag), KR_OWN(m_nHedgeFlag),
        KR_OWN(m_dPrice), KR_OWN(m_nVolume), KR_OWN(m_strTradeDate), KR_OWN(m_strTradeTime),
        KR_OWN(m_nTradeType), KR_OWN(m_nPriceSource), KR_OWN(m_strTraderID), KR_OWN(m_strOrderLocalID),
        KR_OWN(m_strClearingPartID), KR_OWN(m_strBusinessUnit), KR_OWN(m_nSequenceNo), KR_OWN(m_strTradingDay),
        KR_OWN(m_nSettlementID), KR_OWN(m_nBrokerOrderSeq), KR_OWN(m_nTradeSource), KR_OWN(m_dComssion),
        KR_OWN(m_dTradeAmount), KR_OWN(m_dCloseProfit),
    });
    return table;
}

// The account id is filled in m_accountInfo here, so code that handles orders and positions alike
// has to look for it in different places.
const HistoryTable<CFtPositionDetail>& positionHistoryTable() {
    using R = CFtPositionDetail;
    // The account id takes index 3 and moves the skipped password to index 4. No reader depends on
    // these numbers, so a column can be added anywhere in the list as long as the table and the
    // record both have it.
    static const HistoryTable<R> table("details_cftpositiondetail", {
        KR_IDENTITY_HEAD, KR_ID(m_strAccountID), KR_IDENTITY_TAIL, KR_OWN(m_strInstrumentID),
        KR_OWN(m_strBrokerID), KR_OWN(m_nHedgeFlag), KR_OWN(m_nDirection), KR_OWN(m_strOpenDate),
        KR_OWN(m_strTradeID), KR_OWN(m_nVolume), KR_OWN(m_dOpenPrice), KR_OWN(m_strTradingDay),
        KR_OWN(m_nSettlementID), KR_OWN(m_nTradeType), KR_OWN(m_strCombInstrumentID), KR_OWN(m_strExchangeID),
        KR_OWN(m_dCloseProfitByDate), KR_OWN(m_dCloseProfitByTrade), KR_OWN(m_dPositionProfitByDate),
        KR_OWN(m_dPositionProfitByTrade), KR_OWN(m_dMargin), KR_OWN(m_dExchMargin),
        KR_OWN(m_dMarginRateByMoney), KR_OWN(m_dMarginRateByVolume), KR_OWN(m_dLastSettlementPrice),
        KR_OWN(m_dSettlementPrice), KR_OWN(m_nCloseVolume), KR_OWN(m_dCloseAmount), KR_OWN(m_dPositionProfit),
        KR_OWN(m_dFloatProfit), KR_OWN(m_dCloseProfit), KR_OWN(m_dOpenCost), KR_OWN(m_dPositionCost),
    });
    return table;
}

const HistoryTable<CFtAccountDetail>& accountHistoryTable() {
    using R = CFtAccountDetail;
    // A NULL in one of the amounts is stored as utils::kUnsetDouble and not as 0, so code that
    // sums them has to tell the two apart.
    static const HistoryTable<R> table("details_cftaccountdetail", {
        KR_IDENTITY_HEAD, KR_ID(m_strAccountID), KR_IDENTITY_TAIL, KR_OWN(m_dPreMortgage),
        KR_OWN(m_dPreCredit), KR_OWN(m_dPreDeposit), KR_OWN(m_dPreBalance), KR_OWN(m_dPreMargin),
        KR_OWN(m_dInterestBase), KR_OWN(m_dInterest), KR_OWN(m_dDeposit), KR_OWN(m_dWithdraw),
        KR_OWN(m_dFrozenMargin), KR_OWN(m_dFrozenCash), KR_OWN(m_dFrozenCommission), KR_OWN(m_dCurrMargin),
        KR_OWN(m_dCashIn), KR_OWN(m_dCommission), KR_OWN(m_dCloseProfit), KR_OWN(m_dPositionProfit),
        KR_OWN(m_dBalance), KR_OWN(m_dAvailable), KR_OWN(m_dWithdrawQuota), KR_OWN(m_dReserve),
        KR_OWN(m_strTradingDay), KR_OWN(m_nSettlementID), KR_OWN(m_dCredit), KR_OWN(m_dMortgage),
        KR_OWN(m_dExchangeMargin), KR_OWN(m_dDeliveryMargin), KR_OWN(m_dExchangeDeliveryMargin),
        KR_OWN(m_dTaskFrozenMaergin), KR_OWN(m_dTaskFrozenCommission), KR_OWN(m_dRisk), KR_OWN(m_dNav),
    });
    return table;
}

#undef KR_OWN
#undef KR_ID
#undef KR_SKIP
#undef KR_IDENTITY_HEAD
#undef KR_IDENTITY_TAIL

}  // namespace zaduviriv

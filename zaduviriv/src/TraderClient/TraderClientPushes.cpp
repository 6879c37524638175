#include "TraderClient/TraderClient.h"

#include <cstdio>
#include <exception>

#include <boost/format.hpp>

#include "TraderClient/TraderInitData.h"
#include "TraderClient/TraderInstrumentGroup.h"
#include "books/TraderSubAccount.h"
#include "records/OrderKeys.h"
#include "records/OrderRules.h"
#include "utils/LogCenter.h"
#include "utils/LoopThread.h"
#include "utils/TrafficWatch.h"

// The broker host's pushes on the "subscribe" stream, turned into changes of the books: the
// dispatch by "push_type" and one handler per kind of push. Everything here runs under the
// client lock.

namespace zaduviriv {

namespace {

// Reads the key when the push has it; a wrong-typed text or document throws, so the push is
// dropped whole rather than half applied.
template <class T>
void readIfPresent(const bson::BSONObj& push, const char* key, T& out) {
    bson::BSONElement e = push.getField(key);
    if (!e.eoo()) utils::readElement(e, out);
}

// The order key and error of an insert or action error. Three passes: the tag's own keys, the
// broker's upper-case twins, the tag's keys again, so a lower-case key wins and an absent key
// keeps what was there.
void readOrderError(const bson::BSONObj& push, OrderTag& tag, ErrorResponse& error) {
    tag.fromBson(push);
    error.ErrorID = 0;
    error.ErrorMsg.clear();
    readIfPresent(push, "ErrorID", error.ErrorID);
    readIfPresent(push, "ErrorMsg", error.ErrorMsg);
    readIfPresent(push, "FrontID", tag.frontId);
    readIfPresent(push, "SessionID", tag.sessionId);
    if (push.hasField("OrderRef")) {
        std::string ref;
        readIfPresent(push, "OrderRef", ref);
        tag.orderRef = parseOrderRef(ref);
    }
    readIfPresent(push, "RequestID", tag.requestId);
    tag.fromBson(push);
}

template <class T>
T readRecord(const bson::BSONObj& push) {
    T record;
    record.fromBson(push);
    return record;
}

}  // namespace

void CTraderClient::onPush(const bson::BSONObj& result, const bson::BSONObj& error, bool) {
    if (!error.isEmpty()) return;
    // The pushes this one hands to the users' threads leave together, after the lock is let go.
    const utils::PostBatch batch;
    std::lock_guard lock(m_clientLock);
    int type = -1;
    // The transport gets nothing thrown back: a push it cannot read is dropped with a line.
    try {
        readIfPresent(result, "push_type", type);
        switch (type) {
        case 1: {
            auto order = readRecord<OrderDetail>(result);
            if (m_initData) m_initData->addOrder(order);
            else on_pushOrder(order);
            break;
        }
        case 2: {
            auto deal = readRecord<DealDetail>(result);
            if (m_initData) m_initData->addDeal(deal);
            else onPushTrade(deal);
            break;
        }
        case 3:
            onPushInstrumentStatus(readRecord<InstrumentStatusDetail>(result));
            break;
        case 4:
        case 5: {
            OrderTag tag;
            ErrorResponse err;
            readOrderError(result, tag, err);
            if (type == 4) onPushOrderInsertError(tag, err.ErrorID, err.ErrorMsg);
            else onPushOrderActionError(tag, err.ErrorID, err.ErrorMsg);
            break;
        }
        case 7: {
            std::string text;
            LoginResponse response;
            int code = 0;
            readIfPresent(result, "ErrorMsg", text);
            readIfPresent(result, "response", response);
            readIfPresent(result, "ErrorID", code);
            onPushLoginError(text, code);
            break;
        }
        case 8:
            onPushBankTransfer(readRecord<BankTransferResult>(result));
            break;
        case 9: {
            auto notice = readRecord<TradingNoticeDetail>(result);
            if (!notice.FieldContent.empty())
                emitMessage(getAccountInfo(), notice.SendTime + "," + notice.FieldContent);
            break;
        }
        default:
            break;
        }
    } catch (const std::exception& e) {
        KR_LOG(utils::LOG_ERROR, "Trade client %s push(%d) dropped: %s", m_loginParam.userName.c_str(), type,
               e.what());
    }
}

void CTraderClient::on_pushOrder(const OrderDetail& order) {
    utils::CTrafficWatch::instance()->record("on_pushOrder", 1);
    for (const auto& entry : m_subAccounts) entry.second->onOrder(order);
}

bool CTraderClient::onPushTrade(const DealDetail& deal) {
    const std::shared_ptr<CTraderSubAccount> main = findSubAccount("");
    bool taken = false;
    for (const auto& entry : m_subAccounts) {
        if (entry.first.empty()) continue;
        if (entry.second->onDeal(deal)) {
            taken = true;
            break;
        }
    }
    if (!taken) {
        const std::string alarm = unmatchedTradeAlarm(deal);
        for (const auto& entry : m_subAccounts)
            if (!entry.first.empty()) emitMessage(entry.second->getAccountInfo(), alarm);
        if (deal.OffsetFlag != '0') forceCloseUnmatched(deal, main);
    }
    if (!main) {
        logMissingBook("zaduviriv::CTraderClient::onPushTrade", "");
        return false;
    }
    return main->onDeal(deal);
}

std::string CTraderClient::unmatchedTradeAlarm(const DealDetail& deal) const {
    std::string text = (boost::format("[异常] 账号%1%出现无法匹配的成交记录: 合约%2%, %3%%4%%5%手") %
                        m_mainAccount.getAccountName() % deal.InstrumentID % offsetFlagText(deal.OffsetFlag) %
                        positionSideText(deal.Direction, deal.OffsetFlag) % deal.Volume)
                           .str();
    char price[64];
    std::snprintf(price, sizeof price, ", 成交价%.2f！", deal.Price);
    return text + price;
}

void CTraderClient::forceCloseUnmatched(const DealDetail& deal, const std::shared_ptr<CTraderSubAccount>& main) {
    // Taken before the main account books the trade: its closable volume still holds it.
    const int total = main ? main->getClosableVolume(deal.InstrumentID, deal.Direction, deal.HedgeFlag,
                                                     deal.OffsetFlag)
                           : 0;
    int owned = 0;
    for (const auto& entry : m_subAccounts)
        if (!entry.first.empty())
            owned += entry.second->getClosableVolume(deal.InstrumentID, deal.Direction, deal.HedgeFlag,
                                                     deal.OffsetFlag);
    const int free = total - owned;
    if (free >= deal.Volume) return;
    int force = std::min(owned, deal.Volume - free);
    if (force < 1) return;
    KR_LOG(utils::LOG_ERROR, "sub account %s, force close tradeID(%s), orderID(%s), num(%d)",
           m_mainAccount.m_strAccountID.c_str(), deal.TradeID.c_str(), deal.OrderSysID.c_str(), deal.Volume);
    for (const auto& entry : m_subAccounts) {
        if (entry.first.empty()) continue;
        DealDetail part = deal;
        part.Volume = force;
        force -= entry.second->onForceCloseDeal(part);
        if (force < 1) return;
    }
    KR_LOG(utils::LOG_ERROR, "force close can not closed in sub account, %s, %d",
           m_mainAccount.m_strAccountID.c_str(), force);
}

void CTraderClient::onPushInstrumentStatus(const InstrumentStatusDetail& status) {
    if (!m_instrumentGroup) return;
    m_instrumentGroup->onInstrumentStatus(status);
    const std::shared_ptr<CTraderInstrument> instrument = m_instrumentGroup->findInstrument(status.InstrumentID);
    if (!instrument || !instrument->m_spDetail) return;
    if (instrument->m_spDetail->ExpireDate == m_loginResponse.TradingDay) return;
    const std::string text = instrumentStatusText(status.InstrumentStatus);
    if (text.empty()) return;
    for (const auto& entry : m_subAccounts) {
        const CAccountInfo info = entry.second->getAccountInfo();
        emitMessage(info, info.getAccountName() + ", 交易所" + status.ExchangeID + "状态切换为:" + text + "！");
    }
}

void CTraderClient::onPushOrderInsertError(const OrderTag& tag, int errorId, const std::string& errorMsg) {
    ErrorResponse error;
    error.ErrorID = errorId;
    error.ErrorMsg = errorMsg;
    for (const auto& entry : m_subAccounts) entry.second->onOrderInsertError(error, tag);
}

void CTraderClient::onPushOrderActionError(const OrderTag& tag, int errorId, const std::string& errorMsg) {
    ErrorResponse error;
    error.ErrorID = errorId;
    error.ErrorMsg = errorMsg;
    for (const auto& entry : m_subAccounts) entry.second->onOrderActionError(error, tag);
}

void CTraderClient::onPushBankTransfer(const BankTransferResult& result) {
    // A result without "errorID" keeps the unset value and does not count.
    if (!result.success || result.errorID != 0) return;
    if (utils::isUnset(result.tradeAmount)) {
        KR_LOG(utils::LOG_ERROR, "Trade client %s bank transfer without tradeAmount ignored.",
               m_loginParam.userName.c_str());
        return;
    }
    const std::shared_ptr<CTraderSubAccount> main = findSubAccount("");
    if (!main) return;
    if (result.transDirect == '0') main->addBankTransfer(result.tradeAmount, 0);
    else main->addBankTransfer(0, result.tradeAmount);
    // The book recomputes without a signal: the clients learn the new funds from this one.
    main->pushAccountIfChanged();
}

}  // namespace zaduviriv

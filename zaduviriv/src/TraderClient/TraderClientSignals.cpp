#include "TraderClient/TraderClient.h"

#include "utils/LogCenter.h"

// The emit operations: each signal gets a new copy of the book's record, so no receiver shares a
// record with the books.

namespace zaduviriv {

namespace {

// Fires the signal with a copy of the record; an empty pointer is a fault of the caller, dropped
// with a line rather than dereferenced.
template <class Record, class Signal>
void emitCopy(Signal& signal, const std::shared_ptr<Record>& record, const char* func) {
    if (!record) {
        KR_LOG(utils::LOG_ERROR, "zaduviriv::CTraderClient::%s : empty record dropped", func);
        return;
    }
    signal(std::make_shared<Record>(*record));
}

}  // namespace

void CTraderClient::emitOrderDetail(const std::shared_ptr<CFtOrderDetail>& order) {
    emitCopy(sigOrderDetail, order, "emitOrderDetail");
}

void CTraderClient::emitDealDetail(const std::shared_ptr<CFtDealDetail>& deal) {
    emitCopy(sigDealDetail, deal, "emitDealDetail");
}

void CTraderClient::emitDealStatics(const std::shared_ptr<CFtDealStatics>& statics) {
    emitCopy(sigDealStatics, statics, "emitDealStatics");
}

void CTraderClient::emitPositionDetail(const std::shared_ptr<CFtPositionDetail>& position) {
    emitCopy(sigPositionDetail, position, "emitPositionDetail");
}

void CTraderClient::emitPositionStatics(const std::shared_ptr<CFtPositionStatics>& statics) {
    emitCopy(sigPositionStatics, statics, "emitPositionStatics");
}

void CTraderClient::emitAccountDetail(const std::shared_ptr<CFtAccountDetail>& account) {
    emitCopy(sigAccountDetail, account, "emitAccountDetail");
}

void CTraderClient::emitTaskDetail(const std::shared_ptr<CFtTaskDetail>& task) {
    emitCopy(sigTaskDetail, task, "emitTaskDetail");
}

void CTraderClient::emitMessage(const CAccountInfo& account, const std::string& text) {
    std::lock_guard lock(m_clientLock);
    sigMessage(account, text);
}

void CTraderClient::emitStopLoss(const CAccountInfo& account, const std::vector<CFtPlaceOrderParam>& orders,
                                 bool runAtOnce) {
    std::lock_guard lock(m_clientLock);
    sigStopLoss(account, orders, runAtOnce);
}

void CTraderClient::emitTaskStopLoss(const CFtTaskDetail& task) {
    std::lock_guard lock(m_clientLock);
    sigTaskStopLoss(task);
}

}  // namespace zaduviriv

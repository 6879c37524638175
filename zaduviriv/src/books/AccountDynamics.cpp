#include "books/AccountDynamics.h"

#include <cstdint>
#include <cstdio>

#include "TraderClient/TraderClient.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"
#include "records/Valuation.h"

// The account's funds record recomputed from its instrument books, the bank-transfer entry, and
// the two alarms the recomputation raises: a sub-account's risk and a change of the margin-ratio
// cap.

namespace zaduviriv {

void CTraderSubAccount::sumAccountDynamics(CFtAccountDynamics& out) {
    out = CFtAccountDynamics();
    for (const auto& entry : m_instrumentRefs) {
        if (!entry.second) continue;
        const CFtAccountDynamics& d = *entry.second->getAccountDynamics();
        out.m_dCloseProfit += d.m_dCloseProfit;
        out.m_dPositionProfit += d.m_dPositionProfit;
        out.m_dCommission += d.m_dCommission;
        out.m_dCurrMargin += d.m_dCurrMargin;
        out.m_dTaskFrozenCommission += d.m_dTaskFrozenCommission;
        out.m_dTaskFrozenMargin += d.m_dTaskFrozenMargin;
        out.m_dFrozenCommission += d.m_dFrozenCommission;
        out.m_dFrozenMargin += d.m_dFrozenMargin;
        out.m_dInstrumentValue += d.m_dInstrumentValue;
    }
}

double CTraderSubAccount::calcBalance(double preBalance) {
    const CFtAccountDetail& a = *m_accountDetail;
    return a.m_dPositionProfit + preBalance + a.m_dCloseProfit - a.m_dCommission + a.m_dDeposit - a.m_dWithdraw -
           a.m_dPreCredit - a.m_dPreMortgage + a.m_dMortgage;
}

double CTraderSubAccount::calcAvailable(double balance) {
    const CFtAccountDetail& a = *m_accountDetail;
    return balance - a.m_dCurrMargin - a.m_dFrozenMargin - a.m_dFrozenCommission + a.m_dCredit;
}

void CTraderSubAccount::updateAccountDetail() {
    CFtAccountDetail& a = *m_accountDetail;
    const double oldBalance = a.m_dBalance;

    sumAccountDynamics(m_dynamics);
    a.m_dTaskFrozenMaergin = m_dynamics.m_dTaskFrozenMargin;
    a.m_dTaskFrozenCommission = m_dynamics.m_dTaskFrozenCommission;
    a.m_dCloseProfit = m_dOtherCloseProfit + m_dynamics.m_dCloseProfit;
    a.m_dPositionProfit = m_dynamics.m_dPositionProfit;
    a.m_dInstrumentValue = m_dynamics.m_dInstrumentValue;
    a.m_dCurrMargin = m_dynamics.m_dCurrMargin;
    a.m_dCommission = m_dynamics.m_dCommission;
    a.m_dFrozenMargin = m_dynamics.m_dFrozenMargin + m_dynamics.m_dTaskFrozenMargin;
    a.m_dFrozenCommission = m_dynamics.m_dFrozenCommission + m_dynamics.m_dTaskFrozenCommission;
    a.m_dFrozenCash = a.m_dFrozenCommission + a.m_dFrozenMargin;

    a.m_dBalance = calcBalance(a.m_dPreBalance);
    a.m_dAvailable = calcAvailable(a.m_dBalance);

    const bool balanceSet = !isUnsetDouble(a.m_dBalance);
    if (balanceSet && !isNearZero(a.m_dBalance)) a.m_dRisk = a.m_dCurrMargin / a.m_dBalance;
    // Negative equity with margin in use makes the ratio negative exactly when the account is
    // most at risk: it alarms as well.
    const bool atRisk = (balanceSet && !isNearZero(a.m_dBalance) && isGreater(a.m_dRisk, 1.0)) ||
                        (balanceSet && isLess(a.m_dBalance, 0.0) && isPositive(a.m_dCurrMargin));
    if (!m_accountInfo.m_strSubAccount.empty() && atRisk && m_client) {
        // The member keeps its 32 bits; read as unsigned and compared in 64 bits it does not
        // overflow near 2038.
        const int64_t now = static_cast<int64_t>(m_client->nowSeconds());
        const int64_t last = static_cast<int64_t>(static_cast<uint32_t>(m_nLastRiskAlarm));
        if (now > last + static_cast<int64_t>(m_client->timings().riskThrottle.count())) {
            m_client->emitMessage(m_accountInfo,
                                  m_accountInfo.getAccountName() + ", 您账户风险度已高于100%, 可用资金小于0, 请谨慎操作！");
            m_nLastRiskAlarm = static_cast<int32_t>(static_cast<uint32_t>(now));
        }
    }

    if (!isUnsetDouble(oldBalance) && balanceSet) {
        const double oldRate = a.m_dMaxMarginRate;
        double threshold = 0;
        a.m_dMaxMarginRate = pickMarginRatio(m_config.m_compliance.m_marginRateLimits, threshold, a.m_dBalance);
        if (!isUnsetDouble(a.m_dMaxMarginRate) && !isNearZero(a.m_dMaxMarginRate - oldRate) && m_client) {
            char text[256];
            std::snprintf(text, sizeof text, ", 您账户当前动态权益为%.2f(大于或者等于%.2f), 保证金比率上限调整为%.2f%%！",
                          a.m_dBalance, threshold, a.m_dMaxMarginRate * 100);
            m_client->emitMessage(m_accountInfo, m_accountInfo.getAccountName() + text);
        }
    }

    const double initMoney = m_config.m_dInitMoney, otherBalance = m_config.m_dOtherBalance;
    if (!isUnsetDouble(initMoney) && !isUnsetDouble(otherBalance) && !isNearZero(initMoney + otherBalance))
        a.m_dNav = (a.m_dBalance + otherBalance) / (otherBalance + initMoney);
}

void CTraderSubAccount::postAccountUpdate() {
    updateAccountDetail();
    pushAccountIfChanged();
}

// Most recomputations at an order's steps leave the funds as they were (about four pushes in
// five repeated the last one): a repeat tells the clients nothing and costs every hop to them.
void CTraderSubAccount::pushAccountIfChanged() {
    if (!m_client || (m_lastPushedAccount && *m_lastPushedAccount == *m_accountDetail)) return;
    m_lastPushedAccount = std::make_shared<const CFtAccountDetail>(*m_accountDetail);
    m_client->emitAccountDetail(m_accountDetail);
}

void CTraderSubAccount::addBankTransfer(double deposit, double withdrawal) {
    m_accountDetail->m_dDeposit += deposit;
    m_accountDetail->m_dWithdraw += withdrawal;
    updateAccountDetail();
}

}  // namespace zaduviriv

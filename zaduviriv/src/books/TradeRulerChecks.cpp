/*
 * Builds the checkers from one set of compliance rules and passes an order through them in turn.
 * buildCheckers must run first: it keeps the client, without which check refuses, and fills the
 * maps keyed by product and by instrument. check hands each stage the volume left by the one
 * before, and checkList does the same within one list. reload builds the set again from what was
 * kept.
 */
#include "books/TradeRuler.h"
#include "TraderClient/TraderClient.h"
#include "books/TraderSubAccount.h"
#include "core/ExchangeProductCenter.h"
#include "records/Numeric.h"

// Building the checkers from the compliance settings and running them before an order: the
// used-margin cap first, then the product's cancel and open limits, then the instrument's
// position limit. The volume only shrinks along the chain; the first refusal ends it.

namespace zaduviriv {

namespace {

// Checkers start from m_dTotalNum and overwrite volume, so a lowered volume has to go back into
// the order or the next checker would raise it again.
CFtPlaceOrderParam withVolume(const CFtPlaceOrderParam& param, int volume) {
    CFtPlaceOrderParam copy = param;
    copy.m_dTotalNum = volume;
    return copy;
}

}  // namespace

void CTradeRuler::buildCheckers(const CFtTradeCompliance& rules, const std::shared_ptr<CTraderClient>& client,
                                const std::shared_ptr<CTraderSubAccount>& owner) {
    m_rules = rules;
    m_client = client;
    m_productCheckers.clear();
    m_instrumentCheckers.clear();
    CFtPlatformExchangeProduct::InstrumentMapPtr instruments;
    // Without a client there is no instrument map, and no position checkers are built.
    if (client) instruments = CFtExchangeProductCenter::instance()->getInstrumentMap(client->getAccountInfo().m_nPlatformID);
    for (const auto& entry : m_rules.m_tradeComplianceMap) {
        const std::string& product = entry.first;
        const CFtProductCompliance& rule = entry.second;
        if (!rule.m_bEnabled) continue;
        // A warning value alone is enough for a checker. The list runs in push order, so the
        // cancel limit is asked before the open limit.
        if (rule.m_nMaxWithdraw > 0 || rule.m_nWarnWithdraw > 0)
            m_productCheckers[product].push_back(
                std::make_shared<CFtCancelTimesChecker>(product, rule.m_nMaxWithdraw, rule.m_nWarnWithdraw, owner));
        if (rule.m_nMaxOpen > 0 || rule.m_nWarnOpen > 0)
            m_productCheckers[product].push_back(
                std::make_shared<CFtOpenNumChecker>(product, rule.m_nMaxOpen, rule.m_nWarnOpen, owner));
        if ((rule.m_nMaxPosition > 0 || rule.m_nWarnPosition > 0) && instruments) {
            // The rule is set per product but limits each instrument by itself, hence one checker
            // per matching instrument.
            for (const auto& instrument : *instruments) {
                if (instrument.second.ProductID != product) continue;
                m_instrumentCheckers[instrument.first].push_back(std::make_shared<CFtPositionsChecker>(
                    instrument.first, rule.m_nMaxPosition, rule.m_nWarnPosition, owner));
            }
        }
    }
    m_usedMarginChecker = std::make_shared<CFtTradeUsedMarginChecker>(m_rules.m_marginRateLimits, owner, client);
}

void CTradeRuler::reload(const std::shared_ptr<CTraderSubAccount>& owner) {
    // Copied because buildCheckers takes references and assigns to these same members.
    const CFtTradeCompliance rules = m_rules;
    const std::shared_ptr<CTraderClient> client = m_client;
    buildCheckers(rules, client, owner);
}

bool CTradeRuler::check(const std::string& instrument, const CFtPlaceOrderParam& param, int& volume,
                        std::string& message, int closeVolume) {
    if (!m_client) return false;
    volume = static_cast<int>(param.m_dTotalNum);
    if (m_usedMarginChecker && !m_usedMarginChecker->check(param, volume, message, closeVolume)) return false;
    const std::string product =
        CFtExchangeProductCenter::instance()->getProductId(m_client->getAccountInfo().m_nPlatformID, instrument);
    std::string text;
    // If 10 were asked and the margin cap left 8, the product's list sees an order for 8; if that
    // list leaves 5, the instrument's list starts from 5.
    bool passed = checkList(m_productCheckers, product, withVolume(param, volume), volume, text, closeVolume);
    // Joined before the verdict is looked at, so a refusal's text is kept along with earlier
    // notices.
    message = joinMessages(message, text);
    if (!passed) return false;
    text.clear();
    passed = checkList(m_instrumentCheckers, instrument, withVolume(param, volume), volume, text, closeVolume);
    message = joinMessages(message, text);
    return passed;
}

bool CTradeRuler::checkList(const CheckerMap& lists, const std::string& key, const CFtPlaceOrderParam& param,
                            int& volume, std::string& text, int closeVolume) {
    volume = static_cast<int>(param.m_dTotalNum);
    auto found = lists.find(key);
    if (found == lists.end()) return true;
    for (const auto& checker : found->second) {
        if (!checker) continue;
        // Each checker gets its own empty text because checkers assign their message, which would
        // wipe out earlier warnings in a shared one.
        std::string own;
        const bool passed = checker->check(withVolume(param, volume), volume, own, closeVolume);
        if (!own.empty()) text += (text.empty() ? "" : ", ") + own;
        if (!passed) return false;
    }
    return true;
}

}  // namespace zaduviriv

/*
 * Decides whether an order may go out, and shrinks it in place when only part of it may.
 * checkOrder runs the account's own check first and then, for a sub-account, can pass the already
 * reduced order on to the main account. The own check gets its number from getCanOrderNum, which
 * asks the instrument's book, or getVolumeByFunds when there is no book, and then lets the trade
 * ruler lower the opening part further. Because the order parameter is changed by reference, each
 * stage works on the volume the previous one left. The list checks for instruments and pairs, and
 * the sponsor check, stand apart from this path.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "TraderClient/QuoterClientManager.h"
#include "TraderClient/TraderClient.h"
#include "books/TradeRuler.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"
#include "core/ExchangeProductCenter.h"
#include "records/Numeric.h"
#include "records/OrderRules.h"
#include "records/Valuation.h"
#include "utils/LogCenter.h"

// The checks before an order of the account: the volume cut to what the funds, the positions and
// the trade rules allow, the compliance lists of instruments and pairs, and the sponsor gate.

namespace zaduviriv {

namespace {

// Order volumes are doubles but the limits are whole contracts, so differences up to this size
// count as equal. It also decides when the cost of one contract counts as zero.
constexpr double kEps = 1e-6;

// A date written yyyymmdd; false for anything else.
bool readDate(const std::string& text, long& date) {
    // The digits are tested as unsigned char because std::isdigit is undefined for negative
    // values. With eight digits assured, std::stol can neither throw nor overflow.
    if (text.size() != 8 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    date = std::stol(text);
    return true;
}

// Available funds where a floating loss does not count against them.
double orderFunds(const CFtAccountDetail& detail) { return detail.m_dAvailable - std::min(detail.m_dPositionProfit, 0.0); }

// Operations 10 to 13 use up closable volume before they open. checkOrderVolume splits such an
// order into a closing and an opening part and cuts only the opening one.
bool closesFirst(int operation) { return operation >= 10 && operation <= 13; }

}  // namespace

// The main account has no parent, so its own check ends the chain; noParent ends it for a
// sub-account too. A refusal by the account itself also skips the parent. Both texts are joined so
// the caller sees whose rule spoke.
bool CTraderSubAccount::checkOrder(int& groupType, CFtPlaceOrderParam& param, std::string& text, bool noParent) {
    const CFtPlaceOrderParam original = param;
    std::string own;
    bool result = checkOrderVolume(own, param);
    std::string parentText;
    if (result && !m_accountInfo.m_strSubAccount.empty() && m_config.m_compliance.m_bCheckParentRule && !noParent)
        result = m_client->checkOrder(parentText, param, groupType, true, "");
    text = own;
    if (!parentText.empty()) text += (text.empty() ? "" : ", 以及主账号, ") + parentText;
    // An order in a group may not go out smaller than asked when the compliance setting forbids
    // it. If 10 were asked and 7 are left, the whole order is refused, while a standalone order
    // goes on with 7.
    if (groupType != TASK_GROUP_STANDALONE && result && m_config.m_compliance.m_bForbidTrade &&
        std::fabs(param.m_dTotalNum - original.m_dTotalNum) > kEps) {
        text += ", 触发合规调整, 禁止交易！";
        return false;
    }
    return result;
}

// Returns true with param.m_dTotalNum at the volume that may be sent, and text set if something
// was cut. The cheap refusals come first: disabled account, unknown instrument, expired
// instrument, missing rates.
bool CTraderSubAccount::checkOrderVolume(std::string& text, CFtPlaceOrderParam& param) {
    const std::string& id = param.m_strStockCode;
    if (!m_config.m_bEnable) {
        text = "账号已被停用！";
        return false;
    }
    const auto instrument = m_client->getInstrument(id);
    if (!instrument) {
        text = "合约" + id + "未找到！";
        return false;
    }
    long expire = 0;
    long day = 0;
    // Dates in yyyymmdd form compare correctly as numbers: 20300614 is below 20300615. An
    // instrument expiring on the trading day itself still passes, and if either date can't be read
    // the expiry test is skipped.
    if (instrument->m_spDetail && readDate(instrument->m_spDetail->ExpireDate, expire) &&
        readDate(m_client->getTradingDay(), day) && expire < day) {
        text = "合约" + id + "已过期！";
        return false;
    }
    const int operation = static_cast<int>(param.m_eOperationType);
    const bool opening = isOpenOperation(operation);
    // Only opening needs the rates, since the funds are divided by the cost of a contract. Orders
    // that purely close skip this and aren't held up by a missing rate.
    if (opening) {
        const auto& commission = instrument->m_spCommission;
        // A commission record exists from the instrument's construction: its ratios tell whether
        // the rate has arrived.
        const bool commissionKnown = commission && !commission->InstrumentID.empty() &&
                                     !isUnsetDouble(commission->OpenRatioByMoney) &&
                                     !isUnsetDouble(commission->OpenRatioByVolume);
        const auto margin = getMarginRate(param.m_nHedgeFlag, instrument);
        std::string missing;
        if (!commissionKnown) missing = "合约" + id + "手续费率未取到！";
        else if (!margin || margin->InstrumentID.empty()) missing = "合约" + id + "保证金率未取到！";
        if (!missing.empty()) {
            text = missing;
            // Selecting the instrument again asks for its rates, so a later attempt can pass; this
            // one is still refused.
            m_client->selectInstrument(id);
            return false;
        }
    }
    const double price = calcTaskOrderPrice(
        param, CQuoterClientManager::instance()->getLatestPrice(m_accountInfo.m_nPlatformID, param.m_strMarket, id));
    // An unset cap makes getCanOrderNum skip its margin limit, leaving the available funds as the
    // only bound on money.
    const double noCap = utils::kUnsetDouble;
    int volume = 0;
    if (!opening) {
        if (!getCanOrderNum(operation, id, param.m_nHedgeFlag, volume, price, noCap) || volume < 1) {
            text = "合约" + id + "可下单量为0, 无法下单！";
            return false;
        }
        if (param.m_dTotalNum - volume > kEps) {
            param.m_dTotalNum = volume;
            text = "根据可下单量, 将合约" + id + "下单量调整为" + std::to_string(volume) + "！";
        }
        return true;
    }
    int closePart = 0;
    if (closesFirst(operation)) {
        // Operations 10 and 11 look up their closable part under code 6, and 12 and 13 under code
        // 8.
        if (!getCanOrderNum(operation <= 11 ? 6 : 8, id, param.m_nHedgeFlag, closePart, price, noCap)) {
            text = "合约" + id + "无法取得可下单量！";
            return false;
        }
        // Only what the order asks for is closed first: the whole closable volume would leave a
        // negative open part for an order that only closes.
        closePart = std::max(0, std::min(closePart, static_cast<int>(param.m_dTotalNum)));
    }
    // From here the total means the opening part alone; the closing part is added back at the end.
    // Asking 10 with 4 closable leaves 6 to open. If 7 are orderable in all, the limit is 7 - 4 =
    // 3, and the order ends as 3 + 4 = 7.
    param.m_dTotalNum -= closePart;
    if (!getCanOrderNum(operation, id, param.m_nHedgeFlag, volume, price, noCap)) {
        text = "合约" + id + "无法取得可下单量！";
        return false;
    }
    if (volume < 1) {
        text = "合约" + id + "可下单量为0, 无法下单！";
        return false;
    }
    int limit = volume - closePart;
    std::string current;
    if (param.m_dTotalNum - limit > kEps) {
        param.m_dTotalNum = limit;
        current = "根据当前资金量, 将合约" + id + "下单量调整为" + std::to_string(limit);
    }
    std::string ruleText;
    // The rules may lower limit through the reference, so the total is compared with it once more
    // afterwards. In the example above, a rule limit of 2 gives 2 + 4 = 6.
    if (!checkRules(id, param, limit, ruleText, closePart)) {
        // A refusal without a reason, as when there is no ruler, stays an empty text instead of a
        // lone exclamation mark.
        text = ruleText.empty() ? ruleText : ruleText + "！";
        return false;
    }
    if (param.m_dTotalNum - limit > kEps) param.m_dTotalNum = limit;
    text = joinMessages(current, ruleText);
    if (!text.empty()) text += "！";
    param.m_dTotalNum += closePart;
    return true;
}

bool CTraderSubAccount::checkRules(const std::string& instrument, const CFtPlaceOrderParam& param, int& volume,
                                   std::string& text, int closeVolume) {
    if (!m_ruler) return false;
    return m_ruler->check(instrument, param, volume, text, closeVolume);
}

// Returns false if no number can be worked out, while true with volume 0 means that nothing can be
// ordered. Callers must test both.
bool CTraderSubAccount::getCanOrderNum(int operation, const std::string& instrument, int hedgeFlag, int& volume,
                                       double price, double marginCap) {
    double funds = m_accountDetail ? orderFunds(*m_accountDetail) : 0.0;
    const auto main = m_client->getAccountDetail("");
    if (main) {
        // The smaller of the two accounts' funds counts, so a sub-account can't order beyond what
        // the main account has. With 80000 of its own and 50000 in the main account, 50000 is
        // used.
        funds = std::min(funds, orderFunds(*main));
    } else {
        // The main account's funds not known yet count as 0.
        KR_LOG(utils::LOG_ERROR, "orderable volume: no funds of the main account for [%s], counted as 0",
               m_accountInfo.getAccountName().c_str());
        funds = std::min(funds, 0.0);
    }
    if (!isUnsetDouble(marginCap) && m_accountDetail) {
        const CFtAccountDetail& d = *m_accountDetail;
        // What is frozen or spent already uses up the cap: with a cap of 50000 and 42000 in use,
        // 8000 remain for new orders.
        funds = std::min(funds, marginCap - d.m_dFrozenMargin - d.m_dFrozenCommission - d.m_dCurrMargin - d.m_dCommission);
    }
    // This creates the book on first use, subscribes its quote and selects the instrument, so even
    // a query has these effects. It is null only if the client doesn't know the instrument.
    const auto book = getInstrumentRef(instrument);
    volume = 0;
    const int direction = directionOfOperation(operation);
    switch (operation) {
    case OPT_OPEN_LONG:
    case OPT_OPEN_SHORT:
        return book ? book->getOpenNumByFunds(direction, hedgeFlag, price, funds, volume)
                    : getVolumeByFunds(instrument, direction, hedgeFlag, price, funds, volume);
    case OPT_CLOSE_LONG_TODAY_FIRST:
    case OPT_CLOSE_LONG_YESTERDAY_FIRST:
    case OPT_CLOSE_SHORT_TODAY_FIRST:
    case OPT_CLOSE_SHORT_YESTERDAY_FIRST:
        // Without a book there is nothing to close, which is a valid answer of 0 and not a
        // failure.
        return book ? book->getFreeClosableVolume(direction, hedgeFlag, volume) : true;
    case OPT_OPEN_SHORT_CLOSE_TODAY_FIRST:
    case OPT_OPEN_SHORT_CLOSE_YESTERDAY_FIRST:
    case OPT_OPEN_LONG_CLOSE_TODAY_FIRST:
    case OPT_OPEN_LONG_CLOSE_YESTERDAY_FIRST:
        return book ? book->getCloseFirstOrderNum(direction, hedgeFlag, price, funds, volume)
                    : getVolumeByFunds(instrument, direction, hedgeFlag, price, funds, volume);
    case OPT_CLOSE_YESTERDAY_LONG:
    case OPT_CLOSE_TODAY_LONG:
    case OPT_CLOSE_YESTERDAY_SHORT:
    case OPT_CLOSE_TODAY_SHORT: {
        const bool yesterday = operation == OPT_CLOSE_YESTERDAY_LONG || operation == OPT_CLOSE_YESTERDAY_SHORT;
        // These are character codes held in an int, not the numbers 1 and 3.
        const int offset = yesterday ? '1' : '3';
        return book ? book->getFreeClosableByOffset(direction, hedgeFlag, offset, volume) : true;
    }
    default:
        return false;
    }
}

bool CTraderSubAccount::getVolumeByFunds(const std::string& instrument, int direction, int hedgeFlag, double price,
                                         double funds, int& volume) {
    const auto detail = m_client->getInstrument(instrument);
    if (!detail) return false;
    double cost = 0.0;
    if (!calcMarginAndCommission(hedgeFlag, price, cost, detail, direction, 1)) return false;
    // A contract that costs nothing would divide by zero, so the volume is reported as unlimited.
    if (std::fabs(cost) <= kEps) {
        volume = std::numeric_limits<int>::max();
        return true;
    }
    const double contracts = funds / cost;
    // The fraction is dropped: funds of 10000 at 3000 a contract give 3. Larger results stop at
    // the int maximum, as converting them would be undefined.
    volume = contracts >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                          : static_cast<int>(contracts);
    return true;
}

bool CTraderSubAccount::isInstrumentAllowed(const std::string& instrument) {
    const CFtTradeCompliance& rules = m_config.m_compliance;
    if (rules.m_bAllowAllInstruments) return true;
    const std::string product =
        CFtExchangeProductCenter::instance()->getInstrument(m_accountInfo.m_nPlatformID, instrument).ProductID;
    // A product that isn't listed is refused, while a listed product with an empty set allows all
    // its instruments. Otherwise the instrument itself must be in the set.
    const auto found = rules.m_mapSingleProduct.find(product);
    if (found == rules.m_mapSingleProduct.end()) return false;
    if (found->second.empty()) return true;
    return std::find(found->second.begin(), found->second.end(), instrument) != found->second.end();
}

bool CTraderSubAccount::isCombinationAllowed(int type, const std::string& instrument1, int operation1,
                                             const std::string& instrument2, int operation2) {
    const CFtTradeCompliance& rules = m_config.m_compliance;
    if (rules.m_bAllowAllInstruments) return true;
    auto* center = CFtExchangeProductCenter::instance();
    const std::string product1 = center->getInstrument(m_accountInfo.m_nPlatformID, instrument1).ProductID;
    const std::string product2 = center->getInstrument(m_accountInfo.m_nPlatformID, instrument2).ProductID;
    const bool sameSide = directionOfOperation(operation1) == directionOfOperation(operation2);
    // For type 1 the first rule naming both products, in either order, decides and later ones
    // aren't read. Restriction 0 wants opposite directions, 1 wants the same, and other values
    // refuse the pair.
    if (type == 1) {
        for (const auto& rule : rules.m_vMultiProduct) {
            const bool matches = (rule.m_strCode1 == product1 && rule.m_strCode2 == product2) ||
                                 (rule.m_strCode1 == product2 && rule.m_strCode2 == product1);
            if (!matches) continue;
            const int restriction = static_cast<int>(rule.m_eRestriction);
            if (restriction == 0) return !sameSide;
            if (restriction == 1) return sameSide;
            return false;
        }
        return false;
    }
    // Type 2 needs no pair rule: both legs share one product and pass the single-instrument list,
    // exactly one of them opens, and both agree on being long or not.
    if (type == 2) {
        return product1 == product2 && isInstrumentAllowed(instrument1) && isInstrumentAllowed(instrument2) &&
               isOpenOperation(operation1) != isOpenOperation(operation2) &&
               isLongOperation(operation1) == isLongOperation(operation2);
    }
    return false;
}

// A user never reported through setUserOnline counts as offline. The text is written only for an
// offline user with a name, so an empty name gives false without a message.
bool CTraderSubAccount::isUserOnline(const std::string& user, std::string& text) {
    const auto found = m_userOnline.find(user);
    const bool online = found != m_userOnline.end() && found->second;
    if (!online && !user.empty()) text = "发起者" + user + "未确认, 暂缓下单！";
    return online;
}

}  // namespace zaduviriv

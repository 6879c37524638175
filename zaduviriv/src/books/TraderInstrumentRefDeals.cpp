// The instrument book's booking of trades: the initial position and deal lists, every trade push,
// forced closes and position adjustments, into position details, deal statistics and the money
// aggregates.
#include <algorithm>
#include <cstdlib>

#include "books/InstrumentBookAmounts.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"
#include "records/OrderRules.h"
#include "records/Valuation.h"
#include "utils/KeySeparator.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

namespace {

// Offset flags and directions are held as character codes in int fields. kOpen and kLong are both
// '0', so which one is meant depends on the field compared: m_nOffsetFlag or m_nDirection.
constexpr int kOpen = '0';
constexpr int kLong = '0';
constexpr int kCloseToday = '3';
constexpr int kCloseYesterday = '4';

// The broker's position margin rates stand in for the rate row's unset ratios of the position's
// side until the rate query delivers them.
void fillUnsetMarginRates(const std::shared_ptr<CTraderInstrument>& instrument, const CFtPositionDetail& position) {
    const auto row = getMarginRate(position.m_nHedgeFlag, instrument);
    if (!row) return;
    const bool isLong = position.m_nDirection == kLong;
    // References, so the writes below land in the row itself; a ratio that is already set is left
    // alone.
    double& byMoney = isLong ? row->LongMarginRatioByMoney : row->ShortMarginRatioByMoney;
    double& byVolume = isLong ? row->LongMarginRatioByVolume : row->ShortMarginRatioByVolume;
    if (utils::isUnset(byMoney)) byMoney = position.m_dMarginRateByMoney;
    if (utils::isUnset(byVolume)) byVolume = position.m_dMarginRateByVolume;
}

// Commission and trade amount of a trade; each stays as it was when it cannot be computed.
void fillDealAmounts(const std::shared_ptr<CTraderInstrument>& instrument, CFtDealDetail& deal) {
    double commission = 0;
    if (calcCommission(deal.m_nOffsetFlag, deal.m_nVolume, commission, deal.m_dPrice, instrument))
        deal.m_dComssion = commission;
    double multiple = 0;
    if (bookVolumeMultiple(instrument, multiple)) deal.m_dTradeAmount = deal.m_nVolume * deal.m_dPrice * multiple;
}

}  // namespace

// Replaces the position book with the broker's list. The sums kept from earlier rebuilds are
// dropped first, so the rebuild at the end walks the new positions, and the statistics go out only
// after it.
void CTraderInstrumentRef::initPositions(const std::vector<PositionDetail>& positions) {
    positionsChanged();
    m_positions.clear();
    m_heldPositions.clear();
    m_positionStatics.clear();
    const CAccountInfo account = m_owner->getAccountInfo();
    for (const PositionDetail& record : positions) {
        auto position = std::make_shared<CFtPositionDetail>();
        convertPositionDetail(record, *position, account);
        updatePositionByQuote(m_latestQuote, m_instrument, *position);
        const std::string key = makeKey(*position);
        // Skipping the index for a repeated key keeps m_heldPositions pointing at the same record
        // as m_positions.
        if (!m_positions.emplace(key, position).second) continue;  // the first record stays
        indexPosition(key, position);
        fillUnsetMarginRates(m_instrument, *position);
    }
    rebuildPositionStatics();
    for (const auto& entry : m_positionStatics) m_owner->emitPositionStatics(entry.second);
    m_owner->postAccountUpdate();
}

// Rebuilds the day's deals, opened volumes and deal statistics from nothing. The three containers
// are cleared together because the last two accumulate: a leftover entry would count a deal twice.
void CTraderInstrumentRef::initDeal(const std::vector<DealDetail>& deals) {
    m_deals.clear();
    m_openVolume.clear();
    m_dealStatics.clear();
    const CAccountInfo account = m_owner->getAccountInfo();
    for (const DealDetail& record : deals) {
        auto deal = std::make_shared<CFtDealDetail>();
        convertDealDetail(record, *deal, account);
        const std::string key = makeKey(*deal);
        // A repeated trade has to be dropped before it reaches countOpenVolume and
        // updateDealStatics, which only add.
        if (m_deals.count(key)) continue;
        fillDealAmounts(m_instrument, *deal);
        m_deals.emplace(key, deal);
        countOpenVolume(*deal);
        updateDealStatics(*deal);
    }
    // Positions come from the position list; init deals touch neither positions nor tasks.
    sumCommission();
    sumOpenVolume();
}

// Books one trade push, in a fixed order: the deal is stored, offered to the tasks and given its
// amounts, then it moves positions and deal statistics, and only then are the position statistics
// rebuilt and checked for stop loss. A trade whose key is known changes nothing.
std::shared_ptr<CFtDealDetail> CTraderInstrumentRef::onDeal(const DealDetail& record) {
    const std::string key = makeKey(record);
    if (m_deals.count(key)) return nullptr;  // booked already
    auto deal = std::make_shared<CFtDealDetail>();
    convertDealDetail(record, *deal, m_owner->getAccountInfo());
    m_deals.emplace(key, deal);
    countOpenVolume(*deal);

    for (const auto& entry : getUnfinishedTasks()) {
        // The list is a snapshot, so a task in it may have finished while an earlier one handled
        // the deal. The first task to claim the deal gives it its id and ends the search.
        if (!isTaskUnfinished(*entry.second)) continue;
        if (entry.second->onDeal(deal)) {
            deal->m_nTaskId = entry.first;
            break;
        }
    }
    fillDealAmounts(m_instrument, *deal);
    m_owner->emitDeal(deal);

    applyDealToPositions(deal);
    updateDealStatics(*deal);
    rebuildPositionStatics();
    // Runs after the rebuild, so the check meets statistics that include this deal. It gets its
    // own copy of the quote, which stays the same even if the stored one changes during the call.
    if (m_latestQuote) m_owner->checkStopLoss(CFtPriceData(*m_latestQuote), shared_from_this());

    // The side the deal moved: its own for an opening deal, the closed one otherwise.
    const int side = deal->m_nOffsetFlag == kOpen ? deal->m_nDirection : oppositeDirection(deal->m_nDirection);
    // A buy that closes moves the short side, so the short statistic is sent. The lookup does not
    // create a missing statistic.
    const auto moved = m_positionStatics.find(std::make_pair(side, deal->m_nHedgeFlag));
    if (moved != m_positionStatics.end()) m_owner->emitPositionStatics(moved->second);
    m_owner->postAccountUpdate();
    return deal;
}

// Adds the deal's commission to the running total, which stays as it was when no commission can be
// computed, then moves the positions. Every offset flag other than '0' counts as a close.
void CTraderInstrumentRef::applyDealToPositions(const std::shared_ptr<CFtDealDetail>& deal) {
    double commission = 0;
    if (calcDealCommission(m_instrument, *deal, commission)) m_dynamics->m_dCommission += commission;
    if (deal->m_nOffsetFlag == kOpen)
        openPosition(deal);
    else
        closePosition(deal);
}

// Turns an opening deal into a position detail of its own, valued at the latest quote, and adds
// its margin to the account aggregate. Volume already held under other keys is not touched.
void CTraderInstrumentRef::openPosition(const std::shared_ptr<CFtDealDetail>& deal) {
    // A deal without volume would leave a record under a key of empty fields.
    if (deal->m_nVolume <= 0) return;
    auto position = std::make_shared<CFtPositionDetail>();
    position->m_accountInfo = m_owner->getAccountInfo();
    // False without a margin rate: the position is still booked with its volume and identity, and
    // its margin follows when the rate arrives.
    const bool margined = makePositionFromDeal(m_instrument, *position, *deal);
    if (m_latestQuote) {
        position->m_dLastSettlementPrice = m_latestQuote->PreSettlementPrice;
        position->m_dSettlementPrice = m_latestQuote->SettlementPrice;
    }
    // The key is built from the position's own fields, so it can be made only after
    // makePositionFromDeal has filled them.
    const std::string key = makeKey(*position);
    position->m_strTagKey =
        position->m_accountInfo.toKey() + utils::kKeySeparator + deal->m_strInstrumentID + utils::kKeySeparator + key;
    updatePositionByQuote(m_latestQuote, m_instrument, *position);
    if (!m_positions.emplace(key, position).second) return;  // the position held under the key stays
    // One after the last summed key extends the sums; any other is walked with all of them.
    if (m_positionSums.valid && key <= m_positionSums.lastKey) m_positionSums.valid = false;
    indexPosition(key, position);
    // Reached only by a position that was really stored, so a repeated key cannot add its margin
    // twice.
    if (margined && !utils::isUnset(position->m_dMargin)) m_dynamics->m_dCurrMargin += position->m_dMargin;
    m_owner->emitPosition(position);
}

// Flags '3' and '4' take from today's or from history positions alone. Any other closing flag
// takes history first, then today: closing 5 with 3 in history and 4 from today takes 3, then 2.
// Volume that finds no position is logged and changes nothing.
void CTraderInstrumentRef::closePosition(const std::shared_ptr<CFtDealDetail>& deal) {
    int remaining = deal->m_nVolume;
    if (deal->m_nOffsetFlag == kCloseToday) {
        closePositionsFrom(deal, remaining, true);
    } else if (deal->m_nOffsetFlag == kCloseYesterday) {
        closePositionsFrom(deal, remaining, false);
    } else {
        closePositionsFrom(deal, remaining, false);
        if (remaining > 0) closePositionsFrom(deal, remaining, true);
    }
    if (remaining > 0) KR_LOG(utils::LOG_ERROR, "calc position error, %s, %d", deal->m_strInstrumentID.c_str(), remaining);
}

// Walks the held positions on the side opposite to the deal and takes volume until remaining
// reaches 0. The caller reads remaining afterwards to see what is left for another step.
void CTraderInstrumentRef::closePositionsFrom(const std::shared_ptr<CFtDealDetail>& deal, int& remaining, bool today) {
    // Closed positions are valued at the latest quote, as a walk of the profits would.
    m_positionSums.valid = false;
    double multiple = 0;
    const bool hasMultiple = bookVolumeMultiple(m_instrument, multiple);
    // Key order: the oldest open date first, then the lowest trade id as text. Only held positions
    // can give volume; the ones this close empties leave the index after the walk.
    std::vector<std::string> emptied;
    for (const auto& entry : m_heldPositions) {
        if (remaining <= 0) break;
        CFtPositionDetail& position = *entry.second;
        if (position.m_nVolume <= 0 || position.m_nDirection == deal->m_nDirection || isOpenedToday(position) != today)
            continue;
        // Taken before the position is revalued: the totals below receive only the difference this
        // close makes, since a position may be closed in several parts.
        const double oldCloseProfit = position.m_dCloseProfit;
        const double oldMargin = position.m_dMargin;
        // With 4 remaining and a position of 3, this takes 3, empties the position and leaves 1
        // for the next one.
        const int volume = std::min(remaining, position.m_nVolume);
        position.m_nVolume -= volume;
        addToVolume(position.m_nCloseVolume, volume);
        if (hasMultiple) addToAmount(position.m_dCloseAmount, volume * deal->m_dPrice * multiple);
        // Must follow the changes of volume, close volume and close amount, so that the valuation
        // sees the position as it is after the close.
        updatePositionByQuote(m_latestQuote, m_instrument, position);
        m_owner->emitPosition(entry.second);

        if (!utils::isUnset(position.m_dCloseProfit)) {
            // A close profit that goes from 100 to 250 adds 150 to both the account aggregate and
            // the deal; one that was unset before counts from 0.
            const double delta = position.m_dCloseProfit - (utils::isUnset(oldCloseProfit) ? 0.0 : oldCloseProfit);
            m_dynamics->m_dCloseProfit += delta;
            deal->m_dCloseProfit += delta;
        }
        // Usually negative, as a smaller position needs less margin: from 3000 to 1000 the
        // aggregate falls by 2000.
        if (!utils::isUnset(position.m_dMargin))
            m_dynamics->m_dCurrMargin += position.m_dMargin - (utils::isUnset(oldMargin) ? 0.0 : oldMargin);
        remaining -= volume;
        // Only the key is noted here, because erasing the entry now would invalidate the iterator
        // of the running loop.
        if (position.m_nVolume == 0) emptied.push_back(entry.first);
    }
    for (const std::string& key : emptied) m_heldPositions.erase(key);
}

// Has to be called after a volume changes, or the index would miss a position that grew from 0 or
// keep an emptied one. closePositionsFrom erases its emptied positions itself.
void CTraderInstrumentRef::indexPosition(const std::string& key, const std::shared_ptr<CFtPositionDetail>& position) {
    if (position->m_nVolume != 0)
        m_heldPositions[key] = position;
    else
        m_heldPositions.erase(key);
}

// Adds without checking for repeats, so a caller must pass each deal once, after its own test of
// the key.
void CTraderInstrumentRef::countOpenVolume(const CFtDealDetail& deal) {
    if (deal.m_nOffsetFlag != kOpen) return;
    m_openVolume[std::make_pair(deal.m_nDirection, deal.m_nHedgeFlag)] += deal.m_nVolume;
}

void CTraderInstrumentRef::updateDealStatics(const CFtDealDetail& deal) {
    const std::string key = makeDealStaticsKey(deal);
    // A reference into the map: filling an empty slot below stores the new statistic at once.
    std::shared_ptr<CFtDealStatics>& statics = m_dealStatics[key];
    if (!statics) {
        statics = std::make_shared<CFtDealStatics>();
        statics->m_strInstrumentID = deal.m_strInstrumentID;
        statics->m_strExchangeID = deal.m_strExchangeID;
        statics->m_nDirection = deal.m_nDirection;
        statics->m_nOffsetFlag = deal.m_nOffsetFlag;
        statics->m_nHedgeFlag = deal.m_nHedgeFlag;
        statics->m_accountInfo = m_owner->getAccountInfo();
        statics->m_strTagKey = statics->m_accountInfo.toKey() + utils::kKeySeparator + key;
        statics->m_dPrice = 0;
        statics->m_nVolume = 0;
        statics->m_dFee = 0;
        statics->m_nTimes = 0;
    }
    // The volume-weighted price, taken before the volume grows; two volumes of 0 keep the price.
    const int total = deal.m_nVolume + statics->m_nVolume;
    // With 2 at 100 booked, a deal of 3 at 110 gives (330 + 200) / 5 = 106.
    if (total != 0)
        statics->m_dPrice = (deal.m_nVolume * deal.m_dPrice + statics->m_nVolume * statics->m_dPrice) / total;
    statics->m_nVolume += deal.m_nVolume;
    statics->m_nTimes += 1;
    double fee = 0;
    // Without a computable commission the fee stays, while volume, price and times already include
    // the deal.
    if (calcDealCommission(m_instrument, deal, fee)) statics->m_dFee += fee;
    m_owner->emitDealStatics(statics);
}

// Books a forced close as an ordinary deal, cut down to the closable volume, and returns the
// volume passed on. A known deal, a side without a statistic or nothing closable gives 0. A deal
// of 5 against 3 closable is booked as 3.
int CTraderInstrumentRef::forceClose(const DealDetail& deal) {
    if (m_deals.count(makeKey(deal))) return 0;
    if (!m_positionStatics.count(std::make_pair(oppositeDirection(deal.Direction), deal.HedgeFlag))) return 0;
    const int volume =
        std::min(deal.Volume, getClosableVolume(deal.OffsetFlag, deal.Direction, deal.HedgeFlag));
    if (volume <= 0) return 0;
    // The cut is made on a copy; the caller's record keeps its full volume.
    DealDetail part = deal;
    part.Volume = volume;
    onDeal(part);
    return volume;
}

// Reads the statistic as last rebuilt and subtracts no frozen volume. Every flag but '3' reads
// history, so a plain close does not count today's positions here.
int CTraderInstrumentRef::getClosableVolume(int offsetFlag, int direction, int hedgeFlag) {
    const int side = offsetFlag == kOpen ? direction : oppositeDirection(direction);
    const auto found = m_positionStatics.find(std::make_pair(side, hedgeFlag));
    if (found == m_positionStatics.end()) return 0;
    return offsetFlag == kCloseToday ? found->second->m_nTodayPosition : found->second->m_nHistoryPosition;
}

// A positive volume brings positions over from source, a negative one takes them out of this book,
// and 0 moves nothing, though the rebuild and the notifications still run. Returns the contracts
// moved, unsigned, which may be fewer than asked for.
int CTraderInstrumentRef::adjustPosition(const CFtPositionAdjust& adjust,
                                         const std::vector<std::shared_ptr<CFtPositionDetail>>& source) {
    auto matches = [&adjust](const CFtPositionDetail& p) {
        return p.m_nVolume > 0 && p.m_strInstrumentID == adjust.m_strInstrumentID &&
               p.m_nDirection == adjust.m_nDirection && p.m_nHedgeFlag == adjust.m_nHedgeFlag &&
               isOpenedToday(p) == adjust.m_bIsToday;
    };
    // The volumes below change without a deal, so the sums kept for the rebuild no longer hold.
    positionsChanged();
    int moved = 0;
    if (adjust.m_nVolume > 0) {
        const CAccountInfo account = m_owner->getAccountInfo();
        for (const auto& from : source) {
            if (moved >= adjust.m_nVolume) break;
            if (!from || !matches(*from)) continue;
            const int wanted = adjust.m_nVolume - moved;
            const std::string key = makeKey(*from);
            const auto held = m_positions.find(key);
            if (held != m_positions.end()) {
                // A held position grows at most to the source's volume: with 4 wanted, 5 in the
                // source and 3 held, it grows by 2. One already as large as the source is passed
                // over.
                const int grow = std::min(wanted, from->m_nVolume - held->second->m_nVolume);
                if (grow <= 0) continue;
                held->second->m_nVolume += grow;
                indexPosition(held->first, held->second);
                moved += grow;
                updatePositionByQuote(m_latestQuote, m_instrument, *held->second);
                m_owner->emitPosition(held->second);
                continue;
            }
            // The copy becomes this account's own position.
            auto copy = std::make_shared<CFtPositionDetail>(*from);
            copy->m_accountInfo = account;
            copy->m_strTagKey = account.toKey() + utils::kKeySeparator + copy->m_strInstrumentID + utils::kKeySeparator + key;
            // With 2 wanted from a source position of 5, the copy is cut to 2 and revalued; a copy
            // taken whole keeps the amounts it came with.
            if (copy->m_nVolume > wanted) {
                copy->m_nVolume = wanted;
                updatePositionByQuote(m_latestQuote, m_instrument, *copy);
            }
            moved += copy->m_nVolume;
            m_positions.emplace(key, copy);
            indexPosition(key, copy);
            m_owner->emitPosition(copy);
        }
    } else if (adjust.m_nVolume < 0) {
        const int wanted = -adjust.m_nVolume;
        // Walks m_positions and not m_heldPositions, because indexPosition erases emptied entries
        // from the latter during the loop. Emptied positions stay in m_positions with volume 0.
        for (const auto& entry : m_positions) {
            if (moved >= wanted) break;
            if (!matches(*entry.second)) continue;
            const int take = std::min(entry.second->m_nVolume, wanted - moved);
            entry.second->m_nVolume -= take;
            indexPosition(entry.first, entry.second);
            moved += take;
            updatePositionByQuote(m_latestQuote, m_instrument, *entry.second);
            m_owner->emitPosition(entry.second);
        }
    }
    rebuildPositionStatics();
    for (const auto& entry : m_positionStatics) m_owner->emitPositionStatics(entry.second);
    m_owner->postAccountUpdate();
    return moved;
}

}  // namespace zaduviriv

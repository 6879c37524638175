#include "books/TraderSubAccount.h"

#include <map>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "TraderClient/TraderClient.h"
#include "books/TraderInstrumentRef.h"
#include "records/OrderRules.h"
#include "utils/LogCenter.h"

// Which orders and deals of the shared broker connection are this account's own, and their
// booking into the instrument books: the lists of a login, the pushes, forced closes, position
// adjustments and the reconciliation with the broker's positions.

namespace zaduviriv {

namespace {

// The source tag this system writes into the orders it places.
constexpr const char* kOwnOrderSource = "lmqv_pc";

template <class Record>
using Groups = std::map<std::string, std::vector<Record>>;

// Hands each instrument's group to its book (created when needed) and an empty group to every
// other book, so each book rebuilds from the whole list.
template <class Record, class Hand>
void handGroups(CTraderSubAccount& account, const Groups<Record>& groups, Hand hand) {
    for (const auto& group : groups)
        if (const auto book = account.getInstrumentRef(group.first)) hand(*book, group.second);
    const std::vector<Record> none;
    // A copy: a book's rebuild may reach back into the account.
    const CTraderSubAccount::InstrumentRefMap books = account.getInstrumentRefs();
    for (const auto& entry : books)
        if (entry.second && !groups.count(entry.first)) hand(*entry.second, none);
}

}  // namespace

void CTraderSubAccount::initPositions(const std::vector<PositionDetail>& positions) {
    const std::string tradingDay = m_client->getTradingDay();
    Groups<PositionDetail> groups;
    for (const PositionDetail& position : positions) {
        PositionDetail copy = position;
        copy.TradingDay = tradingDay;
        groups[copy.InstrumentID].push_back(copy);
    }
    handGroups(*this, groups, [](CTraderInstrumentRef& book, const std::vector<PositionDetail>& group) {
        book.initPositions(group);
    });
}

void CTraderSubAccount::initOrders(const std::vector<OrderDetail>& orders) {
    const bool mainAccount = m_accountInfo.m_strSubAccount.empty();
    Groups<OrderDetail> groups;
    for (const OrderDetail& order : orders) {
        const OrderTag tag = getOrderTag(order);
        if (!mainAccount) {
            const auto own = m_orderTags.find(tag);
            if (own == m_orderTags.end()) continue;
            // The broker's tag carries the request id and the exchange's order id.
            replaceOrderTag(own, tag);
        }
        groups[order.InstrumentID].push_back(order);
    }
    handGroups(*this, groups,
               [](CTraderInstrumentRef& book, const std::vector<OrderDetail>& group) { book.initOrder(group); });
}

void CTraderSubAccount::initDeals(const std::vector<DealDetail>& pushedDeals, const std::vector<DealDetail>& dayDeals) {
    const bool mainAccount = m_accountInfo.m_strSubAccount.empty();
    // The main book's deals are rebuilt from the lists alone: a key of an earlier login whose deal
    // is in neither list must not refuse that deal when the broker pushes it later.
    if (mainAccount) {
        m_receivedDealTags.clear();
        m_selfDealTags.clear();
        m_tagMarks.all = true;
    }
    Groups<DealDetail> groups;
    for (const DealDetail& deal : dayDeals) {
        const std::string key = makeKey(deal);
        if (!m_receivedDealTags.count(key)) {
            // A sub-account learns a deal it has not looked at yet through onDeal below.
            if (!mainAccount) continue;
            groups[deal.InstrumentID].push_back(deal);
            insertDealTag(m_receivedDealTags, m_tagMarks.receivedDealTags, key);
            insertDealTag(m_selfDealTags, m_tagMarks.selfDealTags, key);
        } else if (m_selfDealTags.count(key)) {
            groups[deal.InstrumentID].push_back(deal);
        }
    }
    handGroups(*this, groups,
               [](CTraderInstrumentRef& book, const std::vector<DealDetail>& group) { book.initDeal(group); });

    for (const auto* list : {&dayDeals, &pushedDeals})
        for (const DealDetail& deal : *list)
            if (!m_receivedDealTags.count(makeKey(deal))) onDeal(deal);
}

void CTraderSubAccount::onOrder(const OrderDetail& order) {
    const OrderTag tag = getOrderTag(order);
    const auto own = m_orderTags.find(tag);
    const bool mine = m_accountInfo.m_strSubAccount.empty() || own != m_orderTags.end();
    if (mine && !order.InstrumentID.empty()) {
        if (own != m_orderTags.end()) replaceOrderTag(own, tag);
        if (const auto book = getInstrumentRef(order.InstrumentID)) book->onOrder(order);
    }

    // Every book reports a foreign order once a trading day, under its own account name.
    if (order.UserProductInfo == kOwnOrderSource || order.OrderSysID.empty()) return;
    if (!m_foreignOrderSysIds.insert(order.OrderSysID).second) return;
    const std::string text = (boost::format("[异常] 账号%1%, 接收到非Korvane委托, 委托号: %2%, 来源: %3%！") %
                              m_accountInfo.getAccountName() % order.OrderSysID % order.UserProductInfo)
                                 .str();
    m_client->emitMessage(m_accountInfo, text);
}

void CTraderSubAccount::onOrderInsertError(const ErrorResponse& error, const OrderTag& tag) {
    if (!m_accountInfo.m_strSubAccount.empty() && !m_orderTags.count(tag)) return;
    const InstrumentRefMap books = m_instrumentRefs;
    for (const auto& entry : books)
        if (entry.second) entry.second->onOrderInsertError(tag, error.ErrorID, error.ErrorMsg);
}

void CTraderSubAccount::onOrderActionError(const ErrorResponse& error, const OrderTag& tag) {
    if (!m_accountInfo.m_strSubAccount.empty() && !m_orderTags.count(tag)) return;
    const InstrumentRefMap books = m_instrumentRefs;
    for (const auto& entry : books)
        if (entry.second) entry.second->onOrderActionError(tag, error.ErrorID, error.ErrorMsg);
}

bool CTraderSubAccount::onDeal(const DealDetail& deal) {
    const std::string key = makeKey(deal);
    // Received before the ownership test: a deal that is not ours stays refused on a later push.
    if (!insertDealTag(m_receivedDealTags, m_tagMarks.receivedDealTags, key)) return false;
    const bool mainAccount = m_accountInfo.m_strSubAccount.empty();
    if (!mainAccount) {
        if (!ownsSysId(deal.OrderSysID)) return false;
    }
    // An instrument the client does not know has no book: the deal is dropped.
    const auto book = getInstrumentRef(deal.InstrumentID);
    if (!book) return false;
    book->onDeal(deal);
    insertDealTag(m_selfDealTags, m_tagMarks.selfDealTags, key);
    if (!mainAccount) save();
    return true;
}

int CTraderSubAccount::onForceCloseDeal(const DealDetail& deal) {
    const auto found = m_instrumentRefs.find(deal.InstrumentID);
    if (found == m_instrumentRefs.end() || !found->second) return 0;
    const std::shared_ptr<CTraderInstrumentRef> book = found->second;
    if (book->getClosableVolume(deal.OffsetFlag, deal.Direction, deal.HedgeFlag) < 1) return 0;

    insertDealTag(m_selfDealTags, m_tagMarks.selfDealTags, makeKey(deal));
    const int closed = book->forceClose(deal);
    m_client->emitMessage(m_accountInfo, "[强平]　账号" + m_accountInfo.getAccountName() + "," +
                                             offsetFlagText(deal.OffsetFlag) +
                                             positionSideText(deal.Direction, deal.OffsetFlag) +
                                             std::to_string(closed) + "手！");
    // Stored at once: a restart before the next save would bring the closed positions back.
    if (closed > 0) save();
    return closed;
}

void CTraderSubAccount::countSysId(const std::string& sysId, int by) {
    if (!m_ownSysIdsKnown) return;
    const auto it = m_ownSysIds.emplace(sysId, 0).first;
    if ((it->second += by) <= 0) m_ownSysIds.erase(it);
}

bool CTraderSubAccount::ownsSysId(const std::string& sysId) {
    if (!m_ownSysIdsKnown) {
        m_ownSysIds.clear();
        for (const OrderTag& tag : m_orderTags) ++m_ownSysIds[tag.orderSysId];
        m_ownSysIdsKnown = true;
    }
    return m_ownSysIds.count(sysId) != 0;
}

void CTraderSubAccount::insertOrderTag(const OrderTag& tag) {
    if (!m_orderTags.insert(tag).second) return;
    countSysId(tag.orderSysId, 1);
    if (!m_tagMarks.all) m_tagMarks.orderTags.insert(tag);
}

void CTraderSubAccount::replaceOrderTag(std::set<OrderTag>::iterator own, const OrderTag& tag) {
    if (*own == tag) return;
    if (!m_tagMarks.all) {
        m_tagMarks.orderTags.insert(*own);
        m_tagMarks.orderTags.insert(tag);
    }
    countSysId(own->orderSysId, -1);
    countSysId(tag.orderSysId, 1);
    m_orderTags.insert(m_orderTags.erase(own), tag);
}

bool CTraderSubAccount::insertDealTag(std::set<std::string>& tags, std::unordered_set<std::string>& marks,
                                      const std::string& key) {
    if (!tags.insert(key).second) return false;
    if (!m_tagMarks.all) marks.insert(key);
    return true;
}

void CTraderSubAccount::addOrderTag(const OrderTag& tag) {
    insertOrderTag(tag);
    save();
    KR_LOG(utils::LOG_INFO, "%s, add order, %d, %d, %d, %d", m_accountInfo.getAccountName().c_str(), tag.sessionId,
           tag.frontId, tag.orderRef, tag.requestId);
}

int CTraderSubAccount::adjustPosition(const CFtPositionAdjust& adjust,
                                      const std::vector<std::shared_ptr<CFtPositionDetail>>& source) {
    std::shared_ptr<CTraderInstrumentRef> book;
    if (adjust.m_nVolume < 1) {
        const auto found = m_instrumentRefs.find(adjust.m_strInstrumentID);
        if (found != m_instrumentRefs.end()) book = found->second;
    } else {
        book = getInstrumentRef(adjust.m_strInstrumentID);
    }
    if (!book) return 0;
    const int moved = book->adjustPosition(adjust, source);
    if (moved > 0) {
        save();
        bson::BSONObjBuilder b;
        adjust.toBson(b);
        KR_LOG(utils::LOG_INFO, "account %s(%s), adjust position %s", m_accountInfo.m_strAccountID.c_str(),
               m_accountInfo.m_strSubAccount.c_str(), b.obj().jsonString().c_str());
    }
    return moved;
}

bool CTraderSubAccount::reconcilePositions(const std::vector<PositionDetail>& positions) {
    const char* account = m_accountInfo.m_strAccountID.c_str();
    std::map<CFtPositionKey, int> mine;
    for (const auto& position : getPositions())
        if (position) mine.emplace(CFtPositionKey(*position), position->m_nVolume);

    bool mismatch = false;
    for (const PositionDetail& position : positions) {
        if (position.Volume == 0) continue;
        CFtPositionKey key;
        key.m_strInstrumentID = position.InstrumentID;
        key.m_strTradeID = position.TradeID;
        key.m_strTradingDay = position.TradingDay;
        key.m_nDirection = position.Direction;
        const auto found = mine.find(key);
        if (found == mine.end()) {
            KR_LOG(utils::LOG_INFO, "account %s, position is not the same, new volume is %d, new is 0, tradeID %s",
                   account, position.Volume, position.TradeID.c_str());
            mismatch = true;
            break;
        }
        if (found->second != position.Volume) {
            KR_LOG(utils::LOG_INFO, "account %s, position is not the same, my volume is %d, new is %d, tradeID %s",
                   account, found->second, position.Volume, position.TradeID.c_str());
            mismatch = true;
            break;
        }
        mine.erase(found);
    }
    int more = 0;
    for (const auto& left : mine) more += left.second;
    if (more > 0) {
        KR_LOG(utils::LOG_INFO, "account %s, position is not the same, my position is more %d", account, more);
        mismatch = true;
    }

    if (mismatch) {
        m_initPositions = positions;
        initPositions(m_initPositions);
    }
    return !mismatch;
}

}  // namespace zaduviriv

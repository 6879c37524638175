/*
 * Brings an initialisation to its end. When the queued requests are done the main book takes the
 * gathered data, then positions are queried and compared until the book agrees with the broker's
 * reply. Completion then hands the data to the sub-account books, stores the trading day,
 * announces the result and trims sub-account positions the main account does not cover. The
 * gathered data doubles as the mark of a running initialisation: once it is reset, replies and
 * retries still pending do nothing. Methods here call each other with the client lock held, so
 * that lock must be recursive.
 */
#include "TraderClient/TraderClient.h"

#include <set>
#include <variant>

#include "TraderClient/TraderInitData.h"
#include "TraderClient/TraderInstrumentGroup.h"
#include "TraderClient/TraderRequestControl.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"
#include "records/OrderRules.h"
#include "store/PersistService.h"
#include "utils/BsonUtils.h"
#include "utils/LogCenter.h"

// The end of an initialisation: the final position check, the hand-over of the gathered day to
// every book, the balancing of the sub-accounts against the main account; the new trading day;
// the sub-account books of the configuration and the stored trading day.

namespace zaduviriv {

namespace {

constexpr int kCloseToday = '3';
constexpr int kCloseYesterday = '4';

}  // namespace

void CTraderClient::addSubAccount(const CFtAccountConfig& config) {
    std::lock_guard lock(m_clientLock);
    auto book = findSubAccount(config.m_strSubAccountID);
    if (!book) {
        // A new book starts from a copy of the main account and differs in name and sub-account
        // id.
        CAccountInfo account = m_mainAccount;
        account.m_strAccountName = config.m_strAlias;
        account.m_strSubAccount = config.m_strSubAccountID;
        book = std::make_shared<CTraderSubAccount>(config, account, sharedSelf());
        // The book is in the map before it loads, so a lookup by its id during loading already
        // finds it.
        m_subAccounts[config.m_strSubAccountID] = book;
        book->load();
    }
    // Runs for new and known books alike; calling again with the same id updates the book instead
    // of replacing it.
    book->updateConfig(config);
    setSubAccountEnabled(config.m_bEnable, config.m_strSubAccountID);
}

void CTraderClient::saveInitInfos() {
    std::lock_guard lock(m_clientLock);
    bson::BSONObjBuilder b;
    // The client's init reads this field back at the next start as the trading day of the last
    // login.
    b.append("tradeDate", m_loginResponse.TradingDay);
    const bson::BSONObj infos = b.obj();
    KR_LOG(utils::LOG_INFO, "%s", utils::bsonToJson(infos).c_str());
    const std::string key = storeKeyInitInfos(getStoreKey());
    if (!CPersistService::instance()->put(key, STORE_TRADE_DATA, infos))
        KR_LOG(utils::LOG_ERROR, "Trade client %s save %s failed", m_strUserName.c_str(), key.c_str());
}

void CTraderClient::onRequestControlDone() {
    std::lock_guard lock(m_clientLock);
    if (const auto mainBook = findSubAccount("")) mainBook->init(m_initData);
    if (!m_initData) return;
    // The main book now holds everything gathered; what the broker pushes from here on reaches it
    // with the position reply.
    m_initData->keepLatePushes();
    queryPositionForInit(m_initData->deals().size());
}

// Sends one position query and remembers how many trades the main book was built from. The
// callbacks hold the client weakly, so an outstanding query or retry does not keep it alive.
void CTraderClient::queryPositionForInit(size_t expectedTrades) {
    std::weak_ptr<CTraderClient> weak = sharedSelf();
    const double sendTime = nowSeconds();
    queryPositionDetailAsync([weak, expectedTrades, sendTime](const std::vector<PositionDetail>& positions,
                                                              const bson::BSONObj& error) {
        auto self = weak.lock();
        if (!self) return;
        // On an error this call returns without sending another query, so the retry below is the
        // one that carries on. After a good reply it has either completed the initialisation or
        // sent the next query itself.
        self->onQueryPositionForInit(expectedTrades, positions, error);
        // A broker with query flow limits refuses now and then: the initialisation must not stall
        // while the connection stays up.
        if (!error.isEmpty() && self->m_initData && self->m_requestControl) {
            const auto control = self->m_requestControl;
            control->retryLater(control->pacingWait(sendTime), [weak, expectedTrades] {
                auto client = weak.lock();
                // The initialisation may have ended during the wait, so its data is checked again
                // before sending.
                if (client && client->m_initData) client->queryPositionForInit(expectedTrades);
            });
        }
    });
}

void CTraderClient::onQueryPositionForInit(size_t expectedTrades, const std::vector<PositionDetail>& positions,
                                           const bson::BSONObj& error) {
    std::lock_guard lock(m_clientLock);
    const auto mainBook = findSubAccount("");
    if (!mainBook || !error.isEmpty() || !m_initData) return;
    m_initData->m_positions = positions;
    // The trade count tells whether the reply belongs to the data the main book was built from. If
    // the query went out with 120 trades and the data now holds 125, the book is rebuilt and a new
    // query goes out with 125.
    if (m_initData->deals().size() == expectedTrades) {
        // The orders and trades pushed while the query was out, in their order, before the
        // reply is compared: a trade the reply already holds then brings the book where the reply
        // is, and the reply is taken over only when the book differs, so no trade counts twice.
        for (const CTraderInitData::Push& push : m_initData->takeLatePushes()) {
            if (const auto* order = std::get_if<OrderDetail>(&push))
                mainBook->onOrder(*order);
            else
                mainBook->onDeal(std::get<DealDetail>(push));
        }
        // A false result leaves the initialisation open and asks for the positions again with the
        // same trade count.
        if (mainBook->reconcilePositions(m_initData->m_positions))
            onInitCompleted();
        else
            queryPositionForInit(expectedTrades);
    } else {
        // A re-login's business query replaced the trades meanwhile.
        mainBook->init(m_initData);
        m_initData->keepLatePushes();
        queryPositionForInit(m_initData->deals().size());
    }
}

void CTraderClient::onInitCompleted() {
    std::lock_guard lock(m_clientLock);
    KR_LOG(utils::LOG_INFO, "init completed");
    if (m_initData) {
        m_vBanks = m_initData->m_banks;
        // The main book is left out because it took this data before the position query. The
        // sub-account books must take it before the reset below.
        for (const auto& book : m_subAccounts)
            if (!book.first.empty() && book.second) book.second->init(m_initData);
        m_initData.reset();
    }
    m_bInitDone = true;
    saveInitInfos();

    // An instrument held by several books is selected once, and the selection is complete before
    // the group starts.
    std::set<std::string> instruments;
    for (const auto& book : m_subAccounts) {
        if (!book.second) continue;
        for (const auto& ref : book.second->getInstrumentRefs()) instruments.insert(ref.first);
    }
    if (m_instrumentGroup) {
        for (const auto& id : instruments) m_instrumentGroup->selectInstruments(id);
        m_instrumentGroup->start();
    }

    // Each announcement is a pass of its own, so every book's completion signal is out before the
    // first message, and the position check is done before any book reports its login and
    // subscribes to quotes.
    for (const auto& book : m_subAccounts)
        if (book.second) sigInitCompleted(book.second->getAccountInfo());
    for (const auto& book : m_subAccounts) {
        if (!book.second) continue;
        const CAccountInfo account = book.second->getAccountInfo();
        emitMessage(account, account.getAccountName() + "初始化完成！");
    }
    checkSubAccountPositions();
    for (const auto& book : m_subAccounts) {
        if (!book.second) continue;
        sigLoginStatus(book.second->getAccountInfo(), 0, "成功");
        book.second->subscribeQuotes();
    }
}

// Makes the sub-accounts fit into the main account in two passes: first positions where they can
// close more than the main account holds, then instruments for which the main account has no
// position record. Volume is taken away by negative adjustments.
void CTraderClient::checkSubAccountPositions() {
    std::lock_guard lock(m_clientLock);
    const auto mainBook = findSubAccount("");
    if (!mainBook) return;
    // Visits the books other than the main one until the callback returns false.
    auto eachSubAccount = [this](const auto& f) {
        for (const auto& book : m_subAccounts)
            if (!book.first.empty() && book.second && !f(*book.second)) break;
    };
    // A book only gives volume back here: it never takes any from another.
    const std::vector<std::shared_ptr<CFtPositionDetail>> noSource;

    std::vector<CFtPositionAdjust> adjustments;
    std::set<std::string> mainInstruments;
    for (const auto& statics : mainBook->getPositionStatics()) {
        if (!statics) continue;
        int today = statics->m_nTodayPosition;
        int history = statics->m_nHistoryPosition;
        // A position is closed by an order in the opposite direction, so the closable volume is
        // asked for that side.
        const int closing = oppositeDirection(statics->m_nDirection);
        eachSubAccount([&](CTraderSubAccount& book) {
            today -= book.getClosableVolume(statics->m_strInstrumentID, closing, statics->m_nHedgeFlag, kCloseToday);
            history -= book.getClosableVolume(statics->m_strInstrumentID, closing, statics->m_nHedgeFlag, kCloseYesterday);
            return true;
        });
        // Today's and earlier volume are judged apart. With 5 today and 4 earlier in the main
        // account, and sub-accounts able to close 7 and 1, the rests are -2 and 3: one adjustment
        // of -2 results, and the spare 3 does not offset it.
        for (const bool isToday : {true, false}) {
            const int volume = isToday ? today : history;
            if (volume >= 0) continue;
            CFtPositionAdjust adjust;
            adjust.m_strInstrumentID = statics->m_strInstrumentID;
            adjust.m_nDirection = statics->m_nDirection;
            adjust.m_nHedgeFlag = statics->m_nHedgeFlag;
            adjust.m_bIsToday = isToday;
            adjust.m_nVolume = volume;
            adjustments.push_back(adjust);
        }
        // Recorded even without a shortage, so the last pass leaves this instrument alone.
        mainInstruments.insert(statics->m_strInstrumentID);
    }

    for (auto& adjust : adjustments) {
        eachSubAccount([&](CTraderSubAccount& book) {
            if (adjust.m_nVolume == 0) return false;
            // The book's result is added to the negative rest, which moves towards zero. From -2,
            // a book returning 1 leaves -1 for the next book, and another 1 ends the round.
            adjust.m_nVolume += book.adjustPosition(adjust, noSource);
            return adjust.m_nVolume < 0;
        });
    }

    eachSubAccount([&](CTraderSubAccount& book) {
        for (const auto& statics : book.getPositionStatics()) {
            if (!statics || mainInstruments.count(statics->m_strInstrumentID)) continue;
            for (const bool isToday : {true, false}) {
                const int volume = isToday ? statics->m_nTodayPosition : statics->m_nHistoryPosition;
                if (volume < 1) continue;
                CFtPositionAdjust adjust;
                adjust.m_strInstrumentID = statics->m_strInstrumentID;
                adjust.m_nDirection = statics->m_nDirection;
                adjust.m_nHedgeFlag = statics->m_nHedgeFlag;
                adjust.m_bIsToday = isToday;
                // The whole volume goes: a book with 3 today and 2 earlier gets adjustments of -3
                // and -2.
                adjust.m_nVolume = -volume;
                book.adjustPosition(adjust, noSource);
            }
        }
        return true;
    });
}

// Clears the books and stops the instrument group and the request queue before the new login
// response is stored, so nothing queued for the old day runs on into the new one.
void CTraderClient::onTradeDateChanged(const LoginResponse& response) {
    KR_LOG(utils::LOG_INFO, "client %s, trade date change to %s ", m_mainAccount.toKey().c_str(),
           response.TradingDay.c_str());
    std::lock_guard lock(m_clientLock);
    for (const auto& book : m_subAccounts)
        if (book.second) book.second->systemClear();
    // Stopping forgets the old day's instruments.
    if (m_instrumentGroup) m_instrumentGroup->stop();
    if (m_requestControl) {
        m_requestControl->stop();
        m_requestControl->m_queue.clear();
        // Reset along with the queue, since the request it stood for belongs to the old day.
        m_requestControl->m_bBusy = false;
    }
    // Stored before the signals, so a handler that asks the client already finds the new trading
    // day.
    m_loginResponse = response;
    for (const auto& book : m_subAccounts)
        if (book.second) sigTradeDateChanged(book.second->getAccountInfo(), response.TradingDay);
}

}  // namespace zaduviriv

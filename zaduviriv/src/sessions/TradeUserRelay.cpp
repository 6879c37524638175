// The trade user's push relay: handlers on the raising threads only post a copy of the event (a
// record by its shared pointer); on the user's thread each event is checked and pushed to every
// connection of the user, one serialisation per connection.

#include "net/NetConnection.h"
#include "projects/Project.h"
#include "sessions/ProxyManager.h"
#include "sessions/TradeUser.h"
#include "utils/LogCenter.h"
#include "webconfig/ServiceWebConfig.h"

namespace zaduviriv {

using Server = rpc_ClientTrader_server;

// Looks up the connection of each of the user's addresses, calls send with it, then calls after
// once. All of it runs on the calling thread before the function returns, which is why callers can
// pass lambdas that capture their arguments by reference.
void CFtTradeUser::forEachConnection(const std::function<void(const net::NetConnectionPtr&)>& send,
                                     const std::function<void()>& after) {
    // Lock order: the address lock, then the proxy's map lock, then (orders, deals) the monitor's.
    // The pushes wait in the connections' queues until the events queued behind them have been
    // pushed too: one write per connection for a burst of a deal's updates.
    const net::SendGather gather;
    // Taken after the gather is created, so it is released first when the function ends. It is
    // held through every send and through after, so neither may wait for a thread that needs the
    // address lock. Being recursive, it lets a callback on this same thread enter again.
    std::lock_guard<std::recursive_mutex> lock(m_mutexAddresses);
    if (m_pProxyManager) {
        for (const std::string& address : m_setAddresses) {
            const net::NetConnectionPtr connection = m_pProxyManager->getClientConnection(address);
            if (connection) send(connection);
        }
    }
    // Runs even when there is no proxy manager or no connection. With three addresses of which one
    // is not connected, that one is skipped: send runs twice and after once.
    if (after) after();
}

// ---- Posting handlers

void CFtTradeUser::onUpdateOrder(std::shared_ptr<CFtOrderDetail> order) {
    // The task keeps the record alive through its shared pointer, but the record is not cloned:
    // the push shows what it holds when the task runs, not when the event was raised. The captured
    // this is a plain pointer, so the user must still exist by then.
    post([this, order = std::move(order)] { do_updateOrder(order); });
}
void CFtTradeUser::onUpdateDeal(std::shared_ptr<CFtDealDetail> deal) {
    post([this, deal = std::move(deal)] { do_updateDeal(deal); });
}
void CFtTradeUser::onUpdateDealStatics(std::shared_ptr<CFtDealStatics> statics) {
    post([this, statics = std::move(statics)] { do_updateDealStatics(statics); });
}
void CFtTradeUser::onUpdatePosition(std::shared_ptr<CFtPositionDetail> position) {
    post([this, position = std::move(position)] { do_updatePosition(position); });
}
void CFtTradeUser::onUpdatePositions(const CAccountInfo& account,
                                     const std::vector<std::shared_ptr<CFtPositionDetail>>& positions) {
    // Copying the vector fixes which positions belong to the event, as the caller's vector may
    // change or go once this returns. The records in it remain shared with their other holders.
    post([this, account, positions] { do_updatePositions(account, positions); });
}
void CFtTradeUser::onUpdatePositionStatics(std::shared_ptr<CFtPositionStatics> statics) {
    post([this, statics = std::move(statics)] { do_updatePositionStatics(statics); });
}
void CFtTradeUser::onUpdateAccount(std::shared_ptr<CFtAccountDetail> account) {
    post([this, account = std::move(account)] { do_updateAccount(account); });
}
void CFtTradeUser::onUpdatePrice(const CFtPriceData& price) {
    post([this, price] { do_updatePrice(price); });
}
void CFtTradeUser::onInitComplete(const CAccountInfo& account) {
    post([this, account] { do_onInitComplete(account); });
}
void CFtTradeUser::onLoginStatus(const CAccountInfo& account, int status, const std::string& text) {
    post([this, account, status, text] { do_onLoginStatus(account, status, text); });
}
void CFtTradeUser::onSendMsg(const CAccountInfo& account, const std::string& text) {
    post([this, account, text] { do_onSendMsg(account, text); });
}
void CFtTradeUser::onUpdateCommissionRate(const CAccountInfo& account, std::shared_ptr<CommissionRateDetail> rate) {
    post([this, account, rate = std::move(rate)] { do_onUpdateCommissionRate(account, rate); });
}
void CFtTradeUser::onAccountEnable(const CAccountInfo& account, bool enabled) {
    post([this, account, enabled] { do_onAccountEnable(account, enabled); });
}
void CFtTradeUser::onGlobalDateChange(const std::string& date) {
    post([this, date] { do_onGlobalDateChange(date); });
}
void CFtTradeUser::onExchangeList(const std::vector<ExchangeDetail>& exchanges) {
    post([this, exchanges] { do_onExchangeList(exchanges); });
}
void CFtTradeUser::onInstrumentList(const std::vector<InstrumentDetail>& instruments) {
    post([this, instruments] { do_onInstrumentList(instruments); });
}
void CFtTradeUser::onUpdateTaskGroup(const CFtTaskGroupDetail& group) {
    post([this, group] { do_updateTaskGroup(group); });
}
void CFtTradeUser::sendServerMsg(const std::string& project, const std::string& text) {
    post([this, project, text] { do_sendServerMsg(project, text); });
}

// The alarm type is ignored; only the text travels on. The projects are looked up on the thread
// that raised the alarm, then one message is posted per project, so an account in two projects
// gives two messages and one in no project gives none.
void CFtTradeUser::onMonitorAlarm(ALARMTYPE, const std::string& text, const CAccountInfo& account) {
    for (const std::string& project : CServiceWebConfig::instance()->getAccountProject(userName(), account))
        sendServerMsg(project, text);
}

// ---- User thread

void CFtTradeUser::do_updateOrder(const std::shared_ptr<CFtOrderDetail>& order) {
    logFunc("zaduviriv::CFtTradeUser::do_updateOrder");
    // The null test has to come first, since the account is read through the pointer. An event for
    // another account ends here, before the address lock is taken, and does not reach the monitor.
    if (!order || !isOwnAccount(order->m_accountInfo)) return;
    // The monitor gets the order once, after the last send and still under the address lock, which
    // fits the lock order in forEachConnection. It also gets it while the user has no connection,
    // so its view does not depend on a client being online.
    forEachConnection([&](const net::NetConnectionPtr& c) { Server::pushOrder(*order, c); },
                      [&] { m_pMonitor->onOrder(*order); });
}

void CFtTradeUser::do_updateDeal(const std::shared_ptr<CFtDealDetail>& deal) {
    logFunc("zaduviriv::CFtTradeUser::do_updateDeal");
    if (!deal || !isOwnAccount(deal->m_accountInfo)) return;
    // As with orders, marking the deal in the monitor is the after step: once per event, not once
    // per connection.
    forEachConnection([&](const net::NetConnectionPtr& c) { Server::pushDeal(*deal, c); },
                      [&] { m_pMonitor->markTraded(*deal); });
}

void CFtTradeUser::do_updateDealStatics(const std::shared_ptr<CFtDealStatics>& statics) {
    logFunc("zaduviriv::CFtTradeUser::do_updateDealStatics");
    if (!statics || !isOwnAccount(statics->m_accountInfo)) return;
    forEachConnection([&](const net::NetConnectionPtr& c) { Server::pushDealStatics(*statics, c); });
}

void CFtTradeUser::do_updatePosition(const std::shared_ptr<CFtPositionDetail>& position) {
    logFunc("zaduviriv::CFtTradeUser::do_updatePosition");
    if (!position || !isOwnAccount(position->m_accountInfo)) return;
    forEachConnection([&](const net::NetConnectionPtr& c) { Server::pushPosition(*position, c); });
}

void CFtTradeUser::do_updatePositions(const CAccountInfo& account,
                                      const std::vector<std::shared_ptr<CFtPositionDetail>>& positions) {
    logFunc("zaduviriv::CFtTradeUser::do_updatePositions");
    if (!isOwnAccount(account)) return;
    // The shared records are copied into one plain list before the lock is taken, so each
    // connection is sent the same content. Null entries drop out; if none is left, an empty list
    // is still pushed for the account.
    std::vector<CFtPositionDetail> list;
    list.reserve(positions.size());
    for (const auto& p : positions)
        if (p) list.push_back(*p);
    forEachConnection([&](const net::NetConnectionPtr& c) { Server::pushPositions(account, list, c); });
}

void CFtTradeUser::do_updatePositionStatics(const std::shared_ptr<CFtPositionStatics>& statics) {
    logFunc("zaduviriv::CFtTradeUser::do_updatePositionStatics");
    if (!statics || !isOwnAccount(statics->m_accountInfo)) return;
    forEachConnection([&](const net::NetConnectionPtr& c) { Server::pushPositionStatics(*statics, c); });
}

void CFtTradeUser::do_updateAccount(const std::shared_ptr<CFtAccountDetail>& account) {
    logFunc("zaduviriv::CFtTradeUser::do_updateAccount");
    if (!account || !isOwnAccount(account->m_accountInfo)) return;
    forEachConnection([&](const net::NetConnectionPtr& c) { Server::pushAccountInfo(*account, c); });
}

// Unlike the other handlers here it pushes nothing to the connections; it only fills the user's
// own quote map, keyed by InstrumentID.
void CFtTradeUser::do_updatePrice(const CFtPriceData& price) {
    logFunc("zaduviriv::CFtTradeUser::do_updatePrice");
    // The first quote of an instrument stays.
    m_mapQuotes.emplace(price.InstrumentID, price);
}

void CFtTradeUser::do_onInitComplete(const CAccountInfo& account) {
    logFunc("zaduviriv::CFtTradeUser::do_onInitComplete");
    forEachConnection([&](const net::NetConnectionPtr& c) { Server::pushInitComplete(account, c); });
}

void CFtTradeUser::do_onLoginStatus(const CAccountInfo& account, int status, const std::string& text) {
    logFunc("zaduviriv::CFtTradeUser::do_onLoginStatus");
    forEachConnection([&](const net::NetConnectionPtr& c) {
        // Written inside the send callback, so there is one line per connection reached and none
        // when nobody is connected.
        KR_LOG(1, "Trader user %s PUSH LOGIN STATUS : account = %s, nStatus = %d, msg = %s.", userName().c_str(),
               account.getAccountName().c_str(), status, text.c_str());
        Server::pushLoginStatus(account, status, text, c);
    });
}

void CFtTradeUser::do_onSendMsg(const CAccountInfo& account, const std::string& text) {
    logFunc("zaduviriv::CFtTradeUser::do_onSendMsg");
    if (!isOwnAccount(account)) return;
    // Already on the user's thread, so do_sendServerMsg is called directly instead of being posted
    // again: the projects are worked through one after another before this handler returns.
    for (const std::string& project : CServiceWebConfig::instance()->getAccountProject(userName(), account))
        do_sendServerMsg(project, text);
}

void CFtTradeUser::do_onUpdateCommissionRate(const CAccountInfo& account,
                                             const std::shared_ptr<CommissionRateDetail>& rate) {
    logFunc("zaduviriv::CFtTradeUser::do_onUpdateCommissionRate");
    if (!rate || !isOwnAccount(account)) return;
    forEachConnection([&](const net::NetConnectionPtr& c) {
        Server::pushInstumentCommissionRate(account, rate->InstrumentID, *rate, c);
    });
}

void CFtTradeUser::do_onAccountEnable(const CAccountInfo& account, bool enabled) {
    logFunc("zaduviriv::CFtTradeUser::do_onAccountEnable");
    if (!isOwnAccount(account)) return;
    forEachConnection([&](const net::NetConnectionPtr& c) { Server::pushAccountEnable(account, enabled, c); });
}

void CFtTradeUser::do_onGlobalDateChange(const std::string& date) {
    logFunc("zaduviriv::CFtTradeUser::do_onGlobalDateChange");
    // Computed once before forEachConnection, so the address lock is not held for this work and
    // every connection gets the same list.
    const std::vector<InstrumentExpireDetail> expires = computeInstrumentExpires();
    forEachConnection([&](const net::NetConnectionPtr& c) {
        // Both pushes are made per connection in this order, so the new date goes ahead of the
        // expiry list that belongs to it.
        Server::pushDateChange(date, c);
        Server::pushInstrumentExpire(expires, c);
    });
}

void CFtTradeUser::do_onExchangeList(const std::vector<ExchangeDetail>& exchanges) {
    logFunc("zaduviriv::CFtTradeUser::do_onExchangeList");
    forEachConnection([&](const net::NetConnectionPtr& c) { Server::pushExchangeList(exchanges, c); });
}

void CFtTradeUser::do_onInstrumentList(const std::vector<InstrumentDetail>& instruments) {
    logFunc("zaduviriv::CFtTradeUser::do_onInstrumentList");
    forEachConnection([&](const net::NetConnectionPtr& c) { Server::pushInstrumentList(instruments, c); });
}

void CFtTradeUser::do_updateTaskGroup(const CFtTaskGroupDetail& group) {
    logFunc("zaduviriv::CFtTradeUser::do_updateTaskGroup");
    // Stands outside the callback, so a task-group change is logged once, also when no connection
    // is there to receive it.
    KR_LOG(2, "Trader user %s update task (%d, status=%d, msg=%s) to user clients.", userName().c_str(),
           group.m_nGroupId, static_cast<int>(group.m_eStatus), group.m_strMsg.c_str());
    forEachConnection([&](const net::NetConnectionPtr& c) { Server::pushTaskGroup(group, c); });
}

}  // namespace zaduviriv

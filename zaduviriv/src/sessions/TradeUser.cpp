// The trade user's session: construction, connections, the accounts and bound trader clients,
// their release, and the dispatch of client functions on the user's thread.
#include "sessions/TradeUser.h"

#include <algorithm>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>

#include "TraderClient/TraderClient.h"
#include "TraderClient/TraderClientManager.h"
#include "core/ExchangeProductCenter.h"
#include "net/NetConnection.h"
#include "projects/ProjectRegistry.h"
#include "sessions/ServiceCenter.h"
#include "sessions/TradeUserRules.h"
#include "settlement/SubAccountSettlementWrapper.h"
#include "utils/BsonUtils.h"
#include "utils/LogCenter.h"
#include "utils/LoopThread.h"
#include "utils/MySQLClient.h"
#include "utils/TrafficWatch.h"
#include "webconfig/ServiceWebConfig.h"

namespace zaduviriv {

// ---- IServiceClient

IServiceClient::IServiceClient(const ClientInfo& client)
    : m_clientInfo(client),
      // A piece of work that throws must not end the thread that runs every piece of the user.
      m_loop("krUser", utils::EOnThrow::RunAgain,
             [user = client.m_strUserName] {
                 KR_LOG(4, "Trader user %s thread : work failed: %s", user.c_str(), utils::exceptionText());
             }),
      m_ioService(m_loop.io()) {}

// When a CFtTradeUser goes, its members are already destroyed here, so that class stops the loop
// in its own destructor first.
IServiceClient::~IServiceClient() { m_loop.stop(); }

void IServiceClient::startThread() {
    // Gathering is switched on for the calling thread, so it is posted to run on the session
    // thread instead of being called here.
    m_loop.start();
    // The pushes of one burst of events leave in one write per connection (see forEachConnection).
    boost::asio::post(m_ioService, [&io = m_ioService] { net::NetConnection::gatherSendsOnThisThread(io); });
}

// ---- Construction

CFtTradeUser::CFtTradeUser(const ClientInfo& client, CServiceCenter* center, CTraderClientManager* clients,
                           CProxyManager* proxy, const CServiceTimings& timings)
    : IServiceClient(client),
      m_timings(timings),
      m_pClientManager(clients),
      m_pServiceCenter(center),
      m_pProxyManager(proxy),
      m_timerActivity(m_ioService),
      m_pMonitor(std::make_shared<TradingMonitor>(client.m_strUserName)) {
    KR_LOG(2, "Create new user %s.", userName().c_str());
    m_pSettlementWrapper = std::make_unique<CFtSubAccountSettlementWrapper>();
    m_pMySQLClient = std::make_unique<utils::CMySQLSimpleClient>();
    m_mapFunctions = buildHandlerTable();
    // Comes last in the constructor: from here on the exchange signals can reach this object, so
    // its members and handler table have to be in place.
    do_bindExchangeSignals();
}

CFtTradeUser::~CFtTradeUser() {
    // Never runs in the service (users live for the process); tests free their centers' users.
    m_pMonitor->stop();
    // The sources that call into this user from outside are cut before the loop is stopped.
    m_alarmBinding.disconnect();
    do_unbindExchangeSignals();
    // The thread's work refers to this user: it ends before the members go.
    m_loop.stop();
    // The map has no lock. Binding and release run as work of the session thread, so it is walked
    // here only after that thread has ended.
    for (auto& entry : m_mapBindings)
        for (auto& c : entry.second) c.disconnect();
}

bool CFtTradeUser::logout(const CAccountInfo&, int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::logout");
    return false;
}

void CFtTradeUser::logFunc(const char* qualifiedName) const {
    KR_LOG(1, "Trader user %s do func \"%s\" in its thread.", userName().c_str(), qualifiedName);
}

std::int64_t CFtTradeUser::now() const {
    return m_timings.clock ? m_timings.clock() : static_cast<std::int64_t>(std::time(nullptr));
}

void CFtTradeUser::post(std::function<void()> fn) { utils::PostBatch::post(m_ioService, std::move(fn)); }

void CFtTradeUser::initMonitor() {
    // The same fixed settings for each user, not read from the web configuration, and written
    // before start sets the monitor going.
    m_pMonitor->m_nMainAccountOrderSeconds = 1;
    m_pMonitor->m_nMainAccountOrderCount = 4;
    m_pMonitor->m_nSubAccountOrderSeconds = 120;
    m_pMonitor->m_nSubAccountOrderCount = 3;
    m_pMonitor->m_nCheckMainAccountOrders = 1;
    m_pMonitor->m_nCheckSubAccountOrders = 0;
    m_pMonitor->m_nCheckPosition = 1;
    m_pMonitor->m_nCheckPositionStatics = 0;
    m_pMonitor->m_nCheckInterval = 120;
    m_pMonitor->m_nAlarmInterval = 20;
    m_pMonitor->start();
    m_alarmBinding = m_pMonitor->sigAlarm.connect(
        [this](ALARMTYPE type, const std::string& text, const CAccountInfo& account) {
            onMonitorAlarm(type, text, account);
        });
}

void CFtTradeUser::setRpcServer(const std::shared_ptr<net::RPCServer>& server) { m_pRpcServer = server; }

// ---- Connections

void CFtTradeUser::addAddress(const std::string& address) {
    KR_LOG(1, "%p User %s add address %s.", static_cast<void*>(this), userName().c_str(), address.c_str());
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexAddresses);
        m_setAddresses.insert(address);
    }
    // Runs for each call, also for a second or a repeated address, and outside the lock so that no
    // project code runs while it is held.
    for (const auto& project : getProjects()) project->onUserOnline(userName());
}

void CFtTradeUser::deleteAddress(const std::string& address) {
    KR_LOG(1, "%p User %s delete address %s.", static_cast<void*>(this), userName().c_str(), address.c_str());
    bool empty = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexAddresses);
        m_setAddresses.erase(address);
        // Also true when the address was unknown and the set already empty; a release is posted
        // then too. The release looks at the addresses again, since a new one may arrive before it
        // runs.
        empty = m_setAddresses.empty();
    }
    // The projects hear of it from the release, once no session of the user name is left.
    if (empty) post([this] { do_releaseClients(); });
}

bool CFtTradeUser::hasAddresses() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutexAddresses);
    return !m_setAddresses.empty();
}

void CFtTradeUser::do_releaseClients() {
    std::list<std::shared_ptr<CTraderClient>> clients;
    {
        // The swap takes the whole list in one short lock, so the clients are unbound and shut
        // down without m_mutexClients held. The local list keeps them alive until the end of this
        // function.
        std::lock_guard<std::mutex> lock(m_mutexClients);
        clients.swap(m_listClients);
    }
    for (const auto& client : clients) do_unbindTraderClient(client);

    // The clients and projects of a user name are shared by its sessions under every client id:
    // they go only with the last connection of the name (the look-up takes no lock of ours).
    if (hasAddresses()) return;
    // Passing this leaves the user's own session out of the search. With one user name logged in
    // under client ids 1 and 2, closing the last connection of 1 ends here, because 2 still needs
    // the shared clients.
    if (m_pServiceCenter && m_pServiceCenter->hasConnectedSession(userName(), this)) {
        KR_LOG(2, "Trade user %s keeps its trade clients for its other sessions.", userName().c_str());
        return;
    }
    KR_LOG(2, "Trade user %s releases %d trade clients.", userName().c_str(), static_cast<int>(clients.size()));
    // Has to come before the loop below: getProjects finds the projects through the registry from
    // which removeUserProjects takes them.
    for (const auto& project : getProjects()) project->onUserOffline(userName());
    for (const auto& client : clients) {
        if (!client) continue;
        // Taken before the shutdown, because removeClient needs the account to name the client in
        // the manager.
        const CAccountInfo account = client->getAccountInfo();
        // The shutdown closes the link to the broker host before it stops the client's thread (a
        // disconnect posted first could be left unrun by the stop, the socket staying open).
        client->shutdown();
        CFtProjectRegistry::instance()->removeUserProjects(userName());
        if (m_pClientManager) m_pClientManager->removeClient(userName(), account);
    }
}

// ---- Accounts and trader clients

std::vector<std::shared_ptr<CFtProject>> CFtTradeUser::getProjects() {
    std::vector<std::shared_ptr<CFtProject>> out;
    // Nothing is cached: configuration and registry are asked at each call, so a reload takes
    // effect at the next one. A project whose status is not 0, or that has no object in the
    // registry, is left out silently, so the result may be empty.
    for (const CFtProjectConfig& project : CServiceWebConfig::instance()->getUserProjects(userName())) {
        if (project.m_nStatus != 0) continue;
        if (auto found = CFtProjectRegistry::instance()->findProject(userName(), project.m_strName))
            out.push_back(found);
    }
    return out;
}

void CFtTradeUser::loadConfig(Completion done) {
    // done is moved into the posted work and called on the session thread, after the clients have
    // been adjusted to the new accounts.
    post([this, done = std::move(done)] { do_loadConfig(done); });
}

void CFtTradeUser::do_loadConfig(const Completion& done) {
    logFunc("zaduviriv::CFtTradeUser::do_loadConfig");
    KR_LOG(1, "Web service reload user inner %s.", userName().c_str());
    {
        // Clearing and refilling happen under one lock, so that isOwnAccount and the other readers
        // do not meet a half-filled set. The monitor gets its copy under the same lock and so
        // matches it.
        std::lock_guard<std::recursive_mutex> lock(m_mutexAccounts);
        m_setAccounts.clear();
        // Accounts are taken from projects of any status, unlike in getProjects, which lets only
        // status 0 through. An account named by several projects is kept once.
        for (const CFtProjectConfig& project : CServiceWebConfig::instance()->getUserProjects(userName()))
            m_setAccounts.insert(project.m_accounts.begin(), project.m_accounts.end());
        m_pMonitor->setAccounts(std::vector<CAccountInfo>(m_setAccounts.begin(), m_setAccounts.end()));
    }
    // Has to follow the refill, since it takes m_setAccounts as the wanted state.
    do_adjustClients();
    if (done) done(true);
}

// Brings the bound clients into line with m_setAccounts in two passes: the first finds or creates
// a client for each account and binds it, the second drops clients that no configured account
// needs. The accounts lock is held throughout and has to be recursive, because hasAccount takes it
// again. Where both locks are needed, m_mutexAccounts is taken before m_mutexClients.
void CFtTradeUser::do_adjustClients() {
    KR_LOG(1, "Trade user %s do adjust clients.", userName().c_str());
    logFunc("zaduviriv::CFtTradeUser::do_adjustClients");
    if (!m_pClientManager) return;
    std::lock_guard<std::recursive_mutex> lock(m_mutexAccounts);
    for (const CAccountInfo& account : m_setAccounts) {
        // This look-up compares the sub-account too, so it can miss a client that is already
        // bound. With sub-accounts A and B on one main account, both miss here and both get the
        // same client from the manager; A binds it, and B finds it in the list and leaves it.
        std::shared_ptr<CTraderClient> client = getTraderClient(account);
        if (!client) {
            client = m_pClientManager->getOrCreateClient(userName(), account);
            // The account is passed over for now; the next adjustment tries it again, as nothing
            // was listed for it.
            if (!client) continue;
            // A main account serving several configured sub-accounts is one client: bound and
            // listed once, or every push would go out once per sub-account.
            bool bound = false;
            {
                std::lock_guard<std::mutex> clientsLock(m_mutexClients);
                bound = std::find(m_listClients.begin(), m_listClients.end(), client) != m_listClients.end();
            }
            if (!bound) {
                do_bindTraderClient(client);
                KR_LOG(1, "Trade user %s add trade account %s.", userName().c_str(), account.getAccountName().c_str());
                std::lock_guard<std::mutex> clientsLock(m_mutexClients);
                m_listClients.push_back(client);
            }
        }
        // Reached for clients that were bound before as well, so that each sub-account of a shared
        // client is passed on with its own account.
        CTraderClientManager::instance()->initTradeClient(account, userName(), client);
    }
    // boundClients returns a copy, so removing from m_listClients inside the loop does not disturb
    // the walk, and the copy keeps a removed client alive until the loop is over.
    for (const auto& client : boundClients()) {
        const CAccountInfo main = client->getAccountInfo();
        // Compared by base key and not in full: a client stays as long as one configured account
        // has its base key, even if none equals its account in each field.
        if (hasAccount(main)) continue;
        do_unbindTraderClient(client);
        KR_LOG(1, "Trade user %s remove trade account %s.", userName().c_str(), main.getAccountName().c_str());
        std::lock_guard<std::mutex> clientsLock(m_mutexClients);
        m_listClients.remove(client);
    }
}

std::vector<std::shared_ptr<CTraderClient>> CFtTradeUser::boundClients() {
    // The copy shares ownership of the clients, so callers can work on them after the lock is
    // gone, even if the list changes meanwhile.
    std::lock_guard<std::mutex> lock(m_mutexClients);
    return std::vector<std::shared_ptr<CTraderClient>>(m_listClients.begin(), m_listClients.end());
}

std::shared_ptr<CTraderClient> CFtTradeUser::getTraderClient(const CAccountInfo& account) {
    // Walked as a copy: a client's account is read under its own lock, which must not be taken
    // while the list lock is held (a settlement reply asks from under a client's lock).
    for (const auto& client : boundClients()) {
        if (!client) continue;
        const CAccountInfo& main = client->getAccountInfo();
        // All five fields have to agree. An account that differs from a client's only in
        // m_strSubAccount is not found and gives null.
        if (main.m_nPlatformID == account.m_nPlatformID && main.m_nBrokerID == account.m_nBrokerID &&
            main.m_nAccountType == account.m_nAccountType && main.m_strAccountID == account.m_strAccountID &&
            main.m_strSubAccount == account.m_strSubAccount)
            return client;
    }
    return nullptr;
}

bool CFtTradeUser::isOwnAccount(const CAccountInfo& account) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexAccounts);
    // Looks for the account itself by the set's own ordering; hasAccount is the wider question and
    // accepts one that shares the base key.
    return m_setAccounts.count(account) != 0;
}

bool CFtTradeUser::mayReadHistory(const CAccountInfo& account) {
    std::lock_guard<std::recursive_mutex> lock(m_mutexAccounts);
    // The lock is held across the rule because mayReadAccount is handed the live set, not a copy.
    return mayReadAccount(account, m_setAccounts);
}

bool CFtTradeUser::hasAccount(const CAccountInfo& account) {
    // The set is not searched by base key but walked to the first match; the wanted key is built
    // once, outside the lock.
    const std::string key = account.toBaseKey();
    std::lock_guard<std::recursive_mutex> lock(m_mutexAccounts);
    return std::any_of(m_setAccounts.begin(), m_setAccounts.end(),
                       [&](const CAccountInfo& a) { return a.toBaseKey() == key; });
}

std::vector<InstrumentExpireDetail> CFtTradeUser::computeInstrumentExpires() {
    // A copy: the trader clients' locks are not taken under the accounts lock.
    std::set<CAccountInfo> accounts;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexAccounts);
        accounts = m_setAccounts;
    }
    // The namespace has to be written out: the plain name would find this member function, which
    // takes no arguments, and hide the free one.
    return zaduviriv::computeInstrumentExpires(userName(), accounts);
}

// ---- Bindings

void CFtTradeUser::do_bindTraderClient(const std::shared_ptr<CTraderClient>& client) {
    if (!client) return;
    logFunc("zaduviriv::CFtTradeUser::do_bindTraderClient");
    using namespace boost::placeholders;
    // The entry is made at the first use of the client's address. Binding a client twice would add
    // a second set of connections and deliver each event twice, so do_adjustClients looks in the
    // list first. The slots run on the thread that raises the signal, not by themselves on the
    // session thread.
    std::vector<boost::signals2::connection>& c = m_mapBindings[client.get()];
    c.push_back(client->sigOrderDetail.connect(boost::bind(&CFtTradeUser::onUpdateOrder, this, _1)));
    c.push_back(client->sigDealDetail.connect(boost::bind(&CFtTradeUser::onUpdateDeal, this, _1)));
    c.push_back(client->sigDealStatics.connect(boost::bind(&CFtTradeUser::onUpdateDealStatics, this, _1)));
    c.push_back(client->sigPositionDetail.connect(boost::bind(&CFtTradeUser::onUpdatePosition, this, _1)));
    c.push_back(client->sigPositions.connect(boost::bind(&CFtTradeUser::onUpdatePositions, this, _1, _2)));
    c.push_back(client->sigPositionStatics.connect(boost::bind(&CFtTradeUser::onUpdatePositionStatics, this, _1)));
    c.push_back(client->sigAccountDetail.connect(boost::bind(&CFtTradeUser::onUpdateAccount, this, _1)));
    c.push_back(client->sigPrice.connect(boost::bind(&CFtTradeUser::onUpdatePrice, this, _1)));
    c.push_back(client->sigInitCompleted.connect(boost::bind(&CFtTradeUser::onInitComplete, this, _1)));
    c.push_back(client->sigLoginStatus.connect(boost::bind(&CFtTradeUser::onLoginStatus, this, _1, _2, _3)));
    c.push_back(client->sigMessage.connect(boost::bind(&CFtTradeUser::onSendMsg, this, _1, _2)));
    c.push_back(client->sigCommissionRate.connect(boost::bind(&CFtTradeUser::onUpdateCommissionRate, this, _1, _2)));
    c.push_back(client->sigAccountEnabled.connect(boost::bind(&CFtTradeUser::onAccountEnable, this, _1, _2)));
}

void CFtTradeUser::do_unbindTraderClient(const std::shared_ptr<CTraderClient>& client) {
    if (!client) return;
    logFunc("zaduviriv::CFtTradeUser::do_unbindTraderClient");
    // A client without an entry is left alone, so unbinding a second time does nothing.
    const auto found = m_mapBindings.find(client.get());
    if (found == m_mapBindings.end()) return;
    // Has to come before the erase: destroying a signals2 connection object does not disconnect
    // its slot. Erasing the entry then frees the raw address as a key, which a later client could
    // be given again.
    for (auto& c : found->second) c.disconnect();
    m_mapBindings.erase(found);
}

void CFtTradeUser::do_bindExchangeSignals() {
    KR_LOG(1, "%s", "zaduviriv::CFtTradeUser::do_bindExchangeSignals");
    logFunc("zaduviriv::CFtTradeUser::do_bindExchangeSignals");
    CFtExchangeProductCenter* center = CFtExchangeProductCenter::instance();
    m_vExchangeBindings.push_back(
        center->m_sigTradeDate.connect([this](const std::string& date) { onGlobalDateChange(date); }));
    m_vExchangeBindings.push_back(center->m_sigExchangeList.connect(
        [this](const std::vector<ExchangeDetail>& list) { onExchangeList(list); }));
    m_vExchangeBindings.push_back(center->m_sigInstrumentList.connect(
        [this](const std::vector<InstrumentDetail>& list) { onInstrumentList(list); }));
    // Called after the connects, so that signals it raises can reach this user. The center is
    // shared, so each new user calls init again.
    center->init();
}

void CFtTradeUser::do_unbindExchangeSignals() {
    logFunc("zaduviriv::CFtTradeUser::do_unbindExchangeSignals");
    // The product center outlives the user, and its slots hold a raw this, so they have to be
    // disconnected before the user goes.
    for (auto& c : m_vExchangeBindings) c.disconnect();
    m_vExchangeBindings.clear();
}

// ---- Dispatch

void CFtTradeUser::postFunc(const std::string& function, const bson::BSONObj& params, int64_t seq,
                            const net::NetConnectionPtr& connection) {
    if (function == "queryPositionStatics") utils::logConsole(1, "%s", "receive func queryPositionStatics");
    KR_LOG(1, "Trader user %s post func \"%s\" in its thread.", userName().c_str(), function.c_str());
    // Captured by value, because the work runs after this call may have returned; the connection
    // pointer goes along so that doFunc can answer on it.
    post([this, function, params, seq, connection] { doFunc(function, params, seq, connection); });
}

void CFtTradeUser::noteActivity() {
    m_lastActivity = std::chrono::steady_clock::now();
    // At most one wait is under way. A function that arrives during it only moves m_lastActivity,
    // and onActivityTimeout works out the rest.
    if (m_bActivityWait) return;
    m_bActivityWait = true;
    waitForActivity(m_lastActivity + m_timings.userActivity);
}

void CFtTradeUser::waitForActivity(std::chrono::steady_clock::time_point until) {
    // Setting a new expiry cancels a pending wait, which would then end as aborted. Both callers
    // come here with no wait pending.
    m_timerActivity.expires_at(until);
    m_timerActivity.async_wait([this](const boost::system::error_code& ec) { onActivityTimeout(ec); });
}

void CFtTradeUser::doFunc(const std::string& function, const bson::BSONObj& params, int64_t seq,
                          const net::NetConnectionPtr& connection) {
    KR_LOG(1, "Trader user %s about to do func \"%s\" in its thread.", userName().c_str(), function.c_str());
    // Counted before the look-up, so names that no handler answers to are recorded as well.
    utils::CTrafficWatch::instance()->record(function, 1.0);
    // Pushes gathered before a function leave before it runs.
    net::NetConnection::flushGatheredSends();
    // The wait under way is kept (re-arming it at each function cost a timer update a call): its
    // end waits again for what is left after the last function.
    noteActivity();
    // Only the first function after an idle spell finds true here, so the projects hear of the
    // return once, and before the function runs.
    if (m_bIdle.exchange(false))
        for (const auto& project : getProjects()) project->onUserLogin(userName(), false);
    // The parameters' text (passwords masked) is built only when the line is written.
    KR_LOG(1, "Trader user %s receive func '%s' with param : %s.", userName().c_str(), function.c_str(),
           utils::bsonToJson(params).c_str());

    bson::BSONObj result;
    // Sent with the answer: 0 for a handler's result, 1 for an error.
    int status = 0;
    try {
        const auto found = m_mapFunctions.find(function);
        if (found == m_mapFunctions.end()) {
            bson::BSONObjBuilder b;
            b.append("error", "can not find function in user.");
            result = b.obj();
            status = 1;
        } else {
            result = found->second(params, seq, connection);
        }
    } catch (const bson::BSONObj& error) {
        // A handler refuses a request by throwing a BSON object, which goes to the client
        // unchanged with status 1.
        KR_LOG(2, "Trader user %s func return BSON ERROR : '%s'", userName().c_str(),
               utils::bsonToJson(error).c_str());
        net::RPCServer::sendResponse(error, seq, connection, 1);
        return;
    } catch (...) {
        // Caught here and not left to the loop, which would only log it: the client still gets an
        // answer to its seq, though without the cause.
        KR_LOG(2, "Trader user %s func return UNKNOWN ERROR", userName().c_str());
        bson::BSONObjBuilder b;
        b.append("error", "unknown");
        net::RPCServer::sendResponse(b.obj(), seq, connection, 1);
        return;
    }
    // An empty result sends nothing. Handlers are given seq and connection, so one that answers by
    // itself or later returns an empty object.
    if (result.isEmpty()) {
        KR_LOG(1, "Trader user %s func %s return null result.", userName().c_str(), function.c_str());
        return;
    }
    KR_LOG(1, "Trader user %s func %s return result : '%s'", userName().c_str(), function.c_str(),
           utils::bsonToJson(result).c_str());
    net::RPCServer::sendResponse(result, seq, connection, status);
}

void CFtTradeUser::onActivityTimeout(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) {
        // No wait is left after a cancel; with the flag still set, noteActivity would not start
        // another.
        m_bActivityWait = false;
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The stored number is read as steady_clock ticks since that clock's epoch, so whoever writes
    // it has to store that count. While it is 0, the max below picks m_lastActivity.
    const std::chrono::steady_clock::time_point answered{
        std::chrono::steady_clock::duration(m_pendingCreations->lastAnswerNs.load())};
    // With 3000 ms, a function at 1000 sets the timer for 4000. If a creation is still pending
    // then, the next look is at 7000. If its answer came at 4500, due is 7500, so the timer waits
    // once more and the user turns idle at 7500.
    const auto due = std::max(m_lastActivity, answered) + m_timings.userActivity;
    if (now < due) {
        waitForActivity(due);
        return;
    }
    // Groups asked for are still being made (a store or project that lags): not idle yet.
    if (m_pendingCreations->count.load() > 0) {
        // A full interval from now, not from the last function, whose due time has already passed
        // and would end the wait at once.
        waitForActivity(now + m_timings.userActivity);
        return;
    }
    // Idle until the next function, which starts the wait again.
    m_bActivityWait = false;
    // Only the change to idle is told to the projects, with true; the matching false goes out from
    // doFunc at the next function.
    if (!m_bIdle.exchange(true))
        for (const auto& project : getProjects()) project->onUserLogin(userName(), true);
}

}  // namespace zaduviriv

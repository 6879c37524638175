#include "TraderClient/TraderClient.h"

#include <cassert>
#include <utility>

#include <boost/asio/post.hpp>

#include "TraderClient/TraderInitData.h"
#include "TraderClient/TraderRequestControl.h"
#include "utils/BsonUtils.h"
#include "utils/KeySeparator.h"
#include "utils/LoopThread.h"
#include "utils/LogCenter.h"
#include "utils/TimeUtils.h"

// The client's shell: construction, destruction, transport, identity, login-state reads and
// timers. Nothing here calls into the books, the instrument group or the quote manager, so a
// program that only talks to the broker host links this alone.

namespace zaduviriv {

CTraderClient::LoginRef::LoginRef(const std::shared_ptr<boost::asio::io_context>& ioService) {
    if (ioService) m_timer = std::make_shared<boost::asio::steady_timer>(*ioService);
}

CTraderClient::LoginRef::~LoginRef() {
    // The text, the callback, the timer and the weak self-reference, in that order.
    m_strLastText.clear();
    m_callback = nullptr;
    m_timer.reset();
}

CTraderClient::CTraderClient(const CAccountInfo& account, const std::string& brokerAddress,
                             const CTraderClientTimings& timings)
    : CRPCClient(brokerAddress, timings.link), m_mainAccount(account), m_timings(timings) {
    // The stub and the link share one net client (none when the address has no ':').
    m_client = m_rpcClient;
    m_loginRef = std::make_shared<LoginRef>(m_ioService);
    m_reloginTimer = makeTimer();
}

CTraderClient::~CTraderClient() {
    // Nothing of the link may run once our members start to go; they then go in declaration
    // order backwards (init data first, user name last).
    shutdown();
}

double CTraderClient::nowSeconds() const { return m_timings.clock ? m_timings.clock() : utils::nowSeconds(); }

void CTraderClient::setUserName(const std::string& userName) {
    std::lock_guard lock(m_clientLock);
    m_strUserName = userName;
}

std::string CTraderClient::getUserName() const {
    std::lock_guard lock(m_clientLock);
    return m_strUserName;
}

const CAccountInfo& CTraderClient::getAccountInfo() const {
    std::lock_guard lock(m_clientLock);
    return m_mainAccount;
}

std::string CTraderClient::getStoreKey() const {
    std::lock_guard lock(m_clientLock);
    return m_strUserName + utils::kKeySeparator + m_mainAccount.toBaseKey();
}

std::string CTraderClient::getTradingDay() const {
    std::lock_guard lock(m_clientLock);
    return m_loginResponse.TradingDay;
}

bool CTraderClient::isLogined() const { return m_loginRef->isLogined(); }

bool CTraderClient::isInitDone() const { return m_bInitDone; }

std::string CTraderClient::getLoginStatusText() const {
    std::lock_guard lock(m_clientLock);
    const LoginRef& ref = *m_loginRef;
    if (isConnected()) {
        if (ref.isLogined()) return m_bInitDone ? "登录成功" : "初始化过程中";
        if (ref.m_bInProgress) return "登录中";
    }
    return ref.m_strLastText.empty() ? "未连接" : "登录失败," + ref.m_strLastText;
}

CTraderClient::TimerPtr CTraderClient::makeTimer() const {
    if (!m_ioService) return nullptr;
    return std::make_shared<boost::asio::steady_timer>(*m_ioService);
}

void CTraderClient::afterSaved(std::function<void()> effect) {
    if (!m_ioService) {
        effect();
        return;
    }
    std::weak_ptr<CTraderClient> weak = sharedSelf();
    m_saved.run(std::move(effect), [weak](std::function<void()> ready) {
        const std::shared_ptr<CTraderClient> self = weak.lock();
        if (!self) return;
        // Most often on the thread whose flush made the effects ready: with the client's lock
        // free they run there (an order leaves without waking the client's thread first); a
        // flushing thread never waits for that lock.
        {
            // Before the lock: what the effects post leaves once it is let go.
            const utils::PostBatch batch;
            std::unique_lock lock(self->m_clientLock, std::try_to_lock);
            if (lock.owns_lock()) {
                // The flushing thread runs other owners' waiters next: a throw must not reach it.
                try {
                    ready();
                } catch (...) {
                    KR_LOG(utils::LOG_ERROR, "trader client : an effect after a save failed : %s",
                           utils::exceptionText());
                }
                return;
            }
        }
        boost::asio::post(*self->m_ioService, [weak, ready = std::move(ready)] {
            if (const std::shared_ptr<CTraderClient> client = weak.lock()) {
                const utils::PostBatch batch;
                std::lock_guard lock(client->m_clientLock);
                ready();
            }
        });
    });
}

void CTraderClient::startTimer(int seconds, const TimerHandler& handler, const TimerPtr& timer) {
    startTimerMs(int64_t(seconds) * 1000, handler, timer);
}

void CTraderClient::startTimerMs(int64_t milliseconds, const TimerHandler& handler, const TimerPtr& timer) {
    if (!timer) return;
    // expires_after cancels the pending wait; its handler then runs with operation_aborted.
    timer->expires_after(std::chrono::milliseconds(milliseconds));
    std::weak_ptr<CTraderClient> weak = sharedSelf();
    timer->async_wait([weak, handler](const boost::system::error_code& ec) {
        if (auto self = weak.lock()) self->onTimer(ec, handler);
    });
}

void CTraderClient::onTimer(const boost::system::error_code& ec, const TimerHandler& handler) {
    const utils::PostBatch batch;
    std::lock_guard lock(m_clientLock);
    if (handler) handler(ec);
}

std::shared_ptr<CTraderSubAccount> CTraderClient::findSubAccount(const std::string& subAccount) const {
    auto it = m_subAccounts.find(subAccount);
    return it == m_subAccounts.end() ? nullptr : it->second;
}

void CTraderClient::logMissingBook(const char* func, const std::string& subAccount) const {
    KR_LOG(utils::LOG_ERROR, "Trade client %s func(%s) ERROR : sub-account %s NOT exist.",
           m_loginParam.userName.c_str(), func, subAccount.c_str());
}

bson::BSONObj CTraderClient::makeRequest(const std::string& func, const bson::BSONObj& fields) {
    bson::BSONObjBuilder b(size_t(fields.objsize()) + func.size() + 48);
    b.append("encryption", 0);
    {
        bson::BSONObjBuilder content = b.subobjStart("content");
        content.append("func", func);
        content.appendElements(fields);
    }
    return b.obj();
}

bson::BSONObj CTraderClient::call(const std::string& func, const bson::BSONObj& params) {
    assert(NULL != m_client);
    bson::BSONObj result;
    m_client->call("request", makeRequest(func, params), result);
    return result;
}

// What every pending reply binding of a client shares: the client, until it shuts down. The
// client keeps only a weak pointer, so once no binding is left nothing holds the client.
struct CTraderClient::Anchor {
    std::mutex mutex;
    std::shared_ptr<CTraderClient> self;
};

CTraderClient::ReplyCallback CTraderClient::bindReply(ReplyCallback callback) {
    std::shared_ptr<Anchor> anchor;
    {
        std::lock_guard<std::mutex> lock(m_anchorMutex);
        anchor = m_anchor.lock();
        if (!anchor) {
            anchor = std::make_shared<Anchor>();
            if (!m_bShutdown) anchor->self = sharedSelf();
            m_anchor = anchor;
        }
    }
    return [anchor, callback = std::move(callback)](const bson::BSONObj& r, const bson::BSONObj& e, bool first) {
        std::shared_ptr<CTraderClient> self;
        {
            std::lock_guard<std::mutex> lock(anchor->mutex);
            self = anchor->self;
        }
        if (self) self->onRequestReply(r, e, first, callback);
    };
}

std::atomic<CTraderClient::BookRelease> CTraderClient::s_releaseBooks{nullptr};

void CTraderClient::shutdown() {
    // Taken out under the lock, let go after it: their destructors must not run under it.
    SubAccountMap books;
    std::shared_ptr<CTraderInstrumentGroup> group;
    std::shared_ptr<CTraderRequestControl> control;
    std::shared_ptr<CTraderInitData> initData;
    {
        std::lock_guard lock(m_clientLock);
        if (m_reloginTimer) m_reloginTimer->cancel();
        if (m_loginRef && m_loginRef->m_timer) m_loginRef->m_timer->cancel();
        if (m_requestControl) {
            if (m_requestControl->m_timer) m_requestControl->m_timer->cancel();
            // The steps hold the client.
            m_requestControl->m_queue.clear();
            m_requestControl->m_initData.reset();
        }
        // The group's rate and save timers go with it: its handlers hold it weakly.
        group.swap(m_instrumentGroup);
        control.swap(m_requestControl);
        initData.swap(m_initData);
        books.swap(m_subAccounts);
        if (const BookRelease release = s_releaseBooks.load()) release(books);
    }
    books.clear();
    group.reset();
    control.reset();
    initData.reset();

    CRPCClient::shutdown();
    std::shared_ptr<Anchor> anchor;
    {
        std::lock_guard<std::mutex> lock(m_anchorMutex);
        m_bShutdown = true;
        anchor = m_anchor.lock();
    }
    if (!anchor) return;
    std::shared_ptr<CTraderClient> self;
    std::lock_guard<std::mutex> lock(anchor->mutex);
    // Released after the anchor's lock (declared before it): the last owner may be this.
    self.swap(anchor->self);
}

void CTraderClient::callAsync(const std::string& func, const bson::BSONObj& params, ReplyCallback callback) {
    assert(NULL != m_client);
    KR_LOG(utils::LOG_DEBUG, "%p, %s, %s", static_cast<const void*>(this), func.c_str(),
           utils::bsonToJson(params).c_str());
    m_client->callAsync("request", makeRequest(func, params), bindReply(std::move(callback)));
}

bson::BSONObj CTraderClient::callStream(const std::string& func, const bson::BSONObj& params, ReplyCallback,
                                        int64_t& seq) {
    assert(NULL != m_client);
    KR_LOG(utils::LOG_DEBUG, "%p, %s, %s", static_cast<const void*>(this), func.c_str(),
           utils::bsonToJson(params).c_str());
    bson::BSONObj result;
    m_client->callStream("request", makeRequest(func, params), result, seq);
    return result;
}

int64_t CTraderClient::post(const std::string& func, const bson::BSONObj& params, ReplyCallback callback) {
    assert(NULL != m_client);
    KR_LOG(utils::LOG_DEBUG, "%p, %s, %s", static_cast<const void*>(this), func.c_str(),
           utils::bsonToJson(params).c_str());
    return m_client->post("request", makeRequest(func, params), bindReply(std::move(callback)));
}

void CTraderClient::onRequestReply(const bson::BSONObj& result, const bson::BSONObj& error, bool first,
                                   const ReplyCallback& callback) {
    if (!callback) return;
    KR_LOG(utils::LOG_DEBUG, "%p, %s, %s", static_cast<const void*>(this), utils::bsonToJson(result).c_str(),
           utils::bsonToJson(error).c_str());
    // What the reply hands to other threads leaves after the lock is let go (a push's batch
    // inside would close under this lock): a wake-up under it holds up the project's thread,
    // which takes this lock for every order.
    const utils::PostBatch batch;
    std::lock_guard lock(m_clientLock);
    callback(result, error, first);
}

}  // namespace zaduviriv

/*
 * Takes a login from the caller's request to the broker's answer and on to the status signals of
 * the books. login() checks and stores the parameters and arms m_loginRef with the callback and a
 * deadline; doLogin then connects if needed and sends, and onConnected leads a fresh connection
 * back to it. onMyLogin splits the reply: onLoginSuccess starts the initialisation queue, while
 * onLoginFailed, for codes other than 3 and -100, disconnects and lets onDisconnected time the
 * next doLogin. The flags in m_loginRef decide whether a request may go out. Nested handlers lock
 * m_clientLock again, so it has to stay recursive.
 */
#include "TraderClient/TraderClient.h"

#include "TraderClient/TraderInstrumentGroup.h"
#include "TraderClient/TraderRequestControl.h"
#include "TraderClient/TraderInitData.h"
#include "books/TraderSubAccount.h"
#include "records/OrderKeys.h"
#include "utils/BsonUtils.h"
#include "utils/LogCenter.h"

// The login state machine: a login's answers, the connection and the "login" call, success and
// failure with their disconnection and re-login, and the login bookkeeping's deadline. Every
// handler runs on the client's thread under the client lock.

namespace zaduviriv {

namespace {

// Passwords never reach the log.
constexpr const char* kHidden = "***";

}  // namespace

// ---- Login bookkeeping.

void CTraderClient::LoginRef::arm(const LoginCallback& callback) {
    // A callback still pending from an earlier login is replaced here, and clearing both flags
    // lets doLogin send again.
    m_callback = callback;
    m_bLogined = false;
    m_bInProgress = false;
    m_strLastText.clear();
    auto owner = m_owner.lock();
    // Without a timer or a living owner the login is still armed, just without a deadline.
    if (!m_timer || !owner) return;
    // The wait holds this object weakly, so a pending deadline does not keep the bookkeeping alive
    // after its client is gone.
    std::weak_ptr<LoginRef> weak = shared_from_this();
    owner->startTimerMs(owner->timings().loginDeadline.count(),
                        [weak](const boost::system::error_code& ec) {
                            if (auto self = weak.lock()) self->onTimeout(ec);
                        },
                        m_timer);
}

// Closes the current attempt whichever way it ended. The flags are set before the callback runs,
// so a callback that logs in again sees the finished state and not the old attempt.
void CTraderClient::LoginRef::finish(bool ok, const std::string& text, const LoginResponse& response) {
    m_strLastText = text;
    m_bLogined = ok;
    m_bInProgress = false;
    // Taken out before the call: the callback may log in again and arm a new one.
    LoginCallback callback;
    callback.swap(m_callback);
    // The cancel comes before the callback: done afterwards, it would stop the deadline of a login
    // that the callback has just armed.
    if (m_timer) m_timer->cancel();
    // The flag is false even for an accepted login: status 2 means the initialisation has still to
    // run. A later login() call gets true with status 0 once m_bInitDone is set.
    if (callback) callback(false, ok ? 2 : 3, text, response);
}

void CTraderClient::LoginRef::onTimeout(const boost::system::error_code& ec) {
    // The cancel in finish completes the wait with an error, so an answered login stops here.
    if (ec) return;
    auto owner = m_owner.lock();
    if (!owner) return;
    KR_LOG(utils::LOG_INFO, "%p Trade client %s login timeout", static_cast<const void*>(this),
           owner->m_mainAccount.m_strAccountID.c_str());
    // Left pending: the login's own finish answers it once more.
    if (m_callback) m_callback(m_bLogined.load(), 3, "登录超时", owner->m_loginResponse);
    // If the connection is up and the request still unanswered, m_bInProgress makes doLogin return
    // without sending a second one; without a connection it starts a connect.
    owner->doLogin();
}

// ---- Login.

void CTraderClient::login(const LoginParam& param, const LoginCallback& callback) {
    std::lock_guard lock(m_clientLock);
    const void* self = static_cast<const void*>(this);
    KR_LOG(utils::LOG_INFO,
           "%p CTraderClient %s DO LOGIN : account=%s, platformId=%d, brokerId=%d, password=%s, addresses_size=%d.",
           self, m_mainAccount.toKey().c_str(), param.userName.c_str(), param.platformId, param.brokerId, kHidden,
           int(param.addresses.size()));
    // Used for answers given on the spot. It captures by reference, so it must not outlive this
    // call, and it leaves m_loginRef untouched.
    auto answer = [&](bool flag, int status, const std::string& text) {
        if (callback) callback(flag, status, text, m_loginResponse);
    };

    const std::string mainName;
    const auto mainBook = findSubAccount(mainName);
    if (!mainBook || !mainBook->isEnabled()) {
        answer(false, 3, "子账号" + mainName + "不存在或未启用，无法登录");
        return;
    }

    // A client that is already logged in sends nothing: the answer comes from the stored state. Of
    // the new parameters only the password is compared, so a different address or broker id has no
    // effect here.
    if (m_loginRef->isLogined()) {
        if (param.password != m_loginParam.password) {
            KR_LOG(utils::LOG_INFO,
                   "%p Trade client %s login : already connected, second password %s is incorrect (correct = %s).",
                   self, param.userName.c_str(), kHidden, kHidden);
            answer(false, 3, "登录密码不匹配");
        } else if (m_bInitDone) {
            KR_LOG(utils::LOG_INFO, "Trade client %s login : already loginned, return current login result (%d), status = %d.",
                   param.userName.c_str(), 1, 0);
            answer(true, 0, "登录成功");
        } else {
            // The broker accepted the login, but the initialisation has not finished, so the
            // caller is told status 2 rather than success.
            KR_LOG(utils::LOG_INFO, "Trade client %s login : already loginned, return current login result (%d), status = %d.",
                   param.userName.c_str(), 0, 2);
            answer(false, 2, "登录中");
        }
        return;
    }

    if (param.password.empty()) {
        KR_LOG(utils::LOG_INFO, "%p Trade client %s login : password is empty.", self, param.userName.c_str());
        answer(false, 3, "登录密码为空");
        return;
    }
    if (param.addresses.empty()) {
        KR_LOG(utils::LOG_INFO, "%p Trade client %s login : addresses are empty.", self, param.userName.c_str());
        answer(false, 3, "未选择服务器地址");
        return;
    }
    KR_LOG(utils::LOG_INFO,
           "%p Trade client %s login : update login param : password=%s, platform=%d, broker=%d, addrs_size=%d.",
           self, param.userName.c_str(), kHidden, param.platformId, param.brokerId, int(param.addresses.size()));
    // Stored only after every check has passed, so a rejected call leaves the parameters that a
    // timed re-login will use unchanged.
    m_loginParam = param;

    // The owner must be set before arm, which needs it to start the deadline.
    m_loginRef->m_owner = sharedSelf();
    // Armed before the connection is tried, so the deadline covers connecting as well as the
    // broker's reply.
    m_loginRef->arm(callback);

    if (isConnected()) {
        KR_LOG(utils::LOG_INFO, "%p Trade client %s login : already connected, send login....", self,
               m_loginParam.userName.c_str());
        doLogin();
    } else {
        KR_LOG(utils::LOG_INFO, "%p Trade client %s login : not connected, send connect....", self,
               m_loginParam.userName.c_str());
        connectBroker();
    }
}

void CTraderClient::connectBroker() {
    std::weak_ptr<CTraderClient> weak = sharedSelf();
    // The name is read here, under the lock: the result is logged before the lock is taken.
    const std::string user = m_loginParam.userName;
    CRPCClient::connect([weak, user](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        KR_LOG(utils::LOG_INFO, "%p Trade client %s connected : result = %d", static_cast<const void*>(self.get()),
               user.c_str(), ok ? 1 : 0);
        self->onConnected(ok);
    });
}

// The single place that sends the login, reached from login(), a new connection, the deadline, the
// re-login timer and the enabling of the main account. It can be called at any time because the
// checks below turn surplus calls into no-ops.
void CTraderClient::doLogin() {
    std::lock_guard lock(m_clientLock);
    // The login is not queued here: onConnected calls this method again once the connection
    // stands.
    if (!isConnected()) {
        connectBroker();
        KR_LOG(utils::LOG_INFO, "%p Trade client %s login : not connected, send connect ..., %p",
               static_cast<const void*>(this), m_loginParam.userName.c_str(),
               static_cast<const void*>(m_rpcClient.get()));
        return;
    }
    LoginRef& ref = *m_loginRef;
    if (ref.m_bInProgress || ref.isLogined() || utils::isUnset(m_loginParam.platformId)) return;
    // Set before sending, so a second trigger, such as the re-login timer, cannot send the same
    // login twice. finish or arm clears it.
    ref.m_bInProgress = true;
    std::weak_ptr<CTraderClient> weak = sharedSelf();
    loginAsync(m_loginParam.platformId, m_loginParam.brokerId, m_loginParam.accountType, m_loginParam.userName,
               m_loginParam.password, m_loginParam.addresses, m_loginParam.extra_info,
               [weak](bool success, int errorId, std::string errorMsg, const LoginResponse& response,
                      const bson::BSONObj& error) {
                   if (auto self = weak.lock()) self->onMyLogin(success, errorId, errorMsg, response, error);
               });
    // Every later push arrives on this stream.
    post("subscribe", bson::BSONObj(), [weak](const bson::BSONObj& result, const bson::BSONObj& error, bool first) {
        if (auto self = weak.lock()) self->onPush(result, error, first);
    });
}

void CTraderClient::onConnected(bool ok) {
    std::lock_guard lock(m_clientLock);
    // Code -4 takes the disconnect branch of onLoginFailed, so a failed connect is tried again
    // after the re-login delay.
    if (!ok) {
        onLoginFailed(-4, "与Broker之间的连接断开");
        return;
    }
    for (const auto& book : m_subAccounts)
        if (book.second) sigLoginStatus(book.second->getAccountInfo(), 2, "连接中");
    doLogin();
}

void CTraderClient::onMyLogin(bool success, int errorId, const std::string& errorMsg, const LoginResponse& response,
                              const bson::BSONObj& error) {
    std::lock_guard lock(m_clientLock);
    const std::string errorText = utils::bsonToJson(error);
    KR_LOG(utils::LOG_INFO, "Trade client %s login : onMyLogin : result = %d. %s", m_loginParam.userName.c_str(),
           success ? 1 : 0, errorText.c_str());
    // A non-empty error object outweighs the success flag: success = true with an error still
    // counts as failed, and the error's JSON becomes the text shown.
    if (!error.isEmpty())
        onLoginFailed(errorId, errorText);
    else if (success)
        onLoginSuccess(response);
    else
        onLoginFailed(errorId, errorMsg);
}

void CTraderClient::onLoginSuccess(const LoginResponse& response) {
    std::lock_guard lock(m_clientLock);
    m_loginRef->finish(true, "登录成功", response);
    // Compared before m_loginResponse is replaced below, otherwise the old trading day would be
    // lost and no change could be seen.
    const bool dayChanged = response.TradingDay != m_loginResponse.TradingDay || !m_bTradingDayValid;

    // A re-login during an initialisation keeps what that initialisation has gathered.
    if (!m_initData) {
        m_initData = std::make_shared<CTraderInitData>();
        m_initData->m_strTradingDay = response.TradingDay;
        // Until this is true again, login() answers status 2 instead of success.
        m_bInitDone = false;
    }
    if (dayChanged)
        onTradeDateChanged(response);
    else
        m_loginResponse = response;

    if (m_requestControl) {
        // Each login runs exactly the eight steps, whatever the last run left.
        m_requestControl->stop();
        m_requestControl->m_queue.clear();
        m_requestControl->m_bBusy = false;
        m_requestControl->initQueue();
        m_requestControl->start(m_initData);
    }
    // nextOrderRef increments first, so a parsed value of 41 makes 42 the first reference of this
    // login.
    m_nOrderRef = parseOrderRef(m_loginResponse.MaxOrderRef);
    m_bTradingDayValid = true;
    for (const auto& book : m_subAccounts)
        if (book.second) sigLoginStatus(book.second->getAccountInfo(), 2, "登录中");
}

// Shared end of every failed attempt: answers the caller, decides by code whether to disconnect
// and retry, stops the running requests and reports status 3 to each book.
void CTraderClient::onLoginFailed(int code, const std::string& text) {
    std::lock_guard lock(m_clientLock);
    m_loginRef->finish(false, text, m_loginResponse);
    // Code 3 disconnects for good, with no re-login timed. Code -100 does neither, and any other
    // code disconnects and then retries.
    if (code == 3) {
        CRPCClient::disconnect(nullptr);
    } else if (code != -100) {
        // The re-login is timed from the end of the disconnection.
        std::weak_ptr<CTraderClient> weak = sharedSelf();
        CRPCClient::disconnect([weak, code](bool ok) {
            if (auto self = weak.lock()) self->onDisconnected(ok, code);
        });
    }
    if (m_requestControl) m_requestControl->stop();
    if (m_instrumentGroup) m_instrumentGroup->stop();
    for (const auto& book : m_subAccounts)
        if (book.second) sigLoginStatus(book.second->getAccountInfo(), 3, text);
}

// The result of the disconnection is ignored: the re-login is timed either way.
void CTraderClient::onDisconnected(bool, int code) {
    std::lock_guard lock(m_clientLock);
    // onLoginFailed has already taken the callback out, so this answers nobody unless another
    // login was armed in between. It does replace the last text with one that carries the code.
    m_loginRef->finish(false, "断开和broker的连接，错误代码" + std::to_string(code), m_loginResponse);
    std::weak_ptr<CTraderClient> weak = sharedSelf();
    startTimerMs(m_timings.relogin.count(),
                 [weak](const boost::system::error_code& ec) {
                     if (auto self = weak.lock()) self->onReloginTimer(ec);
                 },
                 m_reloginTimer);
}

void CTraderClient::onReloginTimer(const boost::system::error_code& ec) {
    // A cancelled timer ends here. If a login succeeded or is under way by the time it fires,
    // doLogin returns by itself.
    if (!ec) doLogin();
}

void CTraderClient::onPushLoginError(const std::string& errorMsg, int errorId) {
    std::lock_guard lock(m_clientLock);
    // Zero means no error, so the login stays as it is.
    if (errorId == 0) return;
    // Code 7: the broker's trading day moved on; the next login counts as a new day.
    m_bTradingDayValid = errorId != 7;
    onLoginFailed(errorId, errorMsg);
}

// ---- Order identifiers of the current login.

int CTraderClient::nextOrderRef() {
    // Increment and read happen under one lock, so two threads cannot get the same reference.
    std::lock_guard lock(m_clientLock);
    return ++m_nOrderRef;
}

int CTraderClient::getFrontID() {
    std::lock_guard lock(m_clientLock);
    return m_loginResponse.FrontID;
}

int CTraderClient::getSessionID() {
    std::lock_guard lock(m_clientLock);
    return m_loginResponse.SessionID;
}

// ---- Enabling and disabling.

bool CTraderClient::setSubAccountEnabled(bool enabled, const std::string& subAccount) {
    // An empty name addresses the main account, another name one sub-account. The result is true
    // in every case, even when the book is unknown, so it does not tell whether anything changed.
    std::lock_guard lock(m_clientLock);
    const auto mainBook = findSubAccount("");
    if (!subAccount.empty()) {
        const auto book = findSubAccount(subAccount);
        if (!mainBook || !book) return true;
        // A sub-account trades only while its main account does.
        const bool effective = enabled && mainBook->isEnabled();
        book->setEnabled(effective);
        sigAccountEnabled(book->getAccountInfo(), effective);
    } else if (enabled) {
        if (mainBook) {
            mainBook->setEnabled(true);
            sigAccountEnabled(mainBook->getAccountInfo(), true);
        }
        // Enabling the main account also triggers a login with the stored parameters. Sub-accounts
        // are not enabled with it; each needs its own call.
        doLogin();
    } else {
        // Disabling the main account takes every book down with it, in line with the rule that a
        // sub-account needs an enabled main account.
        for (const auto& book : m_subAccounts) {
            if (!book.second) continue;
            book.second->setEnabled(false);
            sigAccountEnabled(book.second->getAccountInfo(), false);
        }
    }
    return true;
}

}  // namespace zaduviriv

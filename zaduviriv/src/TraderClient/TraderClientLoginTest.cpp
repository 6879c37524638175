#include "TraderClient/TraderClient.h"

#include <atomic>
#include <climits>
#include <mutex>

#include <boost/asio/post.hpp>

#include "TraderClient/TraderInitData.h"
#include "TraderClient/TraderInstrumentGroup.h"
#include "TraderClient/TraderRequestControl.h"
#include "records/FieldIO.h"
#include "utils/LogCenter.h"

// The login test: one broker "login" on a temporary connection to the client's broker address,
// reported once through the caller's callback. Nothing here takes the client lock or touches the
// client's login state; the callbacks run on the temporary client's and the client's I/O threads.

namespace zaduviriv {

namespace {

// What one test's handlers share. The first outcome is the only one reported; it shuts the
// temporary client down, which ends its connect retries and closes its connection.
struct LoginTestRun {
    std::atomic<bool> reported{false};
    std::mutex mutex;
    std::shared_ptr<CRPCClient> tester;  // until the first outcome
};

// The caller's callback behind the one-shot guard.
CTraderClient::LoginTestCallback reportOnce(const std::shared_ptr<LoginTestRun>& run,
                                            const CTraderClient::LoginTestCallback& callback) {
    return [run, callback](bool ok, int code, const std::string& text) {
        if (run->reported.exchange(true)) return;
        if (callback) callback(ok, code, text);
        std::shared_ptr<CRPCClient> tester;
        {
            std::lock_guard<std::mutex> lock(run->mutex);
            tester.swap(run->tester);
        }
        // Shut down in a handler of its own on its thread: a report may run inside the temporary
        // client's reply completion, which must not free the client under it.
        if (tester && tester->getIoService())
            boost::asio::post(*tester->getIoService(), [tester] { tester->shutdown(); });
    };
}

}  // namespace

void CTraderClient::logintest(const LoginParam& param, const LoginTestCallback& callback) {
    auto run = std::make_shared<LoginTestRun>();
    run->tester = std::make_shared<CRPCClient>(getAddress(), m_timings.link);
    const LoginTestCallback report = reportOnce(run, callback);
    const std::weak_ptr<CTraderClient> weakSelf = sharedSelf();
    // The handlers hold the tester weakly: the run holds it until the first outcome.
    const std::weak_ptr<CRPCClient> weakTester = run->tester;
    const std::shared_ptr<CRPCClient> tester = run->tester;
    if (!tester->getIoService()) {
        // An address without port: nothing could ever connect.
        report(false, 3, "登录失败");
        return;
    }
    tester->startThread();
    tester->connect([weakSelf, weakTester, param, report](bool connected) {
        const auto self = weakSelf.lock();
        if (!self) {
            report(false, 3, "登录失败");
            return;
        }
        self->sendLoginTest(weakTester.lock(), connected, param, report);
    });
}

void CTraderClient::sendLoginTest(const std::shared_ptr<CRPCClient>& tester, bool connected, const LoginParam& param,
                                  const LoginTestCallback& callback) {
    if (!connected || !tester) {
        if (callback) callback(false, 3, "登录失败");
        return;
    }
    KR_LOG(utils::LOG_INFO, "%p Trade client %s login test : send login, platformId=%d, brokerId=%d.",
           static_cast<const void*>(this), param.userName.c_str(), param.platformId, param.brokerId);
    bson::BSONObjBuilder fields(256);
    param.toBson(fields, utils::Secrets::Keep);
    const std::weak_ptr<CTraderClient> weakSelf = sharedSelf();
    const std::weak_ptr<CRPCClient> weakTester = tester;
    auto timer = makeTimer();
    // The reply's handler lives on the temporary client's thread, which may let it go after this
    // client and its I/O service are gone: it holds the timer weakly (its armed wait holds it).
    const std::weak_ptr<boost::asio::steady_timer> weakTimer = timer;
    tester->sendRequest(
        "request", makeRequest("login", fields.obj()),
        [weakSelf, weakTester, weakTimer, callback](const bson::BSONObj& reply, const bson::BSONObj& error, bool) {
            const auto self = weakSelf.lock();
            if (!self) {
                if (callback) callback(false, INT_MAX, "未知错误");
                return;
            }
            // The reply ends the deadline; the timer belongs to the client's thread.
            if (auto timer = weakTimer.lock()) boost::asio::post(*self->m_ioService, [timer] { timer->cancel(); });
            const std::weak_ptr<CTraderClient> weak = self;
            self->onLoginTestResponse(
                reply, error,
                [weak, weakTester, callback](bool ok, int code, const std::string& text, const LoginResponse& response,
                                             const bson::BSONObj& err) {
                    if (const auto client = weak.lock())
                        client->onLoginTestResult(weakTester.lock(), ok, code, text, response, err, callback);
                });
        });
    if (!timer) return;
    // Armed on the client's thread, where the reply's cancel runs too (posted after this).
    const int64_t ms = m_timings.loginTest.count();
    boost::asio::post(*m_ioService, [weakSelf, timer, callback, ms] {
        timer->expires_after(std::chrono::milliseconds(ms));
        timer->async_wait([weakSelf, timer, callback](const boost::system::error_code& ec) {
            if (const auto self = weakSelf.lock()) self->onLoginTestTimeout(timer, callback, ec);
        });
    });
}

void CTraderClient::onLoginTestResponse(const bson::BSONObj& reply, const bson::BSONObj& error,
                                        const LoginTestResultHandler& handler) {
    bool success = false;
    int errorId = INT_MAX;
    std::string errorMsg;
    LoginResponse response;
    if (error.isEmpty()) {
        // A key of the wrong type leaves its value as it was.
        utils::readField(reply, "success", success);
        utils::readField(reply, "ErrorID", errorId);
        utils::readField(reply, "ErrorMsg", errorMsg);
        utils::readField(reply, "response", response);
    }
    if (handler) handler(success, errorId, errorMsg, response, error);
}

void CTraderClient::onLoginTestResult(const std::shared_ptr<CRPCClient>& tester, bool ok, int code,
                                      const std::string& text, const LoginResponse&, const bson::BSONObj&,
                                      const LoginTestCallback& callback) {
    if (callback) callback(ok, code, !ok && text.empty() ? std::string("未知错误") : text);
    if (!tester) return;
    // The callback has shut the temporary client down. What the throw-away client's init made is
    // let go on its own thread, under its lock.
    if (!m_ioService) return;
    const std::weak_ptr<CTraderClient> weakSelf = sharedSelf();
    boost::asio::post(*m_ioService, [weakSelf] {
        const auto self = weakSelf.lock();
        if (!self) return;
        std::lock_guard lock(self->m_clientLock);
        self->m_requestControl.reset();
        self->m_instrumentGroup.reset();
        self->m_initData.reset();
    });
}

void CTraderClient::onLoginTestTimeout(const TimerPtr&, const LoginTestCallback& callback,
                                       const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (callback) callback(false, -1, "登录超时(10秒)");
}

}  // namespace zaduviriv

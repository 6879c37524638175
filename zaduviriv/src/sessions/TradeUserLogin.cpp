// The trade user's session functions: the account login and the login test through trader
// clients, the keep-alive, the process stop and the queries of the service's own state.
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "TraderClient/QuoterClientManager.h"
#include "TraderClient/TraderClient.h"
#include "core/ExchangeProductCenter.h"
#include "core/ServiceConfig.h"
#include "sessions/TradeUser.h"
#include "store/PersistService.h"
#include "utils/LogCenter.h"
#include "webconfig/ServiceWebConfig.h"

namespace zaduviriv {

namespace {

LoginParam makeLoginParam(const CAccountInfo& account) {
    LoginParam param;
    param.platformId = account.m_nPlatformID;
    param.brokerId = account.m_nBrokerID;
    param.accountType = account.m_nAccountType;
    param.userName = account.m_strAccountID;
    param.password = account.m_strPassword;
    return param;
}

// "id1,id2,...," for the instrument-list log line.
std::string instrumentIds(const std::vector<InstrumentDetail>& instruments) {
    std::string ids;
    for (const auto& instrument : instruments) ids += instrument.InstrumentID + ",";
    return ids;
}

}  // namespace

bool CFtTradeUser::login(const CAccountInfo& account, bool& success, int&, std::string&, LoginResponse&, int64_t seq,
                         const net::NetConnectionPtr& conn) {
    logFunc("zaduviriv::CFtTradeUser::login");
    success = false;
    const std::shared_ptr<CTraderClient> client = getTraderClient(account);
    const std::string key = account.toBaseKey();
    if (!client) {
        KR_LOG(2, "ERROR : NO trader client : %s", key.c_str());
        rpc_ClientTrader_server::reply_login(false, -1, "没有找到trade client", LoginResponse(), bson::BSONObj(), seq,
                                             conn);
        return false;
    }
    KR_LOG(2, "Trader client login account : %s", key.c_str());
    LoginParam param = makeLoginParam(account);
    param.addresses = CServiceWebConfig::instance()->getAccountTradeAddrs(userName(), account);
    client->login(param, [this, account, seq, conn](bool ok, int status, const std::string& text,
                                                     const LoginResponse& response) {
        onLoginResult(ok, status, text, response, account, seq, conn);
    });
    return false;
}

void CFtTradeUser::onLoginResult(bool success, int status, const std::string& text, const LoginResponse& response,
                                 const CAccountInfo& account, int64_t seq, const net::NetConnectionPtr& conn) {
    KR_LOG(1, "Trader user %s SEND LOGIN STATUS : account = %s, success = %d, nStatus = %d, msg = %s.",
           userName().c_str(), account.getAccountName().c_str(), success ? 1 : 0, status, text.c_str());
    rpc_ClientTrader_server::reply_login(success, status, text, response, bson::BSONObj(), seq, conn);
}

bool CFtTradeUser::logintest(const CAccountInfo& account, const std::vector<std::string>& addresses, std::string,
                             bool& success, int& ErrorID, std::string& ErrorMsg, int64_t seq,
                             const net::NetConnectionPtr& conn) {
    logFunc("zaduviriv::CFtTradeUser::logintest");
    success = false;
    // The request's "extra_info" is not passed on.
    LoginParam param = makeLoginParam(account);
    param.addresses = addresses;

    std::string brokerAddress;
    const auto& platforms = CServiceConfig::instance()->platforms();
    const auto platform = platforms.find(account.m_nPlatformID);
    if (platform != platforms.end()) brokerAddress = platform->second.broker_address;
    if (brokerAddress.empty()) {
        KR_LOG(2, "ERROR : NO trader client : %s", account.toBaseKey().c_str());
        success = false;
        ErrorID = -1;
        ErrorMsg = "未找到平台服务器地址";
        return true;
    }
    // A throw-away client of its own: neither registered with the manager nor bound to the user.
    auto client = std::make_shared<CTraderClient>(CAccountInfo(), brokerAddress);
    client->init();
    client->startThread();
    // The user holds the last test's client (its completion only a weak pointer): a client that
    // held its own completion would never be freed, and one freed inside its completion would
    // pull its I/O service from under the test's own handlers. The next test lets it go.
    m_pLoginTestClient = client;
    std::weak_ptr<CTraderClient> weak = client;
    client->logintest(param, [this, weak, seq, conn](bool ok, int errorId, const std::string& text) {
        onLoginTestResult(ok, errorId, text, weak.lock(), seq, conn);
    });
    return false;
}

void CFtTradeUser::onLoginTestResult(bool success, int errorId, const std::string& text,
                                     const std::shared_ptr<CTraderClient>& client, int64_t seq,
                                     const net::NetConnectionPtr& conn) {
    // On the user's thread: the shutdown closes the link (the disconnect) and joins the client's
    // thread, which must not be the one running this completion.
    if (client) boost::asio::post(m_ioService, [client] { client->shutdown(); });
    rpc_ClientTrader_server::reply_logintest(success, errorId, text, bson::BSONObj(), seq, conn);
}

bool CFtTradeUser::qxKeepAlive(bool& success, int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::qxKeepAlive");
    success = true;
    return true;
}

bool CFtTradeUser::futureQuit(int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::futureQuit");
    // No reply, no destructors; but never in the middle of a store update: the stores' locks are
    // held while the process ends.
    CPersistService::instance()->runWithStoresLocked([] { ::_exit(0); });
    ::_exit(0);
}

bool CFtTradeUser::getTradingDate(int platformId, std::string& tradeDate, int64_t, const net::NetConnectionPtr&) {
    tradeDate = CFtExchangeProductCenter::instance()->getTradeDate(platformId);
    return true;
}

bool CFtTradeUser::queryExchangeList(std::vector<ExchangeDetail>& exchanges, int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryExchangeList");
    if (const auto product = CFtExchangeProductCenter::instance()->findPlatformProduct())
        if (const auto list = product->getExchangeList()) exchanges = *list;
    return true;
}

bool CFtTradeUser::queryInstrumentList(std::vector<InstrumentDetail>& instruments, int64_t,
                                       const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryInstrumentList");
    if (const auto product = CFtExchangeProductCenter::instance()->findPlatformProduct())
        if (const auto list = product->getInstrumentList()) instruments = *list;
    KR_LOG(1, "Trade user %s return instrument list : %s", userName().c_str(), instrumentIds(instruments).c_str());
    return true;
}

bool CFtTradeUser::queryBrokerStatus(const std::vector<CAccountInfo>& accounts, std::vector<std::string>& content,
                                     int64_t, const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryBrokerStatus");
    for (const CAccountInfo& account : accounts)
        if (const auto client = getTraderClient(account)) content.push_back(client->getBrokerStatus(account));
    return true;
}

bool CFtTradeUser::queryQuoterStatus(const CAccountInfo&, std::string& content, int64_t,
                                     const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryQuoterStatus");
    content = "行情" + CQuoterClientManager::instance()->getStatusText();
    return true;
}

bool CFtTradeUser::queryAccountIsInitilized(const CAccountInfo& account, bool& isInitilized, int64_t,
                                            const net::NetConnectionPtr&) {
    logFunc("zaduviriv::CFtTradeUser::queryAccountIsInitilized");
    if (const auto client = getTraderClient(account)) isInitilized = client->isInitDone();
    return true;
}

}  // namespace zaduviriv

// Public header of mdquoter_core.
// One session with a futures market-data front through the market-data API: its own flow folder,
// round robin over the account's fronts, login, per-instrument subscription counts kept across
// rebuilds, and a rebuild on a disconnect, an error response or a connect time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <log4cxx/logger.h>

#include "QuoterTypes.h"
#include "mdquoter/utils/Configuration.h"
#include "mdapi/MdApi.h"

namespace mdquoter {
namespace fuvss {

// Timer intervals of a client; only tests shorten them.
struct ClientTimings {
    std::chrono::milliseconds connectTimeout{30000};
};

// What a client needs of the module that owns it; the notifications only post work.
class ClientOwner {
public:
    virtual ~ClientOwner();
    virtual std::set<std::string> getSubscribedStocks() = 0;
    virtual void onClientLoggedIn(const CTPConnInfo& account) = 0;
    virtual void onClientDisconnected(const CTPConnInfo& account) = 0;
};

class FutureClient : public CThostFtdcMdSpi, public std::enable_shared_from_this<FutureClient> {
public:
    // On the API's callback thread; the tick is the API's own, valid for the call only.
    using DataHandler = std::function<void(const CThostFtdcDepthMarketDataField&)>;

    // The connect timer runs on the control service.
    FutureClient(boost::asio::io_context& control, const log4cxx::LoggerPtr& logger,
                 const std::shared_ptr<utils::Configuration>& configuration,
                 const ClientTimings& timings = ClientTimings());
    ~FutureClient() override;

    void setDataHandler(DataHandler handler);
    void setOwner(const std::weak_ptr<ClientOwner>& owner);
    void setConnInfo(const CTPConnInfo& account);
    CTPConnInfo connInfo() const;

    // Makes the API object and arms the connect timer, once; an account the login record cannot
    // carry, or whose names would leave the flow folder, is refused and the client stays idle.
    virtual void start();
    // Drops the API object (released on a thread of its own) and the timer.
    virtual void stop();
    virtual void subscribe(const std::vector<std::string>& codes);
    virtual void unsubscribe(const std::vector<std::string>& codes);
    virtual bool isLoggedIn() const;

    void createApi();
    void onTimer(const boost::system::error_code& ec);
    void SubscribeMarketData(const std::string& code);
    void subscribeCached();
    void releaseApi(CThostFtdcMdApi* api);

    bool isStarted() const;
    std::map<std::string, int> counts() const;

    void OnFrontConnected() override;
    void OnFrontDisconnected(int nReason) override;
    void OnHeartBeatWarning(int nTimeLapse) override;
    void OnRspUserLogin(CThostFtdcRspUserLoginField* pRspUserLogin, CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                        bool bIsLast) override;
    void OnRspUserLogout(CThostFtdcUserLogoutField* pUserLogout, CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                         bool bIsLast) override;
    void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
    void OnRspSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument, CThostFtdcRspInfoField* pRspInfo,
                            int nRequestID, bool bIsLast) override;
    void OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument, CThostFtdcRspInfoField* pRspInfo,
                              int nRequestID, bool bIsLast) override;
    void OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* pDepthMarketData) override;

    // API objects whose Release is still running on its own thread, and a wait until none is
    // (false after the limit): what tests wait for before they end.
    static int pendingReleases();
    static bool waitForReleases(std::chrono::milliseconds limit);

private:
    // The reason an account is refused, or "" when it is usable.
    std::string refusal() const;
    void rebuild(const char* function);
    void onSubscribeResponse(bool subscribe, CThostFtdcSpecificInstrumentField* instrument,
                             CThostFtdcRspInfoField* info);

    std::shared_ptr<utils::Configuration> m_configuration;
    log4cxx::LoggerPtr m_logger;
    CThostFtdcMdApi* m_api = nullptr;
    std::map<std::string, int> m_counts;
    boost::asio::steady_timer m_timer;
    int m_frontIndex = -1;
    std::shared_ptr<const DataHandler> m_dataHandler;  // shared: a tick copies a count, not the function
    std::weak_ptr<ClientOwner> m_owner;
    CTPConnInfo m_connInfo;
    bool m_started = false;
    bool m_loggedIn = false;
    const ClientTimings m_timings;
    // Callbacks, control-thread work and the module's calls meet here; recursive because a
    // callback may rebuild the client.
    mutable std::recursive_mutex m_lock;
};

}  // namespace fuvss
}  // namespace mdquoter

// Public header of kr_mdapi.
// Our futures market-data API: the calls and callbacks the quoter's CTP client is written
// against, with records of our own widths (no binary compatibility with any vendor library).
// Fronts are found through the front registry of ScriptedFront.h; any other address is a
// networked front (KrSimMdFront), reached over the RPC framework.
#pragma once

#include <chrono>

// Login request: every text counts its terminating zero.
struct CThostFtdcReqUserLoginField {
    char BrokerID[11];
    char UserID[16];
    char Password[41];
};

struct CThostFtdcRspUserLoginField {
    char TradingDay[9];
    char LoginTime[9];
    char BrokerID[11];
    char UserID[16];
};

struct CThostFtdcUserLogoutField {
    char BrokerID[11];
    char UserID[16];
};

struct CThostFtdcRspInfoField {
    int ErrorID;
    char ErrorMsg[81];
};

struct CThostFtdcSpecificInstrumentField {
    char InstrumentID[31];
};

// One depth tick, from TradingDay to AveragePrice.
struct CThostFtdcDepthMarketDataField {
    char TradingDay[9];
    char InstrumentID[31];
    char ExchangeID[9];
    char ExchangeInstID[31];
    double LastPrice;
    double PreSettlementPrice;
    double PreClosePrice;
    double PreOpenInterest;
    double OpenPrice;
    double HighestPrice;
    double LowestPrice;
    int Volume;
    double Turnover;
    double OpenInterest;
    double ClosePrice;
    double SettlementPrice;
    double UpperLimitPrice;
    double LowerLimitPrice;
    double PreDelta;
    double CurrDelta;
    char UpdateTime[9];
    int UpdateMillisec;
    double BidPrice1;
    int BidVolume1;
    double AskPrice1;
    int AskVolume1;
    double BidPrice2;
    int BidVolume2;
    double AskPrice2;
    int AskVolume2;
    double BidPrice3;
    int BidVolume3;
    double AskPrice3;
    int AskVolume3;
    double BidPrice4;
    int BidVolume4;
    double AskPrice4;
    int AskVolume4;
    double BidPrice5;
    int BidVolume5;
    double AskPrice5;
    int AskVolume5;
    double AveragePrice;
};

// Callbacks of one API object, in this order; they run on threads the API object owns.
class CThostFtdcMdSpi {
public:
    virtual void OnFrontConnected() {}
    // 0x1001 read failed, 0x1002 write failed, 0x2001 heart-beat not received, 0x2002 heart-beat
    // not sent, 0x2003 wrong message.
    virtual void OnFrontDisconnected(int nReason) { (void)nReason; }
    virtual void OnHeartBeatWarning(int nTimeLapse) { (void)nTimeLapse; }
    virtual void OnRspUserLogin(CThostFtdcRspUserLoginField* pRspUserLogin, CThostFtdcRspInfoField* pRspInfo,
                                int nRequestID, bool bIsLast) {
        (void)pRspUserLogin, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    virtual void OnRspUserLogout(CThostFtdcUserLogoutField* pUserLogout, CThostFtdcRspInfoField* pRspInfo,
                                 int nRequestID, bool bIsLast) {
        (void)pUserLogout, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    virtual void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
        (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    virtual void OnRspSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                    CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
        (void)pSpecificInstrument, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    virtual void OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                      CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
        (void)pSpecificInstrument, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    virtual void OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* pDepthMarketData) { (void)pDepthMarketData; }

protected:
    virtual ~CThostFtdcMdSpi() = default;
};

class CThostFtdcMdApi {
public:
    // A new API object whose flow files go to the folder; null when the API cannot be made.
    static CThostFtdcMdApi* CreateFtdcMdApi(const char* pszFlowPath = "", bool bIsUsingUdp = false);
    // Stops every callback thread, waits for them and frees the object. Never call it on one of
    // the object's own callback threads.
    virtual void Release() = 0;
    // Starts connecting to the registered front; a failure is reported by OnFrontDisconnected
    // after the API's retry pause, and the API tries again after each pause.
    virtual void Init() = 0;
    virtual void RegisterFront(char* pszFrontAddress) = 0;
    // Null stops all further callbacks (one already running finishes).
    virtual void RegisterSpi(CThostFtdcMdSpi* pSpi) = 0;
    // 0 when sent; -1 without a connection.
    virtual int ReqUserLogin(CThostFtdcReqUserLoginField* pReqUserLoginField, int nRequestID) = 0;
    virtual int SubscribeMarketData(char* ppInstrumentID[], int nCount) = 0;
    virtual int UnSubscribeMarketData(char* ppInstrumentID[], int nCount) = 0;

protected:
    virtual ~CThostFtdcMdApi() = default;
};

namespace mdapi {

// Timer intervals of the API; only tests shorten them.
struct Timings {
    // Pause between connection attempts; a failed attempt is reported after it.
    std::chrono::milliseconds retryPause{3000};
    // A networked front: heart-beats this often, and a connection silent this long is lost (0x2001).
    std::chrono::milliseconds heartbeatInterval{5000};
    std::chrono::milliseconds receiveTimeout{30000};
};

void setTimings(const Timings& timings);
Timings timings();

}  // namespace mdapi

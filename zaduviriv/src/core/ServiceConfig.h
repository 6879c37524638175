// The trade service's XML configuration: its own address and threads, the account server, the
// MySQL settings and the futures section (trading date, platforms, and the exchanges and
// instruments that serve until the broker host delivers live lists).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "records/ExchangeRecords.h"
#include "utils/MySQLClient.h"
#include "utils/Singleton.h"

class TiXmlElement;

namespace zaduviriv {

// The element "Global"; each field bears the name of its attribute.
struct GlobalConfig {
    int max_clients = 1;
    std::string logcfg;  // log4cxx property file, in the folder "config" of the program's folder
    std::string ip = "0.0.0.0";
    int port = 56000;
    // The account server is normally named in the file; the fallback never leaves the machine.
    std::string proxyip = "127.0.0.1";
    int proxyport = 55300;
    std::string redis_host;
    int portal_thread = 1;  // never below 1: a portal without I/O threads serves nothing
};

// One "Platform" element; each field bears the name of its attribute.
struct PlatformConfig {
    int id = -1;
    std::string name;
    std::string abbrname;
    std::string logo;
    std::string broker_address;  // "host:port" of the broker host of this platform
    std::string quoter_address;  // "host:port" of the quoter of this platform
    std::string broker_cfg_path;
    std::string quoter_cfg_path;
};

// The element "Future".
struct FutureConfig {
    std::string m_strTradeDate;                  // YYYYMMDD
    std::map<int, PlatformConfig> m_mapPlatforms;  // ascending by id
    std::vector<ExchangeDetail> m_vExchanges;     // file order
    std::vector<InstrumentDetail> m_vInstruments;  // file order
};

class CServiceConfig : public utils::CSingletonT<CServiceConfig> {
public:
    ~CServiceConfig() override = default;

    // Reads the file (one pair of surrounding double quotes dropped). False, with a level 4 log
    // line, when the file can't be read or parsed, has no root element or a section throws;
    // sections read before a failure keep what they got.
    bool load(std::string path);

    // <program folder>/config/<logcfg>.
    std::string getLogConfigPath() const;

    // The path load() received, without its quotes.
    const std::string& configPath() const { return m_strConfigPath; }

    // Settled by load() at start-up and only read afterwards.
    GlobalConfig m_globalConfig;
    utils::CMySQLConnInfo m_mysqlConnInfo;
    const std::map<int, PlatformConfig>& platforms() const { return m_future.m_mapPlatforms; }

    // The trading date and the lists are written back by the exchange and product center while
    // other threads read them, so they are handed out as copies under the lock.
    FutureConfig getFutureConfig() const;
    std::string getTradeDate() const;
    std::vector<ExchangeDetail> getExchanges() const;
    std::vector<InstrumentDetail> getInstruments() const;
    void setTradeDate(const std::string& tradeDate);
    void setExchanges(std::vector<ExchangeDetail> exchanges);
    void setInstruments(std::vector<InstrumentDetail> instruments);

protected:
    // Tests build their own instances through a subclass; the service uses instance().
    CServiceConfig() = default;
    // Reads the sections under the root; an exception here fails the load.
    virtual void readSections(const TiXmlElement& root);

private:
    friend class utils::CSingletonT<CServiceConfig>;

    mutable std::mutex m_mutex;  // guards m_future
    FutureConfig m_future;
    std::string m_strConfigPath;
};

}  // namespace zaduviriv

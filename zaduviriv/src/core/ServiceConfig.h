// Public header of core.
// The trade service's XML configuration: its own address and threads, the account server,
// the MySQL settings and the futures section (trading date, platforms, and the exchanges and
// instruments that serve until the broker host delivers live lists).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "records/ExchangeRecords.h"
#include "records/Record.h"
#include "utils/MySQLClient.h"
#include "utils/Singleton.h"

class TiXmlElement;

namespace zaduviriv {

// The sections below are records: each field bears the name of its attribute, and every section
// is read through its field table.

// The element "Global". The account server is normally named in the file; the fallback never
// leaves the machine. logcfg is the log4cxx property file, in the folder "config" of the program's
// folder; portal_thread is never below 1 (a portal without I/O threads serves nothing);
// user_auth (40 hexadecimal characters) is appended to every accepted login and never logged.
#define KR_FIELDS_GlobalConfig(FIELD)            \
    FIELD(int, max_clients, 1)                   \
    FIELD(std::string, logcfg)                   \
    FIELD(std::string, ip, "0.0.0.0")            \
    FIELD(int, port, 56000)                      \
    FIELD(std::string, proxyip, "127.0.0.1")     \
    FIELD(int, proxyport, 55300)                 \
    FIELD(std::string, redis_host)               \
    FIELD(int, portal_thread, 1)                 \
    FIELD(std::string, user_auth)

struct GlobalConfig {
    KR_RECORD(GlobalConfig, KR_FIELDS_GlobalConfig)
};

// The element "MySQL", read into utils::CMySQLConnInfo.
#define KR_FIELDS_MySQLConfig(FIELD)             \
    FIELD(std::string, ip)                       \
    FIELD(int, port)                             \
    FIELD(std::string, db)                       \
    FIELD(std::string, user)                     \
    FIELD(std::string, password, ::utils::kSecret)

struct MySQLConfig {
    KR_RECORD(MySQLConfig, KR_FIELDS_MySQLConfig)
};

// The element "FtGlobal" of "Future": the trading date, YYYYMMDD.
#define KR_FIELDS_FtGlobalConfig(FIELD) FIELD(std::string, trade_date)

struct FtGlobalConfig {
    KR_RECORD(FtGlobalConfig, KR_FIELDS_FtGlobalConfig)
};

// One "Platform" element; broker_address and quoter_address are the "host:port" of the broker
// host and of the quoter of this platform.
#define KR_FIELDS_PlatformConfig(FIELD)          \
    FIELD(int, id, -1)                           \
    FIELD(std::string, name)                     \
    FIELD(std::string, abbrname)                 \
    FIELD(std::string, logo)                     \
    FIELD(std::string, broker_address)           \
    FIELD(std::string, quoter_address)           \
    FIELD(std::string, broker_cfg_path)          \
    FIELD(std::string, quoter_cfg_path)

struct PlatformConfig {
    KR_RECORD(PlatformConfig, KR_FIELDS_PlatformConfig)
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

// Internal to bench/order_path_bench/: included by its own source files only.
// The project side of the order-path benchmark as processes: the account server stand-in, the
// simulated market-data front, the quoter, the broker host with the simulated broker filling at
// the limit, and the service, each a copy of the built program under a name of its own (a process
// daemon on the machine stops every process with a guarded name) in a folder of its own, logging
// at WARN into that folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "NetTestUtil.h"
#include "SimAccountServer.h"
#include "TempDir.h"

namespace orderpath {

// The benchmark's accounts: B1..B8 take orders; B0 only shows the reference the broker's bytes.
constexpr int kAccounts = 8;
// The constructor of ProjectPrograms writes this user into the account server's configuration,
// with the password below in hashed form.
const char* const kUser = "bench";
const char* const kUserPassword = "bench-pw";
// Written for each account into both the front's and the simulated broker's configuration, so the
// two agree.
const char* const kAccountPassword = "pw";
// The configuration texts below spell rb2501 out themselves, so a change here has to be made there
// too.
const char* const kInstrument = "rb2501";
const char* const kProject = "bench";
// Has to stay equal to start_price in the front's configuration. With 3500 the limits lie at 3150
// and 3850.
constexpr double kPrice = 3500;  // the front's start price: always inside its +-10 % limits

using nettest::freePort;

// accountId(0) is "B0". The loops below run up to and including kAccounts, which gives nine
// accounts, B0 to B8.
inline std::string accountId(int n) { return "B" + std::to_string(n); }

// A copy of a program running in its own folder (standard output and error in files there);
// killed and collected when the object goes.
class Program {
public:
    // program: the built file; name: the copy's name; files: (path in the folder, text); copies:
    // (built file, path in the folder).
    Program(const std::string& program, const std::string& name,
            const std::vector<std::pair<std::string, std::string>>& files, std::vector<std::string> args,
            const std::vector<std::pair<std::string, std::string>>& copies = {})
        : m_name(name) {
        namespace fs = std::filesystem;
        fs::create_directories(m_dir.file("config"));
        // Has to exist before the child starts, since its output files and the log file named by
        // quietLog lie in it.
        fs::create_directories(m_dir.file("logs"));
        fs::create_directories(m_dir.file("data"));
        fs::copy_file(program, m_dir.file(name));
        for (const auto& f : files) {
            // A file may name a folder that does not exist yet. Creating one that is already there
            // is no error.
            fs::create_directories(fs::path(m_dir.file(f.first)).parent_path());
            m_dir.write(f.first, f.second);
        }
        for (const auto& c : copies) {
            fs::create_directories(fs::path(m_dir.file(c.second)).parent_path());
            fs::copy_file(c.first, m_dir.file(c.second));
        }
        krtest::ChildSpec setup;
        // The first argument is the path of the copy, as is usual for a program's own name; the
        // caller's arguments follow.
        setup.args.push_back(m_dir.file(name));
        for (auto& a : args) setup.args.push_back(std::move(a));
        // Paths such as config/quiet.properties and logs/front.log are relative and count from
        // this folder, so several programs can use the same names without meeting.
        setup.workDir = m_dir.path();
        setup.outFile = m_dir.file("logs/out.txt");
        setup.errFile = m_dir.file("logs/err.txt");
        ::setenv("XDG_DATA_HOME", m_dir.file("data").c_str(), 1);
        // The variable set above belongs to this process's environment and the next Program
        // overwrites it, so the child has to start after its own value is set and before another
        // Program is built.
        m_child = std::make_unique<krtest::Child>(std::move(setup));
    }

    pid_t pid() const { return m_child->pid(); }
    bool running() { return m_child->running(); }
    const std::string& name() const { return m_name; }
    std::string file(const std::string& relative) const { return m_dir.file(relative); }

private:
    // Declared before m_child because members are destroyed in reverse order. It is also complete
    // before the constructor's body runs, so the folder object is still destroyed when a copy
    // there throws.
    krtest::TempDir m_dir;
    std::string m_name;
    std::unique_ptr<krtest::Child> m_child;  // killed and collected before the folder goes
};

// The name picks the log file: quietLog("front") writes to logs/front.log.
inline std::string quietLog(const std::string& name) {
    return "log4j.rootLogger=WARN, f\n"
           "log4j.appender.f=org.apache.log4j.FileAppender\n"
           "log4j.appender.f.File=logs/" + name + ".log\n"
           "log4j.appender.f.layout=org.apache.log4j.PatternLayout\n"
           "log4j.appender.f.layout.ConversionPattern=%d %p|%m%n\n";
}

// True once something listens on the port (within 20 s).
inline bool listening(uint16_t port) {
    // Tries a real connection and takes an exception as "not yet". Each attempt uses a new peer,
    // which goes out of scope at once, so the program sees a short connection that sends nothing.
    return nettest::waitUntil(
        [&] {
            try {
                nettest::RawPeer peer;
                peer.connect(port);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        std::chrono::seconds(20));
}

// The five programs, started in order and listening. orderTimes: the broker's order-times file.
class ProjectPrograms {
public:
    // Chooses each port before its program starts, because the port is part of the configuration
    // text. The constructor does not wait for the programs to listen; call ready() before using
    // them.
    ProjectPrograms(const std::string& orderTimes) {
        // Serves both as the path written into the configurations and as the place where the file
        // is put, so the two cannot drift apart.
        const std::string quiet = "config/quiet.properties";
        simaccount::AccountConfig users;
        accountPort = freePort();
        accounts = std::make_unique<Program>(
            KR_ACCOUNT_SERVER, "opb_accounts",
            std::vector<std::pair<std::string, std::string>>{
                {"config/accounts.ini", "[server]\nhost=127.0.0.1\nport=" + std::to_string(accountPort) +
                                            "\n[users]\n" + kUser + "=" + simaccount::hashPassword(kUserPassword) + "\n"}},
            std::vector<std::string>{"config/accounts.ini"});

        // The count written below is kAccounts + 1 because B0 is included.
        frontPort = freePort();
        std::string front = "[front]\nlisten_address=127.0.0.1:" + std::to_string(frontPort) +
                            "\nlog4cxx_property_file=" + quiet +
                            "\ntrading_day=\nsource=random\nseed=2024\nrate=10\n[accounts]\ncount=" +
                            std::to_string(kAccounts + 1) + "\n";
        // Section numbers start at 1 and account numbers at 0: [account1] holds B0 and [account9]
        // holds B8.
        for (int i = 0; i <= kAccounts; ++i)
            front += "[account" + std::to_string(i + 1) + "]\nbroker_id=9999\nuser_id=" + accountId(i) +
                     "\npassword=" + kAccountPassword + "\n";
        front += "[instruments]\ncount=1\n[instrument1]\ncode=rb2501\nexchange=SHFE\nstart_price=3500\nprice_tick=1\n";
        // The local string of the same name hides the member, hence this->.
        this->front = std::make_unique<Program>(
            KR_MD_FRONT, "opb_front",
            std::vector<std::pair<std::string, std::string>>{{"config/front.ini", front}, {quiet, quietLog("front")}},
            std::vector<std::string>{"config/front.ini"});

        quoterPort = freePort();
        // Platform 0 here is the same number as in the KrSimBroker section of the broker's
        // configuration and the Platform element of the service's XML; change them together.
        quoter = std::make_unique<Program>(
            KR_MD_QUOTER, "opb_quoter",
            std::vector<std::pair<std::string, std::string>>{
                {"config/quoter.ini", "[mdquoter]\nlog4cxx_property_file=" + quiet +
                                          "\nplatform_id=0\nlisten_address=127.0.0.1:" + std::to_string(quoterPort) +
                                          "\n[fuvss]\nstart=1\ndata_source=vde\nl1_data_cache_dir=md_flow\n"},
                {quiet, quietLog("quoter")}},
            std::vector<std::string>{"config/quoter.ini"});

        brokerPort = freePort();
        // The broker runs in its own folder, so orderTimes should be an absolute path if the
        // benchmark is to read the same file.
        std::string sim = "[simbroker]\ntrading_day=\nfill_mode=limit\norder_times=" + orderTimes +
                          "\nexchanges=SHFE\ninstruments=rb2501\naccounts=";
        // Collected apart from sim because the accounts line, "accounts=B0,B1,...,B8", has to be
        // finished before the first section begins.
        std::string sections;
        for (int i = 0; i <= kAccounts; ++i) {
            sim += (i ? "," : "") + accountId(i);
            sections += "[account." + accountId(i) + "]\npassword=" + kAccountPassword +
                        "\nbroker_id=9999\nbalance=100000000000\n";
        }
        // The leading line break ends the accounts line. Multiplier, tick, expiry, largest volume
        // and margin ratio repeat the instrument's values in serviceXml() and have to match them.
        sim += "\n" + sections +
               "[exchange.SHFE]\nname=SHFE\n"
               "[instrument.rb2501]\nexchange=SHFE\nproduct=rb\nmultiplier=10\ntick=1\nexpiry=20990115\n"
               "max_volume=500\nmargin_ratio=0.1\n"
               "[rate.rb]\nopen_by_money=0.0001\nclose_by_money=0.0001\nclose_today_by_money=0.0001\n";
        // The module is copied to modules/KrSimBroker.so, which fits module_path and the name in
        // broker_modules_list. Its conf_file is the sim.ini written beside broker.ini.
        broker = std::make_unique<Program>(
            KR_BROKER, "opb_broker",
            std::vector<std::pair<std::string, std::string>>{
                {"config/broker.ini", "[broker]\nlog4cxx_property_file=" + quiet + "\nip=127.0.0.1\nport=" +
                                          std::to_string(brokerPort) +
                                          "\nthread_num=5\nmodule_path=modules\n[modules]\nbroker_modules_list="
                                          "KrSimBroker\n[KrSimBroker]\nplatformId=0\nconf_file=config/sim.ini\n"
                                          "[sfit]\nplatformId=0\n"},
                {"config/sim.ini", sim},
                {quiet, quietLog("broker")}},
            std::vector<std::string>{"config/broker.ini"},
            std::vector<std::pair<std::string, std::string>>{{KR_SIM_BROKER, "modules/KrSimBroker.so"}});

        // The service comes last: its XML carries the ports of the account server, the quoter and
        // the broker, which are known by now.
        servicePort = freePort();
        service = std::make_unique<Program>(
            KR_SERVICE, "opb_service",
            std::vector<std::pair<std::string, std::string>>{
                {"config/service.xml", serviceXml()}, {"config/quiet.properties", quietLog("service")}},
            std::vector<std::string>{"config/service.xml"});
    }

    // Empty when every program listens, else what did not.
    std::string ready() {
        // Same order as the start, so the name returned is the earliest program that is not up.
        const std::pair<Program*, uint16_t> all[] = {{accounts.get(), accountPort}, {front.get(), frontPort},
                                                     {quoter.get(), quoterPort},    {broker.get(), brokerPort},
                                                     {service.get(), servicePort}};
        // Testing running() first reports a program that has already ended without waiting out the
        // 20 s. The limit applies to each program separately, so five slow starts could take up to
        // about 100 s.
        for (const auto& p : all)
            if (!p.first->running() || !listening(p.second)) return p.first->name() + " does not listen";
        return std::string();
    }

    uint16_t accountPort = 0, frontPort = 0, quoterPort = 0, brokerPort = 0, servicePort = 0;
    // Destroyed in reverse order, so the service is killed first and the account server last.
    std::unique_ptr<Program> accounts, front, quoter, broker, service;

private:
    // Reads the port members, so it may be called only after they are set; with a port still 0 the
    // XML would point nowhere.
    std::string serviceXml() const {
        return "<?xml version=\"1.0\"?>\n<KrService>\n"
               "<Global logcfg=\"quiet.properties\" ip=\"127.0.0.1\" port=\"" + std::to_string(servicePort) +
               "\" proxyip=\"127.0.0.1\" proxyport=\"" + std::to_string(accountPort) +
               "\" portal_thread=\"4\" user_auth=\"" + std::string(40, 'b') + "\"/>\n"
               "<Future><FtGlobal trade_date=\"20240610\"/><Platforms>"
               "<Platform id=\"0\" name=\"SimTrade\" abbrname=\"SIM\" logo=\"sim.png\" broker_address=\"127.0.0.1:" +
               std::to_string(brokerPort) + "\" quoter_address=\"127.0.0.1:" + std::to_string(quoterPort) +
               "\"/></Platforms>"
               "<Exchanges><Exchange ExchangeID=\"SHFE\" ExchangeName=\"SHFE\" ExchangeProperty=\"48\"/></Exchanges>"
               "<Instruments><Instrument ExchangeID=\"SHFE\" ProductID=\"rb\" InstrumentID=\"rb2501\" "
               "InstrumentName=\"rb2501\" ExchangeInstID=\"rb2501\" ProductClass=\"49\" DeliveryYear=\"2099\" "
               "DeliveryMonth=\"1\" MaxMarketOrderVolume=\"500\" MinMarketOrderVolume=\"1\" "
               "MaxLimitOrderVolume=\"500\" MinLimitOrderVolume=\"1\" VolumeMultiple=\"10\" PriceTick=\"1\" "
               "CreateDate=\"20231215\" OpenDate=\"20240116\" ExpireDate=\"20990115\" StartDelivDate=\"20990116\" "
               "EndDelivDate=\"20990120\" InstLifePhase=\"49\" IsTrading=\"1\" PositionType=\"50\" "
               "PositionDateType=\"50\" LongMarginRatio=\"0.1\" ShortMarginRatio=\"0.1\"/></Instruments>"
               "</Future>\n</KrService>\n";
    }
};

}  // namespace orderpath

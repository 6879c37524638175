// Internal to tests/TradingMonitor/: the monitor of user u1 with the trader client of its main
// account 8001 handed over directly, the client's books (main, s1, s2) holding the positions and
// statistics the test puts in them; live on the fake broker host or inert.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeBrokerHost.h"
#include "MonitorFixture.h"
#include "LinkTimings.h"
#include "LiveTraderClient.h"
#include "TraderTestAccess.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"

namespace monitortest {

using namespace std::chrono_literals;
using zaduviriv::CFtAccountConfig;
using zaduviriv::CTraderClient;
using zaduviriv::CTraderInstrumentRef;
using zaduviriv::CTraderSubAccount;
using zaduviriv::PositionDetail;
using Access = zaduviriv::TraderTestAccess;

constexpr int kLong = '0';
constexpr int kHedge = '1';

class ClientMonitorTest : public MonitorTest {
protected:
    // address "": an inert client (no thread; its broker calls return at once).
    void makeClient(const std::string& address) {
        zaduviriv::CTraderClientTimings timings;
        timings.link = rpctest::fastLink();
        client = std::make_shared<CTraderClient>(mainAccount(), address.empty() ? "inert" : address, timings);
        if (!address.empty()) {
            brokertest::goLive(client);
            if (::testing::Test::HasFatalFailure()) return;
        }
        Access::setReady(client);
        main = Access::makeBook(client, CFtAccountConfig());
        for (const char* sub : {"s1", "s2"}) {
            CFtAccountConfig config;
            config.m_strSubAccountID = sub;
            config.m_strAlias = std::string("alias-") + sub;
            subs.push_back(Access::makeBook(client, config));
        }
        monitor->setClientFinder([this](const std::string& user, const CAccountInfo& account) {
            std::lock_guard<std::mutex> lock(mutex);
            finderCalls.push_back(account.toKey());
            const bool mine = user == "u1" && account.toBaseKey() == mainAccount().toBaseKey();
            return mine && !hideClient ? client : nullptr;
        });
    }

    void TearDown() override {
        if (!client) return;
        {
            // The books hold their client, and they and their instrument books hold each other.
            std::lock_guard lock(client->clientLock());
            for (auto& entry : Access::books(client)) Access::instrumentRefs(*entry.second).clear();
            Access::books(client).clear();
        }
        client->shutdown();
    }

    std::shared_ptr<CTraderInstrumentRef> instrumentBook(const std::shared_ptr<CTraderSubAccount>& book,
                                                         const std::string& instrument) {
        auto& ref = Access::instrumentRefs(*book)[instrument];
        if (!ref) ref = std::make_shared<CTraderInstrumentRef>(instrument, nullptr, client, book);
        return ref;
    }

    // A position detail of the book (long, hedge '1').
    void addPosition(const std::shared_ptr<CTraderSubAccount>& book, const std::string& instrument,
                     const std::string& tradeId, const std::string& day, int volume) {
        std::lock_guard lock(client->clientLock());
        auto position = std::make_shared<zaduviriv::CFtPositionDetail>();
        position->m_accountInfo = book->getAccountInfo();
        position->m_strInstrumentID = instrument;
        position->m_strTradeID = tradeId;
        position->m_strTradingDay = day;
        position->m_nDirection = kLong;
        position->m_nHedgeFlag = kHedge;
        position->m_nVolume = volume;
        Access::positions(*instrumentBook(book, instrument))[tradeId] = position;
    }

    // Today's long volume of the book's statistic of the instrument.
    void setToday(const std::shared_ptr<CTraderSubAccount>& book, const std::string& instrument, int volume) {
        std::lock_guard lock(client->clientLock());
        instrumentBook(book, instrument)->getPositionStatics(kLong, kHedge)->m_nTodayPosition = volume;
    }

    std::vector<std::string> takeFinderCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(finderCalls);
        return out;
    }

    std::shared_ptr<CTraderClient> client;
    std::shared_ptr<CTraderSubAccount> main;
    std::vector<std::shared_ptr<CTraderSubAccount>> subs;
    std::vector<std::string> finderCalls;  // guarded by mutex
    bool hideClient = false;               // set before the monitor's calls
};

}  // namespace monitortest

// Internal to tests/TradingMonitor/: a monitor with the settings its user writes, a test clock,
// its alarms captured, and the root logger's lines written to a temporary file.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include "NetTestUtil.h"
#include "TempDir.h"
#include "TradingMonitor/TradingMonitor.h"

namespace monitortest {

using zaduviriv::ALARMTYPE;
using zaduviriv::CAccountInfo;
using zaduviriv::TradingMonitor;

// The root logger writes "%m%n" to a file of a temporary folder for the whole process.
class RootLogEnvironment : public ::testing::Environment {
public:
    static std::string path() { return folder().file("root.log"); }

    void SetUp() override {
        std::setlocale(LC_ALL, "C.UTF-8");
        auto appender = std::make_shared<log4cxx::FileAppender>(
            std::make_shared<log4cxx::PatternLayout>("%m%n"), path(), false);
        auto root = log4cxx::Logger::getRootLogger();
        root->addAppender(appender);
        root->setLevel(log4cxx::Level::getInfo());
    }

private:
    static krtest::TempDir& folder() {
        static krtest::TempDir dir;
        return dir;
    }
};

inline ::testing::Environment* const s_rootLog = ::testing::AddGlobalTestEnvironment(new RootLogEnvironment);

// What the root logger gained since the last call.
class LogTail {
public:
    LogTail() { next(); }
    std::string next() {
        std::ifstream in(RootLogEnvironment::path(), std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        const std::string added = text.size() >= m_offset ? text.substr(m_offset) : std::string();
        m_offset = text.size();
        return added;
    }

private:
    size_t m_offset = 0;
};

struct Alarm {
    ALARMTYPE type;
    std::string text;
    std::string accountKey;
};

inline CAccountInfo mainAccount(const std::string& id = "8001") {
    CAccountInfo a;
    a.m_nPlatformID = 3;
    a.m_nBrokerID = 1;
    a.m_nAccountType = 0;
    a.m_strAccountID = id;
    a.m_strAccountName = "name-" + id;
    return a;
}

inline CAccountInfo subAccount(const std::string& sub, const std::string& id = "8001") {
    CAccountInfo a = mainAccount(id);
    a.m_strSubAccount = sub;
    a.m_strAccountName = "alias-" + sub;
    return a;
}

// A monitor as its user sets it up (order rate 1 s / 4 on main accounts, 120 s / 3 off on
// sub-accounts, counter check on, statistics check off, rounds every 120 s, alarms 20 s apart),
// on a clock the test moves, with every alarm recorded.
class MonitorTest : public ::testing::Test {
protected:
    static void userSettings(TradingMonitor& m) {
        m.m_nMainAccountOrderSeconds = 1;
        m.m_nMainAccountOrderCount = 4;
        m.m_nSubAccountOrderSeconds = 120;
        m.m_nSubAccountOrderCount = 3;
        m.m_nCheckMainAccountOrders = 1;
        m.m_nCheckSubAccountOrders = 0;
        m.m_nCheckPosition = 1;
        m.m_nCheckPositionStatics = 0;
        m.m_nCheckInterval = 120;
        m.m_nAlarmInterval = 20;
    }

    // Each monitor counts itself freed on the thread that lets it go last, after its last use
    // (a detached check thread is never joined: the count is what orders the two threads).
    std::shared_ptr<TradingMonitor> makeMonitor() {
        std::shared_ptr<TradingMonitor> m(new TradingMonitor("u1"), [this](TradingMonitor* p) {
            delete p;
            freedMonitors.fetch_add(1, std::memory_order_release);
        });
        userSettings(*m);
        m->setClock([this] { return now.load(); });
        m->sigAlarm.connect([this](ALARMTYPE type, const std::string& text, const CAccountInfo& account) {
            std::lock_guard<std::mutex> lock(mutex);
            alarms.push_back({type, text, account.toKey()});
        });
        return m;
    }

    std::vector<Alarm> takeAlarms() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Alarm> out;
        out.swap(alarms);
        return out;
    }

    // Waits until n monitors of the test have been freed.
    bool waitFreed(int n) {
        return nettest::waitUntil([&] { return freedMonitors.load(std::memory_order_acquire) >= n; });
    }

    std::atomic<int> freedMonitors{0};
    std::atomic<std::int64_t> now{1800000000};
    std::mutex mutex;
    std::vector<Alarm> alarms;  // guarded by mutex
    std::shared_ptr<TradingMonitor> monitor = makeMonitor();
};

}  // namespace monitortest

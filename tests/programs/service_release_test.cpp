// The trade service as a process against the broker host program with the paper-trading plug-in
// and the account-server stand-in: users whose last session closes release their trader clients,
// and every later session logs the account in again. Each release must leave nothing behind: after
// 50 such cycles the service holds the descriptors and threads it held before them.
//
// An account's initialisation takes its eight paced broker queries (about 8 s), so the cycles run
// for several users at once, one session at a time per user.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetTestUtil.h"
#include "ProgramRun.h"
#include "ServiceRun.h"
#include "SimAccountServer.h"
#include "SimBrokerLayout.h"
#include "TempDir.h"
#include "records/FieldIO.h"
#include "records/TradeConfig.h"

namespace {

using namespace std::chrono_literals;
using nettest::RawPeer;
using nettest::waitUntil;

constexpr int kUsers = 10;
constexpr int kCyclesPerUser = 5;
constexpr const char* kPassword = "pw-release";

std::string userName(int n) { return "rel" + std::to_string(n); }

// The sample account of platform 0 (config/KrSimBroker.ini).
zaduviriv::CAccountInfo sampleAccount() {
    zaduviriv::CAccountInfo a;
    a.m_nPlatformID = 0;
    a.m_nBrokerID = 9999;
    a.m_nAccountType = 0;
    a.m_strAccountID = "10001";
    a.m_strPassword = "test10001";
    return a;
}

// The trading configuration a user uploads: the account, a project over it, the broker's lines.
bson::BSONObj tradeConfig(const std::string& brokerAddress) {
    using namespace zaduviriv;
    const CAccountInfo account = sampleAccount();
    CFtTradeConfig config;
    config.accounts = {account};
    CFtAccountConfig accountConfig;
    accountConfig.m_strIdcName = "line";
    accountConfig.m_strQuoteIdcName = "line";
    accountConfig.m_strAlias = account.m_strAccountID;
    accountConfig.m_compliance.m_bAllowAllInstruments = true;
    config.accountConfigs = {accountConfig};
    CFtAccountGroupConfig group;
    group.m_strName = "release";
    group.m_accounts = {account};
    group.m_weights[account.toKey()] = 1;
    config.groups = {group};
    CFtBrokerInfo broker;
    broker.m_nPlatformId = account.m_nPlatformID;
    broker.m_nBrokerId = account.m_nBrokerID;
    broker.m_strBrokerName = "SimTrade";
    broker.m_strBrokerAbbr = "SimTrade";
    broker.m_mapTradeLines["line"] = {brokerAddress};
    broker.m_mapQuoteLines["line"] = {brokerAddress};
    config.brokers = {broker};
    bson::BSONObjBuilder b;
    writeTradeConfig(b, config);
    return b.obj();
}

std::string packetOf(const char* entry, const bson::BSONObj& params, int64_t seq) {
    bson::BSONObjBuilder b;
    b.append("func", entry);
    b.append("params", params);
    return nettest::packet(b.obj(), seq);
}

std::string tradeRequest(const std::string& function, const bson::BSONObj& param, const std::string& user,
                         int64_t seq) {
    bson::BSONObjBuilder p;
    p.append("function", function).append("param", param).append("user", user).append("client_id", 7);
    return packetOf("future_trade", p.obj(), seq);
}

// One session of the user: logged in, its configuration uploaded (the trader client is made), the
// account logged in until its initialisation completes, the connection closed. Empty when all went
// well, else what did not.
std::string session(uint16_t port, const std::string& user, const bson::BSONObj& config) {
    RawPeer peer;
    try {
        peer.connect(port);
    } catch (const std::exception& e) {
        return std::string("connect: ") + e.what();
    }
    peer.setReadTimeout(30000);
    // The packets up to the reply under seq (pushes among them noted); empty when it came with
    // status 0.
    bool initialised = false;
    const auto replyTo = [&](int64_t seq) -> std::string {
        for (;;) {
            const nettest::Received r = nettest::readPacket(peer);
            if (r.header.length == 0) return "no reply to request " + std::to_string(seq);
            const bson::BSONObj doc = r.doc();
            if (doc.hasField("method")) {
                initialised |= doc["method"].str() == "pushInitComplete";
            } else if (r.header.seq == seq) {
                return doc["status"].numberInt() == 0 ? std::string() : "request " + std::to_string(seq) + ": " + doc.jsonString();
            }
        }
    };
    // Trade requests count only after the login's reply.
    bson::BSONObjBuilder login;
    login.append("user", user).append("password", kPassword).append("client_id", 7).append("cmd", 0);
    bson::BSONObjBuilder p;
    p.append("function", "login").append("param", login.obj());
    peer.write(packetOf("proxy", p.obj(), 1));
    if (auto why = replyTo(1); !why.empty()) return why;
    peer.write(tradeRequest("updateFutureTradeConfig", config, user, 2));
    if (auto why = replyTo(2); !why.empty()) return why;
    bson::BSONObjBuilder account;
    utils::writeField(account, "account", sampleAccount(), utils::Secrets::Keep);
    peer.write(tradeRequest("login", account.obj(), user, 3));
    if (auto why = replyTo(3); !why.empty()) return why;
    while (!initialised) {
        const nettest::Received r = nettest::readPacket(peer);
        if (r.header.length == 0) return "the account's initialisation did not complete";
        const bson::BSONObj doc = r.doc();
        initialised |= doc.hasField("method") && doc["method"].str() == "pushInitComplete";
    }
    return std::string();
}

size_t countEntries(const std::string& folder) {
    size_t n = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

int threadsOf(pid_t pid) {
    const std::string status = krtest::readWhole("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

size_t countOf(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Every user runs its sessions one after another, the users at once; each session must end in
// the user's release. Empty when all went well.
std::string runCycles(const krtest::Serving& s, int cycles, const bson::BSONObj& config, int& released) {
    std::vector<std::string> failures(kUsers);
    std::vector<std::thread> users;
    for (int u = 0; u < kUsers; ++u) {
        users.emplace_back([&, u] {
            for (int c = 0; c < cycles && failures[u].empty(); ++c) {
                const std::string line = "Trade user " + userName(u) + " releases 1 trade clients.";
                const size_t before = countOf(s.folder->log(), line);
                failures[u] = session(s.port, userName(u), config);
                if (failures[u].empty() && !waitUntil([&] { return countOf(s.folder->log(), line) > before; }, 20s))
                    failures[u] = "no release after the session";
            }
        });
    }
    for (auto& t : users) t.join();
    for (int u = 0; u < kUsers; ++u)
        if (!failures[u].empty()) return userName(u) + ": " + failures[u];
    released += kUsers * cycles;
    return std::string();
}

TEST(ServiceRelease, FiftyReleaseAndReloginCyclesLeaveDescriptorsAndThreadsAsTheyWere) {
    krtest::TempDir brokerDir;
    const uint16_t brokerPort = simbrokertest::freePort();
    simbrokertest::layOut(brokerDir, brokerPort, KR_SIMBROKER, KR_CONFIG_DIR);
    std::unique_ptr<krtest::ProgramRun> broker;
    ASSERT_TRUE(simbrokertest::startHost(broker, brokerDir, KR_BROKER, brokerPort)) << broker->err();
    const std::string brokerAddress = "127.0.0.1:" + std::to_string(brokerPort);

    simaccount::AccountConfig accounts;
    for (int u = 0; u < kUsers; ++u) accounts.users[userName(u)] = simaccount::hashPassword(kPassword);
    simaccount::SimAccountServer accountServer(accounts);
    accountServer.start();

    // Platform 0 at the broker host; its quoter address leads nowhere (the quote client keeps
    // trying, the books' quote subscriptions wait in its table).
    const std::string future = "<Future><Platforms><Platform id=\"0\" name=\"SimTrade\" broker_address=\"" +
                               brokerAddress + "\" quoter_address=\"127.0.0.1:" +
                               std::to_string(simbrokertest::freePort()) + "\"/></Platforms></Future>";
    krtest::Serving s(
        std::string(), [](const std::string& config) { return std::vector<std::string>{config}; },
        accountServer.port(), future);
    ASSERT_TRUE(s.service);
    const pid_t pid = s.service->run().pid();
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const bson::BSONObj config = tradeConfig(brokerAddress);

    // A first session per user makes what a user keeps for the life of the process (its thread,
    // its trading monitor).
    int released = 0;
    ASSERT_EQ("", runCycles(s, 1, config, released)) << s.folder->log().substr(0, 20000);
    // Settled: every released client's link to the broker host closed.
    std::this_thread::sleep_for(500ms);
    const size_t descriptors = countEntries(fds);
    const int threads = threadsOf(pid);
    ASSERT_GT(descriptors, 0u);
    ASSERT_GT(threads, 0);

    ASSERT_EQ("", runCycles(s, kCyclesPerUser, config, released));
    ASSERT_EQ(kUsers * (kCyclesPerUser + 1), released);
    EXPECT_TRUE(waitUntil([&] { return countEntries(fds) <= descriptors && threadsOf(pid) <= threads; }, 5s))
        << "descriptors " << descriptors << " -> " << countEntries(fds) << ", threads " << threads << " -> "
        << threadsOf(pid);
    EXPECT_TRUE(s.service->run().running());
}

}  // namespace

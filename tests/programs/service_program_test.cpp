// KrService as a process, each case in its own folder laid out like bin/ (ServiceRun.h).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "SimAccountServer.h"
#include "store/PersistService.h"
#include "ProgramRun.h"
#include "ServiceRun.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nettest::RawListener;
using nettest::RawPeer;
using nettest::waitUntil;

using krtest::kPortalRuns;
using krtest::Service;
using krtest::ServiceFolder;
using krtest::Serving;

using nettest::freePort;

std::string addressOf(RawPeer& peer) {
    const auto local = peer.socket().local_endpoint();
    return local.address().to_string() + ":" + std::to_string(local.port());
}

TEST(ServiceProgram, CommandLineAndConfigurationLoad) {
    const struct {
        const char* what;
        std::vector<std::string> args;  // "@" stands for the path of a valid configuration
        const char* file;                // written to config/given.xml when not null
        bool serves;
    } cases[] = {
        {"no argument", {}, nullptr, false},
        {"missing file", {"config/absent.xml"}, nullptr, false},
        {"not XML", {"config/given.xml"}, "this is < not xml", false},
        {"no root element", {"config/given.xml"}, "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", false},
        {"a folder", {"config"}, nullptr, false},
        {"empty path", {""}, nullptr, false},
        {"path in double quotes", {"\"@\""}, nullptr, true},
        {"second argument ignored", {"@", "further"}, nullptr, true},
    };
    for (const auto& c : cases) {
        const auto args = [&c](const std::string& config) {
            std::vector<std::string> args;
            for (std::string a : c.args) {
                const size_t at = a.find('@');
                if (at != std::string::npos) a.replace(at, 1, config);
                args.push_back(a);
            }
            return args;
        };
        SCOPED_TRACE(c.what);
        if (c.serves) {
            Serving s(std::string(), args);
            continue;
        }
        ServiceFolder folder;
        if (c.file) folder.dir.write("config/given.xml", c.file);
        Service service(folder, args(folder.config(freePort())));
        EXPECT_EQ(255, service.run().exitCode());
        // Nothing is logged before the log settings are read.
        EXPECT_FALSE(fs::exists(folder.dir.file("logs")));
    }
}

TEST(ServiceProgram, BannerOnceAfterTheStoresAndServesOnlyAfterThePortalRuns) {
    ServiceFolder folder;
    const uint16_t port = freePort();
    Service service(folder, {folder.config(port)});
    // Connected as early as the port takes connections: the listening socket exists before the
    // portal runs, but the server takes nobody before.
    RawPeer early;
    ASSERT_TRUE(krtest::connectWhenOpen(early, port)) << folder.log();
    ASSERT_TRUE(waitUntil([&] { return folder.logHas("INFO|Client " + addressOf(early) + " connected.\n"); }))
        << folder.log();
    const std::string text = folder.log();
    const size_t runs = text.find(kPortalRuns);
    ASSERT_NE(runs, std::string::npos);
    EXPECT_LT(runs, text.find("INFO|Client " + addressOf(early) + " connected.\n"));

    // The banner, exactly once, before the portal runs.
    const std::string stars(36, '*');
    const std::string head = "INFO|\nINFO|" + stars + "\nINFO|******** ZADuviriv started *********\nINFO|***** ";
    const size_t banner = text.find(head);
    ASSERT_NE(banner, std::string::npos) << text;
    EXPECT_EQ(text.find("ZADuviriv started", banner + head.size()), std::string::npos);
    const size_t stamp = banner + head.size();
    const size_t stampEnd = text.find(" *****\n", stamp);
    ASSERT_NE(stampEnd, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(stamp, stampEnd - stamp),
                                 std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{1,2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}")))
        << text.substr(stamp, stampEnd - stamp);
    EXPECT_EQ(stampEnd, text.find(" *****\nINFO|" + stars + "\nINFO|\n", stamp));
    EXPECT_LT(stampEnd, runs);

    // The stores were opened before the banner: nothing of theirs failed, and their files exist.
    EXPECT_EQ(text.find("ERROR|"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(folder.storeFolder() + "/KrTradeData.dat"));
    EXPECT_TRUE(fs::exists(folder.storeFolder() + "/KrSettlement.dat"));

    // The center's three start steps all reported.
    for (const char* line : {"INFO|zaduviriv center : TaskFlow ready.\n", "INFO|zaduviriv center : QUOTE clients ready.\n",
                             "INFO|zaduviriv center : ProxyManager ready.\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_TRUE(service.run().running());
}

TEST(ServiceProgram, StartsAndServesWhenTheStoresCannotBeCreated) {
    // The application-data "folder" is a file: no store folder can be made under it.
    krtest::TempDir data;
    const std::string notAFolder = data.write("file", "x");
    Serving s(notAFolder);
    ASSERT_TRUE(s.service);
    const std::string text = s.folder->log();
    const size_t failed = text.find("ERROR|create store folder " + notAFolder + "/DuDizirArevov/data/ failed: ");
    EXPECT_NE(failed, std::string::npos) << text;
    EXPECT_LT(failed, text.find("ZADuviriv started"));

    RawPeer peer;
    ASSERT_TRUE(krtest::connectWhenOpen(peer, s.port));
    EXPECT_TRUE(waitUntil([&] { return s.folder->logHas("INFO|Client " + addressOf(peer) + " connected.\n"); }));
}

TEST(ServiceProgram, AnAddressItCannotListenOnEndsTheStart) {
    RawListener busy;
    const struct {
        const char* what;
        std::string ip;
        uint16_t port;
    } cases[] = {
        {"busy port", "127.0.0.1", busy.port()},
        {"host name", "localhost", 0},
    };
    for (const auto& c : cases) {
        ServiceFolder folder;
        Service service(folder, {folder.config(c.port, c.ip)});
        EXPECT_EQ(255, service.run().exitCode()) << c.what;
        const std::string text = folder.log();
        EXPECT_NE(text.find("ERROR|ZADuviriv portal cannot listen on " + c.ip + ":" + std::to_string(c.port) + ": "),
                  std::string::npos)
            << c.what << "\n" << text;
        EXPECT_LT(text.find("ZADuviriv started"), text.find("cannot listen on")) << c.what;
        EXPECT_EQ(text.find(kPortalRuns), std::string::npos) << c.what;
    }
}

// The bytes that reach the peer within the limit without blocking ("" when none, or when the
// service closed the connection).
std::string answeredWithin(RawPeer& peer, std::chrono::milliseconds limit) {
    pollfd pfd{peer.socket().native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) != 1) return std::string();
    char buffer[4096];
    const ssize_t n = ::recv(pfd.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}


// The reply under the number ({} when none came): {"status": int, "params": {...}}.
bson::BSONObj replyTo(RawPeer& peer, int64_t seq) {
    for (;;) {
        const nettest::Received r = nettest::readPacket(peer);
        if (r.header.length == 0) return bson::BSONObj();
        if (r.header.seq == seq) return r.doc();
    }
}

const Serving::Args kConfigOnly = [](const std::string& config) { return std::vector<std::string>{config}; };

// The account-server stand-in with one user, alice (password pw-a).
struct AccountServer {
    AccountServer() : server(config()) { server.start(); }
    static simaccount::AccountConfig config() {
        simaccount::AccountConfig accounts;
        accounts.users["alice"] = simaccount::hashPassword("pw-a");
        return accounts;
    }
    simaccount::SimAccountServer server;
};

// alice logs in as client 7 (request 1) and has "qxKeepAlive" answered (request 2).
void expectLoggedInAndServed(RawPeer& client, const ServiceFolder& folder) {
    client.write(nettest::request(
        "proxy", R"({"function": "login", "param": {"user": "alice", "password": "pw-a", "client_id": 7, "cmd": 0}})", 1));
    const bson::BSONObj login = replyTo(client, 1);
    ASSERT_FALSE(login.isEmpty()) << folder.log();
    EXPECT_EQ(login["status"].numberInt(), 0) << login.jsonString();

    client.write(nettest::request(
        "future_trade", R"({"function": "qxKeepAlive", "param": {}, "user": "alice", "client_id": 7})", 2));
    const bson::BSONObj keepAlive = replyTo(client, 2);
    ASSERT_FALSE(keepAlive.isEmpty()) << folder.log();
    EXPECT_EQ(keepAlive["status"].numberInt(), 0) << keepAlive.jsonString();
    EXPECT_TRUE(keepAlive["params"].Obj()["success"].Bool()) << keepAlive.jsonString();
}

TEST(ServiceProgram, ALoggedInClientIsServedAndFutureQuitEndsTheProcess) {
    AccountServer accounts;
    Serving s(std::string(), kConfigOnly, accounts.server.port());
    ASSERT_TRUE(s.service);

    RawPeer client;
    ASSERT_TRUE(krtest::connectWhenOpen(client, s.port));
    expectLoggedInAndServed(client, *s.folder);

    // "futureQuit": the process ends with 0 and answers nothing.
    client.write(nettest::request(
        "future_trade", R"({"function": "futureQuit", "param": {}, "user": "alice", "client_id": 7})", 3));
    EXPECT_EQ(s.service->run().exitCode(), 0);
    EXPECT_EQ(answeredWithin(client, 100ms), "");

    // Its stores open cleanly afterwards.
    ::setenv("XDG_DATA_HOME", s.folder->dir.file("appdata").c_str(), 1);
    zaduviriv::CPersistService stores{zaduviriv::PersistTimings()};
    stores.init();
    bson::BSONObjBuilder value;
    value.append("n", 1);
    EXPECT_TRUE(stores.put("probe", zaduviriv::STORE_SETTLEMENT, value.obj()));
    EXPECT_EQ(stores.get("probe", zaduviriv::STORE_SETTLEMENT)["n"].numberInt(), 1);
}

// Hostile clients are dropped or ignored, each on its own connection: a client that logs in
// afterwards is still served.
TEST(ServiceProgram, HostileClientsLeaveOthersServed) {
    AccountServer accounts;
    Serving s(std::string(), kConfigOnly, accounts.server.port());
    ASSERT_TRUE(s.service);

    // A body that is not BSON, and a header announcing 600 MiB.
    std::vector<std::unique_ptr<RawPeer>> hostile;
    for (const std::string& bytes : {nettest::packetOfBytes(std::string(20, '\xff'), 1),
                                     nettest::packetOfBytes(std::string(), 2, net::PACKET_RPC, 600u << 20)}) {
        hostile.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(krtest::connectWhenOpen(*hostile.back(), s.port));
        hostile.back()->write(bytes);
    }

    // 10,000 trade requests from a connection that never logged in: none is answered.
    RawPeer flood;
    ASSERT_TRUE(krtest::connectWhenOpen(flood, s.port));
    std::string burst;
    for (int i = 1; i <= 10000; ++i)
        burst += nettest::request("future_trade",
                                  "{\"function\": \"queryAccount\", \"param\": {}, \"user\": \"alice\", \"client_id\": 7}", i);
    flood.write(burst);

    RawPeer client;
    ASSERT_TRUE(krtest::connectWhenOpen(client, s.port));
    expectLoggedInAndServed(client, *s.folder);

    // Nothing went back to the hostile or unadmitted connections.
    EXPECT_EQ(answeredWithin(flood, 300ms), "");
    for (auto& peer : hostile) EXPECT_EQ(answeredWithin(*peer, 100ms), "");
    EXPECT_TRUE(s.service->run().running());
}

}  // namespace

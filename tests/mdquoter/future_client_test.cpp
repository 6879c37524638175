// The CTP market-data client against scripted fronts, with short timings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "FuvssTestUtil.h"
#include "NetTestUtil.h"
#include "QuoterTestUtil.h"
#include "TempDir.h"
#include "fuvss/FutureClient.h"
#include "mdapi/ScriptedFront.h"

namespace {

using namespace std::chrono_literals;
using mdapi::ScriptedFront;
using mdquoter::CTPConnInfo;
using mdquoter::fuvss::FutureClient;
using nettest::waitUntil;
using Strings = std::vector<std::string>;

// Counts the client's callbacks. The counters are atomic because the client raises them on another
// thread while the test thread polls them.
class FakeOwner : public mdquoter::fuvss::ClientOwner {
public:
    // With one fixed instrument, a login has "cu" to request even when the test itself subscribed
    // to nothing.
    std::set<std::string> getSubscribedStocks() override { return {"cu"}; }
    void onClientLoggedIn(const CTPConnInfo&) override { ++loggedIn; }
    void onClientDisconnected(const CTPConnInfo&) override { ++disconnected; }
    std::atomic<int> loggedIn{0};
    std::atomic<int> disconnected{0};
};

CTPConnInfo frontAccount(std::vector<std::string> addrs) {
    CTPConnInfo info;
    info.name = "a1";
    info.brokerId = "9999";
    info.investorId = "001";
    info.password = "pw";
    info.addrs = std::move(addrs);
    return info;
}

class FutureClientTest : public ::testing::Test {
protected:
    // The environment and the API timings belong to the whole process, so both are set before a
    // test makes its client, and TearDown puts them back.
    void SetUp() override {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        // Copied at once, since the pointer from getenv may go stale when setenv replaces the
        // value.
        if (xdg != nullptr) oldXdg = xdg;
        ::setenv("XDG_DATA_HOME", dataDir.path().c_str(), 1);
        mdapi::setTimings(mdapi::Timings{20ms});
        // This name is the folder below the application's data folder in which
        // FlowFoldersAreMadeAndFailuresRetryAtTheTimeOut looks for the flow folders.
        config->parse("[fuvss]\nl1_data_cache_dir=md_flow\n");
    }

    // Order matters here: clients are stopped on their own thread and their releases awaited
    // before the timings and the environment change back, so no client of this test is still at
    // work under the next test's settings.
    void TearDown() override {
        for (auto& c : clients) onControl([&] { c->stop(); });
        EXPECT_TRUE(FutureClient::waitForReleases(10s));
        mdapi::setTimings(mdapi::Timings());
        ScriptedFront::setCreateFails(false);
        // An empty copy stands for a variable that was unset, so one that was set but empty also
        // ends up unset.
        if (oldXdg.empty())
            ::unsetenv("XDG_DATA_HOME");
        else
            ::setenv("XDG_DATA_HOME", oldXdg.c_str(), 1);
    }

    // Tests about time-outs pass a few tens of milliseconds. With the default, a step has 10 s to
    // finish before the client moves on by itself. The client is also kept in the fixture, so
    // TearDown can stop it after the test's own pointer is gone.
    std::shared_ptr<FutureClient> make(const CTPConnInfo& info, std::chrono::milliseconds timeout = 10s) {
        auto c = std::make_shared<FutureClient>(control.io, log4cxx::Logger::getLogger("mdquoter"), config,
                                                mdquoter::fuvss::ClientTimings{timeout});
        c->setConnInfo(info);
        c->setOwner(owner);
        // The handler captures the fixture, so the client must be stopped before the fixture's
        // members go. The lock is needed because ticks arrive off the test thread.
        c->setDataHandler([this](const CThostFtdcDepthMarketDataField& t) {
            std::lock_guard<std::mutex> lock(ticksLock);
            ticks.push_back(t);
        });
        clients.push_back(c);
        return c;
    }

    // Client operations run on the control thread, as the module posts them.
    template <class F>
    void onControl(F fn) {
        // Blocks until fn has run, which keeps the captured references valid and lets a test check
        // logs, counts and requests right after the call. Calling it from the control thread
        // itself would deadlock, as the single thread would wait for its own next task.
        std::promise<void> done;
        boost::asio::post(control.io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    size_t lines(const std::string& level, const std::string& text) const { return log.count(level, text); }

    qtest::LogCapture log{"mdquoter"};
    krtest::TempDir dataDir;
    std::string oldXdg;
    std::shared_ptr<utils::Configuration> config = std::make_shared<utils::Configuration>("", true);
    std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
    // With one thread, posted operations run one at a time and in order. Members are destroyed in
    // reverse, so being declared before the clients it outlives them.
    nettest::IoThreads control{1};
    std::vector<std::shared_ptr<FutureClient>> clients;
    std::mutex ticksLock;
    std::vector<CThostFtdcDepthMarketDataField> ticks;
};

TEST_F(FutureClientTest, TimeOutsWalkTheFrontsInTurn) {
    std::shared_ptr<ScriptedFront> fronts[3];
    for (int i = 0; i < 3; ++i) {
        fronts[i] = ScriptedFront::open("tcp://127.0.0.1:" + std::to_string(i + 1));
        fronts[i]->setMode(ScriptedFront::Mode::Silent);
    }
    auto c = make(frontAccount({"127.0.0.1:1", "tcp://127.0.0.1:2", "tcp://127.0.0.1:3"}), 50ms);
    onControl([&] { c->start(); });
    // The bracket in the prefix keeps out the "connecting to future server timeout" lines.
    auto connecting = [&] {
        Strings out;
        for (const auto& line : log.lines())
            if (line.text.rfind("connecting to future server [", 0) == 0) out.push_back(line.text);
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return connecting().size() >= 4; }));
    const Strings expected = {"connecting to future server [a1|tcp://127.0.0.1:1]",
                              "connecting to future server [a1|tcp://127.0.0.1:2]",
                              "connecting to future server [a1|tcp://127.0.0.1:3]",
                              "connecting to future server [a1|tcp://127.0.0.1:1]"};
    const Strings seen = connecting();
    // The client keeps cycling while the test reads the log, so more than four lines may be there
    // and just the first four are compared.
    EXPECT_EQ(expected, Strings(seen.begin(), seen.begin() + 4));
    // Four attempts have three time-outs between them; later ones may already have been added.
    EXPECT_LE(3u, lines("INFO", "connecting to future server timeout "));
    EXPECT_LE(1, fronts[0]->attempts());  // the address was found as registered
}

TEST_F(FutureClientTest, LoginSendsTheCachedSubscriptionsAndCountsDecideUnsubscribing) {
    auto front = ScriptedFront::open("tcp://127.0.0.1:7");
    auto c = make(frontAccount({"127.0.0.1:7"}));
    // Not started yet, so the subscription is just counted and waits for the login.
    onControl([&] { c->subscribe({"rb"}); });
    EXPECT_EQ(1u, lines("INFO", "cache subscribe req, connection with [a1] not established, contract: rb"));
    onControl([&] { c->start(); });
    ASSERT_TRUE(waitUntil([&] { return owner->loggedIn == 1; }));
    ASSERT_EQ(1u, front->logins().size());
    EXPECT_EQ("9999", front->logins()[0].brokerId);
    EXPECT_EQ("001", front->logins()[0].userId);
    EXPECT_EQ("pw", front->logins()[0].password);
    EXPECT_TRUE(c->isLoggedIn());
    // The owner's instruments are counted once more, then every counted one is requested.
    EXPECT_EQ((Strings{"+cu", "+cu", "+rb"}), front->requests());
    // The count is of instruments, "cu" and "rb", not of the three requests sent.
    EXPECT_EQ(1u, lines("INFO", "subscribe cached request to vendor a1, cnt: 2"));

    // The count of "rb" goes from 1 to 2 and back to 1. It doesn't reach zero, so the front still
    // has its three requests.
    onControl([&] {
        c->subscribe({"rb"});
        c->unsubscribe({"rb"});
    });
    EXPECT_EQ(3u, front->requests().size());
    // Now "rb" falls from 1 to 0, which sends the request and drops its entry. "ag" had no count
    // and gains none; "cu" stands at 1 although it was requested twice.
    onControl([&] { c->unsubscribe({"rb", "ag"}); });
    EXPECT_EQ("-rb", front->requests().back());
    EXPECT_EQ((std::map<std::string, int>{{"cu", 1}}), c->counts());
    EXPECT_EQ(1u, lines("INFO", "request unsubscribe success, vendor: a1, contract: rb"));

    front->pushTick(qtest::tick("cu", "20240105", "09:30:05", 500, 71000));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(ticksLock);
        return ticks.size() == 1;
    }));
    // Read without the lock, which is fine once the single pushed tick has arrived, as nothing
    // else is added.
    EXPECT_EQ(71000, ticks[0].LastPrice);
    EXPECT_STREQ("09:30:05", ticks[0].UpdateTime);
}

TEST_F(FutureClientTest, UnsubscribeWhileDisconnectedOnlyDropsTheCount) {
    auto front = ScriptedFront::open("tcp://127.0.0.1:7");
    front->setMode(ScriptedFront::Mode::Refuse);
    auto c = make(frontAccount({"127.0.0.1:7"}));
    // All three calls share one task, so no login or disconnect handled on the control thread can
    // come between them.
    onControl([&] {
        c->start();
        c->subscribe({"rb"});
        c->unsubscribe({"rb"});
    });
    EXPECT_EQ(1u, lines("INFO", "ignore unsubscribe request for disconnected, vendor: a1, contract: rb"));
    EXPECT_TRUE(c->counts().empty());
    // A refusing front is reported after the API's pause, and the client moves on.
    ASSERT_TRUE(waitUntil([&] { return owner->disconnected >= 1; }));
    // A lower bound, because the client goes on reconnecting and may be refused again before the
    // check.
    EXPECT_LE(1u, lines("INFO", ">>> disconnected to future server [a1], Failed to read from future server, auto reconnecting..."));
    EXPECT_TRUE(front->requests().empty());
}

TEST_F(FutureClientTest, DisconnectsAndErrorsRebuildOnTheNextFront) {
    auto f1 = ScriptedFront::open("tcp://127.0.0.1:1");
    auto f2 = ScriptedFront::open("tcp://127.0.0.1:2");
    auto c = make(frontAccount({"127.0.0.1:1", "127.0.0.1:2"}));
    onControl([&] { c->start(); });
    ASSERT_TRUE(waitUntil([&] { return owner->loggedIn == 1; }));

    // The warning is logged and nothing more: the single disconnect counted below comes from the
    // next call.
    f1->heartBeatWarning(12);
    f1->disconnect(8193);
    ASSERT_TRUE(waitUntil([&] { return owner->loggedIn == 2; }));
    EXPECT_EQ(1, owner->disconnected);
    EXPECT_EQ(1u, f2->logins().size());
    EXPECT_EQ(1u, lines("INFO", "No HeartBeat For 12 sec"));
    EXPECT_EQ(1u, lines("INFO", ">>> disconnected to future server [a1], Failed to receive heartbeat message from "
                                "future server, auto reconnecting..."));

    // Reason 1 has no text of its own. With two addresses the next front after the second is the
    // first again, hence its second login.
    f2->disconnect(1);
    ASSERT_TRUE(waitUntil([&] { return owner->loggedIn == 3; }));
    EXPECT_EQ(1u, lines("INFO", ">>> disconnected to future server [a1], unknown error, auto reconnecting..."));
    EXPECT_EQ(2u, f1->logins().size());

    // An error response makes the client rebuild just as a disconnect does, so the proof is
    // another login at the other front.
    f1->raiseError(7, "bad");
    ASSERT_TRUE(waitUntil([&] { return f2->logins().size() == 2; }));
    EXPECT_EQ(1u, lines("ERROR", "error response from recv, err_id: 7, err_msg: bad"));
    // Two disconnects and one error response make three lines, split between the two handlers'
    // names.
    EXPECT_LE(3u, lines("DEBUG", "mdquoter::fuvss::FutureClient::OnFrontDisconnected : about to start.") +
                      lines("DEBUG", "mdquoter::fuvss::FutureClient::OnRspError : about to start."));
}

TEST_F(FutureClientTest, LoginAnswers) {
    auto front = ScriptedFront::open("tcp://127.0.0.1:7");
    front->setLoginParts(3);
    auto c = make(frontAccount({"127.0.0.1:7"}));
    onControl([&] { c->start(); });
    ASSERT_TRUE(waitUntil([&] { return owner->loggedIn == 3; }));  // every part tells the owner
    EXPECT_EQ(1u, lines("INFO", ">>> login succeed, vendor: a1, broker_id: 9999, user_id: 001"));
    EXPECT_EQ((Strings{"+cu", "+cu"}), front->requests());  // the login's requests once

    auto refusing = ScriptedFront::open("tcp://127.0.0.1:8");
    refusing->setLoginError(3, "bad password");
    auto d = make(frontAccount({"127.0.0.1:8"}));
    onControl([&] { d->start(); });
    // A refused login doesn't reach the owner, so the log is what the test can wait for. The owner
    // is shared by both clients, and its count must stay at the 3 of the first.
    ASSERT_TRUE(waitUntil([&] {
        return lines("INFO", "login failed, err_id: 3, err_msg: bad password, vendor: a1, broker_id: 9999, "
                             "user_id: 001") == 1;
    }));
    EXPECT_FALSE(d->isLoggedIn());
    EXPECT_EQ(3, owner->loggedIn);
    EXPECT_TRUE(refusing->requests().empty());
}

TEST_F(FutureClientTest, FlowFoldersAreMadeAndFailuresRetryAtTheTimeOut) {
    auto front = ScriptedFront::open("tcp://127.0.0.1:7");
    const std::string base = dataDir.file("DuDizirArevov");
    ASSERT_FALSE(std::filesystem::exists(base));

    // The lock file cannot be opened: no API object, another try at each time-out.
    std::filesystem::create_directories(base + "/sfit.lock");
    auto c = make(frontAccount({"127.0.0.1:7"}), 30ms);
    onControl([&] { c->start(); });
    ASSERT_TRUE(waitUntil([&] { return log.find("cannot open lock file " + base + "/sfit.lock") != "" &&
                                       lines("INFO", "connecting to future server timeout ") >= 2; }));
    EXPECT_EQ(0, front->attempts());

    // The API cannot be made: the same.
    ScriptedFront::setCreateFails(true);
    // Creation is made to fail before the lock file's path is freed. The client retries every 30
    // ms meanwhile, and in the other order a try could slip through and connect.
    std::filesystem::remove(base + "/sfit.lock");
    ASSERT_TRUE(waitUntil([&] { return log.find("cannot create market data API [a1]") != ""; }));
    EXPECT_EQ(0, front->attempts());

    ScriptedFront::setCreateFails(false);
    // No new start is needed: the next retry finds both obstacles gone.
    ASSERT_TRUE(waitUntil([&] { return owner->loggedIn == 1; }));
    EXPECT_TRUE(std::filesystem::is_regular_file(base + "/sfit.lock"));
    size_t flows = 0;
    for (const auto& entry : std::filesystem::directory_iterator(base + "/md_flow")) {
        // A result of 0 means the name begins with the broker id and the account name.
        EXPECT_EQ(0u, entry.path().filename().string().rfind("9999_a1_", 0));
        ++flows;
    }
    EXPECT_LE(2u, flows);  // one per attempt that got past the lock file, each with its own number
}

// A relative XDG_DATA_HOME doesn't count as a data folder, and without HOME there is nothing to
// fall back on.
TEST_F(FutureClientTest, WithoutADataFolderNoApiIsMade) {
    ::setenv("XDG_DATA_HOME", "relative", 1);
    const char* home = std::getenv("HOME");
    const std::string oldHome = home ? home : "";
    ::unsetenv("HOME");
    auto front = ScriptedFront::open("tcp://127.0.0.1:7");
    auto c = make(frontAccount({"127.0.0.1:7"}));
    onControl([&] { c->start(); });
    // HOME can be restored already, as the start has run to its end inside onControl. TearDown
    // takes care of XDG_DATA_HOME.
    if (!oldHome.empty()) ::setenv("HOME", oldHome.c_str(), 1);
    EXPECT_EQ(1u, lines("ERROR", "no application data folder: the market data API cannot be made"));
    EXPECT_EQ(0, front->attempts());
}

TEST_F(FutureClientTest, AccountsTheLoginRecordCannotCarryAreRefused) {
    auto front = ScriptedFront::open("tcp://127.0.0.1:7");
    // The first three cases are one character too long: 11, 16 and 8 + 33 = 41, against the 10, 15
    // and 40 accepted below. The others hold characters unfit for a folder name or a log line, and
    // broker id and name both go into the flow folder's name.
    struct Case {
        const char* what;
        std::string name, broker, user, password;
    } cases[] = {
        {"broker id", "a1", std::string(11, 'b'), "001", "secret-1"},
        {"user id", "a1", "9999", std::string(16, 'u'), "secret-2"},
        {"password", "a1", "9999", "001", "secret-3" + std::string(33, 'p')},
        {"slash in broker id", "a1", "99/99", "001", "secret-4"},
        {"backslash in name", "a\\1", "9999", "001", "secret-5"},
        {"control character in name", "a\n1", "9999", "001", "secret-6"},
    };
    for (const Case& k : cases) {
        CTPConnInfo info = frontAccount({"127.0.0.1:7"});
        info.name = k.name;
        info.brokerId = k.broker;
        info.investorId = k.user;
        info.password = k.password;
        // Taken before the client is made, so the difference covers all it logs. Two lines exactly
        // also show that a refusal isn't retried within the start.
        const size_t before = log.lines().size();
        auto c = make(info);
        onControl([&] { c->start(); });
        const auto all = log.lines();
        ASSERT_EQ(before + 2, all.size()) << k.what;  // the start line and one refusal
        EXPECT_EQ("ERROR", all.back().level) << k.what;
        EXPECT_EQ(0u, all.back().text.find("refused future account")) << k.what;
        // Each password above contains "secret", so finding that word would mean the log gives the
        // password away.
        EXPECT_EQ(std::string::npos, all.back().text.find("secret")) << k.what;
        EXPECT_EQ(std::string::npos, all.back().text.find('\n')) << k.what;
        EXPECT_FALSE(c->isStarted()) << k.what;
    }
    EXPECT_EQ(0, front->attempts());

    // The longest texts the record holds pass whole.
    CTPConnInfo longest = frontAccount({"127.0.0.1:7"});
    longest.brokerId = std::string(10, 'b');
    longest.investorId = std::string(15, 'u');
    longest.password = std::string(40, 'p');
    auto c = make(longest);
    onControl([&] { c->start(); });
    ASSERT_TRUE(waitUntil([&] { return front->logins().size() == 1; }));
    EXPECT_EQ(longest.brokerId, front->logins()[0].brokerId);
    EXPECT_EQ(longest.investorId, front->logins()[0].userId);
    EXPECT_EQ(longest.password, front->logins()[0].password);
}

}  // namespace

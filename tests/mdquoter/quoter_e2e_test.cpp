// The whole quoter on scripted fronts: "reloadConfig" with two accounts, then a subscriber of the
// whole record gets its snapshot and the live ticks with its own market.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "FuvssTestUtil.h"
#include "HubFixture.h"
#include "TempDir.h"
#include "fuvss/FutureVss.h"
#include "mdapi/ScriptedFront.h"

namespace {

using namespace rpctest;
using mdapi::ScriptedFront;
using qtest::arr;
using qtest::obj;

class QuoterEndToEndTest : public qtest::HubFixture {
protected:
    void SetUp() override {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        if (xdg != nullptr) oldXdg = xdg;
        ::setenv("XDG_DATA_HOME", dataDir.path().c_str(), 1);
        mdapi::setTimings(mdapi::Timings{20ms});
        open("[mdquoter]\nlisten_address=127.0.0.1:0\nplatform_id=5\n"
             "[fuvss]\nstart=1\ndata_source=vde\nl1_data_cache_dir=md_flow\n",
             [](const std::string& name) { return std::make_shared<mdquoter::fuvss::FutureVss>(name); });
    }
    void TearDown() override {
        std::vector<std::weak_ptr<mdquoter::VssModule>> modules;
        if (parts.manager)
            for (const auto& m : parts.manager->modules()) modules.push_back(m);
        HubFixture::TearDown();
        // Nothing left queued on a module's own services may keep it alive past the shutdown.
        for (const auto& m : modules) EXPECT_TRUE(m.expired());
        mdapi::setTimings(mdapi::Timings());
        if (oldXdg.empty())
            ::unsetenv("XDG_DATA_HOME");
        else
            ::setenv("XDG_DATA_HOME", oldXdg.c_str(), 1);
    }

    static bool requested(const std::shared_ptr<ScriptedFront>& front, const std::string& request) {
        const auto all = front->requests();
        return std::find(all.begin(), all.end(), request) != all.end();
    }

    krtest::TempDir dataDir;
    std::string oldXdg;
    std::shared_ptr<ScriptedFront> f1 = ScriptedFront::open("tcp://127.0.0.1:11");
    std::shared_ptr<ScriptedFront> f2 = ScriptedFront::open("tcp://127.0.0.1:12");
};

bson::BSONObj sub(const std::string& market, long long period) {
    return obj("market", market, "stock", "rb2405", "metaId", 1010, "period", period);
}

TEST_F(QuoterEndToEndTest, ReloadedAccountsFeedTheSubscribers) {
    auto c = connect();
    auto status = recorder();
    c->post("subscribeStatus", bson::BSONObj(), status->callback());
    ASSERT_TRUE(status->waitFor(1));
    EXPECT_FALSE(status->at(0).result["isAllDown"].boolean());

    const auto infos = arr(obj("name", "a1", "brokerId", "9999", "investorId", "001", "password", "pw1", "addrs",
                               arr("127.0.0.1:11")),
                           obj("name", "a2", "brokerId", "9999", "investorId", "002", "password", "pw2", "addrs",
                               arr("tcp://127.0.0.1:12")));
    EXPECT_EQ(obj("success", true), call(c, "reloadConfig", obj("platform_id", 5, "infos", infos)));
    ASSERT_TRUE(nettest::waitUntil([&] { return f1->logins().size() == 1 && f2->logins().size() == 1; }));
    EXPECT_EQ("002", f2->logins()[0].userId);
    ASSERT_TRUE(status->waitFor(2));  // the first login of the new clients
    EXPECT_FALSE(status->at(1).result["isAllDown"].boolean());

    auto live = recorder();
    subscribe(c, sub("SHFE", 0), live);
    ASSERT_TRUE(nettest::waitUntil([&] { return requested(f1, "+rb2405") && requested(f2, "+rb2405"); }));

    // Both accounts deliver each tick; the subscriber gets it once.
    for (int n = 0; n < 2; ++n) {
        const auto t = qtest::tick("rb2405", "20240105", n == 0 ? "09:30:05" : "09:30:06", 0, 3800 + n);
        f1->pushTick(t);
        f2->pushTick(t);
    }
    ASSERT_TRUE(live->waitFor(2));
    for (int n = 0; n < 2; ++n) {
        const bson::BSONObj m = live->at(n).result;
        EXPECT_EQ("SHFE", m["F"].Obj()["M"].str());
        EXPECT_EQ(1010, m["F"].Obj()["I"].numberInt());
        EXPECT_EQ(n + 1, m["C"].Obj()["Q"].numberLong());
        EXPECT_EQ(3800 + n, m["C"].Obj()["LastPrice"].numberDouble());
    }

    // A later subscriber with its own market and a period gets the snapshot, and no live data.
    auto minute = recorder();
    subscribe(c, sub("DCE", 60), minute);
    ASSERT_TRUE(minute->waitFor(1));
    EXPECT_EQ("DCE", minute->at(0).result["F"].Obj()["M"].str());
    EXPECT_EQ(3, minute->at(0).result["C"].Obj()["Q"].numberLong());
    EXPECT_EQ(3801, minute->at(0).result["C"].Obj()["LastPrice"].numberDouble());

    f1->pushTick(qtest::tick("rb2405", "20240105", "09:30:07", 0, 3802));
    ASSERT_TRUE(live->waitFor(3));
    EXPECT_EQ(4, live->at(2).result["C"].Obj()["Q"].numberLong());
    barrier(c);
    EXPECT_EQ(1u, minute->size());
    EXPECT_EQ(3u, live->size());
}

// Requests a subscriber's handler leaves for the control thread, which has stopped (the quoter
// shutting down): they stay queued, and the module is still freed (the fixture's check).
TEST_F(QuoterEndToEndTest, RequestsQueuedOnAStoppedModuleDoNotKeepItAlive) {
    const auto module = parts.manager->getModule("SF");
    ASSERT_TRUE(module);
    module->stop();
    auto c = connect();
    auto live = recorder();
    subscribe(c, sub("SHFE", 0), live);
    barrier(c);
    EXPECT_TRUE(nettest::waitUntil([&] { return !parts.manager->isStockUnsubscribed("rb2405"); }));
}

}  // namespace

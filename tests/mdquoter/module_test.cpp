// The manager's module table and the module base, without a hub.
#include <gtest/gtest.h>

#include "NetTestUtil.h"
#include "QuoterTestUtil.h"
#include "VssManager.h"

namespace {

using nettest::waitUntil;
using qtest::RecordingModule;

TEST(ModuleTest, TheFuturesSectionDecidesWhetherModuleSFExists) {
    // Exactly start=1 creates the module; 0, 2 and a missing key do not. In the fifth case the
    // repeated header drops start, so the data source alone is not enough. Section and key names
    // are matched without regard to case.
    struct Case {
        const char* ini;
        bool created;
        bool vde;
    } cases[] = {
        {"[fuvss]\nstart=1\ndata_source=vde\n", true, true},
        {"[FUVSS]\nStart=1\ndata_source=other\n", true, false},
        {"[fuvss]\nstart=0\ndata_source=vde\n", false, false},
        {"[fuvss]\nstart=2\n", false, false},
        {"[fuvss]\nstart=1\n[fuvss]\ndata_source=vde\n", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        qtest::LogCapture log("mdquoter");
        auto cfg = std::make_shared<utils::Configuration>("", true);
        cfg->parse(c.ini);
        std::shared_ptr<RecordingModule> made;
        // The factory also stores the module in made, because the flags checked below belong to
        // RecordingModule and not to what getModule() returns.
        auto manager = std::make_shared<mdquoter::CVssManager>(
            nullptr, cfg, log4cxx::Logger::getLogger("mdquoter"),
            [&](const std::string& name) { return made = std::make_shared<RecordingModule>(name); });
        manager->start();
        EXPECT_EQ(c.created, manager->getModule("SF") != nullptr) << c.ini;
        EXPECT_EQ(nullptr, manager->getModule("XX"));
        // Also checks the negative cases: a module that is switched off leaves no empty entry in
        // the table.
        EXPECT_EQ(c.created ? 1u : 0u, manager->modules().size());
        if (c.created) {
            EXPECT_EQ(made, manager->getModule("SF"));
            const std::string line = std::string("SF market data source type: ") + (c.vde ? "vde" : "other");
            // Start-up goes on in the module's own thread after start() has returned, so the log
            // line has to be waited for. The count must be exactly 1, which also rules out a
            // second start-up.
            ASSERT_TRUE(waitUntil([&] { return log.count("INFO", line) == 1; })) << c.ini;
            // The line is written on the module's thread before the flag is set: wait for both.
            EXPECT_TRUE(waitUntil([&] { return made->dataSourceOn() == c.vde && made->vdeStarts() == (c.vde ? 1 : 0); }))
                << c.ini;
        }
        // The module has threads of its own, so it is shut down while log and made still exist.
        manager->shutdown();
    }
}

TEST(ModuleTest, MessageCountersArePerKindAndInstrument) {
    RecordingModule module("SF");
    // Numbers start at 1 and belong to the pair of kind and instrument. The two calls in between,
    // for another kind and another instrument, do not disturb the count, which goes on with 3.
    EXPECT_EQ(1, module.nextSeq(1000, "rb2405"));
    EXPECT_EQ(2, module.nextSeq(1000, "rb2405"));
    EXPECT_EQ(1, module.nextSeq(1004, "rb2405"));
    EXPECT_EQ(1, module.nextSeq(1000, "cu2405"));
    EXPECT_EQ(3, module.nextSeq(1000, "rb2405"));

    // Counted from two threads, no number is handed out twice.
    std::vector<int64_t> got[2];
    auto count = [&](int t) {
        for (int i = 0; i < 500; ++i) got[t].push_back(module.nextSeq(1010, "ag"));
    };
    std::thread a(count, 0), b(count, 1);
    a.join();
    b.join();
    std::set<int64_t> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    // 1000 different numbers with 1 as the smallest and 1000 as the largest can only be 1 to 1000
    // without a gap, so no increment was lost either.
    EXPECT_EQ(1000u, all.size());
    EXPECT_EQ(1, *all.begin());
    EXPECT_EQ(1000, *all.rbegin());
}

TEST(ModuleTest, ModuleServicesRunOnTheirOwnThreads) {
    auto cfg = std::make_shared<utils::Configuration>("", true);
    // No data source is named; start=1 is enough for the module and its threads to exist.
    cfg->parse("[fuvss]\nstart=1\n");
    auto manager = std::make_shared<mdquoter::CVssManager>(nullptr, cfg, log4cxx::Logger::getLogger("mdquoter"),
                                                           [](const std::string& name) {
                                                               return std::make_shared<RecordingModule>(name);
                                                           });
    manager->start();
    auto module = manager->getModule("SF");
    ASSERT_TRUE(module);
    // The handlers use these promises by reference. The two get() calls below wait until both
    // values are set, so neither handler can still be pending when the promises go out of scope.
    std::promise<std::thread::id> control, worker;
    boost::asio::post(module->controlService(), [&] { control.set_value(std::this_thread::get_id()); });
    boost::asio::post(module->workerService(), [&] { worker.set_value(std::this_thread::get_id()); });
    const auto controlId = control.get_future().get();
    const auto workerId = worker.get_future().get();
    // Three different threads: work on one service does not hold up the other, and neither runs
    // inside the caller. Data used from both services therefore needs protection.
    EXPECT_NE(controlId, workerId);
    EXPECT_NE(std::this_thread::get_id(), controlId);
    EXPECT_NE(std::this_thread::get_id(), workerId);
    // Comes after both results are in, so the shutdown cannot discard a handler that the test is
    // still waiting for.
    manager->shutdown();
}

}  // namespace

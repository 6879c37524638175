#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "utils/LogCenter.h"
#include "utils/LoopThread.h"

namespace {

using utils::EOnThrow;
using utils::LoopThread;
using utils::LoopThreadPool;

std::string currentThreadName() {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Runs f on the loop and returns what it gives.
template <class F>
auto onLoop(LoopThreadPool& loop, F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(loop.io(), [&task] { task(); });
    return result.get();
}

TEST(LoopThread, ThreadsCarryTheNameCutToFifteenCharacters) {
    LoopThread single("krCenter", EOnThrow::RunAgain);
    single.start();
    EXPECT_EQ(onLoop(single, currentThreadName), "krCenter");

    LoopThread longName("a-name-of-twenty-chars", EOnThrow::RunAgain);
    longName.start();
    EXPECT_EQ(onLoop(longName, currentThreadName), "a-name-of-twent");

    // Each pool thread adds its index; all of them are seen once each pool thread waits for the rest.
    LoopThreadPool pool("krPortalPoolName", EOnThrow::EndProcess);
    constexpr int kThreads = 3;
    std::mutex lock;
    std::condition_variable allIn;
    std::set<std::string> names;
    for (int i = 0; i < kThreads; ++i) {
        boost::asio::post(pool.io(), [&] {
            std::unique_lock<std::mutex> hold(lock);
            names.insert(currentThreadName());
            allIn.notify_all();
            allIn.wait(hold, [&] { return names.size() == kThreads; });
        });
    }
    pool.start(kThreads);
    {
        std::unique_lock<std::mutex> hold(lock);
        allIn.wait(hold, [&] { return names.size() == kThreads; });
    }
    pool.stop();
    EXPECT_EQ(names, (std::set<std::string>{"krPortalPoolNa0", "krPortalPoolNa1", "krPortalPoolNa2"}));
}

// The report runs in the catch block: it sees the text of the exception that escaped.
struct ThrowCase {
    const char* name;
    EOnThrow policy;
    bool laterWorkRuns;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class ThrowPolicy : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ThrowPolicy, ReportsAndRunsOnOrEndsTheThread) {
    std::promise<std::string> reported;
    LoopThread loop("krThrow", GetParam().policy, [&reported] { reported.set_value(utils::exceptionText()); });
    std::atomic<bool> laterRan{false};
    boost::asio::post(loop.io(), [] { throw std::runtime_error("handler failed"); });
    boost::asio::post(loop.io(), [&laterRan] { laterRan = true; });
    loop.start();
    EXPECT_EQ(reported.get_future().get(), "handler failed");
    if (GetParam().laterWorkRuns) {
        // The same thread goes on with the queue after the throw.
        EXPECT_EQ(onLoop(loop, currentThreadName), "krThrow");
        EXPECT_TRUE(laterRan);
    } else {
        // The thread has ended although the guard still holds the service.
        loop.wait();
        EXPECT_FALSE(laterRan);
        EXPECT_FALSE(loop.io().stopped());
    }
}

INSTANTIATE_TEST_SUITE_P(LoopThread, ThrowPolicy,
                         ::testing::Values(ThrowCase{"RunAgain", EOnThrow::RunAgain, true},
                                           ThrowCase{"Stop", EOnThrow::Stop, false}),
                         [](const ::testing::TestParamInfo<ThrowCase>& info) { return info.param.name; });

TEST(LoopThreadDeathTest, EndProcessLetsTheExceptionEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            LoopThread loop("krEnd", EOnThrow::EndProcess);
            boost::asio::post(loop.io(), [] { throw std::runtime_error("handler failed"); });
            loop.start();
            loop.wait();
        },
        "handler failed");
}

// stop: the guard goes, the service stops (queued work is dropped), the threads are joined;
// finish: the same without the stop, so the queue runs first.
TEST(LoopThread, StopDropsTheQueueFinishRunsIt) {
    for (const bool drain : {false, true}) {
        LoopThreadPool pool("krEnd", EOnThrow::RunAgain);
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        std::promise<void> entered;
        std::atomic<int> ran{0};
        boost::asio::post(pool.io(), [&entered, open] {
            entered.set_value();
            open.wait();
        });
        for (int i = 0; i < 5; ++i) boost::asio::post(pool.io(), [&ran] { ++ran; });
        pool.start(1);
        entered.get_future().wait();
        std::thread ender([&] { drain ? pool.finish() : pool.stop(); });
        // The end is under way (stopped, for stop) while the first handler still blocks the thread.
        if (!drain) {
            while (!pool.io().stopped()) std::this_thread::yield();
        }
        gate.set_value();
        ender.join();
        EXPECT_FALSE(pool.started());
        EXPECT_EQ(ran, drain ? 5 : 0) << (drain ? "finish" : "stop");
        // A start after the end starts nothing.
        pool.start(1);
        EXPECT_FALSE(pool.started());
    }
}

// The owner keeps a loop thread whose last handler frees it: the owner goes on the loop thread,
// which detaches itself and ends after whenEnded.
TEST(LoopThread, StopFromItsOwnHandlerDetachesAndOutlivesTheOwner) {
    struct Owner {
        LoopThread loop{"krSelf", EOnThrow::RunAgain};
        std::promise<std::thread::id>* freedOn = nullptr;
        ~Owner() {
            loop.stop();
            freedOn->set_value(std::this_thread::get_id());
        }
    };
    std::promise<std::thread::id> freedOn;
    std::promise<void> ended;
    std::promise<std::thread::id> loopThread;
    std::promise<void> released;
    std::shared_future<void> testLetGo = released.get_future().share();
    {
        auto owner = std::make_shared<Owner>();
        owner->freedOn = &freedOn;
        boost::asio::post(owner->loop.io(), [&loopThread, testLetGo, raw = owner.get()] {
            testLetGo.wait();
            loopThread.set_value(std::this_thread::get_id());
            EXPECT_TRUE(raw->loop.runsHere());
            raw->loop.releaseWork();
        });
        // The thread holds the owner until its loop ends.
        owner->loop.start([owner, &ended]() mutable {
            owner.reset();
            ended.set_value();
        });
    }
    released.set_value();
    ended.get_future().wait();
    EXPECT_EQ(freedOn.get_future().get(), loopThread.get_future().get());
}

TEST(LoopThread, StopInsideAHandlerEndsTheLoopWithoutJoiningItself) {
    LoopThread loop("krSelf", EOnThrow::RunAgain);
    std::atomic<bool> laterRan{false};
    std::promise<void> stopped;
    boost::asio::post(loop.io(), [&] {
        loop.stop();
        stopped.set_value();
    });
    boost::asio::post(loop.io(), [&laterRan] { laterRan = true; });
    loop.start();
    stopped.get_future().wait();
    loop.wait();
    EXPECT_FALSE(loop.started());
    EXPECT_FALSE(laterRan);
}

TEST(LoopThread, RunLockIsHeldWhileTheLoopRuns) {
    auto runLock = std::make_shared<std::mutex>();
    LoopThread loop("krLink", EOnThrow::EndProcess);
    loop.setRunLock(runLock);
    loop.start();
    onLoop(loop, [] { return 0; });
    EXPECT_FALSE(runLock->try_lock());
    loop.stop();
    EXPECT_TRUE(runLock->try_lock());
    runLock->unlock();
}

}  // namespace

// Posts made while a batch is open wait for the outermost batch to close, then leave as one
// handler per service, in the order made; with no batch open they leave at once. A piece that
// throws leaves the pieces after it to a handler of their own.
TEST(PostBatch, GathersPostsPerServiceUntilTheOutermostBatchCloses) {
    boost::asio::io_context a, b;
    std::vector<std::string> ran;
    auto piece = [&ran](std::string name) { return [&ran, name] { ran.push_back(name); }; };

    utils::PostBatch::post(a, piece("alone"));
    EXPECT_EQ(a.poll(), 1u);
    a.restart();
    {
        const utils::PostBatch outer;
        utils::PostBatch::post(a, piece("a1"));
        utils::PostBatch::post(b, piece("b1"));
        {
            const utils::PostBatch inner;
            utils::PostBatch::post(a, piece("a2"));
        }
        utils::PostBatch::post(a, piece("a3"));
        EXPECT_EQ(a.poll(), 0u);
        a.restart();
    }
    EXPECT_EQ(a.poll(), 1u);
    EXPECT_EQ(b.poll(), 1u);
    EXPECT_EQ(ran, std::vector<std::string>({"alone", "a1", "a2", "a3", "b1"}));

    a.restart();
    ran.clear();
    {
        const utils::PostBatch batch;
        utils::PostBatch::post(a, piece("before"));
        utils::PostBatch::post(a, [] { throw std::runtime_error("piece"); });
        utils::PostBatch::post(a, piece("after"));
    }
    EXPECT_THROW(a.poll(), std::runtime_error);
    EXPECT_EQ(ran, std::vector<std::string>({"before"}));
    a.restart();
    EXPECT_EQ(a.poll(), 1u);
    EXPECT_EQ(ran, std::vector<std::string>({"before", "after"}));
}

// A counted post is counted once its handler is in the service's queue: when the outermost batch
// closes, or at once with no batch open.
TEST(PostBatch, ACountedPostIsCountedOnceQueued) {
    boost::asio::io_context io;
    std::atomic<std::uint64_t> posted{0};
    utils::PostBatch::post(io, [] {}, &posted);
    EXPECT_EQ(posted, 1u);
    {
        const utils::PostBatch batch;
        utils::PostBatch::post(io, [] {}, &posted);
        utils::PostBatch::post(io, [] {});
        utils::PostBatch::post(io, [] {}, &posted);
        EXPECT_EQ(posted, 1u);
    }
    EXPECT_EQ(posted, 3u);
    EXPECT_EQ(io.poll(), 2u);
}

// A loop that spins after its handlers runs work that arrives meanwhile at once and ends at
// once when stopped or finished: the spin is far longer than either may take.
TEST(LoopThread, IdleSpinEndsWhenWorkArrivesOrTheLoopEnds) {
    using Clock = std::chrono::steady_clock;
    for (const bool finish : {false, true}) {
        LoopThread loop("krSpin", EOnThrow::RunAgain);
        std::atomic<std::uint64_t> posted{0}, taken{0};
        loop.setIdleSpin(std::chrono::seconds(30), [&] { return posted.load() != taken.load(); });
        loop.start();
        for (int round = 0; round < 3; ++round) {
            std::promise<void> ran;
            // The first post wakes the sleeping loop; the later ones come while it spins after it.
            const Clock::time_point sent = Clock::now();
            utils::PostBatch::post(
                loop.io(),
                [&] {
                    ++taken;
                    ran.set_value();
                },
                &posted);
            ran.get_future().wait();
            EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5)) << "round " << round << ", finish " << finish;
        }
        const Clock::time_point ending = Clock::now();
        if (finish)
            loop.finish();
        else
            loop.stop();
        EXPECT_LT(Clock::now() - ending, std::chrono::seconds(5)) << "finish " << finish;
    }
}

/*
 * Checks that the mutex counts its owner's entries and keeps other threads out until the last one
 * is undone. One test steps through the depth by hand, the other puts four threads in contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/SpinRecursiveMutex.h"

namespace {

TEST(SpinRecursiveMutex, TheOwnerEntersAgainAndOthersWaitUntilTheLastUnlock) {
    utils::SpinRecursiveMutex m;
    m.lock();
    ASSERT_TRUE(m.try_lock());
    m.lock();
    // Runs on a thread of its own, because the owner's try_lock would succeed at any depth.
    const auto tryElsewhere = [&m] {
        return std::async(std::launch::async, [&m] {
                   const bool got = m.try_lock();
                   if (got) m.unlock();
                   return got;
               })
            .get();
    };
    m.unlock();
    m.unlock();
    // Three locks less two unlocks leave one entry held.
    EXPECT_FALSE(tryElsewhere());
    m.unlock();
    EXPECT_TRUE(tryElsewhere());
}

TEST(SpinRecursiveMutex, HoldsOutEveryOtherThreadUnderContention) {
    // Holds long and short by turns, so that waiters both spin through and fall back to sleeping.
    utils::SpinRecursiveMutex m;
    // Deliberately not atomic: only the mutex protects it, so lost updates would leave it below 4
    // * 2000 = 8000.
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                std::lock_guard outer(m);
                std::lock_guard inner(m);
                if (inside.fetch_add(1) != 0) overlapped = true;
                ++counter;
                if ((i + t) % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                inside.fetch_sub(1);
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, 8000);
}

}  // namespace

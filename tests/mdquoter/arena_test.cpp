// The frame arena: blocks handed out, given back and prepared again by its housekeeping thread,
// with the memory of every live allocation left alone meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "FrameArena.h"

namespace {

using mdquoter::FrameArena;

struct Piece {
    char* at;
    size_t size;
    char fill;
};

void expectIntact(const Piece& p) {
    ASSERT_TRUE(std::all_of(p.at, p.at + p.size, [&](char c) { return c == p.fill; })) << p.size;
}

TEST(FrameArenaTest, ManyBlocksComeAndGoWhileTheLiveOnesKeepTheirBytes) {
    std::mt19937 random(7);
    // Three rounds of some 20 blocks each, about half given back in random order in between:
    // blocks are recycled, kept while unused and taken up again as the rounds go.
    std::vector<Piece> live;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 40000; ++i) {
            const size_t size = 16 + random() % 2000;
            Piece p{static_cast<char*>(FrameArena::allocate(size)), size, char('a' + random() % 26)};
            std::memset(p.at, p.fill, p.size);
            live.push_back(p);
        }
        std::shuffle(live.begin(), live.end(), random);
        const size_t keep = live.size() / 2;
        for (size_t i = keep; i < live.size(); ++i) FrameArena::release(live[i].at, live[i].size);
        live.resize(keep);
        FrameArena::settle();
        for (const Piece& p : live) expectIntact(p);
    }
    // A request too large for a block comes from the heap and goes back there.
    const size_t large = size_t(1) << 20;
    char* big = static_cast<char*>(FrameArena::allocate(large));
    std::memset(big, 'z', large);
    FrameArena::release(big, large);
    for (const Piece& p : live) FrameArena::release(p.at, p.size);
    FrameArena::settle();
}

TEST(FrameArenaTest, HandedOverWorkRunsInOrderOffTheCallersThread) {
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 5; ++i) {
        FrameArena::dispose([&, i] {
            std::lock_guard<std::mutex> guard(lock);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    FrameArena::settle();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
    for (const auto& id : threads) EXPECT_NE(std::this_thread::get_id(), id);
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "utils/HugePageArena.h"

using utils::HugePageArena;

namespace {

constexpr size_t kMb = size_t(1) << 20;
constexpr size_t kChunk = 4 * kMb;

uintptr_t at(void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

// Carves follow one another in a chunk that starts on a huge page; each is writable to its end.
TEST(HugePageArenaTest, CarvesInTurnFromAlignedChunks) {
    HugePageArena arena(kChunk);
    void* a = arena.carve(kMb, 4096);
    void* b = arena.carve(kMb, 4096);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(at(a) % HugePageArena::kHugePage, 0u);
    EXPECT_EQ(at(b), at(a) + kMb);
    std::memset(a, 0xA5, 2 * kMb);

    // An odd size leaves the next carve to round up to its alignment.
    void* c = arena.carve(100, 8);
    void* d = arena.carve(kMb, 8192);
    EXPECT_EQ(at(c), at(a) + 2 * kMb);
    EXPECT_EQ(at(d), at(a) + 2 * kMb + 8192);
    std::memset(d, 0x5A, kMb);

    // What no longer fits the chunk's tail comes from a new chunk, aligned again.
    void* e = arena.carve(2 * kMb, 4096);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(at(e) % HugePageArena::kHugePage, 0u);
    EXPECT_TRUE(at(e) >= at(a) + kChunk || at(e) + 2 * kMb <= at(a));
    std::memset(e, 0x3C, 2 * kMb);
}

// A request larger than a chunk gets a chunk of its own, rounded to whole huge pages, and the
// next carve goes on from its end.
TEST(HugePageArenaTest, LargeRequestGetsItsOwnChunk) {
    HugePageArena arena(kChunk);
    const size_t big = kChunk + 3 * kMb + 5;
    void* p = arena.carve(big, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(at(p) % HugePageArena::kHugePage, 0u);
    static_cast<char*>(p)[0] = 1;
    static_cast<char*>(p)[big - 1] = 1;
    // Rounded up to 8 MB: the remaining bytes still serve a small carve, aligned.
    void* q = arena.carve(64, 64);
    EXPECT_EQ(at(q), at(p) + ((big + 63) / 64) * 64);
}

// What the arena leaves to the allocator's own: it answers nullptr and its state is unchanged.
TEST(HugePageArenaTest, LeavesUnfitRequestsToTheAllocator) {
    const struct {
        size_t size;
        size_t alignment;
    } cases[] = {
        {kMb, 0},
        {kMb, 2 * HugePageArena::kHugePage},
        {0, 4096},
        {(size_t(1) << 40) + 1, 4096},
        {std::numeric_limits<size_t>::max(), 4096},
        {std::numeric_limits<size_t>::max() - 4095, 4096},
    };
    HugePageArena arena(kChunk);
    void* first = arena.carve(kMb, 4096);
    ASSERT_NE(first, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << c.alignment);
        EXPECT_EQ(arena.carve(c.size, c.alignment), nullptr);
    }
    EXPECT_EQ(at(arena.carve(kMb, 4096)), at(first) + kMb);
}

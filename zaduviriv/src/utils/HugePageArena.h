#pragma once

#include <cstddef>
#include <cstdint>

namespace utils {

// Hands out the heap's growth from chunks mapped aligned to and marked for 2 MB pages, so growing
// the heap by 2 MB costs one page fault where it cost 512 (on a virtual machine a fault can be a
// trip to the host). Nothing is ever given back. Not thread-safe: the allocator calls it under its
// own lock.
class HugePageArena {
public:
    static constexpr size_t kHugePage = size_t(2) << 20;

    // Requests are carved in turn from chunks of this size (a megabyte or so each): at most the
    // tail of one chunk goes unused when a request does not fit.
    explicit HugePageArena(size_t chunk = size_t(64) << 20) : m_chunk(chunk) {}

    // nullptr for what is left to the allocator's own: alignments of zero or past a huge page, no
    // size or a terabyte and more (whose rounding could overflow), or no chunk could be mapped.
    void* carve(size_t size, size_t alignment);

private:
    bool mapChunk(size_t size);

    size_t m_chunk;
    uintptr_t m_next = 0;
    uintptr_t m_end = 0;
};

}  // namespace utils

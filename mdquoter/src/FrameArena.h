// Internal to mdquoter/src/: included by its own source files only.
// Memory for the encoded quote messages. A frame lives until every subscriber's queue has written
// it, so a subscriber that stops reading keeps up to its queue cap of them: that memory comes
// from 2 MiB blocks (huge pages where the kernel gives them) handed out in order and recycled
// whole, so neither the steady flow nor a growing queue costs a page fault per 4 KiB.
//
// Fresh memory costs its first touch (the kernel zeroes it, and may first compact memory for a
// huge page: milliseconds a block on some hosts), and a block given back costs a TLB flush: both
// happen on the arena's own housekeeping thread, which keeps a few touched blocks ready ahead of
// the fan-out, so a growing queue never stalls the threads that serve the other subscribers. A
// thread that finds none ready maps one itself, in small pages, so it never waits on compaction.
// Blocks that come back are kept (up to a capped queue's worth and a margin, for two minutes at
// most unused): the next queue that grows takes memory touched once already.
#pragma once

#include <cstddef>
#include <functional>
#include <new>

namespace mdquoter {

class FrameArena {
public:
    // Any thread. Requests above a small share of a block come from the heap.
    static void* allocate(size_t size);
    static void release(void* p, size_t size);
    // Runs work on the housekeeping thread, after what was handed over before it: for letting go
    // of many frames at once (a dropped queue) away from the thread that drops them.
    static void dispose(std::function<void()> work);
    // Test hook: returns once the housekeeping thread has nothing left to do.
    static void settle();
};

// For allocate_shared: the frame and its count in the arena.
template <class T>
struct FrameAllocator {
    using value_type = T;
    FrameAllocator() = default;
    template <class U>
    FrameAllocator(const FrameAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(FrameArena::allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { FrameArena::release(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const FrameAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const FrameAllocator<U>&) const { return false; }
};

}  // namespace mdquoter

// Internal to mdquoter/src/: included by its own source files only.
// Memory for the encoded quote messages. A frame lives until every subscriber's queue has written
// it, so a subscriber that stops reading keeps up to its queue cap of them: that memory comes
// from 2 MiB blocks (huge pages where the kernel gives them) handed out in order and recycled
// whole, so neither the steady flow nor a growing queue costs a page fault per 4 KiB.
#pragma once

#include <cstddef>
#include <new>

namespace mdquoter {

class FrameArena {
public:
    // Any thread. Requests above a small share of a block come from the heap.
    static void* allocate(size_t size);
    static void release(void* p, size_t size);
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

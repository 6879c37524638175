#include "HugePageHeap.h"

#ifdef KR_TCMALLOC_EXT
#include <gperftools/malloc_extension.h>
#include <sys/mman.h>

#include <cstdint>

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
// Carved in turn for the allocator's requests (a megabyte or so each): at most the tail of one
// chunk goes unused when a request does not fit.
constexpr size_t kChunk = size_t(64) << 20;
constexpr size_t kLargest = size_t(1) << 40;

size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// The thread-caching allocator asks this for its heap's growth, always under its own lock.
// Chunks are aligned to the huge page and marked for them, so growing the heap by 2 MB costs one
// page fault where it cost 512; on a virtual machine a fault can be a trip to the host.
class HugePageSysAllocator : public SysAllocator {
public:
    explicit HugePageSysAllocator(SysAllocator* fallback) : m_fallback(fallback) {}

    void* Alloc(size_t size, size_t* actual_size, size_t alignment) override {
        // A terabyte or more (whose rounding could overflow) and alignments past a chunk's go to the
        // allocator's own.
        if (alignment == 0 || alignment > kHugePage || size == 0 || size > kLargest)
            return m_fallback->Alloc(size, actual_size, alignment);
        uintptr_t start = roundUp(m_next, alignment);
        if (start > m_end || size > m_end - start) {
            if (!mapChunk(size)) return m_fallback->Alloc(size, actual_size, alignment);
            start = m_next;
        }
        m_next = start + size;
        if (actual_size) *actual_size = size;
        return reinterpret_cast<void*>(start);
    }

private:
    bool mapChunk(size_t size) {
        const size_t len = roundUp(size > kChunk ? size : kChunk, kHugePage);
        // Mapped one huge page over, then trimmed to an aligned start.
        void* p = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return false;
        const uintptr_t raw = reinterpret_cast<uintptr_t>(p);
        const uintptr_t aligned = roundUp(raw, kHugePage);
        if (aligned > raw) munmap(p, aligned - raw);
        const uintptr_t tail = aligned + len;
        const uintptr_t rawEnd = raw + len + kHugePage;
        if (rawEnd > tail) munmap(reinterpret_cast<void*>(tail), rawEnd - tail);
        // Without huge pages (switched off on the host) the chunk still serves, in small pages.
        madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
        m_next = aligned;
        m_end = tail;
        return true;
    }

    SysAllocator* m_fallback;
    uintptr_t m_next = 0;
    uintptr_t m_end = 0;
};

}  // namespace

void zaduviriv::useHugePageHeap() {
    MallocExtension* ext = MallocExtension::instance();
    static HugePageSysAllocator allocator(ext->GetSystemAllocator());
    ext->SetSystemAllocator(&allocator);
    // Giving free spans back would split the huge pages into small ones, faulted in again when
    // the heap next grows; the service keeps its peak heap, as it does with the C library's.
    ext->SetMemoryReleaseRate(0);
}

#else

void zaduviriv::useHugePageHeap() {}

#endif

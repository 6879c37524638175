#include "HugePageArena.h"

#include <sys/mman.h>

namespace {

constexpr size_t kLargest = size_t(1) << 40;

size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

namespace utils {

void* HugePageArena::carve(size_t size, size_t alignment) {
    if (alignment == 0 || alignment > kHugePage || size == 0 || size > kLargest) return nullptr;
    uintptr_t start = roundUp(m_next, alignment);
    if (start > m_end || size > m_end - start) {
        if (!mapChunk(size)) return nullptr;
        start = m_next;
    }
    m_next = start + size;
    return reinterpret_cast<void*>(start);
}

bool HugePageArena::mapChunk(size_t size) {
    const size_t len = roundUp(size > m_chunk ? size : m_chunk, kHugePage);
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

}  // namespace utils

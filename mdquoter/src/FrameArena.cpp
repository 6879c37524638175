#include "FrameArena.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace mdquoter {

namespace {

constexpr size_t BLOCK_SIZE = size_t(2) << 20;
constexpr size_t LARGE = BLOCK_SIZE / 8;  // larger requests go to the heap
constexpr size_t ALIGN = 16;
constexpr size_t SPARE_BLOCKS = 4;  // recycled blocks kept for the next ones

// At the start of every block: one count for each allocation in it, and one while it is the block
// being filled.
struct BlockHead {
    std::atomic<size_t> refs{0};
    size_t used = 0;
};
constexpr size_t HEAD_SIZE = (sizeof(BlockHead) + ALIGN - 1) / ALIGN * ALIGN;

BlockHead* blockOf(void* p) {
    return reinterpret_cast<BlockHead*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(BLOCK_SIZE - 1));
}

class Arena {
public:
    void* allocate(size_t size) {
        size = (size + ALIGN - 1) / ALIGN * ALIGN;
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_current == nullptr || m_current->used + size > BLOCK_SIZE) {
            BlockHead* next = takeBlock();
            if (m_current != nullptr && m_current->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
                recycle(m_current);
            m_current = next;
        }
        char* p = reinterpret_cast<char*>(m_current) + m_current->used;
        m_current->used += size;
        m_current->refs.fetch_add(1, std::memory_order_relaxed);
        return p;
    }

    void release(void* p) {
        BlockHead* block = blockOf(p);
        if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> lock(m_lock);
            recycle(block);
        }
    }

private:
    // Under the lock.
    BlockHead* takeBlock() {
        void* memory = nullptr;
        if (!m_spare.empty()) {
            memory = m_spare.back();
            m_spare.pop_back();
        } else {
            memory = mapAligned();
            if (memory == nullptr) throw std::bad_alloc();
        }
        auto* block = new (memory) BlockHead();
        block->refs.store(1, std::memory_order_relaxed);  // the filling
        block->used = HEAD_SIZE;
        return block;
    }

    void recycle(BlockHead* block) {
        block->~BlockHead();
        if (m_spare.size() < SPARE_BLOCKS)
            m_spare.push_back(block);
        else
            ::munmap(block, BLOCK_SIZE);
    }

    static void* mapAligned() {
        const size_t span = 2 * BLOCK_SIZE;
        void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return nullptr;
        const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = (start + BLOCK_SIZE - 1) & ~uintptr_t(BLOCK_SIZE - 1);
        if (aligned > start) ::munmap(raw, aligned - start);
        if (aligned + BLOCK_SIZE < start + span)
            ::munmap(reinterpret_cast<void*>(aligned + BLOCK_SIZE), start + span - aligned - BLOCK_SIZE);
        void* block = reinterpret_cast<void*>(aligned);
        ::madvise(block, BLOCK_SIZE, MADV_HUGEPAGE);  // a hint: without huge pages it still works
        return block;
    }

    std::mutex m_lock;  // the block being filled and the spare blocks
    BlockHead* m_current = nullptr;
    std::vector<void*> m_spare;
};

// Never destroyed: frames may be released by threads that outlive static destruction.
Arena& arena() {
    static Arena* const instance = new Arena();
    return *instance;
}

}  // namespace

void* FrameArena::allocate(size_t size) { return size <= LARGE ? arena().allocate(size) : ::operator new(size); }

void FrameArena::release(void* p, size_t size) {
    if (p == nullptr) return;
    if (size <= LARGE)
        arena().release(p);
    else
        ::operator delete(p);
}

}  // namespace mdquoter

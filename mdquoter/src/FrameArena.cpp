#include "FrameArena.h"

#include "utils/LoopThread.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace mdquoter {

namespace {

constexpr size_t BLOCK_SIZE = size_t(2) << 20;
constexpr size_t LARGE = BLOCK_SIZE / 8;  // larger requests go to the heap
constexpr size_t ALIGN = 16;
constexpr size_t SPARE_BLOCKS = 4;  // ready blocks kept for the next ones, at most (or the lead)
constexpr size_t READY_AHEAD = 2;   // touched blocks the housekeeper keeps ready, at least
// A growing queue takes fresh blocks faster than a busy machine lets the housekeeper touch them:
// each time a thread finds none ready, the housekeeper keeps twice as many ready, up to this.
constexpr size_t MAX_READY_AHEAD = 16;
// Blocks the arena keeps mapped at most, in use or not: a capped queue's worth and its lead, so a
// queue that grows again (the next subscriber that stops reading) reuses memory already touched
// instead of having the kernel zero fresh memory. A kept block unused for this long is given back.
// (Lending them to the kernel with MADV_FREE instead does not keep them: on a host whose memory is
// full of page cache, the kernel takes them back within seconds.)
constexpr size_t MAX_KEPT_BLOCKS = 96;
constexpr std::chrono::seconds REST_LIMIT{120};
constexpr size_t PAGE = 4096;

// At the start of every block: one count for each allocation in it, and one while it is the block
// being filled.
struct BlockHead {
    std::atomic<size_t> refs{0};
    size_t used = 0;
};
constexpr size_t HEAD_SIZE = (sizeof(BlockHead) + ALIGN - 1) / ALIGN * ALIGN;

// The leak checker scans only the heap, stacks and globals: a block must be scanned too, or what a
// frame in it points to (a large frame, a queue's nodes) looks leaked.
void watchBlock(void* block) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_register_root_region(block, BLOCK_SIZE);
#else
    (void)block;
#endif
}
void unwatchBlock(void* block) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(block, BLOCK_SIZE);
#else
    (void)block;
#endif
}

BlockHead* blockOf(void* p) {
    return reinterpret_cast<BlockHead*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(BLOCK_SIZE - 1));
}

class Arena {
public:
    Arena() {
        std::thread([this] { housekeep(); }).detach();
    }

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

    void dispose(std::function<void()> work) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_tasks.push_back(std::move(work));
        m_wake.notify_one();
    }

    void settle() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_idle.wait(lock, [this] { return !m_busy && !hasWork(); });
    }

private:
    // Under the lock.
    BlockHead* takeBlock() {
        void* memory = nullptr;
        if (!m_spare.empty()) {
            memory = m_spare.back();
            m_spare.pop_back();
        } else if (!m_resting.empty()) {
            // Touched before: no fault, no zeroing.
            memory = m_resting.back().block;
            m_resting.pop_back();
            m_readyAhead = std::min(m_readyAhead * 2, MAX_READY_AHEAD);
        } else {
            // The housekeeper fell behind: this thread pays for the fresh block itself, page by
            // page as it fills, rather than wait while the kernel compacts memory for a huge page;
            // from now on the housekeeper keeps more ready.
            memory = mapAligned(false);
            if (memory == nullptr) throw std::bad_alloc();
            ++m_mapped;
            m_readyAhead = std::min(m_readyAhead * 2, MAX_READY_AHEAD);
        }
        if (m_spare.size() < m_readyAhead) m_wake.notify_one();
        auto* block = new (memory) BlockHead();
        block->refs.store(1, std::memory_order_relaxed);  // the filling
        block->used = HEAD_SIZE;
        return block;
    }

    // Under the lock.
    void recycle(BlockHead* block) {
        block->~BlockHead();
        if (m_spare.size() < std::max(SPARE_BLOCKS, m_readyAhead)) {
            m_spare.push_back(block);
            return;
        }
        // Blocks come back faster than they are taken: the growth is over, the lead shrinks.
        m_readyAhead = std::max(m_readyAhead / 2, READY_AHEAD);
        if (m_mapped > MAX_KEPT_BLOCKS) {
            --m_mapped;
            m_surplus.push_back(block);
        } else {
            m_resting.push_back(Resting{block, std::chrono::steady_clock::now()});
        }
        m_wake.notify_one();
    }

    // Under the lock.
    bool hasWork() const {
        return !m_tasks.empty() || !m_surplus.empty() || m_spare.size() < m_readyAhead;
    }

    // The housekeeping thread: runs handed-over work, gives surplus blocks back and touches fresh
    // ones, each outside the lock.
    void housekeep() {
        // Its own name, not the one of whichever thread first used the arena.
        utils::nameThisThread("mdqArena");
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_busy = false;
            m_idle.notify_all();
            while (!hasWork()) {
                if (m_resting.empty()) {
                    m_wake.wait(lock);
                } else if (m_wake.wait_until(lock, m_resting.front().since + REST_LIMIT) == std::cv_status::timeout) {
                    // The oldest kept blocks have not been wanted for long: given back.
                    const auto now = std::chrono::steady_clock::now();
                    while (!m_resting.empty() && now - m_resting.front().since >= REST_LIMIT) {
                        m_surplus.push_back(m_resting.front().block);
                        m_resting.pop_front();
                        --m_mapped;
                    }
                }
            }
            m_busy = true;
            if (!m_tasks.empty()) {
                std::function<void()> work = std::move(m_tasks.front());
                m_tasks.pop_front();
                lock.unlock();
                work();
                work = nullptr;  // what it held goes here too
                lock.lock();
            } else if (!m_surplus.empty()) {
                std::vector<void*> surplus;
                surplus.swap(m_surplus);
                lock.unlock();
                for (void* block : surplus) {
                    unwatchBlock(block);
                    ::munmap(block, BLOCK_SIZE);
                }
                lock.lock();
            } else {
                // A kept block if there is one, else a fresh one.
                void* block = nullptr;
                bool fresh = false;
                if (!m_resting.empty()) {
                    block = m_resting.back().block;
                    m_resting.pop_back();
                    lock.unlock();
                } else {
                    lock.unlock();
                    block = mapAligned(true);
                    fresh = true;
                }
                if (block != nullptr) touch(block);
                lock.lock();
                if (block == nullptr) {
                    // Out of memory: the fan-out maps (and fails) for itself; try again later.
                    lock.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    lock.lock();
                    continue;
                }
                if (fresh) ++m_mapped;
                if (m_spare.size() < std::max(SPARE_BLOCKS, m_readyAhead)) {
                    m_spare.push_back(block);
                } else if (m_mapped <= MAX_KEPT_BLOCKS) {
                    m_resting.push_back(Resting{block, std::chrono::steady_clock::now()});  // kept for later
                } else {
                    --m_mapped;
                    m_surplus.push_back(block);
                }
            }
        }
    }

    // The first write of each page, so whoever takes the block finds it resident.
    static void touch(void* block) {
        auto* bytes = static_cast<volatile char*>(block);
        for (size_t at = 0; at < BLOCK_SIZE; at += PAGE) bytes[at] = 0;
    }

    static void* mapAligned(bool hugePages) {
        const size_t span = 2 * BLOCK_SIZE;
        void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return nullptr;
        const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = (start + BLOCK_SIZE - 1) & ~uintptr_t(BLOCK_SIZE - 1);
        if (aligned > start) ::munmap(raw, aligned - start);
        if (aligned + BLOCK_SIZE < start + span)
            ::munmap(reinterpret_cast<void*>(aligned + BLOCK_SIZE), start + span - aligned - BLOCK_SIZE);
        void* block = reinterpret_cast<void*>(aligned);
        if (hugePages) ::madvise(block, BLOCK_SIZE, MADV_HUGEPAGE);  // a hint: without them it still works
        watchBlock(block);
        return block;
    }

    std::mutex m_lock;  // everything below
    std::condition_variable m_wake;  // work for the housekeeper
    std::condition_variable m_idle;  // the housekeeper has none
    BlockHead* m_current = nullptr;
    std::vector<void*> m_spare;    // ready blocks, touched
    std::vector<void*> m_surplus;  // blocks to give back
    struct Resting {
        void* block;
        std::chrono::steady_clock::time_point since;
    };
    std::deque<Resting> m_resting;  // kept blocks not in use, the longest unused first
    size_t m_mapped = 0;           // blocks mapped and not given back
    size_t m_readyAhead = READY_AHEAD;  // touched blocks to keep ready
    std::deque<std::function<void()>> m_tasks;
    bool m_busy = true;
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

void FrameArena::dispose(std::function<void()> work) { arena().dispose(std::move(work)); }

void FrameArena::settle() { arena().settle(); }

}  // namespace mdquoter

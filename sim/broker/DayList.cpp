#include "DayList.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>

namespace simbroker {

namespace {

// Touched chunks kept ready by the filler, and at most this many kept for reuse when given back
// (1 GiB): a new day, or a module started again in the process, fills about as many chunks as the
// last, and reusing them spares the filler a fault per fresh page (a restart's copy of the books
// also goes back to the pool and serves the next orders).
constexpr size_t READY = 8;
constexpr size_t KEEP = 1024;

void* mapChunk() {
    void* chunk = ::mmap(nullptr, ChunkPool::CHUNK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (chunk == MAP_FAILED) throw std::bad_alloc();
    return chunk;
}

void touch(void* chunk) {
    // A write to each page from this side: a kernel-side populate (MADV_POPULATE_WRITE) leaves a
    // hypervisor's shadow of the page tables to the first user access, on the module's thread.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (size_t at = 0; at < ChunkPool::CHUNK_BYTES; at += page) static_cast<volatile char*>(chunk)[at] = 0;
}

}  // namespace

ChunkPool& ChunkPool::instance() {
    // Never destroyed: lists of static objects may give chunks back while the process ends.
    static ChunkPool* pool = new ChunkPool();
    return *pool;
}

void* ChunkPool::take() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_ready.empty()) {
            void* chunk = m_ready.back();
            m_ready.pop_back();
            if (m_ready.size() < READY) m_wake.notify_one();
            return chunk;
        }
        m_wake.notify_one();
    }
    return mapChunk();
}

void ChunkPool::give(void* chunk) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_ready.size() < KEEP) {
            m_ready.push_back(chunk);
            return;
        }
    }
    ::munmap(chunk, CHUNK_BYTES);
}

void ChunkPool::startFiller() {
    std::lock_guard<std::mutex> holders(m_holdersLock);
    if (m_holders++ > 0) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = false;
    }
    m_filler = std::thread([this] { fillerLoop(); });
}

void ChunkPool::stopFiller() {
    // Held while the filler ends, so that a new one never starts beside it.
    std::lock_guard<std::mutex> holders(m_holdersLock);
    if (m_holders == 0 || --m_holders > 0) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
        m_wake.notify_one();
    }
    m_filler.join();
}

void ChunkPool::fillerLoop() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || m_ready.size() < READY; });
        if (m_stop) return;
        lock.unlock();
        void* chunk = nullptr;
        try {
            chunk = mapChunk();
            touch(chunk);
        } catch (const std::bad_alloc&) {
        }
        lock.lock();
        if (!chunk) {
            // Out of memory: the lists map their own meanwhile.
            m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stop; });
            continue;
        }
        m_ready.push_back(chunk);
    }
}

}  // namespace simbroker

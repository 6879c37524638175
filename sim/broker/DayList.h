// Internal to sim/broker/: the paper-trading broker's day storage.
// The day's orders and trades of an account: appended all day, read by index, cleared when the day
// rolls over. Held in fixed chunks rather than one array, so that growing never moves what is
// there, and the chunks come from a pool whose pages a helper thread has touched beforehand: on a
// virtual machine a page fault costs about as much as a whole order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace simbroker {

// Chunks of CHUNK_BYTES, process-wide. Any thread may take and give; the pages of a chunk handed
// out are touched already when the filler had one ready.
class ChunkPool {
public:
    static constexpr size_t CHUNK_BYTES = 1 << 20;

    static ChunkPool& instance();

    void* take();
    void give(void* chunk);

    // While at least one holder wants it, a filler thread keeps a few touched chunks ready.
    void startFiller();
    void stopFiller();

private:
    ChunkPool() = default;
    void fillerLoop();

    std::mutex m_holdersLock;
    int m_holders = 0;  // under m_holdersLock, like the filler's start and end
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<void*> m_ready;
    bool m_stop = false;
    std::thread m_filler;
};

template <class T>
class DayList {
public:
    static constexpr size_t PER_CHUNK = ChunkPool::CHUNK_BYTES / sizeof(T) > 0 ? ChunkPool::CHUNK_BYTES / sizeof(T) : 1;
    static_assert(sizeof(T) <= ChunkPool::CHUNK_BYTES, "an item larger than a chunk");
    static_assert(alignof(T) <= alignof(std::max_align_t), "an item aligned more than a chunk");

    template <class List, class Item>
    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = Item*;
        using reference = Item&;

        Iterator(List* list, size_t index) : m_list(list), m_index(index) {}
        Item& operator*() const { return (*m_list)[m_index]; }
        Item* operator->() const { return &(*m_list)[m_index]; }
        Iterator& operator++() {
            ++m_index;
            return *this;
        }
        bool operator==(const Iterator& other) const { return m_index == other.m_index; }
        bool operator!=(const Iterator& other) const { return m_index != other.m_index; }
        size_t index() const { return m_index; }

    private:
        List* m_list;
        size_t m_index;
    };
    using iterator = Iterator<DayList, T>;
    using const_iterator = Iterator<const DayList, const T>;
    using value_type = T;

    DayList() = default;
    DayList(const DayList& other) {
        for (const T& item : other) push_back(item);
    }
    DayList(DayList&& other) noexcept : m_chunks(std::move(other.m_chunks)), m_size(other.m_size) {
        other.m_chunks.clear();
        other.m_size = 0;
    }
    DayList& operator=(const DayList& other) {
        if (this != &other) {
            DayList copy(other);
            swap(copy);
        }
        return *this;
    }
    DayList& operator=(DayList&& other) noexcept {
        if (this != &other) {
            DayList gone(std::move(other));
            swap(gone);
        }
        return *this;
    }
    ~DayList() { clear(); }

    void swap(DayList& other) noexcept {
        m_chunks.swap(other.m_chunks);
        std::swap(m_size, other.m_size);
    }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T& operator[](size_t i) { return m_chunks[i / PER_CHUNK][i % PER_CHUNK]; }
    const T& operator[](size_t i) const { return m_chunks[i / PER_CHUNK][i % PER_CHUNK]; }
    T& back() { return (*this)[m_size - 1]; }
    const T& back() const { return (*this)[m_size - 1]; }
    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, m_size); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_size); }

    void push_back(const T& item) {
        new (slot()) T(item);
        added();
    }
    void push_back(T&& item) {
        new (slot()) T(std::move(item));
        added();
    }

    // Items added are default-constructed; items cut off are destroyed.
    void resize(size_t size) {
        while (m_size > size) pop_back();
        while (m_size < size) {
            new (slot()) T();
            ++m_size;
        }
    }
    void clear() {
        resize(0);
        for (T* chunk : m_chunks) ChunkPool::instance().give(chunk);
        m_chunks.clear();
    }

    bool operator==(const DayList& other) const {
        if (m_size != other.m_size) return false;
        for (size_t i = 0; i < m_size; ++i)
            if (!((*this)[i] == other[i])) return false;
        return true;
    }
    bool operator!=(const DayList& other) const { return !(*this == other); }

private:
    T* slot() {
        if (m_size == m_chunks.size() * PER_CHUNK) m_chunks.push_back(static_cast<T*>(ChunkPool::instance().take()));
        return &(*this)[m_size];
    }
    void added() {
        ++m_size;
        // The next item's lines, fetched for writing while the order waits for its next one: a
        // chunk's memory is new to this core, and an item is many lines.
        if (m_size % PER_CHUNK == 0) return;
        const char* next = reinterpret_cast<const char*>(&(*this)[m_size]);
        for (size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(next + at, 1, 3);
    }
    void pop_back() {
        (*this)[m_size - 1].~T();
        --m_size;
    }

    std::vector<T*> m_chunks;
    size_t m_size = 0;
};

}  // namespace simbroker

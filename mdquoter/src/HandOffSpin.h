// Public header of mdquoter_core.
// The consumer of a hand-off between threads (module worker, data thread, hub thread) looks for
// the next batch for a short while before it lets its thread sleep. Ticks come every few tens of
// microseconds at an open: a thread that sleeps between them is woken per batch, and on an idle
// virtual machine each wake-up of a halted core is slow and now and then milliseconds late.
// At rest the cost is one look of IDLE after the last batch; in a steady stream the thread stays
// awake, handing its turn to the service's other handlers every SLICE.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace mdquoter {

class HandOffSpin {
public:
    static constexpr std::chrono::microseconds IDLE{200};
    static constexpr std::chrono::microseconds SLICE{500};

    HandOffSpin() : m_start(Clock::now()), m_lastWork(m_start) {}

    // A batch was found and handled.
    void found() { m_lastWork = Clock::now(); }
    // Nothing waits now: true to look again (after a pause), false to let the thread sleep. A
    // pause, not a yield: on a loaded machine a yield gives the core away for a slice and no
    // wake-up takes it back when the batch comes (p50 0.4 -> 1-6 ms at the base rate).
    bool keepLooking() {
        pause();
        return Clock::now() - m_lastWork < IDLE;
    }
    // True once this turn has run for a slice: the caller posts itself again and returns.
    bool sliceOver() const { return Clock::now() - m_start >= SLICE; }

private:
    using Clock = std::chrono::steady_clock;
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        for (int i = 0; i < 16; ++i) _mm_pause();
#endif
    }
    const Clock::time_point m_start;
    Clock::time_point m_lastWork;
};

// Items handed from any thread to one consumer, which is posted once for all that come while it
// runs and looks for more briefly before its thread may sleep.
template <class T>
class HandOffQueue {
public:
    // Any thread: fill(items) adds under the lock; true when the consumer is to be posted.
    template <class Fill>
    bool add(Fill fill) {
        std::lock_guard<std::mutex> lock(m_lock);
        fill(m_items);
        if (m_items.empty()) return false;
        m_waiting.store(true, std::memory_order_release);
        if (m_posted) return false;
        m_posted = true;
        return true;
    }
    // The consumer: handle(items) for each batch until none came for a while; true when its
    // slice ran out first (it stays posted: the caller posts it again).
    template <class Handle>
    bool drain(Handle handle) {
        HandOffSpin spin;
        for (;;) {
            if (!m_waiting.load(std::memory_order_acquire) && spin.keepLooking()) continue;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (m_items.empty()) {
                    m_posted = false;
                    return false;
                }
                if (spin.sliceOver()) return true;
                m_taking.swap(m_items);
                m_waiting.store(false, std::memory_order_relaxed);
            }
            handle(m_taking);
            m_taking.clear();
            spin.found();
        }
    }

private:
    std::mutex m_lock;  // the items and the posted flag
    std::vector<T> m_items;
    bool m_posted = false;
    std::atomic<bool> m_waiting{false};  // items were added since the last take
    std::vector<T> m_taking;             // the consumer's
};

}  // namespace mdquoter

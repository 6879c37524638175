// Public header of krframework.
// A recursive mutex that spins a short while before it sleeps. An account's lock is taken in turn
// by the project's strand and the account's broker thread, each for a few to some tens of
// microseconds; a futex sleep and the wake that follows cost the waiter more than that, and the
// strand waits for every order of the project.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace utils {

class SpinRecursiveMutex {
public:
    SpinRecursiveMutex() = default;
    SpinRecursiveMutex(const SpinRecursiveMutex&) = delete;
    SpinRecursiveMutex& operator=(const SpinRecursiveMutex&) = delete;

    void lock() {
        const std::thread::id me = std::this_thread::get_id();
        if (reenter(me)) return;
        if (!spinFor()) m_mutex.lock();
        take(me);
    }

    bool try_lock() {
        const std::thread::id me = std::this_thread::get_id();
        if (reenter(me)) return true;
        if (!m_mutex.try_lock()) return false;
        take(me);
        return true;
    }

    void unlock() {
        if (--m_depth > 0) return;
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        m_held.store(false, std::memory_order_relaxed);
        m_mutex.unlock();
    }

private:
    // Covers the short holds; a spin of 60 us took the cores that the holders needed when many
    // accounts were busy at once.
    static constexpr std::chrono::microseconds kSpin{40};

    bool reenter(std::thread::id me) {
        if (m_owner.load(std::memory_order_relaxed) != me) return false;
        ++m_depth;
        return true;
    }

    void take(std::thread::id me) {
        m_held.store(true, std::memory_order_relaxed);
        m_owner.store(me, std::memory_order_relaxed);
        m_depth = 1;
    }

    // Watches the held flag (a read, no cache-line ping-pong) and tries the mutex when it clears.
    bool spinFor() {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (!m_held.load(std::memory_order_relaxed) && m_mutex.try_lock()) return true;
                pause();
            }
            if (std::chrono::steady_clock::now() >= until) return false;
        }
    }

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

    std::mutex m_mutex;
    // Only the owner writes its own id, so a thread that reads its id here holds the mutex.
    std::atomic<std::thread::id> m_owner{};
    std::atomic<bool> m_held{false};
    int m_depth = 0;
};

}  // namespace utils

// Public header of krframework.
// The loop thread: an I/O service kept alive by a work guard and run on a named thread (or on a
// named pool of threads), with the owner's stated policy for a handler that throws, and one order
// for the end: the work guard goes, the service stops, the threads are joined.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace utils {

// Names the calling thread (cut to the system's 15 characters), for ps, top -H and profilers.
void nameThisThread(const std::string& name);

// What a loop thread does with an exception that escapes one of its handlers.
enum class EOnThrow {
    // Reports it and runs the loop again: the thread outlives any handler.
    RunAgain,
    // Lets it escape the thread: std::terminate ends the process.
    EndProcess,
    // Reports it and lets that thread end; the service and the other threads go on.
    Stop,
};

// Threads named `name` (a pool adds each thread's index) that run one I/O service. The threads
// hold the service, the guard and the report, never the pool object: a thread stopped from inside
// one of its own handlers is detached and ends safely after the object is gone.
class LoopThreadPool {
public:
    // Called inside the catch block, on the thread that caught the exception, where
    // utils::exceptionText() names it. It must not refer to an owner that a handler may free.
    using ThrowReport = std::function<void()>;

    // The name is cut to the system's 15 characters (with a pool's index). The work guard is held
    // from here on.
    LoopThreadPool(std::string name, EOnThrow onThrow, ThrowReport report = nullptr);
    // stop().
    ~LoopThreadPool();
    LoopThreadPool(const LoopThreadPool&) = delete;
    LoopThreadPool& operator=(const LoopThreadPool&) = delete;

    boost::asio::io_context& io() const;
    // The same service for owners that hand it out shared; it lives while any holder or thread does.
    std::shared_ptr<boost::asio::io_context> sharedIo() const;
    const std::string& name() const;

    // Before start: a lock that every loop thread and runHere hold while they run the service.
    void setRunLock(std::shared_ptr<std::mutex> lock);
    // Before start: after each handler the thread keeps its core up to `spin` until `arrived`
    // says work is queued, so that work coming soon finds it awake instead of waking it.
    void setIdleSpin(std::chrono::microseconds spin, std::function<bool()> arrived);
    // Starts the threads; a call after the first start or after the end does nothing. Any thread.
    void start(int threads);
    // Runs the service on the calling thread under the same policy and run lock, until it stops.
    void runHere();
    // The work guard goes: the threads end once nothing is queued or pending. Any thread.
    void releaseWork();
    // In this order: the work guard goes, the service stops, the threads are joined (the calling
    // thread, when it is one of them, is detached and ends when its handler returns). Idempotent.
    void stop();
    // The same end without stopping the service: what is queued runs first.
    void finish();
    // Blocks until the loop of every thread started so far has ended; never on a loop thread.
    void wait();

    // Started and not yet joined.
    bool started() const;
    // The calling thread is one of the loop threads.
    bool runsHere() const;

protected:
    // concurrency: the service's hint of how many threads run it.
    LoopThreadPool(std::string name, EOnThrow onThrow, ThrowReport report, int concurrency);
    // indexed: each thread's name carries its index.
    void startThreads(int threads, bool indexed, std::function<void()> whenEnded);

private:
    struct State;
    void end(bool stopService);

    const std::shared_ptr<State> m_state;
    mutable std::mutex m_mutex;          // guards the fields below and the work guard
    std::vector<std::thread> m_threads;  // m_mutex
    bool m_bEnded = false;               // m_mutex
};

// Work posted to a loop and work it has begun, counted by the posters and the work itself: while
// the two differ, work is queued or about to be (an idle spin's `arrived`).
struct Arrivals {
    std::atomic<std::uint64_t> posted{0}, taken{0};
    bool pending() const { return posted.load(std::memory_order_acquire) != taken.load(std::memory_order_relaxed); }
};

// The one-thread form; its thread carries the name as it is.
class LoopThread : public LoopThreadPool {
public:
    // The service knows it runs on one thread: a handler's own posts queue without the lock.
    LoopThread(std::string name, EOnThrow onThrow, ThrowReport report = nullptr);
    // whenEnded (may be empty) runs on the thread after its loop has ended; the thread holds it
    // until then and lets go of it right after, so it may keep the owner alive and free it.
    void start(std::function<void()> whenEnded = nullptr);
};

// Posts to I/O services made on this thread while a batch is open leave, when the outermost
// batch on the thread closes, as one handler per service that runs them in the order made: a
// burst of work handed to a sleeping thread wakes it once, not once per piece.
class PostBatch {
public:
    PostBatch();
    // Posts what the batch gathered when it is the outermost one.
    ~PostBatch();
    PostBatch(const PostBatch&) = delete;
    PostBatch& operator=(const PostBatch&) = delete;

    // Gathered while a batch is open on the calling thread, else posted at once. `posted`, when
    // given, is counted up once the handler is in the service's queue.
    static void post(boost::asio::io_context& io, std::function<void()> fn,
                     std::atomic<std::uint64_t>* posted = nullptr);
};

// Loops of one thread each, each thread named `name` with its index ("krPortal0" on): work placed
// on one of them follows on one thread, and no service is shared between threads.
using Loops = std::vector<std::unique_ptr<LoopThread>>;
// Adds loops (not started) until there are count of them, at least one.
void growLoops(Loops& loops, const std::string& name, int count, EOnThrow onThrow);
Loops makeLoops(const std::string& name, int count, EOnThrow onThrow);
// Each loop's service, in the loops' order.
std::vector<boost::asio::io_context*> servicesOf(const Loops& loops);

}  // namespace utils

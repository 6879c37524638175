#include "utils/LoopThread.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace utils {

namespace {

// Linux keeps 15 characters of a thread's name.
constexpr std::size_t kNameLength = 15;

std::string threadName(const std::string& name, bool indexed, int index) {
    if (!indexed) return name.substr(0, kNameLength);
    const std::string suffix = std::to_string(index);
    return name.substr(0, kNameLength - std::min(kNameLength, suffix.size())) + suffix;
}

}  // namespace

void nameThisThread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, kNameLength).c_str()); }

// What the threads share with the object; they hold it, so it outlives a detached thread.
struct LoopThreadPool::State {
    State(std::string n, EOnThrow policy, ThrowReport r, int concurrency)
        : name(std::move(n)), onThrow(policy), report(std::move(r)), io(concurrency), guard(boost::asio::make_work_guard(io)) {}

    // Fixed before the first thread starts.
    const std::string name;
    const EOnThrow onThrow;
    const ThrowReport report;
    std::shared_ptr<std::mutex> runLock;
    std::chrono::microseconds spin{0};
    std::function<bool()> arrived;
    // Set as the work guard goes (stop, finish, releaseWork): an idle spin ends at once.
    std::atomic<bool> ending{false};
    boost::asio::io_context io;
    // The pool's m_mutex while the pool exists.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    // Threads whose loop has not ended yet.
    std::mutex runningMutex;
    std::condition_variable runningChanged;
    int running = 0;  // runningMutex

    void runService() {
        if (spin.count() <= 0 || !arrived) {
            io.run();
            return;
        }
        while (io.run_one() != 0) {
            const auto until = std::chrono::steady_clock::now() + spin;
            // The counts are read at every pause; the clock and the end flag only every few
            // microseconds. The service's own stop flag sits behind its lock, which every poster
            // takes: a spin that read it kept the posters waiting on that lock.
            for (unsigned i = 1; !arrived(); ++i) {
                __builtin_ia32_pause();
                if (i % 32 == 0 && (ending.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= until))
                    break;
            }
        }
    }

    void run() {
        std::unique_lock<std::mutex> held;
        if (runLock) held = std::unique_lock<std::mutex>(*runLock);
        if (onThrow == EOnThrow::EndProcess) {
            runService();
            return;
        }
        for (;;) {
            try {
                runService();
                return;
            } catch (...) {
                if (report) report();
                if (onThrow == EOnThrow::Stop) return;
            }
        }
    }
};

LoopThreadPool::LoopThreadPool(std::string name, EOnThrow onThrow, ThrowReport report)
    : LoopThreadPool(std::move(name), onThrow, std::move(report), BOOST_ASIO_CONCURRENCY_HINT_DEFAULT) {}

LoopThreadPool::LoopThreadPool(std::string name, EOnThrow onThrow, ThrowReport report, int concurrency)
    : m_state(std::make_shared<State>(std::move(name), onThrow, std::move(report), concurrency)) {}

LoopThread::LoopThread(std::string name, EOnThrow onThrow, ThrowReport report)
    : LoopThreadPool(std::move(name), onThrow, std::move(report), 1) {}

LoopThreadPool::~LoopThreadPool() { stop(); }

boost::asio::io_context& LoopThreadPool::io() const { return m_state->io; }

std::shared_ptr<boost::asio::io_context> LoopThreadPool::sharedIo() const {
    return std::shared_ptr<boost::asio::io_context>(m_state, &m_state->io);
}

const std::string& LoopThreadPool::name() const { return m_state->name; }

void LoopThreadPool::setRunLock(std::shared_ptr<std::mutex> lock) { m_state->runLock = std::move(lock); }

void LoopThreadPool::setIdleSpin(std::chrono::microseconds spin, std::function<bool()> arrived) {
    m_state->spin = spin;
    m_state->arrived = std::move(arrived);
}

void LoopThreadPool::start(int threads) { startThreads(threads, true, nullptr); }

void LoopThread::start(std::function<void()> whenEnded) { startThreads(1, false, std::move(whenEnded)); }

void LoopThreadPool::startThreads(int threads, bool indexed, std::function<void()> whenEnded) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bEnded || !m_threads.empty()) return;
    for (int i = 0; i < threads; ++i) {
        {
            std::lock_guard<std::mutex> counting(m_state->runningMutex);
            ++m_state->running;
        }
        m_threads.emplace_back([state = m_state, name = threadName(m_state->name, indexed, i), whenEnded]() mutable {
            nameThisThread(name);
            state->run();
            {
                std::lock_guard<std::mutex> counting(state->runningMutex);
                --state->running;
            }
            state->runningChanged.notify_all();
            // May free the owner, and with it this object: only the thread's own copies from here.
            if (whenEnded) whenEnded();
            whenEnded = nullptr;
        });
    }
}

void LoopThreadPool::runHere() { m_state->run(); }

void growLoops(Loops& loops, const std::string& name, int count, EOnThrow onThrow) {
    while (loops.size() < static_cast<std::size_t>(std::max(1, count)))
        loops.push_back(std::make_unique<LoopThread>(threadName(name, true, static_cast<int>(loops.size())), onThrow));
}

Loops makeLoops(const std::string& name, int count, EOnThrow onThrow) {
    Loops loops;
    growLoops(loops, name, count, onThrow);
    return loops;
}

std::vector<boost::asio::io_context*> servicesOf(const Loops& loops) {
    std::vector<boost::asio::io_context*> services;
    for (const auto& loop : loops) services.push_back(&loop->io());
    return services;
}

namespace {

using Gathered = std::vector<std::function<void()>>;
struct Batched {
    boost::asio::io_context* io;
    Gathered fns;
    std::vector<std::atomic<std::uint64_t>*> counters;
};
thread_local int t_batchDepth = 0;
thread_local std::vector<Batched> t_batched;

// The gathered posts to one service, as one handler. A throw leaves the rest to a handler of
// their own, as if each had been posted alone.
struct GatheredRun {
    boost::asio::io_context* io;
    Gathered fns;
    std::size_t next = 0;
    void operator()() {
        while (next < fns.size()) {
            std::function<void()>& fn = fns[next++];
            try {
                fn();
            } catch (...) {
                if (next < fns.size()) boost::asio::post(*io, std::move(*this));
                throw;
            }
        }
    }
};

}  // namespace

PostBatch::PostBatch() { ++t_batchDepth; }

PostBatch::~PostBatch() {
    if (--t_batchDepth != 0) return;
    // A post never runs its handler here, so the list is walked in place and keeps its room.
    for (auto& entry : t_batched) {
        if (entry.fns.size() == 1)
            boost::asio::post(*entry.io, std::move(entry.fns.front()));
        else
            boost::asio::post(*entry.io, GatheredRun{entry.io, std::move(entry.fns)});
        for (std::atomic<std::uint64_t>* counter : entry.counters) counter->fetch_add(1, std::memory_order_release);
    }
    t_batched.clear();
}

void PostBatch::post(boost::asio::io_context& io, std::function<void()> fn, std::atomic<std::uint64_t>* posted) {
    if (t_batchDepth == 0) {
        boost::asio::post(io, std::move(fn));
        if (posted) posted->fetch_add(1, std::memory_order_release);
        return;
    }
    for (auto& entry : t_batched)
        if (entry.io == &io) {
            entry.fns.push_back(std::move(fn));
            if (posted) entry.counters.push_back(posted);
            return;
        }
    t_batched.push_back(Batched{&io, Gathered{}, {}});
    t_batched.back().fns.push_back(std::move(fn));
    if (posted) t_batched.back().counters.push_back(posted);
}

void LoopThreadPool::releaseWork() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->ending.store(true, std::memory_order_relaxed);
    m_state->guard.reset();
}

void LoopThreadPool::stop() { end(true); }

void LoopThreadPool::finish() { end(false); }

void LoopThreadPool::end(bool stopService) {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bEnded = true;
        m_state->ending.store(true, std::memory_order_relaxed);
        m_state->guard.reset();
        if (stopService) m_state->io.stop();
        threads.swap(m_threads);
    }
    for (std::thread& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

void LoopThreadPool::wait() {
    std::unique_lock<std::mutex> lock(m_state->runningMutex);
    m_state->runningChanged.wait(lock, [this] { return m_state->running == 0; });
}

bool LoopThreadPool::started() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_threads.empty();
}

bool LoopThreadPool::runsHere() const {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::thread& t : m_threads)
        if (t.get_id() == self) return true;
    return false;
}

}  // namespace utils

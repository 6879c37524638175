#include "store/PersistService.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "utils/KeySeparator.h"
#include "utils/LogCenter.h"
#include "utils/PathUtils.h"
#include "utils/TimeUtils.h"

namespace zaduviriv {

using utils::kKeySeparator;

namespace {

// Every store file: block size 2048, created when missing, every update flushed to disk.
constexpr int STORE_BLOCK_SIZE = 2048;
// A flush round's records below this size (journal entries, even those a busy round merges, and
// the counters) are written side by side at the file's end; larger ones reuse freed space, so
// that the file grows slowly.
constexpr int STORE_APPEND_BELOW = 8192;
constexpr int STORE_OPEN_FLAGS = store::kOpenWrCreat | store::kOpenSync;  // 0x22
constexpr int STORE_FILE_MODE = 0664;

store::datum keyDatum(const std::string& key) {
    return store::makeDatum(key.data(), key.size());
}

std::int64_t systemSeconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Every key of the file, walked before anything is deleted: deleting closes gaps in the probe
// chains, which can move a later key behind a walk that deletes as it goes.
std::vector<std::string> allKeys(store::GDBM_FILE file) {
    std::vector<std::string> keys;
    store::datum key = store::gdbm_firstkey(file);
    while (key.dptr != nullptr) {
        keys.emplace_back(key.dptr, static_cast<std::size_t>(key.dsize));
        store::CDatumHolder current(key);
        key = store::gdbm_nextkey(file, current.get());
    }
    return keys;
}

// Removes a record's journal entries 1..entries. The first goes first, its bucket written, so that
// what a kill leaves of the journal never applies. The others go in the order of their buckets
// (the hash's high bits): in a batch each bucket is then written once, not again for every entry
// whose bucket pushes it out of the engine's small cache. A day's journal of 36,000 entries took
// 0.18-0.30 s to remove in sequence, under the store's lock; 34,000-56,000 take 0.07-0.16 s so.
void removeJournal(store::GDBM_FILE file, const std::string& key, int entries) {
    if (entries <= 0) return;
    store::gdbm_delete(file, keyDatum(journal::entryKey(key, 1)));
    store::gdbm_write_batch(file);
    std::vector<std::pair<std::uint32_t, std::string>> rest;
    rest.reserve(static_cast<std::size_t>(entries - 1));
    for (int seq = 2; seq <= entries; ++seq) {
        std::string entryKey = journal::entryKey(key, seq);
        const auto hash = static_cast<std::uint32_t>(store::gdbm_hash(entryKey.data(), static_cast<int>(entryKey.size())));
        rest.emplace_back(hash, std::move(entryKey));
    }
    std::sort(rest.begin(), rest.end());
    for (const auto& entry : rest) store::gdbm_delete(file, keyDatum(entry.second));
}

// Closes the descriptor on a thread of its own: the last close of a replaced store file frees its
// blocks and pages (a fifth of a second at 800 MB), and every save of the store would wait for it.
void closeAside(int fd) {
    if (fd < 0) return;
    try {
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error&) {
        ::close(fd);
    }
}

}  // namespace

std::string storeKeyTraderPlatforms() {
    return "trader" + kKeySeparator + "platforms";
}

std::string storeKeyInitInfos(const std::string& traderStoreKey) {
    return traderStoreKey + kKeySeparator + "initInfos";
}

std::string storeKeyFeeRef(const std::string& traderStoreKey) {
    return "trader" + kKeySeparator + traderStoreKey + kKeySeparator + "feeRef";
}

CGdbmContext::CGdbmContext() {
    // Held a microsecond or two by every saver and waiter: a short spin before sleeping, as a
    // sleep and its wake-up cost tens of microseconds. The lock is unused yet, so the C library
    // may set it up again with that kind (std::condition_variable needs a std::mutex).
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(m_commitMutex.native_handle(), &attr);
    pthread_mutexattr_destroy(&attr);
}

CGdbmContext::~CGdbmContext() {
    store::gdbm_reorganize_cancel(m_pFile, m_pCopy);
    if (m_pFile != nullptr) store::gdbm_close(m_pFile);
}

CPersistService::CPersistService() : CPersistService(Timings()) {}

CPersistService::CPersistService(Timings timings, Clock clock)
    : m_timings(timings),
      m_clock(clock ? std::move(clock) : Clock(systemSeconds)),
      m_chainSeed(std::random_device()() ^ (static_cast<std::uint64_t>(std::random_device()()) << 32) ^
                  static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())),
      m_loop("krPersist", utils::EOnThrow::EndProcess),
      m_ioService(m_loop.io()),
      m_timer(m_ioService) {}

CPersistService::~CPersistService() {
    m_loop.stop();
    // Deferred saves still waiting reach the file before it closes.
    std::vector<std::string> names;
    {
        std::shared_lock<std::shared_mutex> stores(m_storesMutex);
        for (const auto& entry : m_mapStores) names.push_back(entry.first);
    }
    for (const std::string& name : names) awaitDurable(name);
}

std::string CPersistService::storeFolder() {
    const std::string appData = utils::getAppDataFolder();
    if (appData.empty()) return std::string();
    return appData + "/DuDizirArevov/data/";
}

bool CPersistService::init() {
    m_loop.setIdleSpin(m_timings.idleSpin, [this] { return m_arrivals.pending(); });
    m_loop.start();
    openStore(STORE_TRADE_DATA, true);
    openStore(STORE_SETTLEMENT, false);
    // The timer is only ever touched on the worker thread.
    boost::asio::post(m_ioService, [this] { armTimer(m_timings.firstCheck); });
    return true;
}

void CPersistService::armTimer(std::chrono::milliseconds delay) {
    m_timer.expires_after(delay);
    m_timer.async_wait([this](const boost::system::error_code& ec) { onTimer(ec); });
}

void CPersistService::onTimer(const boost::system::error_code& ec) {
    if (ec) return;
    openStore(STORE_TRADE_DATA, true);
    openStore(STORE_SETTLEMENT, false);
    startCompaction(STORE_TRADE_DATA, true);
    startCompaction(STORE_SETTLEMENT, true);
    armTimer(m_timings.recheck);
}

CGdbmContext* CPersistService::getContext(const std::string& storeName) {
    if (CGdbmContext* known = findContext(storeName)) return known;
    std::unique_lock<std::shared_mutex> lock(m_storesMutex);
    std::unique_ptr<CGdbmContext>& context = m_mapStores[storeName];
    if (!context) context = std::make_unique<CGdbmContext>();
    return context.get();
}

CGdbmContext* CPersistService::findContext(const std::string& storeName) {
    std::shared_lock<std::shared_mutex> lock(m_storesMutex);
    auto it = m_mapStores.find(storeName);
    return it == m_mapStores.end() ? nullptr : it->second.get();
}

void CPersistService::openStore(const std::string& storeName, bool bDateCheck) {
    CGdbmContext* context = getContext(storeName);
    std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
    if (context->m_pFile == nullptr) {
        const std::string folder = storeFolder();
        if (folder.empty()) {
            utils::logStdFile(utils::LOG_ERROR, "open store %s failed: no application-data folder",
                              storeName.c_str());
            return;
        }
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) {
            std::filesystem::create_directories(folder, ec);
            if (ec) {
                utils::logStdFile(utils::LOG_ERROR, "create store folder %s failed: %s", folder.c_str(),
                                  ec.message().c_str());
                return;
            }
        }
        const std::string path = folder + storeName + ".dat";
        context->m_pFile =
            store::gdbm_open(path.c_str(), STORE_BLOCK_SIZE, STORE_OPEN_FLAGS, STORE_FILE_MODE, nullptr);
        if (context->m_pFile == nullptr) {
            utils::logStdFile(utils::LOG_ERROR, "open store %s failed: error %d", path.c_str(),
                              store::gdbm_last_error());
            return;
        }
        store::gdbm_defer_sync(context->m_pFile);
        store::gdbm_append_small(context->m_pFile, STORE_APPEND_BELOW);
        sweepStaleEntries(context);
        std::lock_guard<std::mutex> commit(context->m_commitMutex);
        context->m_fd = store::gdbm_fdesc(context->m_pFile);
        context->m_compactedSize = store::gdbm_file_size(context->m_pFile);
    }
    if (bDateCheck) checkTradeDate(storeName);
}

void CPersistService::checkTradeDate(const std::string& storeName) {
    const std::int64_t now = m_clock();
    const int today = utils::timeToYmd(&now);
    auto dated = [today] {
        bson::BSONObjBuilder b;
        b.append(STORE_KEY_TRADE_DATE, today);
        return b.obj();
    };
    const bson::BSONObj stored = get(STORE_KEY_TRADE_DATE, storeName);
    if (stored.isEmpty()) {
        put(STORE_KEY_TRADE_DATE, storeName, dated());
        return;
    }
    if (stored[STORE_KEY_TRADE_DATE].numberInt() < today) {
        utils::logStdFile(utils::LOG_INFO, "%s", "clear gdbm datas ");
        clearStore(storeName);
        put(STORE_KEY_TRADE_DATE, storeName, dated());
    }
}

void CPersistService::clearStore(const std::string& storeName) {
    CGdbmContext* context = findContext(storeName);
    if (context == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
    std::lock_guard<std::recursive_mutex> journals(context->m_journalMutex);
    bool deleted = false;
    if (context->m_pFile == nullptr) return;
    {
        // Deferred saves of the old date go with it; their waiters are served by the flush below.
        std::lock_guard<std::mutex> commit(context->m_commitMutex);
        deleted = !context->m_pending.empty();
        context->m_pending.clear();
    }
    context->m_journals.clear();
    store::gdbm_clear_error();
    // A key that a pass could not delete is tried again; the store must end empty.
    for (int pass = 0; pass < 3; ++pass) {
        const std::vector<std::string> keys = allKeys(context->m_pFile);
        if (keys.empty()) break;
        for (const std::string& key : keys) deleted |= store::gdbm_delete(context->m_pFile, keyDatum(key)) == 0;
    }
    // One flush for all the deletes.
    if (deleted) awaitDurable(storeName, context, noteWrite(storeName, context));
    store::CDatumHolder left(store::gdbm_firstkey(context->m_pFile));
    if (!left.isNone()) {
        utils::logStdFile(utils::LOG_ERROR, "clear store %s: records remain", storeName.c_str());
    }
}

void CPersistService::reorganizeStore(const std::string& storeName, bool fold) {
    CGdbmContext* context = getContext(storeName);
    std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
    // One under way on the worker thread ends there.
    if (context->m_pFile == nullptr || context->m_pCopy != nullptr || !beginCompaction(storeName, context, fold))
        return;
    if (compactionStep(storeName, context, std::numeric_limits<long long>::max()) == 1) endCompaction(storeName, context);
}

void CPersistService::startCompaction(const std::string& storeName, bool fold) {
    CGdbmContext* context = getContext(storeName);
    {
        std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
        if (context->m_pFile == nullptr || context->m_pCopy != nullptr || !beginCompaction(storeName, context, fold))
            return;
    }
    postCompactionStep(storeName, context);
}

bool CPersistService::holdsLargeSave(CGdbmContext* context) {
    std::lock_guard<std::mutex> commit(context->m_commitMutex);
    return std::any_of(context->m_pending.begin(), context->m_pending.end(), [](const auto& pending) {
        return !pending.second.entry && pending.second.value.objsize() >= store::kReorganizeLargeBytes;
    });
}

void CPersistService::postCompactionStep(const std::string& storeName, CGdbmContext* context) {
    // Posted, not run in a loop: the flushes queued on this thread run between the steps.
    postCounted([this, storeName, context] {
        int fd;
        {
            std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
            const int rc = compactionStep(storeName, context, m_timings.compactionStepBytes);
            if (rc < 0) return;
            if (rc == 0) {
                // The copy's pages start for the disk now, so that its flush at the end, under
                // the store's lock, has little left to write.
                ::sync_file_range(store::gdbm_reorganize_fdesc(context->m_pCopy), 0, 0, SYNC_FILE_RANGE_WRITE);
                postCompactionStep(storeName, context);
                return;
            }
            fd = store::gdbm_reorganize_fdesc(context->m_pCopy);
        }
        // Every record is copied: the copy is flushed without the store's lock (only this thread
        // touches it until it ends), then finished under it with what changed meanwhile, unless
        // that is a large record (written whole during the flush, or waiting to be written): more
        // steps copy it first, so that the end does not write, copy and flush it with every save
        // of the store waiting.
        while (::fdatasync(fd) != 0 && errno == EINTR) {
        }
        std::unique_lock<std::recursive_mutex> lock(context->m_mutex);
        const bool largeSave = holdsLargeSave(context);
        if (context->m_pCopy != nullptr && (largeSave || store::gdbm_reorganize_behind(context->m_pCopy))) {
            lock.unlock();
            if (largeSave) flushRound(storeName, context);
            postCompactionStep(storeName, context);
            return;
        }
        endCompaction(storeName, context);
    });
}

bool CPersistService::beginCompaction(const std::string& storeName, CGdbmContext* context, bool fold) {
    {
        std::lock_guard<std::mutex> commit(context->m_commitMutex);
        // No early compaction is queued while this one runs.
        context->m_bCompactionQueued = true;
    }
    if (fold) {
        // No journal entry may be added while the journals are folded.
        std::lock_guard<std::recursive_mutex> journals(context->m_journalMutex);
        std::unique_lock<std::mutex> commit(context->m_commitMutex);
        // A batch begins only once the last one is flushed (the space it freed is then reused).
        context->m_flushDone.wait(commit, [context] { return !context->m_bFlushing; });
        // The fold takes the deferred saves too.
        const std::uint64_t from = context->m_durable, upTo = context->m_written;
        if (!writePending(storeName, context, commit)) context->m_failedFlushes.emplace_back(from, upTo);
        commit.unlock();
        foldJournals(storeName, context);
    }
    context->m_pCopy = store::gdbm_reorganize_begin(context->m_pFile);
    if (context->m_pCopy != nullptr) return true;
    utils::logStdFile(utils::LOG_WARN, "reorganize store %s failed: error %d", storeName.c_str(),
                      store::gdbm_last_error());
    std::lock_guard<std::mutex> commit(context->m_commitMutex);
    context->m_bCompactionQueued = false;
    return false;
}

int CPersistService::compactionStep(const std::string& storeName, CGdbmContext* context, long long bytes) {
    const int rc = store::gdbm_reorganize_step(context->m_pFile, context->m_pCopy, bytes);
    if (rc < 0) {
        utils::logStdFile(utils::LOG_WARN, "reorganize store %s failed: error %d", storeName.c_str(),
                          store::gdbm_last_error());
        store::gdbm_reorganize_cancel(context->m_pFile, context->m_pCopy);
        context->m_pCopy = nullptr;
        std::lock_guard<std::mutex> commit(context->m_commitMutex);
        context->m_bCompactionQueued = false;
    }
    return rc;
}

void CPersistService::endCompaction(const std::string& storeName, CGdbmContext* context) {
    store::ReorganizeCopy* copy = context->m_pCopy;
    if (copy == nullptr) return;
    context->m_pCopy = nullptr;
    {
        // No journal entry may be added while the copy is finished: it would count as flushed.
        std::lock_guard<std::recursive_mutex> journals(context->m_journalMutex);
        // The descriptor being flushed goes with the old file: no flush may be under way.
        std::unique_lock<std::mutex> commit(context->m_commitMutex);
        context->m_flushDone.wait(commit, [context] { return !context->m_bFlushing; });
        // The copy takes the deferred saves too.
        const std::uint64_t from = context->m_durable, upTo = context->m_written;
        if (!writePending(storeName, context, commit)) context->m_failedFlushes.emplace_back(from, upTo);
        if (store::gdbm_reorganize_finish(context->m_pFile, copy) != 0) {
            utils::logStdFile(utils::LOG_WARN, "reorganize store %s failed: error %d", storeName.c_str(),
                              store::gdbm_last_error());
        } else {
            // The copy that replaced the file was flushed whole: every update written is in it.
            context->m_fd = store::gdbm_fdesc(context->m_pFile);
            context->m_durable = context->m_written.load();
            context->m_flushDone.notify_all();
            closeAside(store::gdbm_reorganize_retired(context->m_pFile));
        }
        context->m_compactedSize = store::gdbm_file_size(context->m_pFile);
        // Only now: growth measured against the size before this compaction queued another one
        // at once (the deferred saves written above check it).
        context->m_bCompactionQueued = false;
    }
    runReadyWaiters(context);
}

void CPersistService::checkGrowth(const std::string& storeName, CGdbmContext* context) {
    const std::int64_t grown = store::gdbm_file_size(context->m_pFile) - context->m_compactedSize;
    if (!context->m_bCompactionQueued && grown > m_timings.compactionGrowth && grown > context->m_compactedSize) {
        context->m_bCompactionQueued = true;
        postCounted([this, storeName, context] {
            {
                // A compaction since it was queued (the timed one) took the growth.
                std::lock_guard<std::mutex> commit(context->m_commitMutex);
                if (!context->m_bCompactionQueued) return;
            }
            startCompaction(storeName, false);
        });
    }
}

std::uint64_t CPersistService::noteWrite(const std::string& storeName, CGdbmContext* context) {
    std::lock_guard<std::mutex> commit(context->m_commitMutex);
    checkGrowth(storeName, context);
    return ++context->m_written;
}

bool CPersistService::storeRecord(const std::string& storeName, CGdbmContext* context, const std::string& key,
                                  const bson::BSONObj& value) {
    const store::datum bytes = store::makeDatum(value.objdata(), static_cast<std::size_t>(value.objsize()));
    if (store::gdbm_store(context->m_pFile, keyDatum(key), bytes, store::kStoreReplace) == 0) return true;
    if (store::gdbm_last_error() == store::kErrFileSeek) {
        utils::logStdFile(utils::LOG_ERROR,
                          "store %s: update of %s (%d bytes) refused: the file would pass its offset "
                          "limit of %lld bytes",
                          storeName.c_str(), key.c_str(), value.objsize(), store::kFileOffsetLimit);
    }
    return false;
}

bool CPersistService::writePending(const std::string& storeName, CGdbmContext* context,
                                   std::unique_lock<std::mutex>& commit) {
    if (context->m_pending.empty()) return true;
    std::map<std::string, CGdbmContext::PendingSave> pending;
    pending.swap(context->m_pending);
    commit.unlock();
    bool ok = context->m_pFile != nullptr;
    if (ok) {
        // One round's saves write their buckets and the header once, at the end. The round before
        // is flushed: the space its saves freed may now be reused.
        struct Batch {
            store::GDBM_FILE file;
            ~Batch() { store::gdbm_end_batch(file); }
        } batch{context->m_pFile};
        store::gdbm_begin_batch(batch.file);
        for (const auto& entry : pending) {
            const CGdbmContext::PendingSave& save = entry.second;
            if (!storeRecord(storeName, context, entry.first, save.entry ? journal::encode(*save.entry) : save.value)) {
                ok = false;
                // The journal no longer follows the file: the record's next save learns it again.
                std::lock_guard<std::recursive_mutex> journals(context->m_journalMutex);
                const auto journal = context->m_journals.find(save.journalOf.empty() ? entry.first : save.journalOf);
                if (journal != context->m_journals.end()) journal->second.known = false;
                continue;
            }
            // The record is whole: its old journal goes (a new entry under a reused key belongs to
            // the new chain). The whole record reaches its bucket on the disk first: a kill may
            // leave any of a batch's later writes without the earlier ones.
            if (save.removeEntries > 0) store::gdbm_write_batch(batch.file);
            removeJournal(context->m_pFile, entry.first, save.removeEntries);
        }
    }
    commit.lock();
    if (context->m_pFile != nullptr) checkGrowth(storeName, context);
    return ok;
}

bool CPersistService::failed(const CGdbmContext* context, std::uint64_t ticket) {
    for (const auto& failed : context->m_failedFlushes)
        if (ticket > failed.first && ticket <= failed.second) return true;
    return false;
}

void CPersistService::runReadyWaiters(CGdbmContext* context) {
    // What the waiters of one flush hand to other threads leaves once they have all run: a thread
    // that several of them post to wakes once for the round, not once each.
    const utils::PostBatch batch;
    // One thread at a time runs them, so they run in ticket order.
    std::unique_lock<std::mutex> commit(context->m_commitMutex);
    if (context->m_bRunningWaiters) return;
    context->m_bRunningWaiters = true;
    for (;;) {
        std::vector<std::pair<std::function<void(bool)>, bool>> ready;
        while (!context->m_waiters.empty() && context->m_waiters.front().first <= context->m_durable) {
            const bool flushed = !failed(context, context->m_waiters.front().first);
            ready.emplace_back(std::move(context->m_waiters.front().second), flushed);
            context->m_waiters.pop_front();
            context->m_waiterCount.store(context->m_waiters.size());
        }
        if (ready.empty()) break;
        commit.unlock();
        for (const auto& entry : ready) entry.first(entry.second);
        commit.lock();
    }
    context->m_bRunningWaiters = false;
}

void CPersistService::flushRound(const std::string& storeName, CGdbmContext* context) {
    // The store's lock first, as everywhere: the deferred saves are written under it. It is not
    // held through the flush, and a thread holding it never waits for a flush that needs it.
    std::unique_lock<std::recursive_mutex> lock(context->m_mutex);
    std::unique_lock<std::mutex> commit(context->m_commitMutex);
    if (context->m_bFlushing) return;
    context->m_bFlushing = true;
    const std::uint64_t from = context->m_durable;
    const std::uint64_t upTo = context->m_written;
    const bool written = writePending(storeName, context, commit);
    const int fd = context->m_fd;
    commit.unlock();
    lock.unlock();
    int rc = 0;
    do {
        rc = fd < 0 ? 0 : ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    const int err = errno;
    commit.lock();
    if (rc != 0)
        utils::logStdFile(utils::LOG_ERROR, "store %s: flush failed: %s", storeName.c_str(), std::strerror(err));
    if (rc != 0 || !written) context->m_failedFlushes.emplace_back(from, upTo);
    context->m_durable = std::max(context->m_durable.load(), upTo);
    context->m_bFlushing = false;
    context->m_flushDone.notify_all();
    commit.unlock();
    runReadyWaiters(context);
}

bool CPersistService::awaitDurable(const std::string& storeName, CGdbmContext* context, std::uint64_t ticket) {
    std::unique_lock<std::mutex> commit(context->m_commitMutex);
    while (context->m_durable < ticket) {
        if (context->m_bFlushing) {
            context->m_flushDone.wait(commit);
            continue;
        }
        // This thread flushes for every update accepted so far.
        commit.unlock();
        flushRound(storeName, context);
        commit.lock();
    }
    return !failed(context, ticket);
}

bool CPersistService::awaitDurable(const std::string& storeName) {
    CGdbmContext* context = findContext(storeName);
    if (context == nullptr) return true;
    std::uint64_t ticket;
    {
        std::lock_guard<std::mutex> commit(context->m_commitMutex);
        ticket = context->m_written;
    }
    return awaitDurable(storeName, context, ticket);
}

void CPersistService::whenDurable(const std::string& storeName, std::function<void(bool)> fn) {
    CGdbmContext* context = findContext(storeName);
    if (context == nullptr) {
        fn(true);
        return;
    }
    std::unique_lock<std::mutex> commit(context->m_commitMutex);
    const std::uint64_t ticket = context->m_written;
    context->m_waiters.emplace_back(ticket, std::move(fn));
    context->m_waiterCount.store(context->m_waiters.size());
    if (context->m_durable >= ticket) {
        commit.unlock();
        runReadyWaiters(context);
        return;
    }
    if (context->m_bFlushPosted) return;
    // The worker thread flushes for the waiters; a flush under way may have begun before them.
    // Posted when the caller's batch closes: what the caller's work saves after this still joins
    // the flush.
    context->m_bFlushPosted = true;
    postCounted([this, storeName, context] {
        std::uint64_t upTo;
        {
            std::lock_guard<std::mutex> commit(context->m_commitMutex);
            context->m_bFlushPosted = false;
            upTo = context->m_written;
        }
        awaitDurable(storeName, context, upTo);
        runReadyWaiters(context);
    });
}

void CPersistService::postCounted(std::function<void()> work) {
    utils::PostBatch::post(
        m_ioService,
        [this, work = std::move(work)] {
            m_arrivals.taken.fetch_add(1, std::memory_order_relaxed);
            work();
        },
        &m_arrivals.posted);
}

bool CPersistService::isDurable(const std::string& storeName) {
    std::uint64_t accepted = 0;
    return isDurable(storeName, accepted);
}

bool CPersistService::isDurable(const std::string& storeName, std::uint64_t& accepted) {
    CGdbmContext* context = findContext(storeName);
    accepted = 0;
    if (context == nullptr) return true;
    // Without the lock: the written count read still covers the caller's own updates, and the
    // durable count only grows once a flush has completed.
    accepted = context->m_written.load();
    return context->m_durable.load() >= accepted && context->m_waiterCount.load() == 0;
}

bool CPersistService::putDeferred(const std::string& key, const std::string& storeName, const bson::BSONObj& value) {
    CGdbmContext* context = findContext(storeName);
    if (context == nullptr) return false;
    // A deferred save touches no file, so it does not wait while the store's thread writes a
    // batch under the store's lock: it compares with the file only when that lock is free.
    std::unique_lock<std::recursive_mutex> lock(context->m_mutex, std::try_to_lock);
    std::lock_guard<std::recursive_mutex> journals(context->m_journalMutex);
    std::lock_guard<std::mutex> commit(context->m_commitMutex);
    // The descriptor is set under this lock once the file is open.
    if (context->m_fd < 0) return false;
    context->m_journals.erase(key);
    const auto it = context->m_pending.find(key);
    if (it != context->m_pending.end()) {
        if (it->second.value.binaryEqual(value)) return true;
        it->second.value = value.getOwned();
    } else {
        const store::datum bytes = store::makeDatum(value.objdata(), static_cast<std::size_t>(value.objsize()));
        // A record saved again unchanged costs no write.
        if (lock.owns_lock() && store::gdbm_holds(context->m_pFile, keyDatum(key), bytes)) return true;
        context->m_pending[key].value = value.getOwned();
    }
    ++context->m_written;
    return true;
}

bool CPersistService::put(const std::string& key, const std::string& storeName, const bson::BSONObj& value) {
    CGdbmContext* context = findContext(storeName);
    if (context == nullptr) return false;
    std::uint64_t ticket;
    {
        std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
        if (context->m_pFile == nullptr) return false;
        std::lock_guard<std::recursive_mutex> journals(context->m_journalMutex);
        context->m_journals.erase(key);
        {
            // Written now: an older deferred save of the key must not follow it.
            std::lock_guard<std::mutex> commit(context->m_commitMutex);
            context->m_pending.erase(key);
        }
        const store::datum bytes = store::makeDatum(value.objdata(), static_cast<std::size_t>(value.objsize()));
        // A record saved again unchanged costs no write: it is durable once the updates written so far are.
        if (store::gdbm_holds(context->m_pFile, keyDatum(key), bytes)) {
            std::lock_guard<std::mutex> commit(context->m_commitMutex);
            ticket = context->m_written;
        } else if (!storeRecord(storeName, context, key, value)) {
            return false;
        } else {
            ticket = noteWrite(storeName, context);
        }
    }
    return awaitDurable(storeName, context, ticket);
}

void CPersistService::runWithStoresLocked(const std::function<void()>& fn) {
    // Contexts are never erased: their pointers stay valid once the map lock is released, and no
    // store lock is taken under the map lock.
    std::vector<CGdbmContext*> contexts;
    std::vector<std::string> names;
    {
        std::shared_lock<std::shared_mutex> stores(m_storesMutex);
        for (auto& entry : m_mapStores) {
            names.push_back(entry.first);
            contexts.push_back(entry.second.get());
        }
    }
    // Deferred saves reach the disk before fn (which may end the process) runs.
    for (std::size_t i = 0; i < contexts.size(); ++i) awaitDurable(names[i]);
    std::vector<std::unique_lock<std::recursive_mutex>> locks;
    for (CGdbmContext* context : contexts) {
        locks.emplace_back(context->m_mutex);
        locks.emplace_back(context->m_journalMutex);
    }
    if (fn) fn();
}

bson::BSONObj CPersistService::get(const std::string& key, const std::string& storeName) {
    CGdbmContext* context = findContext(storeName);
    if (context == nullptr) return bson::BSONObj();
    std::unique_lock<std::recursive_mutex> lock(context->m_mutex);
    if (context->m_pFile == nullptr) return bson::BSONObj();
    std::unique_lock<std::recursive_mutex> journals(context->m_journalMutex);
    const bool journaled = context->m_journals.count(key) != 0;
    journals.unlock();
    if (journaled) {
        // A record saved by its changes is read from the file, its deferred entries written first.
        lock.unlock();
        awaitDurable(storeName);
        lock.lock();
        if (context->m_pFile == nullptr) return bson::BSONObj();
    } else {
        std::lock_guard<std::mutex> commit(context->m_commitMutex);
        const auto it = context->m_pending.find(key);
        if (it != context->m_pending.end()) return it->second.value.getOwned();
    }
    bson::BSONObj doc;
    loadRecord(storeName, context, key, doc);
    return doc;
}

namespace {

// A stored document; false (logged) when it does not read.
bool readDocument(const store::CDatumHolder& value, const std::string& storeName, const std::string& what,
                  bson::BSONObj& doc) {
    try {
        doc = bson::BSONObj::fromBuffer(value.data(), static_cast<std::size_t>(value.size()));
        return true;
    } catch (const bson::BSONException&) {
        utils::logStdFile(utils::LOG_ERROR, "store %s: damaged value of %d bytes under key %s", storeName.c_str(),
                          value.size(), what.c_str());
        return false;
    }
}

// The fields of a whole record after its first array.
bson::BSONObj restOf(const bson::BSONObj& doc) {
    bson::BSONObjBuilder b(static_cast<std::size_t>(doc.objsize()));
    bool first = true;
    for (const bson::BSONElement& element : doc) {
        if (!first) b.append(element);
        first = false;
    }
    return b.obj();
}

// A field of a document by its place; eoo when it has fewer.
bson::BSONElement fieldAt(const bson::BSONObj& doc, int place) {
    int at = 0;
    for (const bson::BSONElement& element : doc)
        if (at++ == place) return element;
    return bson::BSONElement();
}

// Applies a journal entry to a record: its first array's entries, its rest, and its further
// arrays (by place in rest). An array first edited by this entry starts from its value in the
// rest before it; one that this entry does not edit is whole in its rest again. False, with
// nothing changed, when an edit does not fit.
bool applyEntry(const journal::Entry& entry, std::vector<bson::BSONObj>& entries, bson::BSONObj& rest,
                std::map<int, std::vector<bson::BSONObj>>& more) {
    std::map<int, std::vector<bson::BSONObj>> next;
    for (const journal::MoreEdits& array : entry.more) {
        std::vector<bson::BSONObj> items;
        const auto known = more.find(array.field);
        if (known != more.end()) {
            items = known->second;
        } else {
            const bson::BSONElement whole = fieldAt(rest, array.field);
            if (whole.type() != bson::Array) return false;
            for (const bson::BSONElement& item : whole.Array()) items.push_back(journal::wrapElement(item));
        }
        if (!journal::applyEdits(items, array.edits)) return false;
        const bson::BSONElement placeholder = fieldAt(entry.rest, array.field);
        if (placeholder.type() != bson::Array) return false;
        next.emplace(array.field, std::move(items));
    }
    if (!journal::applyEdits(entries, entry.edits)) return false;
    more.swap(next);
    rest = entry.rest;
    return true;
}

}  // namespace

bool CPersistService::loadRecord(const std::string& storeName, CGdbmContext* context, const std::string& key,
                                 bson::BSONObj& doc) {
    store::CDatumHolder value(store::gdbm_fetch(context->m_pFile, keyDatum(key)));
    if (value.isNone() || !readDocument(value, storeName, key, doc)) return false;
    const bson::BSONElement array = doc.firstElement();
    if (array.type() != bson::Array) return true;
    journal::BaseOf base(doc.objdata(), static_cast<std::size_t>(doc.objsize()));
    std::vector<bson::BSONObj> entries;
    bson::BSONObj rest;
    // The further arrays by their places in rest, each as its entries once an entry edits it.
    std::map<int, std::vector<bson::BSONObj>> more;
    std::int64_t chain = 0;
    bool applied = false;
    for (int seq = 1;; ++seq) {
        const std::string entryKey = journal::entryKey(key, seq);
        store::CDatumHolder stored(store::gdbm_fetch(context->m_pFile, keyDatum(entryKey)));
        if (stored.isNone()) break;
        bson::BSONObj bytes;
        journal::Entry entry;
        if (!readDocument(stored, storeName, key + " (journal entry " + std::to_string(seq) + ")", bytes)) break;
        if (!journal::decode(bytes, entry)) {
            utils::logStdFile(utils::LOG_ERROR, "store %s: journal entry %d of %s does not read", storeName.c_str(),
                              seq, key.c_str());
            break;
        }
        // Entries of an older whole document, or of an older chain after the current one's end.
        if (!base.follows(entry.base) || (seq > 1 && entry.chain != chain)) break;
        if (seq == 1) {
            for (const bson::BSONElement& item : array.Array()) {
                if (item.type() != bson::Object) return true;
                entries.push_back(item.Obj());
            }
            chain = entry.chain;
            rest = restOf(doc);
        }
        if (!applyEntry(entry, entries, rest, more)) {
            utils::logStdFile(utils::LOG_ERROR, "store %s: journal entry %d of %s does not fit its record",
                              storeName.c_str(), seq, key.c_str());
            break;
        }
        applied = true;
    }
    if (applied) {
        std::size_t entryBytes = 0;
        for (const bson::BSONObj& entry : entries) entryBytes += static_cast<std::size_t>(entry.objsize());
        std::vector<CRecordArrayChanges> arrays;
        for (const auto& [field, items] : more) {
            CRecordArrayChanges a;
            a.field = field;
            a.elements = [&items = items](bson::BSONArrayBuilder& out) {
                for (const bson::BSONObj& item : items) out.append(item.firstElement());
            };
            for (const bson::BSONObj& item : items) a.entryBytes += static_cast<std::size_t>(item.objsize());
            a.entryCount = items.size();
            arrays.push_back(std::move(a));
        }
        doc = journal::assemble(
            array.fieldName(),
            [&entries](bson::BSONArrayBuilder& out) {
                for (const bson::BSONObj& entry : entries) out.append(entry);
            },
            rest, entryBytes, entries.size(), arrays);
    }
    return true;
}

void CPersistService::learnJournal(CGdbmContext* context, const std::string& key, CGdbmContext::Journal& journal) {
    store::CDatumHolder value(store::gdbm_fetch(context->m_pFile, keyDatum(key)));
    std::optional<journal::BaseOf> base;
    if (!value.isNone()) base.emplace(value.data(), static_cast<std::size_t>(value.size()));
    int present = 0;
    bool live = false;
    for (;; ++present) {
        store::CDatumHolder stored(store::gdbm_fetch(context->m_pFile, keyDatum(journal::entryKey(key, present + 1))));
        if (stored.isNone()) break;
        if (present == 0) {
            journal::Entry entry;
            try {
                live = base &&
                       journal::decode(bson::BSONObj::fromBuffer(stored.data(), static_cast<std::size_t>(stored.size())),
                                       entry) &&
                       base->follows(entry.base);
            } catch (const bson::BSONException&) {
                live = false;
            }
        }
    }
    if (!live) {
        // Entries of another document never apply; gone before this record is written again, so
        // that they never meet a document like theirs.
        removeJournal(context->m_pFile, key, present);
        present = 0;
    }
    journal = CGdbmContext::Journal();
    journal.known = true;
    journal.entries = present;
    journal.rewrite = true;
}

int CPersistService::liveEntries(CGdbmContext* context, const std::string& key) {
    store::CDatumHolder value(store::gdbm_fetch(context->m_pFile, keyDatum(key)));
    if (value.isNone()) return 0;
    journal::BaseOf base(value.data(), static_cast<std::size_t>(value.size()));
    std::int64_t chain = 0;
    for (int seq = 1;; ++seq) {
        store::CDatumHolder stored(store::gdbm_fetch(context->m_pFile, keyDatum(journal::entryKey(key, seq))));
        journal::Entry entry;
        try {
            if (stored.isNone() ||
                !journal::decode(bson::BSONObj::fromBuffer(stored.data(), static_cast<std::size_t>(stored.size())), entry) ||
                !base.follows(entry.base) || (seq > 1 && entry.chain != chain))
                return seq - 1;
        } catch (const bson::BSONException&) {
            return seq - 1;
        }
        chain = entry.chain;
    }
}

void CPersistService::sweepStaleEntries(CGdbmContext* context) {
    // Entries that no longer apply, left by a kill while a journal was being removed. Only a past
    // process leaves them (the entries a fold of this one leaves are replaced by later ones), and
    // the sweep reads every entry of every journal: once at the open, not under every compaction.
    std::map<std::string, int> live;
    for (const std::string& key : allKeys(context->m_pFile)) {
        if (!journal::isEntryKey(key)) continue;
        const std::size_t mark = key.rfind('\0');
        const std::string record = key.substr(0, mark);
        auto it = live.find(record);
        if (it == live.end()) it = live.emplace(record, liveEntries(context, record)).first;
        if (std::atoi(key.c_str() + mark + 2) > it->second) store::gdbm_delete(context->m_pFile, keyDatum(key));
    }
}

void CPersistService::foldJournals(const std::string& storeName, CGdbmContext* context) {
    std::vector<std::string> folded;
    for (auto& entry : context->m_journals) {
        CGdbmContext::Journal& journal = entry.second;
        if (!journal.known || journal.entries == 0) continue;
        if (journal.baseBytes + journal.journalBytes > m_timings.foldBytes) continue;
        bson::BSONObj doc;
        if (!loadRecord(storeName, context, entry.first, doc)) continue;
        if (!storeRecord(storeName, context, entry.first, doc)) {
            journal.known = false;
            continue;
        }
        folded.push_back(entry.first);
    }
    if (folded.empty()) return;
    // The whole documents reach the disk before their journals go.
    const int fd = store::gdbm_fdesc(context->m_pFile);
    int rc;
    do {
        rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        utils::logStdFile(utils::LOG_ERROR, "store %s: flush failed: %s", storeName.c_str(), std::strerror(errno));
        return;
    }
    for (const std::string& key : folded) {
        CGdbmContext::Journal& journal = context->m_journals[key];
        removeJournal(context->m_pFile, key, journal.entries);
        store::CDatumHolder value(store::gdbm_fetch(context->m_pFile, keyDatum(key)));
        const auto size = static_cast<std::size_t>(value.size());
        startJournal(journal, journal::baseHash(value.data(), size), size);
    }
}

void CPersistService::startJournal(CGdbmContext::Journal& journal, std::uint64_t base, std::size_t size) {
    journal.base = base;
    journal.baseBytes = size;
    journal.chain = newChain();
    journal.entries = 0;
    journal.journalBytes = journal.lastBytes = journal.lastEditsBytes = 0;
}

std::int64_t CPersistService::newChain() {
    // splitmix64 over a seed drawn at start: chains of earlier runs left in a file do not repeat.
    std::lock_guard<std::mutex> lock(m_chainMutex);
    std::uint64_t z = (m_chainSeed += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<std::int64_t>(z ^ (z >> 31));
}

bool CPersistService::appendEntry(CGdbmContext* context, const std::string& key, CGdbmContext::Journal& journal,
                                  const CRecordChanges& changes) {
    const bool moreEdited = std::any_of(changes.more.begin(), changes.more.end(),
                                        [](const CRecordArrayChanges& array) { return !array.edits.empty(); });
    if (changes.edits.empty() && !moreEdited && changes.rest.binaryEqual(journal.rest)) return true;
    // The last entry, not written yet, takes these edits too: one write for both. Its further
    // arrays must be these ones, as its rest holds them as empty arrays.
    const auto last = journal.entries > 0 ? context->m_pending.find(journal::entryKey(key, journal.entries))
                                          : context->m_pending.end();
    const auto sameArrays = [&changes](const std::vector<journal::MoreEdits>& held) {
        return std::equal(held.begin(), held.end(), changes.more.begin(), changes.more.end(),
                          [](const journal::MoreEdits& a, const CRecordArrayChanges& b) { return a.field == b.field; });
    };
    const bool merge = last != context->m_pending.end() && last->second.journalOf == key && last->second.entry &&
                       sameArrays(last->second.entry->more);
    // The further arrays' edits follow the held ones: no edit of theirs takes another's place.
    std::vector<journal::MoreEdits> more = merge ? last->second.entry->more : std::vector<journal::MoreEdits>();
    more.resize(changes.more.size());
    for (std::size_t a = 0; a < changes.more.size(); ++a) {
        more[a].field = changes.more[a].field;
        more[a].edits.insert(more[a].edits.end(), changes.more[a].edits.begin(), changes.more[a].edits.end());
    }
    std::size_t editsBytes = merge ? journal.lastEditsBytes : 0;
    // A change of an entry that the waiting entry already changed or inserted, with only changes
    // of others after it, takes that edit's place: the same array, fewer bytes.
    std::vector<CRecordEdit>* held = merge ? &last->second.entry->edits : nullptr;
    const auto inPlace = [](const CRecordEdit& edit) {
        return edit.kind == CRecordEdit::Replace || edit.kind == CRecordEdit::Patch;
    };
    std::vector<std::pair<std::size_t, CRecordEdit>> joined;  // (held edit, the edit taking its place)
    std::vector<const CRecordEdit*> added;
    std::size_t index = held != nullptr ? held->size() : 0;
    for (const CRecordEdit& edit : changes.edits) {
        std::size_t target = SIZE_MAX;
        bool open = held != nullptr && inPlace(edit) && (edit.kind != CRecordEdit::Patch || !edit.entry.isEmpty());
        for (auto a = added.rbegin(); open && a != added.rend(); ++a) open = inPlace(**a) && (*a)->at != edit.at;
        for (std::size_t h = open ? held->size() : 0; h-- > 0;) {
            const CRecordEdit& before = (*held)[h];
            if (before.at == edit.at && before.kind != CRecordEdit::Erase) {
                target = h;
                break;
            }
            if (!inPlace(before)) break;
        }
        const CRecordEdit* now = target == SIZE_MAX ? nullptr : &(*held)[target];
        for (const auto& j : joined)
            if (j.first == target) now = &j.second;
        // A patch read back, or a replacement whose entry before it is unknown, stays as it is.
        if (now != nullptr && now->kind != CRecordEdit::Insert && !now->hasPrior) now = nullptr;
        if (now == nullptr) {
            added.push_back(&edit);
            editsBytes += journal::editBytes(edit, index++);
            continue;
        }
        CRecordEdit joint = now->kind == CRecordEdit::Insert
                                ? CRecordEdit{CRecordEdit::Insert, edit.at, edit.result()}
                                : journal::replacement(edit.at, now->prior, edit.result());
        editsBytes = editsBytes + journal::editBytes(joint, target) - journal::editBytes(*now, target);
        joined.emplace_back(target, std::move(joint));
    }
    const std::size_t size = journal::entryBytes(editsBytes, changes.rest) + journal::moreBytes(more);
    const std::size_t journalBytes = journal.journalBytes - (merge ? journal.lastBytes : 0) + size;
    if (journalBytes > journal.baseBytes * kJournalBound) return false;
    std::shared_ptr<journal::Entry> entry;
    if (merge) {
        entry = last->second.entry;
    } else {
        ++journal.entries;
        entry = std::make_shared<journal::Entry>();
        entry->base = journal.base;
        entry->chain = journal.chain;
        CGdbmContext::PendingSave& save = context->m_pending[journal::entryKey(key, journal.entries)];
        save.entry = entry;
        save.journalOf = key;
    }
    for (auto& j : joined) entry->edits[j.first] = std::move(j.second);
    for (const CRecordEdit* edit : added) entry->edits.push_back(*edit);
    entry->rest = changes.rest;
    entry->more = std::move(more);
    journal.journalBytes = journalBytes;
    journal.lastBytes = size;
    journal.lastEditsBytes = editsBytes;
    journal.rest = changes.rest;
    ++context->m_written;
    return true;
}

bool CPersistService::putChanges(const std::string& key, const std::string& storeName, const CRecordChanges& changes) {
    CGdbmContext* context = findContext(storeName);
    if (context == nullptr) return false;
    const auto follows = [&changes](const CGdbmContext::Journal& journal) {
        return journal.source == changes.source && journal.save + 1 == changes.save;
    };
    // The whole document is assembled and hashed without the store's locks: for the day's record
    // of hundreds of megabytes that takes its saver a second, and every save and flush of the
    // store waited behind it. Saves of one record come from its one owner, so none comes between.
    bool whole = false;
    bson::BSONObj doc;
    std::uint64_t docHash = 0;
    const auto assemble = [&] {
        doc = journal::assemble(changes.arrayName, changes.entries, changes.rest, changes.entryBytes, changes.entryCount,
                                changes.more);
        docHash = journal::baseHash(doc.objdata(), static_cast<std::size_t>(doc.objsize()));
        whole = true;
    };
    {
        // Most saves add an entry: no file access, so not behind a batch being written.
        std::lock_guard<std::recursive_mutex> journals(context->m_journalMutex);
        const auto it = context->m_journals.find(key);
        if (it != context->m_journals.end() && it->second.known && !it->second.rewrite && follows(it->second)) {
            std::lock_guard<std::mutex> commit(context->m_commitMutex);
            if (appendEntry(context, key, it->second, changes)) {
                it->second.save = changes.save;
                return true;
            }
            whole = true;  // past the journal's bound
        }
    }
    if (whole) assemble();
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
            if (context->m_pFile == nullptr) return false;
            std::lock_guard<std::recursive_mutex> journals(context->m_journalMutex);
            CGdbmContext::Journal& journal = context->m_journals[key];
            if (!journal.known) learnJournal(context, key, journal);
            const bool followsLast = follows(journal);
            journal.source = changes.source;
            journal.save = changes.save;
            std::lock_guard<std::mutex> commit(context->m_commitMutex);
            if (!whole && followsLast && !journal.rewrite && appendEntry(context, key, journal, changes)) return true;
            if (whole) {
                // Whole: the journal's deferred entries are dropped, its written ones go once it is written.
                int remove = journal.entries;
                for (int seq = 1; seq <= journal.entries; ++seq) context->m_pending.erase(journal::entryKey(key, seq));
                const auto pending = context->m_pending.find(key);
                if (pending != context->m_pending.end()) remove = std::max(remove, pending->second.removeEntries);
                const store::datum bytes = store::makeDatum(doc.objdata(), static_cast<std::size_t>(doc.objsize()));
                if (remove > 0 || pending != context->m_pending.end() ||
                    !store::gdbm_holds(context->m_pFile, keyDatum(key), bytes)) {
                    CGdbmContext::PendingSave& save = context->m_pending[key];
                    save.value = doc;
                    save.removeEntries = remove;
                    ++context->m_written;
                }
                startJournal(journal, docHash, static_cast<std::size_t>(doc.objsize()));
                journal.rewrite = false;
                journal.rest = changes.rest;
                return true;
            }
        }
        assemble();
    }
}

CDurableGate::CDurableGate(CPersistService* persist, std::string storeName)
    : m_persist(persist), m_storeName(std::move(storeName)), m_state(std::make_shared<State>()) {}

void CDurableGate::run(std::function<void()> effect, const Post& post) {
    CPersistService* persist = m_persist != nullptr ? m_persist : CPersistService::instance();
    std::shared_ptr<std::atomic<bool>> ready;
    bool newWaiter = false;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        std::uint64_t accepted = 0;
        if (!persist->isDurable(m_storeName, accepted) || !m_state->queue.empty()) {
            auto entry = std::make_shared<Entry>();
            entry->effect = std::move(effect);
            // No update since the last entry's waiter was registered: the same flush covers this
            // one, so it shares that waiter (one store callback and one drain for the steps of a
            // burst instead of one each).
            if (!m_state->queue.empty() && m_state->lastAccepted == accepted && !*m_state->queue.back()->ready) {
                entry->ready = m_state->queue.back()->ready;
            } else {
                newWaiter = true;
                m_state->lastAccepted = accepted;
            }
            ready = entry->ready;
            m_state->queue.push_back(std::move(entry));
        }
    }
    if (!ready) {
        effect();
        return;
    }
    if (!newWaiter) return;
    std::weak_ptr<State> weak = m_state;
    persist->whenDurable(m_storeName, [weak, ready, posted = m_drainPosted, post](bool) {
        *ready = true;
        if (weak.expired() || posted->exchange(true)) return;
        post([weak, posted] {
            posted->store(false);
            if (const std::shared_ptr<State> state = weak.lock()) drain(*state);
        });
    });
}

void CDurableGate::separate() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // No store count equals it: the next entry registers its own waiter.
    m_state->lastAccepted = std::numeric_limits<std::uint64_t>::max();
}

void CDurableGate::drain(State& state) {
    for (;;) {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.queue.empty() || !*state.queue.front()->ready) return;
            entry = std::move(state.queue.front());
            state.queue.pop_front();
        }
        entry->effect();
    }
}

}  // namespace zaduviriv

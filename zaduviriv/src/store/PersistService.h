// Public header of store.
// The service's state across restarts: two named key-value store files under the
// application-data folder. "KrTradeData" holds the current trading date's state and is emptied
// when the date changes; "KrSettlement" is kept. Keys are strings, values BSON documents.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "net/bson/bson.h"
#include "store/Gdbm.h"
#include "store/RecordJournal.h"
#include "utils/LoopThread.h"
#include "utils/Singleton.h"

namespace zaduviriv {

// Store names.
constexpr const char* STORE_TRADE_DATA = "KrTradeData";
constexpr const char* STORE_SETTLEMENT = "KrSettlement";
// Trading-date record of "KrTradeData": {"_tradeDate": int32 YYYYMMDD}.
constexpr const char* STORE_KEY_TRADE_DATE = "_tradeDate";

// Keys that the service core and its upstream clients write into "KrTradeData" (each writer
// owns its keys and gives the values).
// "trader____platforms": the platforms that have product data.
std::string storeKeyTraderPlatforms();
// <trader client's store key>____initInfos: the trader client's trading day.
std::string storeKeyInitInfos(const std::string& traderStoreKey);
// trader____<trader client's store key>____feeRef: its cached fee rates.
std::string storeKeyFeeRef(const std::string& traderStoreKey);

// One store: its open file (null until the file opened) and the lock that serialises every
// operation on it. The file is closed with the context.
class CGdbmContext {
public:
    CGdbmContext();
    virtual ~CGdbmContext();
    CGdbmContext(const CGdbmContext&) = delete;
    CGdbmContext& operator=(const CGdbmContext&) = delete;

    store::GDBM_FILE m_pFile = nullptr;
    std::recursive_mutex m_mutex;

    // Group commit. Updates are written under m_mutex and numbered; the flush runs outside it, and
    // an update is durable once a flush that began after it was written has completed, so
    // concurrent updates share one flush. m_commitMutex is taken after m_mutex, never before.
    std::mutex m_commitMutex;
    std::condition_variable m_flushDone;
    // Changed under m_commitMutex; atomic so that isDurable, asked before every gated effect of
    // every owner, reads them without queueing behind the store's writers for that lock.
    std::atomic<std::uint64_t> m_written{0};  // updates written
    std::atomic<std::uint64_t> m_durable{0};  // updates that a completed flush covered
    bool m_bFlushing = false;
    int m_fd = -1;  // the file's descriptor as the flush sees it (a reorganize replaces it)
    // Ranges (first, last] of updates whose flush failed.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_failedFlushes;

    // A deferred save: the document, then (a record written whole) the removal of its journal
    // entries 1..removeEntries, first to last, once the document is written.
    struct PendingSave {
        bson::BSONObj value;
        int removeEntries = 0;
        std::string journalOf;  // a journal entry's record key
        // A journal entry is kept as its edits and encoded once, when it is written: the saves
        // that join it before then add their edits only (encoding it again at each one made a
        // busy record's saves cost the whole entry each).
        std::shared_ptr<journal::Entry> entry;
    };
    // Deferred saves not yet written, by key: the next flush writes them first, and a newer save
    // of a key replaces the older one (one write for both). A record's key sorts before its
    // journal entries' keys, so a record written whole is written before its new entries.
    // Under m_commitMutex.
    std::map<std::string, PendingSave> m_pending;

    // Guards m_journals; taken after m_mutex, before m_commitMutex. A save that only adds a
    // journal entry takes it without m_mutex (it touches no file), so that it never waits while a
    // batch of deferred saves is written under m_mutex.
    std::recursive_mutex m_journalMutex;
    // Records saved by their changes (putChanges), by key; under m_journalMutex.
    struct Journal {
        bool known = false;           // the state below matches the file
        const void* source = nullptr;  // the last save taken
        std::uint64_t save = 0;
        std::uint64_t base = 0;  // hash of the whole document under the record's key
        std::int64_t chain = 0;  // the entries written since
        int entries = 0;         // entries 1..entries of the chain, written or deferred
        std::size_t baseBytes = 0, journalBytes = 0, lastBytes = 0;
        std::size_t lastEditsBytes = 0;  // what the last entry's edits add to its encoding
        bson::BSONObj rest;                  // the fields after the array at the last save
        bool rewrite = false;                // the next save writes the record whole
    };
    std::map<std::string, Journal> m_journals;
    // Work waiting for durability, in ticket order: (ticket, fn(flushed)). Under m_commitMutex.
    std::deque<std::pair<std::uint64_t, std::function<void(bool)>>> m_waiters;
    std::atomic<std::size_t> m_waiterCount{0};  // m_waiters.size(), read without the lock
    bool m_bFlushPosted = false;     // a flush for the waiters is queued on the worker thread
    bool m_bRunningWaiters = false;  // a thread is running waiters

    // Early compaction: the file's size after it was opened or last compacted.
    std::int64_t m_compactedSize = 0;
    bool m_bCompactionQueued = false;
    // A compaction under way, copied step by step on the worker thread; under m_mutex.
    store::ReorganizeCopy* m_pCopy = nullptr;
};

// Timer intervals of the persistence service; tests shorten them.
struct PersistTimings {
    std::chrono::milliseconds firstCheck{std::chrono::seconds(60)};  // after init
    std::chrono::milliseconds recheck{std::chrono::seconds(120)};    // then every
    // A store is compacted before its next check once its file has grown by more than this and
    // more than its size after the last compaction (records rewritten whole at every change grow
    // the file much faster than their data).
    std::int64_t compactionGrowth = std::int64_t(64) << 20;
    // A compaction copies about this much at a time under the store's lock (a few milliseconds),
    // so that the saves made meanwhile wait no longer than that.
    long long compactionStepBytes = 1 << 20;
    // A compaction folds a record's journal into it only while the two hold at most this much:
    // folding a day's record of hundreds of megabytes held the store's lock for seconds, and
    // every save with it. A bigger record keeps its journal, which its own saves bound.
    std::size_t foldBytes = std::size_t(256) << 10;
    // After its work the worker thread keeps its core this long for a flush asked meanwhile: the
    // next step of an order asks for one within this, and waking a sleeping thread costs about a
    // third of it on a virtual machine.
    std::chrono::microseconds idleSpin{200};
};

class CPersistService : public utils::CSingletonT<CPersistService> {
public:
    using Timings = PersistTimings;
    // Seconds since 1970 for the trading date; the system clock unless a test gives its own.
    using Clock = std::function<std::int64_t()>;

    // An instance of its own (tests: short timings, a test clock). The process uses instance().
    explicit CPersistService(Timings timings, Clock clock = Clock());
    ~CPersistService() override;

    // Starts the worker thread, opens "KrTradeData" with the trading-date check and
    // "KrSettlement" without it, and arms the re-check. Always true: a store that failed to open
    // is tried again at the next re-check.
    bool init();
    // Stores (replacing) the document under the key. False for a store that is not open or a
    // failed store operation.
    bool put(const std::string& key, const std::string& storeName, const bson::BSONObj& value);
    // Stores the document under the key without waiting for the disk: the write is made by the
    // store's next flush, and a newer save of the key before it replaces this one. Whatever must
    // not be seen outside before the save is on disk waits for it with whenDurable or
    // awaitDurable. False for a store that is not open.
    bool putDeferred(const std::string& key, const std::string& storeName, const bson::BSONObj& value);
    // Saves a record {<array>: [entries], <fields>} by its changes, deferred like putDeferred:
    // a journal entry of the edits, or the whole document (its journal then removed) when the
    // journal has grown past kJournalBound times the document, on a save that does not follow the store's last
    // one of the record, or after a failed write. get gives the whole document back. False for
    // a store that is not open.
    bool putChanges(const std::string& key, const std::string& storeName, const CRecordChanges& changes);
    // A whole write of a day-sized record (the task groups) costs its saver a copy of the day: a
    // journal twice the document's size makes that one save in four times as many, and writes
    // fewer bytes in all than half of it (1.5 against 3 entries' bytes a save).
    static constexpr std::size_t kJournalBound = 2;
    // Runs fn(flushed) once every update of the store accepted before the call (put or deferred)
    // is on disk: at once when it already is, else on the thread that completed the flush.
    // Calls on one store run in the order they were made; fn must not block.
    void whenDurable(const std::string& storeName, std::function<void(bool)> fn);
    // Returns once every update of the store accepted before the call is on disk (true) or its
    // write or flush failed (false).
    bool awaitDurable(const std::string& storeName);
    // Whether every update of the store accepted so far is on disk and nothing waits for a flush.
    bool isDurable(const std::string& storeName);
    // The same, also giving how many updates of the store were accepted so far: work that waits
    // while this count stays the same waits for the same flush.
    bool isDurable(const std::string& storeName, std::uint64_t& accepted);
    // An owned copy of the stored document (a deferred save not yet written included, a record's
    // journal applied); {} for a store that is not open, an absent key or a damaged value (which
    // is logged).
    bson::BSONObj get(const std::string& key, const std::string& storeName);

    // Runs fn with the lock of every open store held (in name order), so that no store update is
    // under way while fn runs; fn may end the process.
    void runWithStoresLocked(const std::function<void()>& fn);

    // The steps behind init and the re-check.
    void openStore(const std::string& storeName, bool bDateCheck);
    void clearStore(const std::string& storeName);
    // Compacts the store: every record is copied into a new file that takes its place. fold: a
    // record's journal is first folded into it (the timed compaction; only for a record that holds
    // Timings::foldBytes or less with its journal), else copied as it is (an early compaction; a
    // day's record of many megabytes is parsed, hashed and written again by a fold). Returns once
    // the copy has replaced the file (at once when it failed, or when a compaction is under way
    // on the worker thread).
    void reorganizeStore(const std::string& storeName, bool fold = true);
    // The same on the worker thread, the copy made in steps (see PersistTimings) with the store's
    // updates going on between them; nothing when a compaction is under way.
    void startCompaction(const std::string& storeName, bool fold);
    CGdbmContext* getContext(const std::string& storeName);
    void onTimer(const boost::system::error_code& ec);

    // Application-data folder + "/DuDizirArevov/data/"; empty when the application-data folder
    // is unknown.
    static std::string storeFolder();

private:
    friend class utils::CSingletonT<CPersistService>;
    CPersistService();

    CGdbmContext* findContext(const std::string& storeName);
    // Under the store's lock: numbers the update just written (the ticket to wait for), and
    // queues an early compaction when the file has grown past the bound.
    std::uint64_t noteWrite(const std::string& storeName, CGdbmContext* context);
    // Under the store's lock and the commit lock: queues an early compaction when the file has
    // grown past the bound since the last one.
    void checkGrowth(const std::string& storeName, CGdbmContext* context);
    // Under the store's lock: writes the document (a refusal at the offset limit is logged).
    bool storeRecord(const std::string& storeName, CGdbmContext* context, const std::string& key,
                     const bson::BSONObj& value);
    // Under the store's lock: the document under the key with its journal applied; none when absent.
    bool loadRecord(const std::string& storeName, CGdbmContext* context, const std::string& key, bson::BSONObj& doc);
    // Under the store's and the journals' locks: learns the record's journal in the file, removing at once the
    // entries that no longer apply; the record's next write is whole.
    void learnJournal(CGdbmContext* context, const std::string& key, CGdbmContext::Journal& journal);
    // Under the store's lock: how many of the record's journal entries apply to it.
    int liveEntries(CGdbmContext* context, const std::string& key);
    // Under the store's lock, once the file is opened: removes the journal entries that no longer
    // apply to their record.
    void sweepStaleEntries(CGdbmContext* context);
    // Under the store's and the journals' locks, every deferred save written: writes each record
    // with a journal whole and removes its entries.
    void foldJournals(const std::string& storeName, CGdbmContext* context);
    std::int64_t newChain();
    // A new, empty journal after the record was written whole (its hash and size).
    void startJournal(CGdbmContext::Journal& journal, std::uint64_t base, std::size_t size);
    // Under the journals' lock and the commit lock: the changes as a journal entry of a record
    // whose last save they follow (joining its last entry while that is not yet written). False
    // when the journal would pass its bound: the record is then written whole.
    static bool appendEntry(CGdbmContext* context, const std::string& key, CGdbmContext::Journal& journal,
                            const CRecordChanges& changes);
    // Under the store's lock and the commit lock: takes the deferred saves; then writes them
    // (false when one failed). The lock on commit is given back while they are written.
    bool writePending(const std::string& storeName, CGdbmContext* context, std::unique_lock<std::mutex>& commit);
    // Returns once the update is on disk (true) or its write or flush failed (false); flushes
    // itself when no flush is under way. Called without the commit lock; the store's lock may be held.
    bool awaitDurable(const std::string& storeName, CGdbmContext* context, std::uint64_t ticket);
    // One flush by this thread of every update accepted so far, unless another thread flushes.
    void flushRound(const std::string& storeName, CGdbmContext* context);
    // Under the commit lock: whether the update's write or flush failed.
    static bool failed(const CGdbmContext* context, std::uint64_t ticket);
    // Runs the waiters that the completed flushes covered, in order (takes the commit lock).
    static void runReadyWaiters(CGdbmContext* context);
    void checkTradeDate(const std::string& storeName);
    void armTimer(std::chrono::milliseconds delay);
    // Under the store's lock: a compaction's start (the fold first), one step of its copy (0
    // while records are left, 1 once all are copied, -1 when it failed and was dropped) and its
    // end, which puts the copy in the file's place.
    bool beginCompaction(const std::string& storeName, CGdbmContext* context, bool fold);
    int compactionStep(const std::string& storeName, CGdbmContext* context, long long bytes);
    void endCompaction(const std::string& storeName, CGdbmContext* context);
    // Posted on the worker thread: the next step, with the store's lock taken for it alone.
    void postCompactionStep(const std::string& storeName, CGdbmContext* context);
    // Whether a deferred save large enough for a compaction's steps to copy again
    // (store::kReorganizeLargeBytes) waits to be written: its end would write, copy and flush it
    // under the store's lock.
    static bool holdsLargeSave(CGdbmContext* context);
    // Posts work to the worker thread (gathered while the caller's batch is open), counted so that
    // the thread's idle spin ends as soon as it is queued.
    void postCounted(std::function<void()> work);

    Timings m_timings;
    Clock m_clock;
    std::mutex m_chainMutex;
    std::uint64_t m_chainSeed;
    // Guards the map; each context has its own lock. Shared for look-ups: every save and every
    // wait for one looks its store up.
    mutable std::shared_mutex m_storesMutex;
    std::map<std::string, std::unique_ptr<CGdbmContext>> m_mapStores;
    // Work posted to the worker thread and work it has begun (see postCounted).
    utils::Arrivals m_arrivals;
    // The worker thread ("krPersist"); a handler that throws ends the process.
    utils::LoopThread m_loop;
    boost::asio::io_context& m_ioService;
    boost::asio::steady_timer m_timer;
};

// Effects of one owner (a project's strand, a trader client's thread) that must not be seen
// outside before the store updates made so far are on disk: run at once when nothing waits,
// else, in the order given, on the owner's thread once the flush covering them has completed.
// The owner goes on meanwhile; its saves share that flush.
class CDurableGate {
public:
    // Runs its argument on the owner's thread.
    using Post = std::function<void(std::function<void()>)>;

    // The process's service unless a test gives its own.
    explicit CDurableGate(CPersistService* persist = nullptr, std::string storeName = STORE_TRADE_DATA);
    // Called on the owner's thread.
    void run(std::function<void()> effect, const Post& post);
    // The next effect waits on a store waiter of its own, not on one registered before a waiter
    // the owner just gave the store directly: what the store's waiters release follows that one.
    void separate();

private:
    struct Entry {
        std::function<void()> effect;
        // Shared with the store's waiter, which must never own the effect: what the effect holds
        // (an order and its timers) dies with its owner, on the owner's side, not on the store's thread.
        std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
    };
    struct State {
        std::mutex mutex;
        std::deque<std::shared_ptr<Entry>> queue;
        // The store's count when the last entry's waiter was registered: an entry queued at the
        // same count shares that waiter.
        std::uint64_t lastAccepted = 0;
    };
    static void drain(State& state);

    CPersistService* m_persist;
    std::string m_storeName;
    std::shared_ptr<State> m_state;
    // A drain is posted and has not begun: the waiters that become ready meanwhile post none.
    std::shared_ptr<std::atomic<bool>> m_drainPosted = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zaduviriv

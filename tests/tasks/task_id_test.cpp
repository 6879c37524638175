// Task ids: the counter's start from the store, its writes, its failure log, and unique
// consecutive ids across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "StoreTestUtil.h"
#include "LogCapture.h"
#include "tasks/NewTask.h"
#include "store/PersistService.h"
#include "tasks/TaskId.h"
#include "utils/BsonUtils.h"
#include "utils/TimeUtils.h"

using namespace zaduviriv;

namespace {

// A store of one document in memory; writes can be made to fail.
struct MemoryStore {
    // Guards doc, which the counter's callbacks replace while a test may read it through stored().
    // The two atomics below are used outside this lock.
    std::mutex mutex;
    bson::BSONObj doc;
    std::atomic<int> writes{0};
    std::atomic<bool> failWrites{false};

    // Both callbacks hold a pointer to this store, so the store must outlive the counter and stay
    // where it is. The tests declare the store first, so it is destroyed last.
    CTaskIdCounter counter() {
        return CTaskIdCounter(
            [this] {
                std::lock_guard<std::mutex> lock(mutex);
                return doc;
            },
            [this](const bson::BSONObj& d) {
                ++writes;
                // A refused write is still counted in writes but leaves doc as it was, so stored()
                // keeps giving the last id that was saved.
                if (failWrites) return false;
                std::lock_guard<std::mutex> lock(mutex);
                doc = d;
                return true;
            });
    }
    std::int64_t stored() {
        std::lock_guard<std::mutex> lock(mutex);
        // A missing field comes back as an end-of-object element, so the type check below fails
        // the test instead of letting a default 0 pass for an id.
        bson::BSONElement e = doc.getField(kMaxTaskIdKey);
        EXPECT_EQ(e.type(), bson::NumberLong);
        return e.numberLong();
    }
};

}  // namespace

TEST(TaskIdCounter, StartsAfterTheStoredIdAndStoresEachId) {
    MemoryStore store;
    store.doc = bson::BSONObj::fromJson(R"({"max_task_id": {"$numberLong": "41"}})");
    CTaskIdCounter counter = store.counter();
    EXPECT_EQ(counter.allocate(), 42);
    EXPECT_EQ(store.stored(), 42);
    EXPECT_EQ(counter.allocate(), 43);
    EXPECT_EQ(store.stored(), 43);
    // A save replaces the whole document, so a callback that receives anything besides the id key
    // shows up here.
    EXPECT_EQ(store.doc.nFields(), 1);
}

TEST(TaskIdCounter, EmptyOrUnreadableStoreStartsAtOne) {
    // No field at all, an unrelated field, and an id held as a string: "7" is not converted, so
    // the next id is 1 and not 8.
    const char* const docs[] = {"{}", R"({"other": 5})", R"({"max_task_id": "7"})"};
    for (const char* json : docs) {
        MemoryStore store;
        store.doc = bson::BSONObj::fromJson(json);
        CTaskIdCounter counter = store.counter();
        EXPECT_EQ(counter.allocate(), 1) << json;
        EXPECT_EQ(counter.allocate(), 2) << json;
        EXPECT_EQ(store.stored(), 2) << json;
    }
}

TEST(TaskIdCounter, FailedWriteIsLoggedAndIdsStayUnique) {
    logtest::Tail stdFile("std.log");
    MemoryStore store;
    CTaskIdCounter counter = store.counter();
    EXPECT_EQ(counter.allocate(), 1);
    // From here ids come from memory alone: 2 and 3 are handed out while the store still holds 1.
    // A failed save neither stops the caller nor gives the id back for reuse.
    store.failWrites = true;
    EXPECT_EQ(counter.allocate(), 2);
    EXPECT_EQ(counter.allocate(), 3);
    EXPECT_EQ(stdFile.next(),
              "ERROR|save max_task_id failed, task id 2\nERROR|save max_task_id failed, task id 3\n");
    // The next successful save writes 4, which also covers the two ids that were not saved, so a
    // restart after it could not repeat them.
    store.failWrites = false;
    EXPECT_EQ(counter.allocate(), 4);
    EXPECT_EQ(store.stored(), 4);
    EXPECT_EQ(stdFile.next(), "");
}

TEST(TaskIdCounter, ThreadsGetDistinctConsecutiveIds) {
    constexpr int kThreads = 8, kPerThread = 10000;
    MemoryStore store;
    store.doc = bson::BSONObj::fromJson(R"({"max_task_id": {"$numberLong": "1000"}})");
    CTaskIdCounter counter = store.counter();
    // Sized before the threads start, so each thread appends to its own inner vector without a
    // lock. The vectors are read after the joins.
    std::vector<std::vector<std::int64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) ids[t].push_back(counter.allocate());
        });
    for (std::thread& th : threads) th.join();

    std::vector<std::int64_t> all;
    for (const auto& v : ids) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));  // each thread sees its ids grow
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // With the size already checked, this rules out both gaps and duplicates: 8 x 10000 ids after
    // 1000 must be exactly 1001 to 81000. A repeated id would shift every later entry.
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], 1001 + static_cast<std::int64_t>(i));
    // Writes are made under the counter's lock, so the last one holds the highest id.
    EXPECT_EQ(store.stored(), 1000 + kThreads * kPerThread);
    EXPECT_EQ(store.writes, kThreads * kPerThread);
}

namespace {

// Points the application-data folder at a folder of the test's own.
class AppDataTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_DATA_HOME", m_appData.path().c_str(), 1); }
    storetest::TempDir m_appData;
};

// The process's own stores (those of allocateTaskId), opened once in a folder kept for the whole
// test program.
bool openProcessStores() {
    static storetest::TempDir s_folder;
    // Runs on the first call, after s_folder exists. Later calls return the same result, even a
    // failed one, so the process's service is initialised here once.
    static const bool s_opened = [] {
        ::setenv("XDG_DATA_HOME", s_folder.path().c_str(), 1);
        return CPersistService::instance()->init();
    }();
    return s_opened;
}

// The service sees a clock frozen at now, so a test picks the trading day by the time it passes
// and does not depend on the real date.
std::unique_ptr<CPersistService> openStores(std::int64_t now) {
    auto service = std::make_unique<CPersistService>(PersistTimings(), [now] { return now; });
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(service->init());
    return service;
}

}  // namespace

using TaskIdStore = AppDataTest;

TEST_F(TaskIdStore, IdsContinueAfterTheStoresAreReopenedOnTheSameDay) {
    const std::int64_t morning = utils::makeTimeUtc8(2024, 5, 8, 9, 0, 0);
    {
        // The block ends the counter before the service it refers to, and closes this service
        // before the next one opens the same folder.
        auto persist = openStores(morning);
        CTaskIdCounter counter(*persist);
        EXPECT_EQ(counter.allocate(), 1);
        EXPECT_EQ(counter.allocate(), 2);
        EXPECT_EQ(counter.allocate(), 3);
        EXPECT_EQ(persist->get(kMaxTaskIdKey, STORE_TRADE_DATA),
                  bson::BSONObj::fromJson(R"({"max_task_id": {"$numberLong": "3"}})"));
    }
    {
        // 09:00 plus 8 hours is 17:00 on the same day, so the new counter reads the stored 3 and
        // continues with 4.
        auto persist = openStores(morning + 8 * 3600);
        CTaskIdCounter counter(*persist);
        EXPECT_EQ(counter.allocate(), 4);
    }
    // The next trading day empties the trade-data store, and its ids start again.
    {
        auto persist = openStores(morning + 24 * 3600);
        CTaskIdCounter counter(*persist);
        EXPECT_EQ(counter.allocate(), 1);
    }
}

TEST_F(TaskIdStore, ClosedStoreIsLoggedAndIdsGoOn) {
    logtest::Tail stdFile("std.log");
    CPersistService persist(PersistTimings(), [] { return utils::makeTimeUtc8(2024, 5, 8, 9, 0, 0); });
    CTaskIdCounter counter(persist);  // never opened: every write fails
    // The failed save does not hold back the id: numbering starts at 1 and goes on in memory, with
    // one log line for each id.
    EXPECT_EQ(counter.allocate(), 1);
    EXPECT_EQ(counter.allocate(), 2);
    EXPECT_EQ(stdFile.next(),
              "ERROR|save max_task_id failed, task id 1\nERROR|save max_task_id failed, task id 2\n");
}

TEST(InitNewTask, GivesIdTagKeyStatusAndStartTimeOnly) {
    ASSERT_TRUE(openProcessStores());
    CFtTaskDetail task;
    task.m_accountInfo.m_nPlatformID = 1;
    task.m_accountInfo.m_nBrokerID = 2;
    task.m_accountInfo.m_nAccountType = 3;
    task.m_accountInfo.m_strAccountID = "8001";
    task.m_accountInfo.m_strSubAccount = "s1";
    task.m_nGroupId = 77;
    // Set to something other than 0 so that the reset by initNewTask() can be seen below.
    task.m_nBusinessNum = 5;
    task.m_strMsg = "kept";
    task.m_param.m_dTotalNum = 10;
    CFtTaskDetail expected = task;

    // The start time comes from the real clock, so it is checked against readings taken just
    // before and after the call.
    const std::int64_t before = std::time(nullptr);
    initNewTask(task);
    const std::int64_t after = std::time(nullptr);
    // The expected key takes the id from the task itself, because the process-wide counter may
    // already have been advanced by other tests.
    EXPECT_EQ(task.m_strTagKey, "1____2____3____8001____s1____" + std::to_string(task.m_nTaskId));
    EXPECT_EQ(task.m_nBusinessNum, 0);
    EXPECT_EQ(task.m_eStatus, TASK_WAITING);
    EXPECT_GE(task.m_startTime, before);
    EXPECT_LE(task.m_startTime, after);

    // Nothing else changes.
    expected.m_nTaskId = task.m_nTaskId;
    // The fields that may change are copied into the earlier snapshot, so the comparison fails if
    // another compared field, such as the group id or the message, was touched.
    expected.m_strTagKey = task.m_strTagKey;
    expected.m_nBusinessNum = 0;
    expected.m_eStatus = TASK_WAITING;
    expected.m_startTime = task.m_startTime;
    EXPECT_EQ(task, expected);

    // The copy arrives with an id already in use and must get a fresh one. The plus-one check
    // relies on nothing else allocating ids between the two calls.
    CFtTaskDetail next = expected;
    initNewTask(next);
    EXPECT_EQ(next.m_nTaskId, task.m_nTaskId + 1);
}

TEST(AllocateTaskId, ThreadsShareTheProcessCounterAndItsStore) {
    ASSERT_TRUE(openProcessStores());
    constexpr int kThreads = 8, kPerThread = 300;
    // Taken as the base because the shared counter's position depends on which tests ran before.
    // The threads must then receive first + 1 to first + 2400.
    const std::int64_t first = allocateTaskId();
    std::vector<std::vector<std::int64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) ids[t].push_back(allocateTaskId());
        });
    for (std::thread& th : threads) th.join();
    std::vector<std::int64_t> all;
    for (const auto& v : ids) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], first + 1 + static_cast<std::int64_t>(i));
    std::int64_t stored = 0;
    ASSERT_TRUE(
        utils::getBsonInt64(CPersistService::instance()->get(kMaxTaskIdKey, STORE_TRADE_DATA), stored, kMaxTaskIdKey));
    // The last save must hold the highest id. If saves could land out of order, a lower id might
    // remain and be handed out again after a restart.
    EXPECT_EQ(stored, all.back());
}

// Task ids: the 64-bit reading of a stored field, the counter's start from the store, its writes,
// its failure log, and unique consecutive ids across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "log_fixture.h"
#include "tasks/TaskId.h"

using namespace zaduviriv;

namespace {

// A store of one document in memory; writes can be made to fail.
struct MemoryStore {
    // Guards doc, which the counter's callbacks and stored() both touch; the two atomics are used
    // outside this lock.
    std::mutex mutex;
    bson::BSONObj doc;
    std::atomic<int> writes{0};
    std::atomic<bool> failWrites{false};

    // Both callbacks capture this, so the store must outlive the counter and stay where it is. The
    // tests declare the store first, which destroys it last.
    CTaskIdCounter counter() {
        return CTaskIdCounter(
            [this] {
                std::lock_guard<std::mutex> lock(mutex);
                return doc;
            },
            [this](const bson::BSONObj& d) {
                // Counts attempts, so a write that is made to fail is counted too, though it
                // leaves doc unchanged.
                ++writes;
                if (failWrites) return false;
                std::lock_guard<std::mutex> lock(mutex);
                doc = d;
                return true;
            });
    }
    std::int64_t stored() {
        std::lock_guard<std::mutex> lock(mutex);
        bson::BSONElement e = doc.getField(kMaxTaskIdKey);
        // The id must be stored as a 64-bit number; numberLong() alone would not show a narrower
        // type.
        EXPECT_EQ(e.type(), bson::NumberLong);
        return e.numberLong();
    }
};

}  // namespace

TEST(GetBsonInt64, ReadsAnyNumberAndReportsAbsence) {
    bson::BSONObjBuilder b;
    b.append("long", 5000000000LL)
        .append("int", -7)
        .append("double", 3.9)
        .append("negdouble", -3.9)
        .append("huge", 1e300)
        .append("text", "12")
        .append("flag", true);
    bson::BSONObj doc = b.obj();
    struct Case {
        const char* name;
        bool found;
        std::int64_t value;
    };
    // The result tells whether the field exists, not whether it is a number: text "12" is found
    // but reads as 0. Doubles lose their fraction towards zero, so -3.9 gives -3, and 1e300
    // saturates. A missing field leaves the caller's 99 untouched.
    const Case cases[] = {
        {"long", true, 5000000000LL}, {"int", true, -7},          {"double", true, 3},
        {"negdouble", true, -3},      {"huge", true, LLONG_MAX},  {"text", true, 0},
        {"flag", true, 0},            {"missing", false, 99},
    };
    for (const Case& c : cases) {
        std::int64_t out = 99;
        EXPECT_EQ(getBsonInt64(doc, out, c.name), c.found) << c.name;
        EXPECT_EQ(out, c.value) << c.name;
    }
    std::int64_t out = 99;
    EXPECT_FALSE(getBsonInt64(bson::BSONObj(), out, "long"));
    EXPECT_EQ(out, 99);
}

TEST(TaskIdCounter, StartsAfterTheStoredIdAndStoresEachId) {
    MemoryStore store;
    store.doc = bson::BSONObj::fromJson(R"({"max_task_id": {"$numberLong": "41"}})");
    CTaskIdCounter counter = store.counter();
    EXPECT_EQ(counter.allocate(), 42);
    EXPECT_EQ(store.stored(), 42);
    EXPECT_EQ(counter.allocate(), 43);
    EXPECT_EQ(store.stored(), 43);
    // The saved document holds the id field and nothing else.
    EXPECT_EQ(store.doc.nFields(), 1);
}

TEST(TaskIdCounter, EmptyOrUnreadableStoreStartsAtOne) {
    // No field, an unrelated field and a text value all count as a last id of 0, so the first id
    // is 1.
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
    store.failWrites = true;
    // A failed write does not stop the allocation or give the id back: the store still holds 1
    // while 2 and 3 are handed out.
    EXPECT_EQ(counter.allocate(), 2);
    EXPECT_EQ(counter.allocate(), 3);
    EXPECT_EQ(stdFile.next(),
              "ERROR|save max_task_id failed, task id 2\nERROR|save max_task_id failed, task id 3\n");
    store.failWrites = false;
    EXPECT_EQ(counter.allocate(), 4);
    // The next successful write stores the current id, which also covers the two that were not
    // saved.
    EXPECT_EQ(store.stored(), 4);
    EXPECT_EQ(stdFile.next(), "");
}

TEST(TaskIdCounter, ThreadsGetDistinctConsecutiveIds) {
    constexpr int kThreads = 8, kPerThread = 10000;
    MemoryStore store;
    store.doc = bson::BSONObj::fromJson(R"({"max_task_id": {"$numberLong": "1000"}})");
    CTaskIdCounter counter = store.counter();
    // Sized before the threads start, so the outer vector never reallocates, and each thread
    // appends only to its own element without a lock.
    std::vector<std::vector<std::int64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while the threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) ids[t].push_back(counter.allocate());
        });
    // Everything captured by reference is read only after the joins.
    for (std::thread& th : threads) th.join();

    std::vector<std::int64_t> all;
    for (const auto& v : ids) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));  // each thread sees its ids grow
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // Sorted, the 80000 ids must run from 1001 to 81000; a duplicate or a gap would shift an entry
    // away from its expected value.
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], 1001 + static_cast<std::int64_t>(i));
    // Writes are made under the counter's lock, so the last one holds the highest id.
    EXPECT_EQ(store.stored(), 1000 + kThreads * kPerThread);
    // One write for each id: the counter neither batches nor skips writes under contention.
    EXPECT_EQ(store.writes, kThreads * kPerThread);
}

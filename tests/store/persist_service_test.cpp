#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NestedBson.h"
#include "StoreTestUtil.h"
#include "store/EncodedEntries.h"
#include "store/Gdbm.h"
#include "store/PersistService.h"
#include "store/RecordJournal.h"
#include "utils/LogCenter.h"
#include "utils/TimeUtils.h"

using namespace zaduviriv;
using storetest::readFile;
using storetest::TempDir;

namespace {

// 2024-05-08 23:59:59 in UTC+8: a second before the trading date changes.
const std::int64_t kDay1 = utils::makeTimeUtc8(2024, 5, 8, 23, 59, 59);
const std::int64_t kDay2 = kDay1 + 1;

bson::BSONObj doc(const std::string& name, int value) {
    bson::BSONObjBuilder b;
    b.append(name, value);
    return b.obj();
}

bson::BSONObj dateDoc(int ymd) {
    return doc("_tradeDate", ymd);
}

// QXStdFile goes to one file of a folder kept for the whole test program.
const std::string& logFile() {
    static const std::string path = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "krpersist-log.XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        const std::string log = folder + "/std.log";
        const std::string properties = folder + "/log.properties";
        std::ofstream(properties) << "log4j.rootLogger=OFF\n"
                                     "log4j.logger.QXStdFile=TRACE, F\n"
                                     "log4j.additivity.QXStdFile=false\n"
                                     "log4j.appender.F=org.apache.log4j.FileAppender\n"
                                     "log4j.appender.F.File=" << log << "\n"
                                     "log4j.appender.F.ImmediateFlush=true\n"
                                     "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                                     "log4j.appender.F.layout.ConversionPattern=%p|%m%n\n";
        utils::CLogCenter::instance()->init(properties);
        return log;
    }();
    return path;
}

// The entries of a record saved by its changes: {"items": [{"id", "text"}...], "maxId"}.
struct Item {
    int id = 0;
    std::string text;
    void toBson(bson::BSONObjBuilder& b) const { b.append("id", id).append("text", text); }
    bool operator==(const Item& o) const { return id == o.id && text == o.text; }
};
using Items = std::vector<Item>;
using ItemCache = CEncodedEntries<int, Item>;
const std::string kItemsKey = "items____a";

bson::BSONObj itemsRest(long long maxId) {
    bson::BSONObjBuilder b;
    b.append("maxId", maxId);
    return b.obj();
}

// The record as a whole save encodes it.
bson::BSONObj wholeItems(const Items& items, long long maxId) {
    return journal::assemble(
        "items",
        [&items](bson::BSONArrayBuilder& array) {
            for (const Item& item : items) {
                bson::BSONObjBuilder b;
                item.toBson(b);
                array.append(b.obj());
            }
        },
        itemsRest(maxId));
}

bool saveItems(CPersistService& service, ItemCache& cache, const Items& items, long long maxId,
               const std::string& key = kItemsKey) {
    for (const Item& item : items) cache.add(item.id, item);
    return service.putChanges(key, STORE_TRADE_DATA, cache.endSave("items", itemsRest(maxId)));
}

// Save n of a record changed at every save in one of every way: the same for the writer and
// for the test that checks what the writer left.
void changeItems(Items& items, int n) {
    const std::string text = std::to_string(n) + std::string(static_cast<std::size_t>(n % 60), 't');
    if (items.empty() || n % 7 == 0) {
        items.insert(items.begin() + n % (static_cast<int>(items.size()) + 1), Item{n, text});
    } else if (n % 11 == 0) {
        items.erase(items.begin() + n % static_cast<int>(items.size()));
    } else if (n % 13 == 0 && items.size() > 1) {
        std::rotate(items.begin(), items.begin() + 1, items.end());
    } else {
        items[static_cast<std::size_t>(n) % items.size()].text = text;
    }
}

// A record's first entries, with ids apart from the ones changeItems adds (an id is a key).
Items firstItems() {
    Items items;
    for (int i = 0; i < 20; ++i) items.push_back(Item{1000 + i, std::string(200, static_cast<char>('a' + i))});
    return items;
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class PersistServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", m_appData.path().c_str(), 1);
        m_logOffset = readFile(logFile()).size();
    }

    std::unique_ptr<CPersistService> start(std::int64_t now, PersistTimings timings = PersistTimings()) {
        m_now = now;
        auto service = std::make_unique<CPersistService>(timings, [this] { return m_now.load(); });
        EXPECT_TRUE(service->init());
        return service;
    }

    std::string folder() const { return m_appData.path() + "/DuDizirArevov/data/"; }

    // What the log gained since the test started.
    std::string newLog() const { return readFile(logFile()).substr(m_logOffset); }

    // The keys of an open store, read under its lock.
    static std::vector<std::string> keysOf(CPersistService& service, const std::string& name) {
        CGdbmContext* context = service.getContext(name);
        std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
        std::vector<std::string> keys;
        if (context->m_pFile == nullptr) return keys;
        store::datum key = store::gdbm_firstkey(context->m_pFile);
        while (key.dptr != nullptr) {
            keys.emplace_back(key.dptr, static_cast<std::size_t>(key.dsize));
            store::CDatumHolder current(key);
            key = store::gdbm_nextkey(context->m_pFile, current.get());
        }
        return keys;
    }

    // The keys of the record's journal entries and the bytes they hold.
    static std::pair<std::size_t, std::size_t> journalOf(CPersistService& service) {
        std::size_t entries = 0, bytes = 0;
        CGdbmContext* context = service.getContext(STORE_TRADE_DATA);
        for (const std::string& key : keysOf(service, STORE_TRADE_DATA)) {
            if (!journal::isEntryKey(key)) continue;
            EXPECT_EQ(key.compare(0, kItemsKey.size() + 1, kItemsKey + '\0'), 0) << "an entry of the record";
            std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
            store::CDatumHolder value(store::gdbm_fetch(context->m_pFile, storetest::d(key)));
            ++entries;
            bytes += static_cast<std::size_t>(value.size());
        }
        return {entries, bytes};
    }

    // The record's own key as the file holds it (its journal not applied).
    static std::string storedWhole(CPersistService& service) {
        EXPECT_TRUE(service.awaitDurable(STORE_TRADE_DATA));
        CGdbmContext* context = service.getContext(STORE_TRADE_DATA);
        std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
        store::CDatumHolder value(store::gdbm_fetch(context->m_pFile, storetest::d(kItemsKey)));
        return value.isNone() ? std::string() : std::string(value.data(), static_cast<std::size_t>(value.size()));
    }

    // Polls a condition that the worker thread makes true; false after 20 s.
    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }

    TempDir m_appData;
    std::atomic<std::int64_t> m_now{kDay1};
    std::size_t m_logOffset = 0;
};

TEST_F(PersistServiceTest, FirstStartCreatesBothStoresAndTheDate) {
    auto service = start(kDay1);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder() + "KrTradeData.dat"));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder() + "KrSettlement.dat"));
    EXPECT_EQ(service->get("_tradeDate", STORE_TRADE_DATA), dateDoc(20240508));
    EXPECT_EQ(keysOf(*service, STORE_TRADE_DATA), std::vector<std::string>{"_tradeDate"});
    EXPECT_TRUE(keysOf(*service, STORE_SETTLEMENT).empty());
    EXPECT_EQ(countOf(newLog(), "clear gdbm datas"), 0u);
}

TEST_F(PersistServiceTest, PutAndGet) {
    auto service = start(kDay1);
    EXPECT_TRUE(service->put("k", STORE_SETTLEMENT, doc("v", 1)));
    EXPECT_TRUE(service->put("k", STORE_SETTLEMENT, doc("v", 2)));
    EXPECT_EQ(service->get("k", STORE_SETTLEMENT), doc("v", 2));
    EXPECT_TRUE(service->get("absent", STORE_SETTLEMENT).isEmpty());
    // Only the two stores exist.
    EXPECT_FALSE(service->put("k", "KrOther", doc("v", 1)));
    EXPECT_TRUE(service->get("k", "KrOther").isEmpty());

    // A damaged stored value, or one nested past the limit, reads as absent and is reported.
    CGdbmContext* context = service->getContext(STORE_SETTLEMENT);
    auto storeRaw = [&](const std::string& key, const std::string& bytes) {
        std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
        return store::gdbm_store(context->m_pFile, storetest::d(key), storetest::d(bytes), store::kStoreReplace);
    };
    const int limit = bson::kMaxNestingDepth;
    for (const std::string& bad : {std::string("\x10\0\0\0junk", 8), bsontest::nestedDocument(limit + 1),
                                    bsontest::nestedDocument(100000)}) {
        ASSERT_EQ(0, storeRaw("bad", bad));
        EXPECT_TRUE(service->get("bad", STORE_SETTLEMENT).isEmpty());
        EXPECT_NE(newLog().find("ERROR|store KrSettlement: damaged value"), std::string::npos) << newLog();
    }
    ASSERT_EQ(0, storeRaw("deep", bsontest::nestedDocument(limit)));
    EXPECT_EQ(bsontest::nestedDocument(limit), service->get("deep", STORE_SETTLEMENT).toBytes());
}

// Saving a record unchanged writes nothing (and still answers true); a changed one is written.
TEST_F(PersistServiceTest, UnchangedSaveWritesNothing) {
    auto service = start(kDay1);
    CGdbmContext* context = service->getContext(STORE_SETTLEMENT);
    auto written = [context] { return context->m_written.load(); };
    ASSERT_TRUE(service->put("k", STORE_SETTLEMENT, doc("v", 1)));
    const std::uint64_t first = written();
    EXPECT_TRUE(service->put("k", STORE_SETTLEMENT, doc("v", 1)));
    EXPECT_EQ(written(), first);
    // Same length, other bytes; then another key with the same value.
    EXPECT_TRUE(service->put("k", STORE_SETTLEMENT, doc("v", 2)));
    EXPECT_TRUE(service->put("k2", STORE_SETTLEMENT, doc("v", 2)));
    EXPECT_EQ(written(), first + 2);
    EXPECT_EQ(service->get("k", STORE_SETTLEMENT), doc("v", 2));
}

// Deferred saves: read back at once, written by the next flush as their newest version, and
// never written over a later direct put of the key.
TEST_F(PersistServiceTest, DeferredSavesKeepTheNewestVersion) {
    struct Save {
        bool deferred;
        int value;
    };
    struct Case {
        const char* key;
        std::vector<Save> saves;
    };
    const std::vector<Case> cases = {
        {"three deferred", {{true, 1}, {true, 2}, {true, 3}}},
        {"deferred then put", {{true, 1}, {false, 2}}},
        {"put then deferred", {{false, 1}, {true, 2}}},
        {"deferred back to the stored value", {{false, 1}, {true, 2}, {true, 1}}},
    };
    {
        auto service = start(kDay1);
        for (const Case& c : cases) {
            for (const Save& save : c.saves) {
                if (save.deferred)
                    ASSERT_TRUE(service->putDeferred(c.key, STORE_TRADE_DATA, doc("v", save.value)));
                else
                    ASSERT_TRUE(service->put(c.key, STORE_TRADE_DATA, doc("v", save.value)));
            }
            EXPECT_EQ(service->get(c.key, STORE_TRADE_DATA), doc("v", c.saves.back().value)) << c.key;
        }
        EXPECT_FALSE(service->putDeferred("k", "KrOther", doc("v", 1)));
        EXPECT_TRUE(service->awaitDurable(STORE_TRADE_DATA));
        EXPECT_TRUE(service->isDurable(STORE_TRADE_DATA));
    }
    auto service = start(kDay1);
    for (const Case& c : cases)
        EXPECT_EQ(service->get(c.key, STORE_TRADE_DATA), doc("v", c.saves.back().value)) << c.key;
}

// The owner's side of a gate in a test: what the gate hands over is kept until run() runs it.
struct GateOwner {
    std::mutex mutex;
    std::condition_variable posted;
    std::vector<std::function<void()>> handed;
    int handOvers = 0;
    const CDurableGate::Post post = [this](std::function<void()> ready) {
        std::lock_guard<std::mutex> lock(mutex);
        handed.push_back(std::move(ready));
        ++handOvers;
        posted.notify_all();
    };
    // Runs what is handed over until done() holds (or 20 s pass).
    void runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::vector<std::function<void()>> batch;
            {
                std::unique_lock<std::mutex> lock(mutex);
                posted.wait_until(lock, deadline, [&] { return !handed.empty(); });
                batch.swap(handed);
            }
            for (const auto& fn : batch) fn();
        }
    }
};

// The gate runs an effect at once while nothing waits; after a deferred save its effects wait
// for the flush, then run on the owner's side in the order given (a later one that finds
// nothing to wait for still queues behind them).
TEST_F(PersistServiceTest, GateRunsEffectsInOrderOnceSaved) {
    auto service = start(kDay1);
    CDurableGate gate(service.get());
    GateOwner owner;
    std::vector<int> ran;
    gate.run([&] { ran.push_back(0); }, owner.post);
    EXPECT_EQ(ran, std::vector<int>({0}));

    ASSERT_TRUE(service->putDeferred("k", STORE_TRADE_DATA, doc("v", 1)));
    gate.run([&] { ran.push_back(1); }, owner.post);
    gate.run([&] { ran.push_back(2); }, owner.post);
    EXPECT_EQ(ran, std::vector<int>({0}));
    owner.runUntil([&] { return ran.size() >= 3; });
    EXPECT_EQ(ran, std::vector<int>({0, 1, 2}));
    EXPECT_TRUE(service->isDurable(STORE_TRADE_DATA));
    gate.run([&] { ran.push_back(3); }, owner.post);
    EXPECT_EQ(ran, std::vector<int>({0, 1, 2, 3}));
}

// Effects with no update between them wait for one flush and reach the owner in one hand-over;
// with an update between two effects each waits for its own, and they still run in order.
TEST_F(PersistServiceTest, GateEffectsWithNoUpdateBetweenShareOneHandOver) {
    auto service = start(kDay1);
    CDurableGate gate(service.get());
    GateOwner owner;
    std::vector<int> ran;
    ASSERT_TRUE(service->putDeferred("k", STORE_TRADE_DATA, doc("v", 1)));
    for (int i = 1; i <= 3; ++i) gate.run([&ran, i] { ran.push_back(i); }, owner.post);
    owner.runUntil([&] { return ran.size() >= 3; });
    EXPECT_EQ(ran, std::vector<int>({1, 2, 3}));
    EXPECT_EQ(owner.handOvers, 1);

    ASSERT_TRUE(service->putDeferred("k", STORE_TRADE_DATA, doc("v", 2)));
    gate.run([&] { ran.push_back(4); }, owner.post);
    ASSERT_TRUE(service->putDeferred("k", STORE_TRADE_DATA, doc("v", 3)));
    gate.run([&] { ran.push_back(5); }, owner.post);
    owner.runUntil([&] { return ran.size() >= 5; });
    EXPECT_EQ(ran, std::vector<int>({1, 2, 3, 4, 5}));

}

// A store waiter given directly between two effects with no update between them: separated, the
// second effect is not released before that waiter has run (here held until the first effect ran).
TEST_F(PersistServiceTest, ASeparatedGateEffectFollowsTheStoreWaiterBeforeIt) {
    auto service = start(kDay1);
    CDurableGate gate(service.get());
    GateOwner owner;
    std::vector<int> ran;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(service->putDeferred("k", STORE_TRADE_DATA, doc("v", 1)));
    gate.run([&] { ran.push_back(1); }, owner.post);
    service->whenDurable(STORE_TRADE_DATA, [released](bool) { released.wait_for(std::chrono::seconds(20)); });
    gate.separate();
    gate.run([&] { ran.push_back(2); }, owner.post);
    owner.runUntil([&] { return !ran.empty(); });
    // Give a wrongly released second effect the time to be handed over.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::function<void()>> late;
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        late.swap(owner.handed);
    }
    for (const auto& fn : late) fn();
    EXPECT_EQ(ran, std::vector<int>({1}));
    release.set_value();
    owner.runUntil([&] { return ran.size() >= 2; });
    EXPECT_EQ(ran, std::vector<int>({1, 2}));
}

// A flush asked for while the thread's post batch is open leaves when the batch closes, so the
// saves the same work makes after asking share it.
TEST_F(PersistServiceTest, AFlushAskedForInABatchCarriesTheBatchsLaterSaves) {
    auto service = start(kDay1);
    std::promise<bool> coveredBoth;
    {
        const utils::PostBatch batch;
        ASSERT_TRUE(service->putDeferred("a", STORE_TRADE_DATA, doc("v", 1)));
        service->whenDurable(STORE_TRADE_DATA,
                             [&](bool) { coveredBoth.set_value(service->isDurable(STORE_TRADE_DATA)); });
        // Asked outside a batch, the store's thread would have flushed by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(service->isDurable(STORE_TRADE_DATA));
        ASSERT_TRUE(service->putDeferred("b", STORE_TRADE_DATA, doc("v", 2)));
    }
    EXPECT_TRUE(coveredBoth.get_future().get());
    EXPECT_EQ(service->get("b", STORE_TRADE_DATA)["v"].numberInt(), 2);
}

// The waiters of one flush hand their posts to another thread together: it wakes once for them.
TEST_F(PersistServiceTest, TheWaitersOfOneFlushPostToAThreadAsOne) {
    auto service = start(kDay1);
    boost::asio::io_context target;
    std::vector<int> ran;
    std::promise<void> served;
    {
        // Held open so that the three wait for one flush.
        const utils::PostBatch batch;
        ASSERT_TRUE(service->putDeferred("k", STORE_TRADE_DATA, doc("v", 1)));
        for (int i = 1; i <= 3; ++i)
            service->whenDurable(STORE_TRADE_DATA, [&, i](bool) {
                utils::PostBatch::post(target, [&ran, i] { ran.push_back(i); });
                if (i == 3) served.set_value();
            });
    }
    served.get_future().get();
    // Posted just after the last waiter has run: the first handler that arrives carries all three.
    std::size_t handlers = 0;
    for (int spins = 0; handlers == 0 && spins < 5000; ++spins) {
        handlers = target.poll();
        target.restart();
        if (handlers == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(handlers, 1u);
    EXPECT_EQ(ran, std::vector<int>({1, 2, 3}));
}

// What a waiting effect holds goes with its gate's owner, on the owner's side: the store's thread
// that later finishes the flush must not be the one to release it (an order's timers would be
// destroyed there after their I/O service).
TEST_F(PersistServiceTest, AGateDroppedBeforeTheFlushReleasesItsEffectsItself) {
    auto service = start(kDay1);
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = held;
    {
        CDurableGate gate(service.get());
        ASSERT_TRUE(service->putDeferred("k", STORE_TRADE_DATA, doc("v", 1)));
        gate.run([held] {}, [](std::function<void()>) {});
        held.reset();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(service->awaitDurable(STORE_TRADE_DATA));
}

// Keys whose home slots are 10, 11, 10 in one bucket: deleting while walking would skip the
// third (the gap closing moves it behind the walk).
std::vector<std::string> collidingKeys() {
    std::vector<std::string> at10, at11;
    for (int i = 0; at10.size() < 2 || at11.empty(); ++i) {
        const std::string key = "collide" + std::to_string(i);
        const int home = store::gdbm_hash(key.data(), static_cast<int>(key.size())) % 99;
        if (home == 10) at10.push_back(key);
        if (home == 11) at11.push_back(key);
    }
    return {at10[0], at11[0], at10[1]};
}

// Writers keeping the store busy: the flushes' waiters run on whichever thread the store hands
// them to, each writer's in the order given, every one of them, the last ones by the end.
TEST_F(PersistServiceTest, WaitersOfBusyWritersRunInOrderAndAllByTheEnd) {
    constexpr int kWriters = 4, kEach = 400;
    auto service = start(kDay1);
    std::mutex mutex;
    std::vector<std::vector<int>> ran(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                ASSERT_TRUE(service->putDeferred("w" + std::to_string(w), STORE_TRADE_DATA, doc("v", i)));
                service->whenDurable(STORE_TRADE_DATA, [&, w, i](bool flushed) {
                    EXPECT_TRUE(flushed);
                    std::lock_guard<std::mutex> lock(mutex);
                    ran[w].push_back(i);
                });
            }
        });
    for (auto& t : writers) t.join();
    // The service's end runs what is still waiting.
    service.reset();
    for (int w = 0; w < kWriters; ++w) {
        ASSERT_EQ(ran[w].size(), static_cast<std::size_t>(kEach)) << "writer " << w;
        EXPECT_TRUE(std::is_sorted(ran[w].begin(), ran[w].end())) << "writer " << w;
    }
}

TEST_F(PersistServiceTest, LaterDateClearsTradeDataAndKeepsSettlement) {
    {
        // A store of one bucket holding the colliding keys, then one with many buckets.
        auto service = start(kDay1);
        for (const std::string& key : collidingKeys()) ASSERT_TRUE(service->put(key, STORE_TRADE_DATA, doc("v", 1)));
        ASSERT_TRUE(service->put("kept", STORE_SETTLEMENT, doc("v", 7)));
    }
    {
        auto service = start(kDay2);
        EXPECT_EQ(keysOf(*service, STORE_TRADE_DATA), std::vector<std::string>{"_tradeDate"});
        EXPECT_EQ(service->get("_tradeDate", STORE_TRADE_DATA), dateDoc(20240509));
        EXPECT_EQ(service->get("kept", STORE_SETTLEMENT), doc("v", 7));
        for (int i = 0; i < 2000; ++i) {
            ASSERT_TRUE(service->put("trade" + std::to_string(i), STORE_TRADE_DATA, doc("v", i)));
        }
        for (const std::string& key : collidingKeys()) ASSERT_TRUE(service->put(key, STORE_TRADE_DATA, doc("v", 2)));
    }
    auto service = start(kDay2 + 86400);
    EXPECT_EQ(keysOf(*service, STORE_TRADE_DATA), std::vector<std::string>{"_tradeDate"});
    EXPECT_EQ(service->get("_tradeDate", STORE_TRADE_DATA), dateDoc(20240510));
    EXPECT_EQ(service->get("kept", STORE_SETTLEMENT), doc("v", 7));
    EXPECT_EQ(countOf(newLog(), "INFO|clear gdbm datas \n"), 2u) << newLog();
}

TEST_F(PersistServiceTest, FutureDateChangesNothing) {
    {
        auto service = start(kDay2 + 5 * 86400);
        ASSERT_TRUE(service->put("k", STORE_TRADE_DATA, doc("v", 1)));
    }
    auto service = start(kDay2);
    EXPECT_EQ(service->get("_tradeDate", STORE_TRADE_DATA), dateDoc(20240514));
    EXPECT_EQ(service->get("k", STORE_TRADE_DATA), doc("v", 1));
    EXPECT_EQ(countOf(newLog(), "clear gdbm datas"), 0u);
}

// The re-check (shortened here) dates and clears across midnight, compacts both files and
// opens a store whose first open failed.
TEST_F(PersistServiceTest, RecheckRunsOnTheTimer) {
    // A folder in the place of the settlement file makes its open fail.
    std::filesystem::create_directories(folder() + "KrSettlement.dat");
    PersistTimings fast;
    fast.firstCheck = std::chrono::milliseconds(30);
    fast.recheck = std::chrono::milliseconds(30);
    auto service = start(kDay1, fast);
    EXPECT_FALSE(service->put("s", STORE_SETTLEMENT, doc("v", 1)));
    EXPECT_TRUE(service->get("s", STORE_SETTLEMENT).isEmpty());
    EXPECT_NE(newLog().find("ERROR|open store " + folder() + "KrSettlement.dat failed"), std::string::npos)
        << newLog();
    ASSERT_TRUE(service->put("today", STORE_TRADE_DATA, doc("v", 1)));

    struct stat before;
    ASSERT_EQ(::stat((folder() + "KrTradeData.dat").c_str(), &before), 0);
    EXPECT_TRUE(eventually([&] {
        struct stat now;
        return ::stat((folder() + "KrTradeData.dat").c_str(), &now) == 0 && now.st_ino != before.st_ino;
    })) << "the file was replaced by its compacted copy";
    // The next re-check may already be writing a fresh copy, so only a copy that stays is a fault.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(folder() + "#KrTradeData.dat#"); }));
    EXPECT_EQ(service->get("today", STORE_TRADE_DATA), doc("v", 1));

    std::filesystem::remove_all(folder() + "KrSettlement.dat");
    EXPECT_TRUE(eventually([&] { return service->put("s", STORE_SETTLEMENT, doc("v", 1)); }));
    EXPECT_EQ(service->get("s", STORE_SETTLEMENT), doc("v", 1));

    m_now = kDay2;
    EXPECT_TRUE(eventually([&] { return service->get("today", STORE_TRADE_DATA).isEmpty(); }));
    EXPECT_TRUE(eventually([&] { return service->get("_tradeDate", STORE_TRADE_DATA) == dateDoc(20240509); }));
    EXPECT_EQ(service->get("s", STORE_SETTLEMENT), doc("v", 1));
}

// Writers on several threads while the re-check reorganizes both files under them.
TEST_F(PersistServiceTest, ConcurrentPutsDuringRechecks) {
    PersistTimings fast;
    fast.firstCheck = std::chrono::milliseconds(1);
    fast.recheck = std::chrono::milliseconds(5);
    auto service = start(kDay1, fast);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            const std::string name = t % 2 ? STORE_TRADE_DATA : STORE_SETTLEMENT;
            for (int i = 0; i < 300; ++i) {
                const std::string key = "w" + std::to_string(t) + "_" + std::to_string(i % 50);
                if (!service->put(key, name, doc("v", i))) ++failures;
                if (service->get(key, name) != doc("v", i)) ++failures;
            }
        });
    }
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(failures, 0);
    for (int t = 0; t < 4; ++t) {
        const std::string name = t % 2 ? STORE_TRADE_DATA : STORE_SETTLEMENT;
        EXPECT_EQ(service->get("w" + std::to_string(t) + "_49", name), doc("v", 299));
    }
}

// Many writers share flushes: a service killed with SIGKILL while eight threads save loses no
// put that had returned true and no deferred save whose flush was reported.
TEST_F(PersistServiceTest, KilledServiceKeepsEveryAcknowledgedPutOfManyWriters) {
    constexpr int kWriters = 8;  // and one more that saves a record by its changes
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto* service = new CPersistService(PersistTimings(), [] { return kDay1; });
        service->init();
        std::vector<std::thread> writers;
        for (int t = 0; t < kWriters; ++t) {
            writers.emplace_back([service, t, fd = fds[1]] {
                for (std::int32_t i = 0;; ++i) {
                    const std::string key = "w" + std::to_string(t) + "_" + std::to_string(i);
                    // Values of changing length: space is freed and reused while buckets split.
                    bson::BSONObjBuilder b;
                    b.append("i", i).append("pad", std::string(static_cast<std::size_t>(i * 7 % 300), 'p'));
                    const bson::BSONObj value = b.obj();
                    const std::int32_t ack[2] = {t, i};
                    if (t % 2 == 0) {
                        if (!service->put(key, STORE_TRADE_DATA, value)) ::_exit(3);
                        if (::write(fd, ack, sizeof ack) != sizeof ack) ::_exit(4);
                        continue;
                    }
                    // Odd writers save deferred (the key and a record saved again each time) and
                    // acknowledge from the flush; every tenth waits, so they stay near the disk.
                    if (!service->putDeferred(key, STORE_TRADE_DATA, value) ||
                        !service->putDeferred("w" + std::to_string(t) + "_last", STORE_TRADE_DATA, value))
                        ::_exit(3);
                    service->whenDurable(STORE_TRADE_DATA, [fd, ack](bool flushed) {
                        if (!flushed || ::write(fd, ack, sizeof ack) != sizeof ack) ::_exit(4);
                    });
                    if (i % 10 == 9 && !service->awaitDurable(STORE_TRADE_DATA)) ::_exit(5);
                }
            });
        }
        writers.emplace_back([service, fd = fds[1]] {
            // Acknowledges each save of the record once its flush is reported; a small record,
            // so that it is written whole again every few saves.
            ItemCache cache;
            Items items;
            for (std::int32_t n = 1;; ++n) {
                changeItems(items, n);
                if (!saveItems(*service, cache, items, n)) ::_exit(3);
                const std::int32_t ack[2] = {kWriters, n};
                service->whenDurable(STORE_TRADE_DATA, [fd, ack](bool flushed) {
                    if (!flushed || ::write(fd, ack, sizeof ack) != sizeof ack) ::_exit(4);
                });
                if (n % 10 == 9 && !service->awaitDurable(STORE_TRADE_DATA)) ::_exit(5);
            }
        });
        for (std::thread& w : writers) w.join();
        ::_exit(0);
    }
    ::close(fds[1]);
    std::map<int, int> lastAck;  // writer -> its last acknowledged put
    auto readAck = [&](int timeoutMs) {
        pollfd p{fds[0], POLLIN, 0};
        std::int32_t ack[2];
        if (::poll(&p, 1, timeoutMs) <= 0 || ::read(fds[0], ack, sizeof ack) != sizeof ack) return false;
        lastAck[ack[0]] = std::max(lastAck[ack[0]], ack[1]);
        return true;
    };
    const int acks = 400 + static_cast<int>(::getpid() % 400);
    // Every writer acknowledged at least once (the last one starts after the others).
    for (int n = 0; (n < acks || lastAck.size() < kWriters + 1u) && readAck(30000); ++n) {
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (readAck(0)) {
    }
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the service ended early: " << status;
    ASSERT_EQ(lastAck.size(), static_cast<std::size_t>(kWriters + 1));

    auto service = start(kDay1);
    // The record is the one of a save at or after its last acknowledged one, byte for byte.
    const bson::BSONObj record = service->get(kItemsKey, STORE_TRADE_DATA);
    const int saved = record["maxId"].numberInt();
    EXPECT_GE(saved, lastAck[kWriters]);
    Items items;
    for (int n = 1; n <= saved; ++n) changeItems(items, n);
    EXPECT_TRUE(record.binaryEqual(wholeItems(items, saved))) << "save " << saved;
    lastAck.erase(kWriters);
    for (const auto& [t, last] : lastAck) {
        for (int i = 0; i <= last; ++i) {
            const std::string key = "w" + std::to_string(t) + "_" + std::to_string(i);
            const bson::BSONObj got = service->get(key, STORE_TRADE_DATA);
            ASSERT_FALSE(got.isEmpty()) << key;
            ASSERT_EQ(got["i"].numberInt(), i) << key;
        }
        // The record saved again and again holds at least its last acknowledged version.
        if (t % 2 == 1) {
            EXPECT_GE(service->get("w" + std::to_string(t) + "_last", STORE_TRADE_DATA)["i"].numberInt(), last);
        }
    }
}

// An update that could take the file past its 32-bit offsets is refused with a level-4 line;
// the process lives, the file keeps every record and still opens.
TEST_F(PersistServiceTest, UpdatePastTheOffsetLimitIsRefused) {
    std::filesystem::create_directories(folder());
    const std::string path = folder() + "KrTradeData.dat";
    {
        store::GDBM_FILE dbf = store::gdbm_open(path.c_str(), 2048, store::kOpenWrCreat, 0664, nullptr);
        ASSERT_NE(dbf, nullptr);
        const bson::BSONObj date = dateDoc(20240508);
        ASSERT_EQ(0, store::gdbm_store(dbf, storetest::d("_tradeDate"),
                                       store::makeDatum(date.objdata(), static_cast<std::size_t>(date.objsize())),
                                       store::kStoreReplace));
        store::gdbm_close(dbf);
    }
    // next_block (header offset 28) just below the limit: any growth would pass it.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const std::int32_t nearLimit = 0x7FFFFFFF - 8192;
    const unsigned char bytes[4] = {static_cast<unsigned char>(nearLimit), static_cast<unsigned char>(nearLimit >> 8),
                                    static_cast<unsigned char>(nearLimit >> 16),
                                    static_cast<unsigned char>(nearLimit >> 24)};
    ASSERT_EQ(std::fseek(f, 28, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes, 1, 4, f), 4u);
    std::fclose(f);

    {
        auto service = start(kDay1);
        EXPECT_FALSE(service->put("big", STORE_TRADE_DATA, doc("v", 1)));
        EXPECT_NE(newLog().find("ERROR|store KrTradeData: update of big (12 bytes) refused"), std::string::npos)
            << newLog();
        EXPECT_TRUE(service->get("big", STORE_TRADE_DATA).isEmpty());
        EXPECT_EQ(service->get("_tradeDate", STORE_TRADE_DATA), dateDoc(20240508));
        // The other store is unaffected.
        EXPECT_TRUE(service->put("k", STORE_SETTLEMENT, doc("v", 1)));
    }
    auto service = start(kDay1);
    EXPECT_EQ(service->get("_tradeDate", STORE_TRADE_DATA), dateDoc(20240508));
}

// A record rewritten whole at every change grows the file between the timed compactions: past
// the bound the store is compacted at once, and it keeps the latest values.
TEST_F(PersistServiceTest, GrownStoreIsCompactedBeforeItsCheck) {
    PersistTimings timings;
    timings.firstCheck = std::chrono::hours(1);
    timings.compactionGrowth = 256 * 1024;
    auto service = start(kDay1, timings);
    const std::string path = folder() + "KrTradeData.dat";
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Looked at after every put: a second compaction may give the file its first inode again.
    bool replaced = false;
    auto isReplaced = [&] {
        struct stat now;
        replaced = replaced || (::stat(path.c_str(), &now) == 0 && now.st_ino != before.st_ino);
        return replaced;
    };
    // A growing value never fits its old place: each put takes fresh space.
    std::string pad;
    for (int i = 0; i < 300; ++i) {
        pad.append(40, 'x');
        bson::BSONObjBuilder b;
        b.append("i", i).append("pad", pad);
        ASSERT_TRUE(service->put("grows", STORE_TRADE_DATA, b.obj()));
        isReplaced();
    }
    EXPECT_TRUE(eventually(isReplaced)) << "the file was replaced by its compacted copy";
    EXPECT_EQ(service->get("grows", STORE_TRADE_DATA)["i"].numberInt(), 299);
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_LT(after.st_size, 1024 * 1024);
}

// One early compaction per crossing of the bound: the deferred saves that the compaction writes
// first must not measure the growth against the size from before it and queue another at once.
TEST_F(PersistServiceTest, GrownStoreIsCompactedOncePerCrossing) {
    PersistTimings timings;
    timings.firstCheck = std::chrono::hours(1);
    timings.compactionGrowth = 256 * 1024;
    auto service = start(kDay1, timings);
    // Every compaction renames its copy onto the store's file.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder().c_str(), IN_MOVED_TO), 0);
    int seen = 0;
    auto compactions = [watch, &seen] {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (event->len > 0 && std::string(event->name) == "KrTradeData.dat") ++seen;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return seen;
    };
    // Saved as the service's owners save: deferred, with the worker thread flushing for a waiter,
    // so that saves are always waiting when the compaction begins. The saves run at most eight
    // rounds ahead of the flushes: what is left to write once the copy has taken the file's place
    // stays far below the bound, so that only the compaction's own writes could cross it again.
    const auto flushed = std::make_shared<std::atomic<int>>(0);
    std::string pad;
    int i = 0;
    for (; i < 20000 && compactions() == 0; ++i) {
        ASSERT_TRUE(eventually([&] { return i - flushed->load() <= 8; }));
        pad.append(8, 'x');
        bson::BSONObjBuilder b;
        b.append("i", i).append("pad", pad);
        ASSERT_TRUE(service->putDeferred("grows", STORE_TRADE_DATA, b.obj()));
        ASSERT_TRUE(service->putDeferred("waits" + std::to_string(i % 8), STORE_TRADE_DATA, b.obj()));
        service->whenDurable(STORE_TRADE_DATA, [flushed](bool) { ++*flushed; });
    }
    EXPECT_TRUE(eventually([&] { return compactions() > 0; })) << "the store was compacted";
    ASSERT_TRUE(service->awaitDurable(STORE_TRADE_DATA));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(compactions(), 1);
    EXPECT_EQ(service->get("grows", STORE_TRADE_DATA)["i"].numberInt(), i - 1);
    ::close(watch);
}

// A record saved by its changes loads, from the running store and after a restart, byte for byte
// as its whole encoding after every kind of change; between whole writes only its journal grows.
TEST_F(PersistServiceTest, RecordSavedByChangesLoadsAsItsWholeEncoding) {
    auto service = start(kDay1);
    ItemCache cache;
    Items items;
    for (int i = 0; i < 20; ++i) items.push_back(Item{i, std::string(200, static_cast<char>('a' + i))});
    long long maxId = 20;
    const struct {
        const char* change;
        std::function<void()> apply;
    } steps[] = {
        {"the first save", [] {}},
        {"an entry changed", [&] { items[5].text = "changed"; }},
        {"an entry added at the end", [&] { items.push_back(Item{100, "end"}); }},
        {"an entry added in the middle", [&] { items.insert(items.begin() + 3, Item{101, "middle"}); }},
        {"an entry removed", [&] { items.erase(items.begin() + 7); }},
        {"an entry moved to the end", [&] { std::rotate(items.begin() + 2, items.begin() + 3, items.end()); }},
        {"two entries swapped", [&] { std::swap(items[0], items[1]); }},
        {"only the other fields", [&] { ++maxId; }},
        {"nothing", [] {}},
        {"a removed key used again", [&] { items.push_back(Item{6, "again"}); }},
        {"every entry removed", [&] { items.clear(); }},
        {"an entry after the empty record", [&] { items.push_back(Item{200, "alone"}); }},
        {"many entries back", [&] {
             for (int i = 0; i < 30; ++i) items.push_back(Item{300 + i, std::string(100, 'x')});
         }},
        {"an entry changed after the refill", [&] { items[10].text = "late"; }},
    };
    bool journaled = false;
    int step = 0;
    for (const auto& c : steps) {
        c.apply();
        ASSERT_TRUE(saveItems(*service, cache, items, maxId)) << c.change;
        const bson::BSONObj whole = wholeItems(items, maxId);
        EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(whole)) << c.change;
        journaled = journaled || (journalOf(*service).first > 0 && storedWhole(*service) != whole.toBytes());
        if (++step % 4 == 0) {
            service.reset();
            service = start(kDay1);
            EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(whole)) << c.change << ", restarted";
        }
    }
    EXPECT_TRUE(journaled) << "changes were written as journal entries";
}

// Saves made while the entry before them still waits for its flush join it: one entry carries
// them all, and the record loads as its whole encoding, also after a restart.
TEST_F(PersistServiceTest, SavesJoiningAWaitingEntryLoadAsTheWholeEncoding) {
    auto service = start(kDay1);
    ItemCache cache;
    Items items = firstItems();
    ASSERT_TRUE(saveItems(*service, cache, items, 0));
    ASSERT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(wholeItems(items, 0)));
    int n = 1;
    {
        // No flush runs while the store's lock is held here; the saves take it again.
        CGdbmContext* context = service->getContext(STORE_TRADE_DATA);
        std::lock_guard<std::recursive_mutex> hold(context->m_mutex);
        for (; n <= 12; ++n) {
            changeItems(items, n);
            ASSERT_TRUE(saveItems(*service, cache, items, n));
        }
    }
    const bson::BSONObj whole = wholeItems(items, n - 1);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(whole));
    EXPECT_EQ(1u, journalOf(*service).first);
    service.reset();
    service = start(kDay1);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(whole));
}

// Saves joining a waiting entry that change an entry it already holds: the later bytes take the
// earlier edit's place where no insert or removal lies between, and every sequence loads as the
// whole encoding, also after a restart.
TEST_F(PersistServiceTest, AnEntryChangedAgainInAWaitingEntryLoadsAsTheWholeEncoding) {
    using Step = std::function<void(Items&)>;
    const auto text = [](std::size_t at, std::string value) {
        return Step([at, value](Items& items) { items[at].text = value; });
    };
    const Step insertAt2 = [](Items& items) { items.insert(items.begin() + 2, Item{500, "inserted"}); };
    const Step eraseAt1 = [](Items& items) { items.erase(items.begin() + 1); };
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool oneEdit;  // the waiting entry ends with a single edit
    } cases[] = {
        {"changed twice", {text(5, std::string(300, 'p')), text(5, "second")}, true},
        {"changed, another, the first again", {text(5, "one"), text(8, "other"), text(5, "two")}, false},
        {"changed, one inserted before it, changed again", {text(5, "one"), insertAt2, text(6, "two")}, false},
        {"changed, one inserted before it, the next one at its place changed",
         {text(6, "one"), insertAt2, text(6, "two")}, false},
        {"inserted, then changed", {insertAt2, text(2, "changed")}, true},
        {"changed, one removed before it, changed again", {text(5, "one"), eraseAt1, text(4, "two")}, false},
        {"changed, one removed before it, the next one at its place changed",
         {text(5, "one"), eraseAt1, text(5, "two")}, false},
        {"changed, then removed", {text(5, "one"), [](Items& items) { items.erase(items.begin() + 5); }}, false},
    };
    for (const auto& c : cases) {
        const std::string key = std::string("items____") + std::to_string(&c - cases);
        auto service = start(kDay1);
        ItemCache cache;
        Items items = firstItems();
        ASSERT_TRUE(saveItems(*service, cache, items, 0, key));
        ASSERT_TRUE(service->awaitDurable(STORE_TRADE_DATA));
        CGdbmContext* context = service->getContext(STORE_TRADE_DATA);
        {
            // No flush runs while the store's lock is held here: the saves share one entry.
            std::lock_guard<std::recursive_mutex> hold(context->m_mutex);
            for (const Step& step : c.steps) {
                step(items);
                ASSERT_TRUE(saveItems(*service, cache, items, 1, key)) << c.name;
            }
            const auto waiting = context->m_pending.find(journal::entryKey(key, 1));
            ASSERT_TRUE(waiting != context->m_pending.end() && waiting->second.entry) << c.name;
            if (c.oneEdit) {
                EXPECT_EQ(waiting->second.entry->edits.size(), 1u) << c.name;
            }
        }
        const bson::BSONObj whole = wholeItems(items, 1);
        EXPECT_TRUE(service->get(key, STORE_TRADE_DATA).binaryEqual(whole)) << c.name;
        {
            std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
            store::CDatumHolder entry(store::gdbm_fetch(context->m_pFile, storetest::d(journal::entryKey(key, 1))));
            ASSERT_FALSE(entry.isNone()) << c.name;
            EXPECT_EQ(static_cast<std::size_t>(entry.size()), context->m_journals[key].journalBytes)
                << c.name << ": the bytes the journal's bound counts";
        }
        service.reset();
        service = start(kDay1);
        EXPECT_TRUE(service->get(key, STORE_TRADE_DATA).binaryEqual(whole)) << c.name << ", restarted";
    }
}

// A save that adds a journal entry touches no file: it does not wait while a batch is written
// under the store's lock (held here as the writing thread holds it), and the record still loads
// whole once the lock is let go, also after a restart.
TEST_F(PersistServiceTest, EntriesAreAddedWhileTheStoreIsBeingWritten) {
    auto service = start(kDay1);
    ItemCache cache;
    Items items = firstItems();
    ASSERT_TRUE(saveItems(*service, cache, items, 0));
    ASSERT_TRUE(service->awaitDurable(STORE_TRADE_DATA));
    CGdbmContext* context = service->getContext(STORE_TRADE_DATA);
    std::unique_lock<std::recursive_mutex> writing(context->m_mutex);
    std::promise<bool> saved;
    std::future<bool> result = saved.get_future();
    std::thread saver([&] {
        bool ok = true;
        for (int n = 1; n <= 12 && ok; ++n) {
            changeItems(items, n);
            ok = saveItems(*service, cache, items, n);
        }
        saved.set_value(ok);
    });
    const bool done = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    writing.unlock();
    saver.join();
    ASSERT_TRUE(done) << "the saves waited for the store's lock";
    EXPECT_TRUE(result.get());
    const bson::BSONObj whole = wholeItems(items, 12);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(whole));
    service.reset();
    service = start(kDay1);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(whole));
}

// A record written whole is assembled and hashed without the store's locks (the day's record of
// hundreds of megabytes took its saver a second): another record's save and a wait for the disk
// go through meanwhile.
TEST_F(PersistServiceTest, AWholeWriteIsAssembledWithoutTheStoresLocks) {
    auto service = start(kDay1);
    ItemCache cache;
    const Items items = firstItems();
    for (const Item& item : items) cache.add(item.id, item);
    CRecordChanges changes = cache.endSave("items", itemsRest(0));
    std::promise<void> assembling, othersDone;
    std::shared_future<void> done = othersDone.get_future().share();
    changes.entries = [&assembling, done, entries = changes.entries](bson::BSONArrayBuilder& out) {
        assembling.set_value();
        done.wait_for(std::chrono::seconds(10));
        entries(out);
    };
    std::thread saver([&] { EXPECT_TRUE(service->putChanges(kItemsKey, STORE_TRADE_DATA, changes)); });
    assembling.get_future().wait();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(service->put("other", STORE_TRADE_DATA, doc("other", 1)));
    EXPECT_TRUE(service->awaitDurable(STORE_TRADE_DATA));
    const auto took = std::chrono::steady_clock::now() - began;
    othersDone.set_value();
    saver.join();
    EXPECT_LT(took, std::chrono::seconds(5)) << "the save waited for the whole document";
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(wholeItems(items, 0)));
    EXPECT_TRUE(storedWhole(*service) == wholeItems(items, 0).toBytes());
}

// Two records saved by their changes on two threads, each flushing now and then, while a third
// compacts the store: every batch write and compaction meets entries being added, and both
// records load as their last saves, also after a restart.
TEST_F(PersistServiceTest, RecordsSavedByChangesOnManyThreadsLoadWhole) {
    PersistTimings steps;
    steps.compactionStepBytes = 1;  // a bucket a step
    auto service = start(kDay1, steps);
    const std::string keys[] = {"items____a", "items____b"};
    Items items[2];
    ItemCache caches[2];
    std::atomic<bool> failed{false};
    std::atomic<int> running{2};
    std::vector<std::thread> savers;
    for (int w = 0; w < 2; ++w) {
        savers.emplace_back([&, w] {
            for (int n = 1; n <= 400 && !failed; ++n) {
                changeItems(items[w], n + w);
                if (!saveItems(*service, caches[w], items[w], n, keys[w])) failed = true;
                if (n % 5 == 0 && !service->awaitDurable(STORE_TRADE_DATA)) failed = true;
            }
            --running;
        });
    }
    // Folding compactions, ones that carry the journals into the copy as they are, and ones on
    // the store's thread with the saves going on between the steps of the copy.
    for (int round = 0; running > 0; ++round) {
        if (round % 3 == 2)
            service->startCompaction(STORE_TRADE_DATA, round % 2 == 0);
        else
            service->reorganizeStore(STORE_TRADE_DATA, round % 3 == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& t : savers) t.join();
    ASSERT_FALSE(failed);
    for (int w = 0; w < 2; ++w)
        EXPECT_TRUE(service->get(keys[w], STORE_TRADE_DATA).binaryEqual(wholeItems(items[w], 400))) << keys[w];
    service.reset();
    service = start(kDay1, steps);
    for (int w = 0; w < 2; ++w)
        EXPECT_TRUE(service->get(keys[w], STORE_TRADE_DATA).binaryEqual(wholeItems(items[w], 400)))
            << keys[w] << ", restarted";
}

// Many saves: the record is written whole once its journal passes its bound (the journal
// then starts again), and a compaction folds the journal into the record; an early compaction
// copies the journal as it is, and the record loads the same from the copy.
TEST_F(PersistServiceTest, JournalIsFoldedAtItsBoundAndAtCompaction) {
    auto service = start(kDay1);
    ItemCache cache;
    Items items;
    for (int i = 0; i < 40; ++i) items.push_back(Item{i, std::string(100, 'a')});
    ASSERT_TRUE(saveItems(*service, cache, items, 0));
    std::size_t mostEntries = 0;
    for (int n = 1; n <= 300; ++n) {
        items[static_cast<std::size_t>(n * 7) % items.size()].text = std::to_string(n) + std::string(100, 'b');
        ASSERT_TRUE(saveItems(*service, cache, items, n));
        ASSERT_TRUE(service->awaitDurable(STORE_TRADE_DATA));
        const auto journal = journalOf(*service);
        const std::size_t base = storedWhole(*service).size();
        ASSERT_LE(journal.second, base * CPersistService::kJournalBound) << "save " << n;
        mostEntries = std::max(mostEntries, journal.first);
    }
    EXPECT_GT(mostEntries, 5u);
    // One save more: the save before may have written the record whole.
    items[1].text = "last";
    ASSERT_TRUE(saveItems(*service, cache, items, 300));
    const bson::BSONObj whole = wholeItems(items, 300);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(whole));
    EXPECT_TRUE(storedWhole(*service) != whole.toBytes()) << "the last saves are in the journal";

    const auto journal = journalOf(*service);
    service->reorganizeStore(STORE_TRADE_DATA, false);
    EXPECT_EQ(journalOf(*service), journal);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(whole));

    service->reorganizeStore(STORE_TRADE_DATA);
    EXPECT_EQ(journalOf(*service).first, 0u);
    EXPECT_TRUE(storedWhole(*service) == whole.toBytes());
    // The saves after it go on into a new journal.
    items[0].text = "after";
    ASSERT_TRUE(saveItems(*service, cache, items, 301));
    ASSERT_TRUE(service->awaitDurable(STORE_TRADE_DATA));
    EXPECT_EQ(journalOf(*service).first, 1u);
    service->reorganizeStore(STORE_TRADE_DATA, false);
    EXPECT_EQ(journalOf(*service).first, 1u);
    service.reset();
    service = start(kDay1);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(wholeItems(items, 301)));
}

// A record past the fold bound keeps its journal through a folding compaction (the fold would
// hold the store's lock for as long as it parses and writes the record), and still loads whole.
TEST_F(PersistServiceTest, ARecordPastTheFoldBoundKeepsItsJournalThroughACompaction) {
    PersistTimings timings;
    timings.foldBytes = 4096;
    auto service = start(kDay1, timings);
    ItemCache cache;
    Items items;
    for (int i = 0; i < 40; ++i) items.push_back(Item{i, std::string(100, 'a')});
    ASSERT_TRUE(saveItems(*service, cache, items, 0));
    items[3].text = "changed";
    ASSERT_TRUE(saveItems(*service, cache, items, 1));
    ASSERT_TRUE(service->awaitDurable(STORE_TRADE_DATA));
    const auto journal = journalOf(*service);
    ASSERT_EQ(journal.first, 1u);
    ASSERT_GT(storedWhole(*service).size(), timings.foldBytes);

    service->reorganizeStore(STORE_TRADE_DATA);
    EXPECT_EQ(journalOf(*service), journal);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(wholeItems(items, 1)));
    // Its saves go on into the same journal, and a restart reads it back whole.
    items[5].text = "again";
    ASSERT_TRUE(saveItems(*service, cache, items, 2));
    ASSERT_TRUE(service->awaitDurable(STORE_TRADE_DATA));
    EXPECT_EQ(journalOf(*service).first, 2u);
    service.reset();
    service = start(kDay1, timings);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(wholeItems(items, 2)));
}

// A record written whole by the older code loads as it is and then takes changes; entries left
// behind by a crash after the record was written whole again never apply to it.
TEST_F(PersistServiceTest, OldLayoutRecordAndLeftEntriesLoad) {
    Items items;
    for (int i = 0; i < 10; ++i) items.push_back(Item{i, std::string(300, 'o')});
    {
        auto service = start(kDay1);
        ASSERT_TRUE(service->put(kItemsKey, STORE_TRADE_DATA, wholeItems(items, 10)));
    }
    auto service = start(kDay1);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(wholeItems(items, 10)));
    ItemCache cache;
    ASSERT_TRUE(saveItems(*service, cache, items, 10));
    for (int n = 0; n < 3; ++n) {
        items[static_cast<std::size_t>(n)].text = "new";
        ASSERT_TRUE(saveItems(*service, cache, items, 10));
        ASSERT_TRUE(service->awaitDurable(STORE_TRADE_DATA));  // else the saves share one entry
    }
    ASSERT_EQ(journalOf(*service).first, 3u);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(wholeItems(items, 10)));

    // What a kill leaves between writing the record whole and removing its journal: all the
    // entries, or the later ones only.
    CGdbmContext* context = service->getContext(STORE_TRADE_DATA);
    const bson::BSONObj rewritten = wholeItems(Items{Item{1, "whole"}}, 11);
    for (const bool firstRemoved : {false, true}) {
        {
            std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
            ASSERT_EQ(0, store::gdbm_store(context->m_pFile, storetest::d(kItemsKey), storetest::d(rewritten.toBytes()),
                                           store::kStoreReplace));
            if (firstRemoved) store::gdbm_delete(context->m_pFile, storetest::d(journal::entryKey(kItemsKey, 1)));
        }
        service.reset();
        service = start(kDay1);
        EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(rewritten)) << firstRemoved;
        context = service->getContext(STORE_TRADE_DATA);
    }
    // A compaction removes what was left; the record takes changes again.
    service->reorganizeStore(STORE_TRADE_DATA);
    EXPECT_EQ(journalOf(*service).first, 0u);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(rewritten));
    ItemCache next;
    ASSERT_TRUE(saveItems(*service, next, items, 12));
    items[4].text = "four";
    ASSERT_TRUE(saveItems(*service, next, items, 12));
    service.reset();
    service = start(kDay1);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(wholeItems(items, 12)));
}

// A store whose entries name their whole document by the earlier hash loads with its journal
// (also through the sweep at the open); the first save after the start writes the record whole.
TEST_F(PersistServiceTest, EntriesNamingTheEarlierHashApply) {
    Items items = firstItems();
    {
        auto service = start(kDay1);
        ItemCache cache;
        ASSERT_TRUE(saveItems(*service, cache, items, 0));
        for (int n = 1; n <= 3; ++n) {
            changeItems(items, n);
            ASSERT_TRUE(saveItems(*service, cache, items, n));
            ASSERT_TRUE(service->awaitDurable(STORE_TRADE_DATA));  // else the saves share one entry
        }
        ASSERT_EQ(journalOf(*service).first, 3u);
        const std::string whole = storedWhole(*service);
        const std::uint64_t earlier = journal::earlierBaseHash(whole.data(), whole.size());
        CGdbmContext* context = service->getContext(STORE_TRADE_DATA);
        std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
        for (int seq = 1; seq <= 3; ++seq) {
            const std::string key = journal::entryKey(kItemsKey, seq);
            store::CDatumHolder value(store::gdbm_fetch(context->m_pFile, storetest::d(key)));
            journal::Entry entry;
            ASSERT_TRUE(journal::decode(
                bson::BSONObj::fromBuffer(value.data(), static_cast<std::size_t>(value.size())), entry));
            entry.base = earlier;
            ASSERT_EQ(0, store::gdbm_store(context->m_pFile, storetest::d(key),
                                           storetest::d(journal::encode(entry).toBytes()), store::kStoreReplace));
        }
    }
    auto service = start(kDay1);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(wholeItems(items, 3)));
    ItemCache cache;
    changeItems(items, 4);
    ASSERT_TRUE(saveItems(*service, cache, items, 4));
    EXPECT_TRUE(storedWhole(*service) == wholeItems(items, 4).toBytes());
    EXPECT_EQ(journalOf(*service).first, 0u);
    service.reset();
    service = start(kDay1);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(wholeItems(items, 4)));
}

// A record with further arrays saved by their changes besides its first one: a set of texts and a
// list of numbers among its other fields, {"items", "maxId", "texts", "numbers", "tail"}.
struct Element {
    std::string text;
    int number = 0;
    bool isText = true;
    void toBson(bson::BSONObjBuilder& b) const {
        if (isText) b.append("v", text);
        else b.append("v", number);
    }
    bool operator==(const Element& o) const { return text == o.text && number == o.number && isText == o.isText; }
};

struct Mixed {
    Items items = firstItems();
    long long maxId = 0;
    std::set<std::string> texts;
    std::vector<int> numbers;
    ItemCache itemCache;
    CEncodedEntries<std::string, Element> textCache;
    CEncodedEntries<int, Element> numberCache;  // by place: a changed number is a changed entry

    // The rest fields, the further arrays empty in their places.
    bson::BSONObj rest(bool whole) const {
        bson::BSONObjBuilder b;
        b.append("maxId", maxId);
        {
            bson::BSONArrayBuilder a = b.subarrayStart("texts");
            if (whole)
                for (const std::string& t : texts) a.append(t);
            a.done();
        }
        {
            bson::BSONArrayBuilder a = b.subarrayStart("numbers");
            if (whole)
                for (const int n : numbers) a.append(n);
            a.done();
        }
        b.append("tail", "end");
        return b.obj();
    }

    bson::BSONObj whole() const {
        return journal::assemble(
            "items",
            [this](bson::BSONArrayBuilder& array) {
                for (const Item& item : items) {
                    bson::BSONObjBuilder b;
                    item.toBson(b);
                    array.append(b.obj());
                }
            },
            rest(true));
    }

    bool save(CPersistService& service) {
        for (const Item& item : items) itemCache.add(item.id, item);
        for (const std::string& t : texts) textCache.add(t, Element{t, 0, true});
        for (std::size_t i = 0; i < numbers.size(); ++i)
            numberCache.add(static_cast<int>(i), Element{std::string(), numbers[i], false});
        CRecordChanges changes = itemCache.endSave("items", rest(false));
        changes.more.push_back(textCache.endArraySave(1));
        changes.more.push_back(numberCache.endArraySave(2));
        return service.putChanges(kItemsKey, STORE_TRADE_DATA, changes);
    }

    // Save n: the first array, the texts (added in and out of order, now and then one removed) and
    // the numbers (appended, changed, the last removed) change by turns.
    void change(int n) {
        changeItems(items, n);
        maxId += n % 3 == 0;
        if (n % 4 != 3) texts.insert("t" + std::to_string((n * 37) % 101) + std::string(static_cast<std::size_t>(n % 9), 'x'));
        if (n % 10 == 9 && !texts.empty()) texts.erase(std::next(texts.begin(), n % static_cast<int>(texts.size())));
        if (n % 3 == 0) numbers.push_back(n);
        else if (!numbers.empty() && n % 5 == 0) numbers.pop_back();
        else if (!numbers.empty()) numbers[static_cast<std::size_t>(n) % numbers.size()] = -n;
    }
};

TEST_F(PersistServiceTest, FurtherArraysSavedByChangesLoadAsTheWholeEncoding) {
    auto service = start(kDay1);
    Mixed record;
    ASSERT_TRUE(record.save(*service));
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(record.whole()));
    bool journaled = false;
    for (int n = 1; n <= 150; ++n) {
        if (n % 5 == 0) {
            // Saves that join the entry waiting for its flush: no flush runs while the lock is held.
            CGdbmContext* context = service->getContext(STORE_TRADE_DATA);
            std::lock_guard<std::recursive_mutex> hold(context->m_mutex);
            for (int k = 0; k < 3; ++k, ++n) {
                record.change(n);
                ASSERT_TRUE(record.save(*service)) << n;
            }
        }
        record.change(n);
        ASSERT_TRUE(record.save(*service)) << n;
        ASSERT_TRUE(service->awaitDurable(STORE_TRADE_DATA));
        const bson::BSONObj whole = record.whole();
        ASSERT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(whole)) << n;
        const auto entries = journalOf(*service);
        ASSERT_LE(entries.second, storedWhole(*service).size() * CPersistService::kJournalBound) << n;
        journaled = journaled || (entries.first > 0 && storedWhole(*service) != whole.toBytes());
        if (n % 40 == 0) {
            service.reset();
            service = start(kDay1);
            ASSERT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(whole)) << n << ", restarted";
        }
    }
    EXPECT_TRUE(journaled) << "changes were written as journal entries";
    const bson::BSONObj whole = record.whole();
    service->reorganizeStore(STORE_TRADE_DATA);
    EXPECT_EQ(journalOf(*service).first, 0u);
    EXPECT_TRUE(storedWhole(*service) == whole.toBytes()) << "folded at the compaction";
    record.change(1000);
    ASSERT_TRUE(record.save(*service));
    service.reset();
    service = start(kDay1);
    EXPECT_TRUE(service->get(kItemsKey, STORE_TRADE_DATA).binaryEqual(record.whole()));
}

TEST(PersistKeysTest, KeysOfTheServiceCore) {
    EXPECT_EQ(storeKeyTraderPlatforms(), "trader____platforms");
    EXPECT_EQ(storeKeyInitInfos("user____1____2____3____acc"), "user____1____2____3____acc____initInfos");
    EXPECT_EQ(storeKeyFeeRef("user____1____2____3____acc"), "trader____user____1____2____3____acc____feeRef");
}

}  // namespace

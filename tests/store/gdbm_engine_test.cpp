#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "StoreTestUtil.h"
#include "store/Gdbm.h"
#include "store/StoreFile.h"

using namespace zaduviriv::store;
using storetest::d;
using storetest::fetchString;
using storetest::le32;
using storetest::readFile;
using storetest::TempDir;

namespace {

class GdbmEngineTest : public ::testing::Test {
protected:
    void SetUp() override { reopen(kOpenWrCreat); }
    void TearDown() override {
        if (m_dbf != nullptr) gdbm_close(m_dbf);
    }
    void reopen(int flags) {
        if (m_dbf != nullptr) gdbm_close(m_dbf);
        m_dbf = gdbm_open(m_path.c_str(), 2048, flags, 0664, nullptr);
        ASSERT_NE(m_dbf, nullptr) << gdbm_last_error();
    }
    int store(const std::string& key, const std::string& value, int flag = kStoreReplace) {
        return gdbm_store(m_dbf, d(key), d(value), flag);
    }
    std::map<std::string, std::string> walk() {
        std::map<std::string, std::string> seen;
        datum key = gdbm_firstkey(m_dbf);
        while (key.dptr != nullptr) {
            const std::string k(key.dptr, static_cast<std::size_t>(key.dsize));
            bool found = false;
            const std::string v = fetchString(m_dbf, k, &found);
            EXPECT_TRUE(found) << k;
            EXPECT_TRUE(seen.emplace(k, v).second) << "visited twice: " << k;
            datum next = gdbm_nextkey(m_dbf, key);
            std::free(key.dptr);
            key = next;
        }
        return seen;
    }
    std::int32_t headerField(int offset) { return le32(readFile(m_path), offset); }

    TempDir m_dir;
    std::string m_path = m_dir.file("engine.dat");
    GDBM_FILE m_dbf = nullptr;
};

TEST_F(GdbmEngineTest, HundredKeysSplitTheOnlyBucket) {
    std::map<std::string, std::string> model;
    for (int i = 0; i < 99; ++i) {
        const std::string key = "key" + std::to_string(i);
        model[key] = "value" + std::to_string(i);
        ASSERT_EQ(store(key, model[key], kStoreInsert), 0);
    }
    std::string bytes = readFile(m_path);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(le32(bytes, 2048 + 4 * i), 4096);

    model["key99"] = "value99";
    ASSERT_EQ(store("key99", "value99", kStoreInsert), 0);
    bytes = readFile(m_path);
    EXPECT_EQ(le32(bytes, 16), 9);  // depth 1 is below the directory's 9 bits: no doubling
    const std::int32_t dirAdr = le32(bytes, 8);
    const std::int32_t lower = le32(bytes, dirAdr);
    const std::int32_t upper = le32(bytes, dirAdr + 4 * 256);
    EXPECT_NE(lower, upper);
    EXPECT_NE(lower, 4096);
    EXPECT_NE(upper, 4096);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(le32(bytes, dirAdr + 4 * i), i < 256 ? lower : upper) << i;
    int total = 0;
    for (std::int32_t bucket : {lower, upper}) {
        EXPECT_EQ(le32(bytes, bucket + 52), 1);  // depth
        const int count = le32(bytes, bucket + 56);
        EXPECT_GT(count, 0);
        total += count;
    }
    EXPECT_EQ(total, 100);
    EXPECT_EQ(walk(), model);
}

// Enough keys for buckets of the directory's full depth to split: the directory doubles
// (moving to a new area) and every key stays reachable, before and after a re-open.
TEST_F(GdbmEngineTest, DirectoryDoubles) {
    std::map<std::string, std::string> model;
    for (int i = 0; i < 60000; ++i) {
        const std::string key = "dd" + std::to_string(i);
        model[key] = std::to_string(i * 7);
        ASSERT_EQ(store(key, model[key], kStoreInsert), 0);
    }
    const std::string bytes = readFile(m_path);
    EXPECT_GT(le32(bytes, 16), 9);
    EXPECT_EQ(le32(bytes, 12), 4 << le32(bytes, 16));
    EXPECT_NE(le32(bytes, 8), 2048) << "the directory moved";
    reopen(kOpenWriter);
    EXPECT_EQ(walk(), model);
    for (int i = 0; i < 60000; i += 2) {
        ASSERT_EQ(gdbm_delete(m_dbf, d("dd" + std::to_string(i))), 0);
        model.erase("dd" + std::to_string(i));
    }
    ASSERT_EQ(gdbm_reorganize(m_dbf), 0);
    EXPECT_EQ(walk(), model);
}

TEST_F(GdbmEngineTest, InsertReplaceAndEmptyDatums) {
    ASSERT_EQ(store("k", "first", kStoreInsert), 0);
    EXPECT_EQ(store("k", "second", kStoreInsert), 1);
    EXPECT_EQ(gdbm_last_error(), kErrCannotReplace);
    EXPECT_EQ(fetchString(m_dbf, "k"), "first");
    ASSERT_EQ(store("k", "second"), 0);
    EXPECT_EQ(fetchString(m_dbf, "k"), "second");

    // Empty key and empty value are records like any other.
    ASSERT_EQ(store("", ""), 0);
    datum v = gdbm_fetch(m_dbf, d(""));
    ASSERT_NE(v.dptr, nullptr);
    EXPECT_EQ(v.dsize, 0);
    std::free(v.dptr);

    EXPECT_EQ(gdbm_store(m_dbf, datum{nullptr, 0}, d("v"), kStoreReplace), -1);
    EXPECT_EQ(gdbm_last_error(), kErrIllegalData);
    EXPECT_EQ(gdbm_store(m_dbf, d("k"), datum{nullptr, 0}, kStoreReplace), -1);
    EXPECT_EQ(gdbm_last_error(), kErrIllegalData);
    EXPECT_EQ(gdbm_delete(m_dbf, d("absent")), -1);
    EXPECT_EQ(gdbm_last_error(), kErrItemNotFound);
    EXPECT_EQ(gdbm_nextkey(m_dbf, d("absent")).dptr, nullptr);
}

TEST_F(GdbmEngineTest, SameSizeReplaceWritesInPlace) {
    ASSERT_EQ(store("k", "AAAAAAAAAAAAAAAA@@"), 0);
    const std::string before = readFile(m_path);
    const std::size_t at = before.find("AAAAAAAAAAAAAAAA@@");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(store("k", "BBBBBBBBBBBBBBBB##"), 0);
    const std::string after = readFile(m_path);
    EXPECT_EQ(after.find("BBBBBBBBBBBBBBBB##"), at);
    EXPECT_EQ(after.find("AAAAAAAAAAAAAAAA@@"), std::string::npos);
    EXPECT_EQ(le32(after, 28), le32(before, 28));
}

// A replace by a shorter or longer value never writes over the record it replaces: until the
// bucket naming the new place is written, a kill must leave the old record whole where the
// bucket on disk names it. Its range is free for the next update.
TEST_F(GdbmEngineTest, ReplaceOfAnotherSizeLeavesTheOldRecordWhole) {
    const struct {
        std::string key, old, value;
    } cases[] = {{"shorter", std::string(144, 'a'), "replaced" + std::string(129, 'r')},
                 {"longer", std::string(144, 'b'), std::string(300, 'R')}};
    for (const auto& c : cases) {
        ASSERT_EQ(store(c.key, c.old), 0);
        ASSERT_EQ(store(c.key, c.value), 0);
        EXPECT_NE(readFile(m_path).find(c.old), std::string::npos) << c.key << ": the old record was written over";
        EXPECT_EQ(fetchString(m_dbf, c.key), c.value) << c.key;
    }
}

TEST_F(GdbmEngineTest, FreedSpaceIsReused) {
    std::map<std::string, std::string> model;
    auto storeAll = [&](const std::string& prefix, int n, std::size_t size, char fill) {
        for (int i = 0; i < n; ++i) {
            const std::string key = prefix + std::to_string(i);
            model[key] = std::string(size + static_cast<std::size_t>(i % 7), fill);
            ASSERT_EQ(store(key, model[key]), 0);
        }
    };
    auto deleteAll = [&](const std::string& prefix, int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(gdbm_delete(m_dbf, d(prefix + std::to_string(i))), 0);
            model.erase(prefix + std::to_string(i));
        }
    };

    // Records of more than a block: their areas go through the header's table, which
    // overflows into stacked free-space blocks and takes them back as it empties.
    storeAll("big", 600, 3000, 'a');
    deleteAll("big", 600);
    EXPECT_NE(headerField(40), 0) << "a stacked free-space block was written";
    const std::int32_t before = headerField(28);
    storeAll("big", 600, 3000, 'b');
    EXPECT_LT(headerField(28) - before, 600 * 3000 / 2) << "most freed areas were reused";

    // Small records: their areas stay in the buckets' tables and are reused exactly.
    storeAll("small", 300, 100, 's');
    deleteAll("small", 300);
    const std::int32_t smallBefore = headerField(28);
    storeAll("small", 300, 100, 't');
    EXPECT_EQ(headerField(28), smallBefore);

    EXPECT_EQ(walk(), model);
    reopen(kOpenWriter);
    EXPECT_EQ(walk(), model);
}

// Keys sharing a home slot form a probe chain; deleting from its middle must keep the rest
// reachable (the gap is closed by moving later entries back).
TEST_F(GdbmEngineTest, DeleteInsideProbeChain) {
    std::map<int, std::vector<std::string>> byHome;
    // Until both homes hold the keys the chain below takes (three of home 10, two of home 11).
    for (int i = 0; byHome[10].size() < 3 || byHome[11].size() < 2; ++i) {
        const std::string key = "p" + std::to_string(i);
        const int home = gdbm_hash(key.data(), static_cast<int>(key.size())) % 99;
        if (home == 10 || home == 11) byHome[home].push_back(key);
        if (i > 100000) FAIL() << "no colliding keys";
    }
    // Homes 10, 11, 10, 10, 11: a chain that a delete must not break.
    const std::vector<std::string> chain = {byHome[10][0], byHome[11][0], byHome[10][1],
                                            byHome[10][2], byHome[11][1]};
    for (const std::string& key : chain) ASSERT_EQ(store(key, "v" + key), 0);
    for (std::size_t victim = 0; victim < chain.size(); ++victim) {
        ASSERT_EQ(gdbm_delete(m_dbf, d(chain[victim])), 0);
        for (std::size_t i = 0; i < chain.size(); ++i) {
            bool found = false;
            fetchString(m_dbf, chain[i], &found);
            EXPECT_EQ(found, i != victim) << "victim " << victim << " key " << i;
        }
        ASSERT_EQ(store(chain[victim], "v" + chain[victim]), 0);
    }
}

// The soak runs with the file mapped and through plain reads and writes.
class GdbmSoakTest : public GdbmEngineTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        zaduviriv::store::CStoreFile::setMappingEnabled(GetParam());
        GdbmEngineTest::SetUp();
    }
    void TearDown() override {
        GdbmEngineTest::TearDown();
        zaduviriv::store::CStoreFile::setMappingEnabled(true);
    }
};

TEST_P(GdbmSoakTest, AgainstModel) {
    std::mt19937 rng(20240508);
    std::map<std::string, std::string> model;
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) {
        std::string key(static_cast<std::size_t>(rng() % 24), '\0');
        for (char& c : key) c = static_cast<char>(rng() % 256);  // bytes from 0x80 included
        keys.push_back(key + std::to_string(i));
    }
    keys.push_back("");
    for (int op = 0; op < 50000; ++op) {
        const std::string& key = keys[rng() % keys.size()];
        const unsigned kind = rng() % 10;
        if (kind < 6) {
            std::size_t size = rng() % 400;
            if (rng() % 50 == 0) size = 2048 + rng() % 6000;
            std::string value(size, static_cast<char>('a' + op % 26));
            if (!value.empty()) value[0] = static_cast<char>(op);
            ASSERT_EQ(store(key, value), 0);
            model[key] = value;
        } else if (kind < 8) {
            const int rc = store(key, "insert", kStoreInsert);
            ASSERT_EQ(rc, model.count(key) ? 1 : 0);
            model.emplace(key, "insert");
        } else {
            ASSERT_EQ(gdbm_delete(m_dbf, d(key)), model.erase(key) ? 0 : -1);
        }
    }
    EXPECT_EQ(walk(), model);
    reopen(kOpenWriter);
    EXPECT_EQ(walk(), model);
}

// A mix of stores and deletes in batches of random length, some written part way: every read
// inside a batch sees its updates, and what a batch freed is taken again once the next batch
// begins (the file grows no more than with the same updates made one by one).
TEST_P(GdbmSoakTest, AgainstModelInBatches) {
    // append: batches put records below 400 bytes at the file's end, and a reorganize now and
    // then takes the space they left (its copy starts a new end).
    auto run = [this](bool batches, std::map<std::string, std::string>& model, bool append = false) {
        std::mt19937 rng(20261215);
        if (append) gdbm_append_small(m_dbf, 400);
        std::vector<std::string> keys;
        for (int i = 0; i < 2000; ++i) keys.push_back("k" + std::to_string(rng() % 100000) + "-" + std::to_string(i));
        for (int batch = 0; batch < 3000; ++batch) {
            if (batches) gdbm_begin_batch(m_dbf);
            const int ops = 1 + static_cast<int>(rng() % 20);
            for (int op = 0; op < ops; ++op) {
                const std::string& key = keys[rng() % keys.size()];
                if (rng() % 4 == 0) {
                    ASSERT_EQ(gdbm_delete(m_dbf, d(key)), model.erase(key) ? 0 : -1);
                } else {
                    std::string value(rng() % 700 + (rng() % 40 == 0 ? 3000 : 0), static_cast<char>('a' + op));
                    ASSERT_EQ(store(key, value), 0);
                    model[key] = value;
                }
                bool found = false;
                const std::string got = fetchString(m_dbf, key, &found);
                ASSERT_EQ(found, model.count(key) == 1) << key;
                if (found) {
                    ASSERT_EQ(got, model[key]) << key;
                }
                const bool writeNow = rng() % 10 == 0;  // drawn either way: both runs make the same updates
                if (batches && writeNow) gdbm_write_batch(m_dbf);
            }
            if (batches) gdbm_end_batch(m_dbf);
            if (append && batch % 1000 == 999) {
                ASSERT_EQ(gdbm_reorganize(m_dbf), 0);
            }
        }
    };
    std::map<std::string, std::string> oneByOne, batched;
    run(false, oneByOne);
    const std::int32_t oneByOneSize = headerField(28);
    gdbm_close(m_dbf);
    m_dbf = nullptr;
    std::filesystem::remove(m_path);
    reopen(kOpenWrCreat);
    run(true, batched);
    EXPECT_TRUE(batched == oneByOne);
    EXPECT_TRUE(walk() == batched);
    EXPECT_LE(headerField(28), oneByOneSize + oneByOneSize / 10);
    reopen(kOpenWriter);
    EXPECT_TRUE(walk() == batched);

    std::map<std::string, std::string> appended;
    gdbm_close(m_dbf);
    m_dbf = nullptr;
    std::filesystem::remove(m_path);
    reopen(kOpenWrCreat);
    run(true, appended, true);
    EXPECT_TRUE(appended == oneByOne);
    EXPECT_TRUE(walk() == appended);
    reopen(kOpenWriter);
    EXPECT_TRUE(walk() == appended);
}

// A batch's small records lie side by side at the file's end, freed space notwithstanding; a
// same-size replacement moves there too, leaving the bytes the file on disk names untouched. The
// bigger ones still take freed space. Later batches go on in the same run of blocks.
TEST_F(GdbmEngineTest, BatchAppendsItsSmallRecordsSideBySide) {
    for (int i = 0; i < 300; ++i) ASSERT_EQ(store("r" + std::to_string(i), std::string(1600, 'r')), 0);
    for (int i = 0; i < 300; i += 2) ASSERT_EQ(gdbm_delete(m_dbf, d("r" + std::to_string(i))), 0);
    ASSERT_EQ(store("same", std::string(100, 'o')), 0);
    const std::string before = readFile(m_path);
    const std::size_t oldPlace = before.find(std::string("same") + std::string(100, 'o'));
    ASSERT_NE(oldPlace, std::string::npos);
    const std::int32_t end = headerField(28);

    gdbm_append_small(m_dbf, 1024);
    gdbm_begin_batch(m_dbf);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(store("s" + std::to_string(i), std::string(100, static_cast<char>('a' + i))), 0);
    ASSERT_EQ(store("same", std::string(100, 'N')), 0);
    ASSERT_EQ(store("big", std::string(1500, 'B')), 0);
    gdbm_end_batch(m_dbf);

    const std::string after = readFile(m_path);
    for (int i = 0; i < 20; ++i) {
        const std::size_t at = after.find("s" + std::to_string(i) + std::string(100, static_cast<char>('a' + i)));
        ASSERT_NE(at, std::string::npos) << i;
        EXPECT_GE(at, static_cast<std::size_t>(end)) << i;
        EXPECT_LT(at, static_cast<std::size_t>(end) + 21 * 110) << i;
    }
    EXPECT_EQ(after.compare(oldPlace, 104, before, oldPlace, 104), 0) << "the old record was written over";
    EXPECT_NE(after.find(std::string("same") + std::string(100, 'N')), std::string::npos);
    const std::size_t big = after.find(std::string("big") + std::string(1500, 'B'));
    ASSERT_NE(big, std::string::npos);
    EXPECT_LT(big, static_cast<std::size_t>(end)) << "a big record reuses freed space";

    // The next round's small records follow in the same run of blocks: the header stays as it
    // was, and the round's flush has no page at the file's start to write.
    gdbm_begin_batch(m_dbf);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(store("t" + std::to_string(i), std::string(100, 't')), 0);
    gdbm_end_batch(m_dbf);
    EXPECT_EQ(readFile(m_path).compare(0, 2048, after, 0, 2048), 0) << "the header was written";

    reopen(kOpenWriter);
    EXPECT_EQ(fetchString(m_dbf, "same"), std::string(100, 'N'));
    EXPECT_EQ(fetchString(m_dbf, "s7"), std::string(100, 'h'));
    EXPECT_EQ(fetchString(m_dbf, "t19"), std::string(100, 't'));
}

// What a batch freed goes to the header's table when the next batch begins; more than the table
// holds spills into a stacked block, and the current bucket, which a read between the batches may
// have left as the file's own bytes, takes the remainder.
TEST_P(GdbmSoakTest, SpaceReleasedAtABatchBeginOverflowsTheHeaderTable) {
    // More buckets than the cache holds: the reads below leave a bucket read in place current.
    std::map<std::string, std::string> model;
    for (int i = 0; i < 15000; ++i) {
        model["r" + std::to_string(i)] = std::string(static_cast<std::size_t>(20 + i % 50), 'r');
        ASSERT_EQ(store("r" + std::to_string(i), model["r" + std::to_string(i)]), 0);
    }
    const std::int32_t stacked = headerField(40);
    gdbm_begin_batch(m_dbf);
    for (int i = 0; i < 1200; i += 2) {
        ASSERT_EQ(gdbm_delete(m_dbf, d("r" + std::to_string(i))), 0);
        model.erase("r" + std::to_string(i));
    }
    gdbm_end_batch(m_dbf);
    for (int i = 14999; i > 7000; i -= 7) fetchString(m_dbf, "r" + std::to_string(i));
    gdbm_begin_batch(m_dbf);
    for (int i = 0; i < 100; ++i) {
        model["n" + std::to_string(i)] = std::string(30, 'n');
        ASSERT_EQ(store("n" + std::to_string(i), model["n" + std::to_string(i)]), 0);
    }
    gdbm_end_batch(m_dbf);
    EXPECT_NE(headerField(40), stacked) << "a stacked free-space block was written";
    EXPECT_TRUE(walk() == model);
    reopen(kOpenWriter);
    EXPECT_TRUE(walk() == model);
}

INSTANTIATE_TEST_SUITE_P(Io, GdbmSoakTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Mapped") : std::string("PlainCalls");
                         });

TEST_F(GdbmEngineTest, ReorganizeKeepsRecordsAndCompacts) {
    std::map<std::string, std::string> model;
    for (int i = 0; i < 3000; ++i) {
        const std::string key = "r" + std::to_string(i);
        const std::string value(static_cast<std::size_t>(100 + i % 500), char('a' + i % 26));
        ASSERT_EQ(store(key, value), 0);
        if (i % 3 == 0) {
            model[key] = value;
        } else {
            ASSERT_EQ(gdbm_delete(m_dbf, d(key)), 0);
        }
    }
    // A copy left behind by a crashed reorganize must not bring its records back.
    const std::string copyName = m_dir.file("#engine.dat#");
    {
        GDBM_FILE stale = gdbm_open(copyName.c_str(), 2048, kOpenWrCreat, 0664, nullptr);
        ASSERT_NE(stale, nullptr);
        ASSERT_EQ(gdbm_store(stale, d("stale"), d("old"), kStoreReplace), 0);
        gdbm_close(stale);
    }
    const auto sizeBefore = std::filesystem::file_size(m_path);
    ASSERT_EQ(gdbm_reorganize(m_dbf), 0);
    EXPECT_LT(std::filesystem::file_size(m_path), sizeBefore);
    EXPECT_FALSE(std::filesystem::exists(copyName));
    EXPECT_EQ(walk(), model);
    // The copy's buckets lie side by side, in the directory's order.
    const std::string bytes = readFile(m_path);
    const std::int32_t dirAt = le32(bytes, 8), dirEntries = le32(bytes, 12) / 4;
    std::vector<std::int32_t> buckets;
    for (std::int32_t i = 0; i < dirEntries; ++i) {
        const std::int32_t adr = le32(bytes, static_cast<std::size_t>(dirAt + 4 * i));
        if (buckets.empty() || buckets.back() != adr) buckets.push_back(adr);
    }
    ASSERT_GT(buckets.size(), 4u);
    for (std::size_t i = 1; i < buckets.size(); ++i) EXPECT_EQ(buckets[i], buckets[i - 1] + 2048) << i;
    // The handle works on the new file, and the new file holds the records.
    ASSERT_EQ(store("after", "reorganize"), 0);
    model["after"] = "reorganize";
    reopen(kOpenWriter);
    EXPECT_EQ(walk(), model);
}

// The replaced file's last descriptor is left to the caller, who closes it without its lock (the
// close frees the old file); one not taken is closed with the handle, so none is left open.
TEST_F(GdbmEngineTest, TheReplacedFileIsLeftToItsCallerToClose) {
    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    for (int i = 0; i < 200; ++i) ASSERT_EQ(store("k" + std::to_string(i), std::string(300, 'v')), 0);
    EXPECT_EQ(gdbm_reorganize_retired(m_dbf), -1);
    ASSERT_EQ(gdbm_reorganize(m_dbf), 0);
    const int old = gdbm_reorganize_retired(m_dbf);
    ASSERT_GE(old, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(old, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u) << "the file that the copy replaced";
    EXPECT_EQ(gdbm_reorganize_retired(m_dbf), -1);
    ::close(old);

    const auto before = openDescriptors();
    ASSERT_EQ(gdbm_reorganize(m_dbf), 0);
    ASSERT_EQ(gdbm_reorganize(m_dbf), 0);
    EXPECT_EQ(openDescriptors(), before + 1) << "one replaced file kept, the one before it closed";
    gdbm_close(m_dbf);
    m_dbf = nullptr;
    EXPECT_EQ(openDescriptors(), before - 1) << "the handle's own and the kept one closed";
}

// A compaction in steps with the file changed between them: new keys (enough to split buckets
// and double the directory), replacements of sizes that move records, and deletions, behind
// the copy's position and ahead of it. The copy that takes the file's place holds exactly what
// the file held at its end; a cancelled copy leaves no file behind.
TEST_F(GdbmEngineTest, CompactionInStepsKeepsChangesMadeBetweenThem) {
    std::map<std::string, std::string> model;
    std::mt19937 rng(7);
    int added = 0;
    auto change = [&] {
        const std::uint32_t what = rng() % 8;
        if (what < 5 || model.empty()) {
            const std::string key = "k" + std::to_string(added++);
            ASSERT_EQ(store(key, "new" + key), 0);
            model[key] = "new" + key;
            return;
        }
        const std::string key = "k" + std::to_string(rng() % static_cast<std::uint32_t>(added));
        if (what == 5) {
            if (gdbm_delete(m_dbf, d(key)) == 0) model.erase(key);
            return;
        }
        const std::string value(static_cast<std::size_t>(1 + rng() % 200), char('a' + what));
        ASSERT_EQ(store(key, value), 0);
        model[key] = value;
    };
    // Close to the count at which this file's directory doubles (about 50,000 added).
    while (added < 45000) change();

    for (const bool cancel : {true, false}) {
        const std::int32_t dirBits = headerField(16);
        ReorganizeCopy* copy = gdbm_reorganize_begin(m_dbf);
        ASSERT_NE(copy, nullptr);
        int steps = 0, rc = 0;
        // One bucket a step, a hundred changes between two steps; then, once the records changed
        // meanwhile are copied again one a step, a change between two.
        while ((rc = gdbm_reorganize_step(m_dbf, copy, 1)) == 0) {
            ++steps;
            for (int i = 0; i < (steps < 600 ? 100 : 1); ++i) change();
            if (cancel && steps == 5) break;
        }
        if (cancel) {
            gdbm_reorganize_cancel(m_dbf, copy);
            EXPECT_FALSE(std::filesystem::exists(m_dir.file("#engine.dat#")));
            EXPECT_EQ(walk(), model);
            continue;
        }
        ASSERT_EQ(rc, 1);
        EXPECT_GT(steps, 100);
        EXPECT_GT(headerField(16), dirBits) << "the directory doubled during the copy";
        ASSERT_EQ(gdbm_reorganize_finish(m_dbf, copy), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("#engine.dat#")));
    EXPECT_EQ(walk(), model);
    ASSERT_EQ(store("after", "steps"), 0);
    model["after"] = "steps";
    reopen(kOpenWriter);
    EXPECT_EQ(walk(), model);
}

// Once every record is copied, a large record stored behind the copy (a record written whole while
// the copy is flushed) is copied by more steps, not by finish under its caller's lock; a small
// change is left to finish. Such steps end after a few passes even if large records keep coming.
TEST_F(GdbmEngineTest, ALargeRecordStoredOnceTheStepsAreDoneIsCopiedByMoreSteps) {
    std::map<std::string, std::string> model;
    for (int i = 0; i < 300; ++i) {
        const std::string key = "k" + std::to_string(i);
        model[key] = std::string(200, 'a');
        ASSERT_EQ(store(key, model[key]), 0);
    }
    ReorganizeCopy* copy = gdbm_reorganize_begin(m_dbf);
    ASSERT_NE(copy, nullptr);
    // Whether the copy's file holds a long run of the byte (a value of it was copied).
    const auto copyHolds = [copy](char c) {
        const int fd = gdbm_reorganize_fdesc(copy);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return false;
        return bytes.find(std::string(std::size_t(1) << 16, c)) != std::string::npos;
    };
    while (gdbm_reorganize_step(m_dbf, copy, 1 << 16) == 0) {
    }
    model["k1"] = "small";
    ASSERT_EQ(store("k1", model["k1"]), 0);
    EXPECT_FALSE(gdbm_reorganize_behind(copy));

    int passes = 0;
    for (int round = 0; round < 8; ++round) {
        // A key of its own each time: no space that the copy freed is reused.
        const std::string key = "whole" + std::to_string(round);
        model[key] = std::string((std::size_t(4) << 20) + 1, char('p' + round));
        ASSERT_EQ(store(key, model[key]), 0);
        if (!gdbm_reorganize_behind(copy)) break;
        ++passes;
        EXPECT_FALSE(copyHolds(model[key][0]));
        int rc = 0;
        while ((rc = gdbm_reorganize_step(m_dbf, copy, 1 << 16)) == 0) {
        }
        ASSERT_EQ(rc, 1);
        EXPECT_TRUE(copyHolds(model[key][0])) << "round " << round << ": the steps copied the record";
        EXPECT_FALSE(gdbm_reorganize_behind(copy));
    }
    EXPECT_GE(passes, 3);
    EXPECT_LT(passes, 8) << "the passes end";
    ASSERT_EQ(gdbm_reorganize_finish(m_dbf, copy), 0);
    EXPECT_EQ(walk(), model);
    reopen(kOpenWriter);
    EXPECT_EQ(walk(), model);
}

// Extents of a file that are reserved but were never written; -1 where the file system can't tell.
int unwrittenExtents(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    constexpr unsigned kSlots = 512;
    std::vector<char> buffer(sizeof(fiemap) + kSlots * sizeof(fiemap_extent), 0);
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kSlots;
    const int rc = ::ioctl(fd, FS_IOC_FIEMAP, map);
    ::close(fd);
    if (rc != 0) return -1;
    int unwritten = 0;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
        if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_UNWRITTEN) ++unwritten;
    return unwritten;
}

// A flush of a record written into reserved, never written space would also have to write the
// file's block map: a store's growth leaves written blocks, before and after a reorganize.
TEST_F(GdbmEngineTest, GrownSpaceIsWrittenBlocks) {
    if (unwrittenExtents(m_path) < 0) GTEST_SKIP() << "no extent map on this file system";
    const std::string value(1500, 'v');
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(store("k" + std::to_string(i), value), 0);
    EXPECT_GT(std::filesystem::file_size(m_path), 2u << 20);
    EXPECT_EQ(unwrittenExtents(m_path), 0);
    for (int i = 0; i < 2000; i += 2) ASSERT_EQ(gdbm_delete(m_dbf, d("k" + std::to_string(i))), 0);
    ASSERT_EQ(gdbm_reorganize(m_dbf), 0);
    const auto compacted = std::filesystem::file_size(m_path);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(store("n" + std::to_string(i), value), 0);
    EXPECT_GT(std::filesystem::file_size(m_path), compacted);
    EXPECT_EQ(unwrittenExtents(m_path), 0);
    // A large record takes its own range at the end with its bytes (no zeros written first), and
    // the rest of the growth is zeros: nothing is left unwritten either.
    const auto before = std::filesystem::file_size(m_path);
    const std::string large((std::size_t(8) << 20) + 123, 'L');
    ASSERT_EQ(store("large", large), 0);
    EXPECT_GT(std::filesystem::file_size(m_path), before + (std::size_t(4) << 20)) << "grown for it";
    // Records of a megabyte or so, each growing the file by more than itself.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(store("mid" + std::to_string(i), std::string((1 << 20) + 4000 * i, 'M')), 0);
    EXPECT_EQ(unwrittenExtents(m_path), 0);
    reopen(kOpenWriter);
    bool found = false;
    EXPECT_EQ(fetchString(m_dbf, "n1999", &found), value);
    EXPECT_TRUE(found);
    EXPECT_TRUE(fetchString(m_dbf, "large", &found) == large);
}

// A write of a megabyte or more past the end takes its own range with its bytes; the gap before
// it and the growth after it are written zeros, so no block is left reserved but unwritten.
TEST(StoreFileTest, LargeWritePastTheEndLeavesNoUnwrittenBlocks) {
    TempDir dir;
    const std::string path = dir.file("grow.dat");
    zaduviriv::store::CStoreFile file;
    ASSERT_TRUE(file.open(path, O_RDWR | O_CREAT, 0664));
    file.setZeroFilledGrowth(true);
    ASSERT_TRUE(file.writeInitial(std::string(4096, 'h').data(), 4096));
    if (unwrittenExtents(path) < 0) GTEST_SKIP() << "no extent map on this file system";
    const std::string first((std::size_t(2) << 20) + 100, 'a'), second((std::size_t(3) << 19) + 7, 'b');
    const std::int64_t firstAt = 4096 + 8192;
    ASSERT_TRUE(file.write(firstAt, first.data(), first.size()));
    const std::int64_t secondAt = file.size();
    const std::int64_t growTo = secondAt + static_cast<std::int64_t>(second.size()) + (std::int64_t(3) << 20);
    ASSERT_TRUE(file.write(secondAt, second.data(), second.size(), growTo));
    EXPECT_GE(file.size(), growTo);
    ASSERT_TRUE(file.sync());
    EXPECT_EQ(unwrittenExtents(path), 0);
    const std::string bytes = readFile(path);
    EXPECT_EQ(bytes.substr(4096, 8192), std::string(8192, '\0')) << "the gap";
    EXPECT_TRUE(bytes.substr(static_cast<std::size_t>(firstAt), first.size()) == first);
    EXPECT_TRUE(bytes.substr(static_cast<std::size_t>(secondAt), second.size()) == second);
    const std::size_t after = static_cast<std::size_t>(secondAt) + second.size();
    EXPECT_TRUE(bytes.substr(after) == std::string(bytes.size() - after, '\0')) << "the growth after";
}

TEST_F(GdbmEngineTest, FailedRenameKeepsOldStoreUsable) {
    std::map<std::string, std::string> model;
    for (int i = 0; i < 500; ++i) {
        model["f" + std::to_string(i)] = std::string(50, char('a' + i % 26));
        ASSERT_EQ(store("f" + std::to_string(i), model["f" + std::to_string(i)]), 0);
    }
    // A non-empty folder in the file's place makes the rename fail.
    ASSERT_EQ(::unlink(m_path.c_str()), 0);
    std::filesystem::create_directory(m_path);
    storetest::writeFile(m_path + "/keep", "x");

    EXPECT_EQ(gdbm_reorganize(m_dbf), -1);
    EXPECT_EQ(gdbm_last_error(), kErrReorganizeFailed);
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("#engine.dat#")));
    EXPECT_EQ(walk(), model);
    ASSERT_EQ(store("still", "usable"), 0);
    EXPECT_EQ(fetchString(m_dbf, "still"), "usable");
}

}  // namespace

namespace {

constexpr std::int32_t kBlock = 2048;

// Rewrites a closed store file: its header's free-space table, next_block and stacked-block
// address, with the file grown to next_block.
void setHeaderTable(const std::string& path, const std::vector<std::pair<std::int32_t, std::int32_t>>& table,
                    std::int32_t nextBlock, std::int32_t stacked) {
    std::string bytes = readFile(path);
    bytes.resize(static_cast<std::size_t>(nextBlock), '\0');
    storetest::putLe32(bytes, 28, nextBlock);
    storetest::putLe32(bytes, 36, static_cast<std::int32_t>(table.size()));
    storetest::putLe32(bytes, 40, stacked);
    for (std::size_t i = 0; i < table.size(); ++i) {
        storetest::putLe32(bytes, 44 + 8 * i, table[i].first);
        storetest::putLe32(bytes, 48 + 8 * i, table[i].second);
    }
    storetest::writeFile(path, bytes);
}

// The header's free-space table as (size, address) pairs.
std::vector<std::pair<std::int32_t, std::int32_t>> headerTable(const std::string& bytes) {
    std::vector<std::pair<std::int32_t, std::int32_t>> table;
    for (std::int32_t i = 0; i < le32(bytes, 36); ++i) table.emplace_back(le32(bytes, 44 + 8 * i), le32(bytes, 48 + 8 * i));
    return table;
}

}  // namespace

// A full header table of contiguous 16-byte areas: a delete pushes its odd entries into a
// stacked block; when the table is half empty again, an allocation pops the block and each of
// its areas merges with the neighbour it was split from.
TEST_F(GdbmEngineTest, PoppedStackedBlockMergesIntoTheHeaderTable) {
    gdbm_close(m_dbf);
    m_dbf = nullptr;
    std::vector<std::pair<std::int32_t, std::int32_t>> full;
    for (int i = 0; i < 250; ++i) full.emplace_back(16, 10000 + 16 * i);
    setHeaderTable(m_path, full, 25 * kBlock, 0);
    reopen(kOpenWriter);

    const std::string value(2997, 'v');  // 3000 bytes with the key: more than the bucket holds free
    ASSERT_EQ(store("r", value), 0);    // fresh blocks at 25 * 2048
    ASSERT_EQ(gdbm_delete(m_dbf, d("r")), 0);  // the 251st area: the push

    std::string bytes = readFile(m_path);
    const std::int32_t block = 27 * kBlock;  // the block's own fresh space
    ASSERT_EQ(le32(bytes, 40), block);
    EXPECT_EQ(126, le32(bytes, block)) << "capacity: the entries the block can hold";
    ASSERT_EQ(125, le32(bytes, block + 4));
    EXPECT_EQ(0, le32(bytes, block + 8));
    for (int i = 0; i < 125; ++i) {
        EXPECT_EQ(10000 + 16 * (2 * i + 1), le32(bytes, block + 16 + 8 * i)) << i;
    }
    ASSERT_EQ(126, le32(bytes, 36));

    ASSERT_EQ(store("s", value), 0);  // takes r's area: 125 entries left
    ASSERT_EQ(store("t", value), 0);  // no fitting area: the pop
    bytes = readFile(m_path);
    std::vector<std::pair<std::int32_t, std::int32_t>> merged;
    for (int k = 0; k < 125; ++k) merged.emplace_back(32, 10000 + 32 * k);
    merged.emplace_back(1020, block);
    EXPECT_EQ(merged, headerTable(bytes));
    EXPECT_EQ(0, le32(bytes, 40));

    reopen(kOpenWriter);
    EXPECT_EQ(walk(), (std::map<std::string, std::string>{{"s", value}, {"t", value}}));
}

// Both directions of a merge, and the block's own space merging too.
TEST_F(GdbmEngineTest, PoppedAreasMergeWithEitherNeighbour) {
    gdbm_close(m_dbf);
    m_dbf = nullptr;
    const std::int32_t block = 40000;
    setHeaderTable(m_path, {{100, 10000}, {200, 20000}, {300, 30000}, {400, block + 1020}}, 25 * kBlock, block);
    {
        std::string bytes = readFile(m_path);
        const std::int32_t stacked[] = {126, 4, 0, 50, 10100, 80, 19920, 64, 50000, 36, 30300};
        for (std::size_t i = 0; i < std::size(stacked); ++i) storetest::putLe32(bytes, block + 4 * i, stacked[i]);
        storetest::writeFile(m_path, bytes);
    }
    reopen(kOpenWriter);
    ASSERT_EQ(store("r", std::string(2997, 'v')), 0);  // nothing fits in the bucket: the pop

    const std::vector<std::pair<std::int32_t, std::int32_t>> merged = {
        {64, 50000}, {150, 10000}, {280, 19920}, {336, 30000}, {1420, block}};
    const std::string bytes = readFile(m_path);
    EXPECT_EQ(merged, headerTable(bytes));
    EXPECT_EQ(0, le32(bytes, 40));
}

// A damaged entry whose record lies on the header (address 0) or the directory: replacing or
// deleting it must never free those bytes, or the next record written there makes the file
// unreadable.
TEST_F(GdbmEngineTest, RecordOnTheFilesOwnStructureIsNeverFreed) {
    struct Place {
        std::int32_t adr;
        std::string key;  // the four bytes found there, so that the look-up still matches
    };
    const Place places[] = {{0, "KRF1"}, {kBlock, std::string("\x00\x10\x00\x00", 4)}};
    for (const Place& place : places) {
        const std::string& key = place.key;
        const std::vector<std::function<int()>> operations = {
            [&] { return store(key, "wxyz"); },          // the same length
            [&] { return store(key, "longer value"); },  // another length
            [&] { return gdbm_delete(m_dbf, d(key)); },
        };
        for (std::size_t op = 0; op < operations.size(); ++op) {
            SCOPED_TRACE(testing::Message() << "address " << place.adr << " operation " << op);
            reopen(kOpenNewDb);
            std::map<std::string, std::string> others;
            for (int i = 0; i < 20; ++i) others["k" + std::to_string(i)] = std::string(8 + i, 'a' + i);
            for (const auto& [k, v] : others) ASSERT_EQ(store(k, v), 0);
            ASSERT_EQ(store(key, "abcd"), 0);
            gdbm_close(m_dbf);
            m_dbf = nullptr;

            std::string bytes = readFile(m_path);
            const std::string structure = bytes.substr(0, 3 * kBlock);  // header, directory, bucket
            const std::size_t bucket = static_cast<std::size_t>(le32(bytes, kBlock));  // directory entry 0
            bool patched = false;
            for (std::size_t entry = bucket + 60; entry + 20 <= bucket + kBlock && !patched; entry += 20) {
                if (bytes.compare(entry + 4, 4, key) == 0 && le32(bytes, entry + 12) == 4) {
                    storetest::putLe32(bytes, entry + 8, place.adr);
                    patched = true;
                }
            }
            ASSERT_TRUE(patched);
            storetest::writeFile(m_path, bytes);

            reopen(kOpenWriter);
            ASSERT_EQ(0, operations[op]());
            // Later records must not land there either.
            for (int i = 0; i < 20; ++i) {
                ASSERT_EQ(store("n" + std::to_string(i), "12345678"), 0);
                others["n" + std::to_string(i)] = "12345678";
            }
            reopen(kOpenWriter);
            bytes = readFile(m_path);
            EXPECT_EQ(0, bytes.compare(0, 44, structure, 0, 44)) << "the header's fixed fields";
            EXPECT_EQ(0, bytes.compare(kBlock, kBlock, structure, kBlock, kBlock)) << "the directory";
            std::map<std::string, std::string> all = walk();
            all.erase(key);
            EXPECT_EQ(others, all);
        }
    }
}

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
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
    for (int i = 0; byHome.size() < 2 || byHome.rbegin()->second.size() < 4; ++i) {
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
    // The handle works on the new file, and the new file holds the records.
    ASSERT_EQ(store("after", "reorganize"), 0);
    model["after"] = "reorganize";
    reopen(kOpenWriter);
    EXPECT_EQ(walk(), model);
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

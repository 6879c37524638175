/*
 * Pins the on-disk format and the open rules of the store behind the gdbm_* calls. Most tests
 * create an empty store, close it, then either read its raw bytes with le32 or patch them with
 * putLe32, write them back and reopen. Failures are observed in two ways: a null or -1 result with
 * the code from gdbm_last_error, which is read right after the failing call, or an exit of the
 * process for damage inside a bucket. The offsets established by the layout test are the ones the
 * damage tests overwrite, so a format change must update them together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StoreTestUtil.h"
#include "store/Gdbm.h"

using namespace zaduviriv::store;
using storetest::d;
using storetest::le32;
using storetest::putLe32;
using storetest::readFile;
using storetest::TempDir;
using storetest::writeFile;

namespace {

class GdbmFormatTest : public ::testing::Test {
protected:
    // Closes the store before returning its path, so callers work on a finished file with no open
    // handle. The check is EXPECT rather than ASSERT because gtest's ASSERT macros need a function
    // returning void.
    std::string newStoreFile() {
        const std::string path = m_dir.file("s.dat");
        GDBM_FILE dbf = gdbm_open(path.c_str(), 2048, 0x22, 0664, nullptr);
        EXPECT_NE(dbf, nullptr);
        gdbm_close(dbf);
        return path;
    }

    // GoogleTest builds a new fixture for each test, so every test has its own TempDir object.
    TempDir m_dir;
};

TEST_F(GdbmFormatTest, NewFileLayout) {
    const std::string bytes = readFile(newStoreFile());
    ASSERT_EQ(bytes.size(), 6144u);
    EXPECT_EQ(bytes.substr(0, 4), "KRF1");
    // The numbers depend on each other: 9 directory bits give 512 slots of 4 bytes, which is the
    // 2048-byte directory at offset 2048. The 8192 at offset 28 lies beyond the 6144-byte file
    // because the bucket's free space, 6144 to 8191, is already counted though not yet written.
    const std::vector<std::pair<int, std::int32_t>> header = {
        {4, 2048}, {8, 2048}, {12, 2048}, {16, 9}, {20, 2048}, {24, 99},
        {28, 8192}, {32, 250}, {36, 0}, {40, 0}};
    for (const auto& [offset, value] : header) EXPECT_EQ(le32(bytes, offset), value) << offset;
    EXPECT_EQ(bytes.substr(44, 2048 - 44), std::string(2048 - 44, '\0'));
    // All 512 slots share the single bucket at 4096. ASSERT stops at the first wrong slot instead
    // of reporting hundreds.
    for (int i = 0; i < 512; ++i) ASSERT_EQ(le32(bytes, 2048 + 4 * i), 4096) << i;

    // The only bucket: one free-space entry {2048 bytes at 6144}, depth 0, no entries.
    const std::size_t bucket = 4096;
    EXPECT_EQ(le32(bytes, bucket), 1);
    EXPECT_EQ(le32(bytes, bucket + 4), 2048);
    EXPECT_EQ(le32(bytes, bucket + 8), 6144);
    EXPECT_EQ(le32(bytes, bucket + 52), 0);
    EXPECT_EQ(le32(bytes, bucket + 56), 0);
    // Each entry takes 20 bytes from offset 60, and -1 in its first field marks it unused. The 99
    // entries end at 60 + 20 * 99 = 2040, leaving the 8 zero bytes checked next.
    for (int i = 0; i < 99; ++i) ASSERT_EQ(le32(bytes, bucket + 60 + 20 * i), -1) << i;
    EXPECT_EQ(bytes.substr(bucket + 2040, 8), std::string(8, '\0'));
}

// Hash values decide where stored keys are looked up, so a changed result would make entries in
// existing files unreachable.
TEST(GdbmHashTest, Vectors) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"", 12345},
        {"A", 1350608265},
        {"abc", 1109765619},
        {"_tradeDate", 972897870},
        // Bytes from 0x80 count as negative values.
        {"\xff", 1533046259},
        {std::string("\x80\xc7\xe5", 3), 642302152},
    };
    for (const auto& [key, hash] : cases) {
        EXPECT_EQ(gdbm_hash(key.data(), static_cast<int>(key.size())), hash) << key;
    }
}

TEST_F(GdbmFormatTest, BadMagicIsRefusedAndUntouched) {
    const std::string path = newStoreFile();
    std::string bytes = readFile(path);
    // Turns the magic into KRF2, leaving the rest of the header valid.
    bytes[3] = '2';
    writeFile(path, bytes);
    EXPECT_EQ(gdbm_open(path.c_str(), 2048, 0x22, 0664, nullptr), nullptr);
    EXPECT_EQ(gdbm_last_error(), kErrBadMagic);
    EXPECT_EQ(readFile(path), bytes);
}

TEST_F(GdbmFormatTest, ShortFileIsAReadError) {
    const std::string path = m_dir.file("short.dat");
    // The magic is right but the file has only 4 + 47 = 51 bytes, less than a header block, so the
    // result is a read error and not a bad magic.
    writeFile(path, std::string("KRF1") + std::string(47, '\0'));
    EXPECT_EQ(gdbm_open(path.c_str(), 2048, 0x22, 0664, nullptr), nullptr);
    EXPECT_EQ(gdbm_last_error(), kErrFileRead);
    EXPECT_EQ(readFile(path).size(), 51u);
}

TEST_F(GdbmFormatTest, BlockSizeRules) {
    const std::string small = m_dir.file("small.dat");
    GDBM_FILE dbf = gdbm_open(small.c_str(), 300, 0x22, 0664, nullptr);
    ASSERT_NE(dbf, nullptr);
    gdbm_close(dbf);
    const std::string bytes = readFile(small);
    // A request of 300 yields 1024-byte blocks, and the new file is again three blocks: header,
    // directory and bucket.
    EXPECT_EQ(le32(bytes, 4), 1024);
    EXPECT_EQ(bytes.size(), 3u * 1024);

    const std::string odd = m_dir.file("odd.dat");
    // A requested 3000 gives kErrBlockSize, whereas the same number found in a stored header is
    // reported as kErrBadMagic.
    EXPECT_EQ(gdbm_open(odd.c_str(), 3000, 0x22, 0664, nullptr), nullptr);
    EXPECT_EQ(gdbm_last_error(), kErrBlockSize);
}

// A damaged header is refused instead of being trusted.
TEST_F(GdbmFormatTest, DamagedHeaderIsRefused) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::int32_t value;
        int error;
    };
    // Values that contradict each other inside the header give kErrBadMagic; offsets that point to
    // the wrong place give kErrFileRead. For example, 9 bits need 512 * 4 = 2048 directory bytes,
    // so 4096 is refused. Slot 7 of the directory is damaged to show that the check goes beyond
    // the first slot.
    const std::vector<Case> cases = {
        {"block size not a power of two", 4, 3000, kErrBadMagic},
        {"directory size not 2^bits entries", 12, 4096, kErrBadMagic},
        {"directory bits out of range", 16, 40, kErrBadMagic},
        {"bucket entries not matching bucket size", 24, 100, kErrBadMagic},
        {"header table capacity wrong", 32, 251, kErrBadMagic},
        {"header table count above capacity", 36, 251, kErrBadMagic},
        {"directory past the end of the file", 8, 6144, kErrFileRead},
        {"a bucket past the end of the file", 2048 + 4 * 7, 6144, kErrFileRead},
        {"a bucket inside the header", 2048, 0, kErrFileRead},
    };
    const std::string path = newStoreFile();
    const std::string good = readFile(path);
    for (const Case& c : cases) {
        std::string bytes = good;
        // The moved directory would end at 6144 + 2048 = 8192, exactly the stored next_block;
        // 16384 leaves the file's real length as the reason for the failure.
        if (c.offset == 8) putLe32(bytes, 28, 16384);  // keep next_block past the directory
        putLe32(bytes, c.offset, c.value);
        writeFile(path, bytes);
        EXPECT_EQ(gdbm_open(path.c_str(), 2048, 0x22, 0664, nullptr), nullptr) << c.what;
        EXPECT_EQ(gdbm_last_error(), c.error) << c.what;
    }
}

TEST_F(GdbmFormatTest, ReaderRules) {
    const std::string empty = m_dir.file("empty.dat");
    writeFile(empty, "");
    EXPECT_EQ(gdbm_open(empty.c_str(), 2048, kOpenReader, 0664, nullptr), nullptr);
    EXPECT_EQ(gdbm_last_error(), kErrEmptyDatabase);

    const std::string path = newStoreFile();
    // Block size 0 is accepted here, since an existing file carries its own block size in the
    // header.
    GDBM_FILE reader = gdbm_open(path.c_str(), 0, kOpenReader, 0, nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(gdbm_store(reader, d("k"), d("v"), kStoreReplace), -1);
    EXPECT_EQ(gdbm_last_error(), kErrReaderCantStore);
    EXPECT_EQ(gdbm_delete(reader, d("k")), -1);
    EXPECT_EQ(gdbm_last_error(), kErrReaderCantDelete);
    EXPECT_EQ(gdbm_reorganize(reader), -1);
    EXPECT_EQ(gdbm_last_error(), kErrReaderCantReorganize);
    gdbm_close(reader);

    // kOpenWriter does not create a missing file, unlike the 0x22 mode used by newStoreFile.
    EXPECT_EQ(gdbm_open(m_dir.file("missing.dat").c_str(), 0, kOpenWriter, 0, nullptr), nullptr);
    EXPECT_EQ(gdbm_last_error(), kErrFileOpen);
}

TEST_F(GdbmFormatTest, NewDbModeStartsEmpty) {
    const std::string path = newStoreFile();
    GDBM_FILE dbf = gdbm_open(path.c_str(), 2048, kOpenWrCreat, 0664, nullptr);
    ASSERT_NE(dbf, nullptr);
    // A 5000-byte value exceeds a 2048-byte block, so the file must grow past its initial 6144
    // bytes and the final size check can show that the old contents are gone.
    ASSERT_EQ(gdbm_store(dbf, d("k"), d(std::string(5000, 'x')), kStoreReplace), 0);
    gdbm_close(dbf);

    dbf = gdbm_open(path.c_str(), 2048, kOpenNewDb, 0664, nullptr);
    ASSERT_NE(dbf, nullptr);
    EXPECT_EQ(storetest::fetchString(dbf, "k"), "");
    // An empty string could also be a stored empty value; the error code shows that the key is
    // absent.
    EXPECT_EQ(gdbm_last_error(), kErrItemNotFound);
    gdbm_close(dbf);
    EXPECT_EQ(readFile(path).size(), 6144u);
}

// Damaged bucket contents end the process through the fatal path (with its message on the
// standard error stream) instead of reading or writing out of bounds.
TEST_F(GdbmFormatTest, DamagedBucketIsFatal) {
    const std::string path = newStoreFile();
    {
        GDBM_FILE dbf = gdbm_open(path.c_str(), 2048, 0x22, 0664, nullptr);
        ASSERT_NE(dbf, nullptr);
        ASSERT_EQ(gdbm_store(dbf, d("key"), d("value"), kStoreInsert), 0);
        gdbm_close(dbf);
    }
    const std::string good = readFile(path);
    // The bucket starts at 4096 and its entries 60 bytes later. With a single key stored there are
    // no collisions, so the key sits in its home slot, hash modulo 99.
    const std::size_t entry = 4096 + 60 + 20 * (gdbm_hash("key", 3) % 99);
    struct Case {
        const char* what;
        std::size_t offset;
        std::int32_t value;
        bool update;  // found by a store rather than a fetch
    };
    // Limits come from the layout: free-space pairs of 8 bytes fill offsets 4 to 51, so six fit
    // and seven do not, and a depth of 12 exceeds the 9 directory bits. Within an entry, the
    // record pointer is at +8 and the value size at +16.
    const std::vector<Case> cases = {
        {"record pointer past the end", entry + 8, 1 << 30, false},
        {"negative value size", entry + 16, -5, false},
        {"seven free-space entries", 4096, 7, true},
        {"depth beyond the directory", 4096 + 52, 12, true},
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        putLe32(bytes, c.offset, c.value);
        writeFile(path, bytes);
        GDBM_FILE dbf = gdbm_open(path.c_str(), 2048, 0x22, 0664, nullptr);
        // Opening succeeds because the header and directory are intact; the damage surfaces only
        // when the bucket is used.
        ASSERT_NE(dbf, nullptr) << c.what;
        if (c.update) {
            // EXPECT_EXIT runs the call in a child process and matches its standard error output,
            // so the exit does not end the test run and the parent still has to close its own
            // handle.
            EXPECT_EXIT(gdbm_store(dbf, d("other"), d("v"), kStoreReplace), ::testing::ExitedWithCode(1),
                        "gdbm fatal: read error")
                << c.what;
        } else {
            EXPECT_EXIT(gdbm_fetch(dbf, d("key")), ::testing::ExitedWithCode(1), "gdbm fatal: read error")
                << c.what;
        }
        gdbm_close(dbf);
    }
}

}  // namespace

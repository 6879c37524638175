// Internal to store/: included by its own source files only.
// File layout and handle of the store engine, shared by its source files only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/Gdbm.h"
#include "store/StoreFile.h"

namespace zaduviriv {
namespace store {

constexpr char kMagic[4] = {'K', 'R', 'F', '1'};
constexpr int kHeaderFixedSize = 44;  // magic up to avail.next_block; the table follows
constexpr int kHeaderMinSize = 52;    // the shortest file that can hold a header
constexpr int kAvElemSize = 8;
constexpr int kBucketAvail = 6;       // free-space entries of a bucket
constexpr int kBucketHeadSize = 60;   // av_count, bucket_avail, bucket_bits, count
constexpr int kEntrySize = 20;
constexpr int kStackedHeadSize = 12;  // size, count, next_block of a stacked free-space block
constexpr int kIgnoreSize = 4;        // fragments this small are never recorded as free
constexpr int kCacheEntries = 100;
constexpr int kMinBlockSize = 512;
constexpr int kMaxBlockSize = 1 << 28;  // keeps a new file's addresses far below 2 GiB

// Every integer in the file is a 32-bit little-endian signed integer, whatever the host.
inline std::int32_t loadI32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) |
                                     (static_cast<std::uint32_t>(p[1]) << 8) |
                                     (static_cast<std::uint32_t>(p[2]) << 16) |
                                     (static_cast<std::uint32_t>(p[3]) << 24));
}

inline void storeI32(std::uint8_t* p, std::int32_t value) {
    const std::uint32_t u = static_cast<std::uint32_t>(value);
    p[0] = static_cast<std::uint8_t>(u);
    p[1] = static_cast<std::uint8_t>(u >> 8);
    p[2] = static_cast<std::uint8_t>(u >> 16);
    p[3] = static_cast<std::uint8_t>(u >> 24);
}

// Free-space entry: av_size bytes at av_adr.
struct AvElem {
    std::int32_t size;
    std::int32_t adr;
};

// The file header in host form (written back whole by writeHeader).
struct FileHeader {
    std::int32_t blockSize = 0;
    std::int32_t dir = 0;
    std::int32_t dirSize = 0;
    std::int32_t dirBits = 0;
    std::int32_t bucketSize = 0;
    std::int32_t bucketElems = 0;
    std::int32_t nextBlock = 0;
    std::int32_t availSize = 0;
    std::int32_t availCount = 0;
    std::int32_t availNextBlock = 0;
    std::vector<AvElem> avTable;  // availSize slots, availCount in use, ascending size
};

// A bucket buffer read in place in its file layout.
class BucketRef {
public:
    explicit BucketRef(std::uint8_t* p) : m_p(p) {}
    std::uint8_t* raw() const { return m_p; }

    std::int32_t avCount() const { return loadI32(m_p); }
    void setAvCount(std::int32_t v) { storeI32(m_p, v); }
    AvElem avail(int i) const { return {loadI32(m_p + 4 + 8 * i), loadI32(m_p + 8 + 8 * i)}; }
    void setAvail(int i, AvElem e) {
        storeI32(m_p + 4 + 8 * i, e.size);
        storeI32(m_p + 8 + 8 * i, e.adr);
    }
    std::int32_t bits() const { return loadI32(m_p + 52); }
    void setBits(std::int32_t v) { storeI32(m_p + 52, v); }
    std::int32_t count() const { return loadI32(m_p + 56); }
    void setCount(std::int32_t v) { storeI32(m_p + 56, v); }

    std::uint8_t* entry(int i) const { return m_p + kBucketHeadSize + kEntrySize * i; }
    std::int32_t hash(int i) const { return loadI32(entry(i)); }
    void setHash(int i, std::int32_t v) { storeI32(entry(i), v); }
    const std::uint8_t* keyStart(int i) const { return entry(i) + 4; }
    std::int32_t dataPointer(int i) const { return loadI32(entry(i) + 8); }
    std::int32_t keySize(int i) const { return loadI32(entry(i) + 12); }
    std::int32_t dataSize(int i) const { return loadI32(entry(i) + 16); }

    // An empty bucket of the given depth: no free space, every entry empty.
    void initEmpty(int bucketSize, int elems, int bits);

private:
    std::uint8_t* m_p;
};

// One slot of the bucket cache with its one-record cache. A bucket is read in place in the file's
// map until it is changed; from then on (and always when the file is not mapped) the slot holds
// its own copy, written back at the end of the update.
struct CacheEntry {
    std::unique_ptr<std::uint8_t[]> buffer;
    bool owned = false;    // the bucket's bytes are in buffer, not in the map
    std::int32_t adr = 0;  // 0: holds no bucket
    bool changed = false;
    // One-record cache: the key and value of entry recElemLoc (-1: none), at recAdr in the map
    // or copied into recData.
    std::int32_t recHash = 0;
    std::int32_t recKeySize = 0;
    std::int32_t recDataSize = 0;
    std::int32_t recAdr = 0;
    bool recOwned = false;
    std::vector<char> recData;
    int recElemLoc = -1;

    void clearRecord() { recElemLoc = -1; }
};

}  // namespace store
}  // namespace zaduviriv

// The handle (declared in Gdbm.h in namespace zaduviriv::store).
struct zaduviriv::store::gdbm_file_info {
    std::string name;
    int readWrite = kOpenReader;  // kOpenReader or kOpenWriter
    bool fastWrite = true;
    bool deferSync = false;       // the caller flushes at the end of each update
    bool centralFree = false;     // never set by the service
    bool coalesceBlocks = false;  // never set by the service
    bool fileLocking = true;
    GdbmFatalFunc fatalErr = nullptr;
    CStoreFile file;
    FileHeader header;
    std::vector<std::int32_t> dir;
    std::vector<CacheEntry> cache;  // empty until the first bucket access
    std::vector<std::int32_t> cacheAdr;  // the slots' addresses side by side, for the search
    int lastRead = -1;              // cache slot filled last
    CacheEntry* cacheEntry = nullptr;  // current bucket's slot
    int bucketDir = 0;                 // its directory index
    bool headerChanged = false;
    bool directoryChanged = false;
    bool bucketChanged = false;
    bool secondChanged = false;
    // Inside a batch: updates write their records only, and the space they free is held back
    // (see gdbm_begin_batch).
    bool batching = false;
    std::vector<AvElem> heldFree;
    // Small records of a batch go one after another at the file's end (gdbm_append_small): the
    // records below this size, and what is left of the last blocks taken for them.
    int appendBelow = 0;
    AvElem appendTail{0, 0};
    // Sorted addresses of the buckets the directory names, built on first use: no free may
    // cover one of them.
    std::vector<std::int32_t> bucketAdrs;
    bool bucketAdrsBuilt = false;
    // A compaction in steps under way: the keys changed behind its copy are noted.
    ReorganizeCopy* copying = nullptr;
    // The last reference to the file that a reorganize replaced, until its owner takes it.
    int retiredFd = -1;
    // Reused encoding buffers of the header and the directory.
    std::vector<std::uint8_t> headerBuf;
    std::vector<std::uint8_t> dirBuf;

    BucketRef bucket() { return BucketRef(bucketBytes(*cacheEntry)); }
    std::uint8_t* bucketBytes(CacheEntry& entry);
    int dirCount() const { return static_cast<int>(dir.size()); }
};

namespace zaduviriv {
namespace store {

void setLastError(int code);

// Ends the process after an I/O or allocation failure in the middle of an operation.
[[noreturn]] void gdbmFatal(GDBM_FILE dbf, const char* message);

// Bucket cache and write-back.
void getBucket(GDBM_FILE dbf, int dirIndex);
void writeBucket(GDBM_FILE dbf, CacheEntry& entry);
void endUpdate(GDBM_FILE dbf);
void writeHeader(GDBM_FILE dbf);
void flushToDisk(GDBM_FILE dbf);
// Makes the named cache slot current (a bucket of the current directory index).
void setCurrent(GDBM_FILE dbf, CacheEntry* entry);
int cacheIndex(GDBM_FILE dbf, const CacheEntry* entry);
void setSlotAddress(GDBM_FILE dbf, CacheEntry& entry, std::int32_t adr);
// Gives the current bucket its own copy before it is changed.
void makeBucketWritable(GDBM_FILE dbf);
void clearBucketState(GDBM_FILE dbf);

// Records.
int findKey(GDBM_FILE dbf, const char* key, int size, std::int32_t* hashOut);
const char* readEntry(GDBM_FILE dbf, int elemLoc);
// The key and value bytes of the current slot's record cache.
const char* recordBytes(GDBM_FILE dbf, CacheEntry& entry);
void splitBucket(GDBM_FILE dbf, std::int32_t nextInsert);

// File space.
std::int32_t allocSpace(GDBM_FILE dbf, int numBytes);
// Whether a range covers any of the header, the directory or a bucket. A damaged file can name
// such a range as a record (address 0) or as free space; writing a record there, or letting the
// next allocation take it, would overwrite the file's own structure.
bool holdsStructure(GDBM_FILE dbf, std::int32_t adr, int size);
// Refuses (with a log line) a range that holds the header, the directory or a bucket: its bytes
// are lost, the file is not.
void freeSpace(GDBM_FILE dbf, std::int32_t adr, int numBytes);
// A batch appends this record at the file's end (gdbm_append_small).
bool appendsRecord(GDBM_FILE dbf, std::int64_t numBytes);
// Space for such a record, after the last one.
std::int32_t appendSpace(GDBM_FILE dbf, int numBytes);
// The space of a record the file on disk may still name: releaseSpace, except that of a record a
// batch would append, which waits for the next reorganize (no free-space table churns for it).
void releaseRecord(GDBM_FILE dbf, std::int32_t adr, int numBytes);
// Frees the space of data that the file on disk may still name (an old record, bucket or
// directory): inside a batch it is held back until the next batch begins, else freed at once.
void releaseSpace(GDBM_FILE dbf, std::int32_t adr, int numBytes);
// The held space goes to the header's free-space table.
void releaseHeld(GDBM_FILE dbf);
// A split replaced the bucket at oldAdr by two new ones.
void replaceBucketAddress(GDBM_FILE dbf, std::int32_t oldAdr, std::int32_t first, std::int32_t second);
// Inserts into a bucket's free-space table in ascending size order (never merging).
void putBucketAvail(BucketRef bucket, AvElem elem);

// Header and directory encoding.
void encodeHeader(const FileHeader& header, std::vector<std::uint8_t>& out);
void writeDirectory(GDBM_FILE dbf);

// A key stored (with `bytes` of value) or deleted: a compaction under way copies it again if it
// has passed it.
void noteChanged(GDBM_FILE dbf, const char* key, int size, std::int32_t hash, long long bytes);

// Handle teardown without flushing (the file is closed, the lock goes with it).
void destroyHandle(GDBM_FILE dbf);

}  // namespace store
}  // namespace zaduviriv

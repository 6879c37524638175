// File-space allocation and freeing: the bucket's and the header's free-space tables and the
// stacked free-space blocks that take the header table's overflow.

#include <algorithm>
#include <climits>
#include <vector>

#include "store/GdbmInternal.h"
#include "utils/LogCenter.h"

namespace zaduviriv {
namespace store {

namespace {

// The two kinds of free-space tables behind one small interface.
class HeaderTable {
public:
    explicit HeaderTable(FileHeader& h) : m_h(h) {}
    int count() const { return m_h.availCount; }
    void setCount(int n) { m_h.availCount = n; }
    AvElem at(int i) const { return m_h.avTable[static_cast<std::size_t>(i)]; }
    void set(int i, AvElem e) { m_h.avTable[static_cast<std::size_t>(i)] = e; }

private:
    FileHeader& m_h;
};

class BucketTable {
public:
    explicit BucketTable(BucketRef b) : m_b(b) {}
    int count() const { return m_b.avCount(); }
    void setCount(int n) { m_b.setAvCount(n); }
    AvElem at(int i) const { return m_b.avail(i); }
    void set(int i, AvElem e) { m_b.setAvail(i, e); }

private:
    BucketRef m_b;
};

// Takes the first (smallest) entry of at least size bytes out of the table; {0, 0} when none.
template <class Table>
AvElem getElem(int size, Table table) {
    const int count = table.count();
    int index = 0;
    while (index < count && table.at(index).size < size) ++index;
    if (index >= count) return AvElem{0, 0};
    AvElem found = table.at(index);
    for (int i = index; i + 1 < count; ++i) table.set(i, table.at(i + 1));
    table.setCount(count - 1);
    return found;
}

// Inserts in ascending size order; with merge, an adjacent entry absorbs the new one instead.
template <class Table>
void putAvElem(AvElem elem, Table table, bool merge) {
    if (elem.size <= kIgnoreSize) return;
    const int count = table.count();
    if (merge) {
        for (int i = 0; i < count; ++i) {
            AvElem e = table.at(i);
            if (e.adr + e.size == elem.adr) {
                table.set(i, AvElem{e.size + elem.size, e.adr});
                return;
            }
            if (elem.adr + elem.size == e.adr) {
                table.set(i, AvElem{e.size + elem.size, elem.adr});
                return;
            }
        }
    }
    int index = 0;
    while (index < count && table.at(index).size < elem.size) ++index;
    for (int i = count; i > index; --i) table.set(i, table.at(i - 1));
    table.set(index, elem);
    table.setCount(count + 1);
}

void indexBuckets(GDBM_FILE dbf) {
    dbf->bucketAdrs = dbf->dir;
    std::sort(dbf->bucketAdrs.begin(), dbf->bucketAdrs.end());
    dbf->bucketAdrs.erase(std::unique(dbf->bucketAdrs.begin(), dbf->bucketAdrs.end()), dbf->bucketAdrs.end());
    dbf->bucketAdrsBuilt = true;
}

// Whether the range may go to a free-space table (see holdsStructure); a refused one is logged.
bool mayFree(GDBM_FILE dbf, AvElem elem) {
    if (!holdsStructure(dbf, elem.adr, elem.size)) return true;
    KR_LOG(utils::LOG_ERROR, "gdbm %s: %d bytes at %d hold the header, the directory or a bucket; not freed",
           dbf->name.c_str(), elem.size, elem.adr);
    return false;
}

void markBucketChanged(GDBM_FILE dbf) {
    dbf->bucketChanged = true;
    dbf->cacheEntry->changed = true;
}

std::int32_t stackedBlockSize(const FileHeader& h) {
    return (h.availSize * kAvElemSize) / 2 + 20;
}

// Fresh whole blocks at the end of the allocated space.
AvElem getBlock(GDBM_FILE dbf, int size) {
    FileHeader& h = dbf->header;
    const std::int64_t blocks = (static_cast<std::int64_t>(size) + h.blockSize - 1) / h.blockSize;
    const std::int64_t bytes = blocks * h.blockSize;
    if (h.nextBlock + bytes > INT32_MAX) gdbmFatal(dbf, "lseek error");
    AvElem elem{static_cast<std::int32_t>(bytes), h.nextBlock};
    h.nextBlock += static_cast<std::int32_t>(bytes);
    dbf->headerChanged = true;
    return elem;
}

void pushAvailBlock(GDBM_FILE dbf);

// Puts an entry into the header table, making room first when it is full.
void putHeaderElem(GDBM_FILE dbf, AvElem elem, bool merge) {
    if (dbf->header.availCount >= dbf->header.availSize) pushAvailBlock(dbf);
    putAvElem(elem, HeaderTable(dbf->header), merge);
    dbf->headerChanged = true;
}

// Moves the odd entries of the full header table into a new block chained in front.
void pushAvailBlock(GDBM_FILE dbf) {
    FileHeader& h = dbf->header;
    const std::int32_t avSize = stackedBlockSize(h);
    AvElem place = getElem(avSize, HeaderTable(h));
    if (place.size == 0) place = getBlock(dbf, avSize);

    std::vector<std::uint8_t> block(static_cast<std::size_t>(avSize), 0);
    int blockCount = 0;
    int kept = 1;
    for (int index = 1; index < h.availCount; ++index) {
        const AvElem e = h.avTable[static_cast<std::size_t>(index)];
        if ((index & 1) == 1) {
            std::uint8_t* p = block.data() + kStackedHeadSize + kAvElemSize * blockCount++;
            storeI32(p, e.size);
            storeI32(p + 4, e.adr);
        } else {
            h.avTable[static_cast<std::size_t>(kept++)] = e;
        }
    }
    if (h.availCount > 0) h.availCount = kept;
    // The capacity field holds the entries the block can hold (nothing reads it back).
    storeI32(block.data(), (avSize - kStackedHeadSize) / kAvElemSize);
    storeI32(block.data() + 4, blockCount);
    storeI32(block.data() + 8, h.availNextBlock);
    h.availNextBlock = place.adr;
    dbf->headerChanged = true;

    freeSpace(dbf, place.adr + avSize, place.size - avSize);
    if (!dbf->file.write(place.adr, block.data(), block.size(), h.nextBlock)) {
        gdbmFatal(dbf, "write error");
    }
}

// Takes the first stacked block back into the header table.
void popAvailBlock(GDBM_FILE dbf) {
    FileHeader& h = dbf->header;
    const std::int32_t avSize = stackedBlockSize(h);
    const AvElem own{avSize, h.availNextBlock};
    std::vector<std::uint8_t> block;
    try {
        block.resize(static_cast<std::size_t>(avSize));
    } catch (const std::bad_alloc&) {
        gdbmFatal(dbf, "malloc failed");
    }
    if (!dbf->file.read(own.adr, block.data(), block.size())) gdbmFatal(dbf, "read error");
    const std::int32_t count = loadI32(block.data() + 4);
    const std::int32_t next = loadI32(block.data() + 8);
    if (count < 0 || count > (avSize - kStackedHeadSize) / kAvElemSize || next < 0 ||
        next >= h.nextBlock) {
        gdbmFatal(dbf, "read error");
    }
    h.availNextBlock = next;
    // The one place where free ranges are merged with their neighbours in the header table.
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* p = block.data() + kStackedHeadSize + kAvElemSize * i;
        const AvElem elem{loadI32(p), loadI32(p + 4)};
        if (elem.size > kIgnoreSize && mayFree(dbf, elem)) putHeaderElem(dbf, elem, true);
    }
    // The header on the disk still names the block until it is written again.
    if (dbf->batching) {
        releaseSpace(dbf, own.adr, own.size);
    } else if (mayFree(dbf, own)) {
        putHeaderElem(dbf, own, true);
    }
}

// Keeps the bucket's table between 2 and 4 entries where the header can give or take.
void adjustBucketAvail(GDBM_FILE dbf) {
    FileHeader& h = dbf->header;
    BucketRef b = dbf->bucket();
    const int third = kBucketAvail / 3;
    if (b.avCount() < third && h.availCount > 0) {
        --h.availCount;
        putAvElem(h.avTable[static_cast<std::size_t>(h.availCount)], BucketTable(b), false);
        markBucketChanged(dbf);
    }
    while (b.avCount() > kBucketAvail - third && h.availCount < h.availSize) {
        AvElem smallest = getElem(0, BucketTable(b));
        putAvElem(smallest, HeaderTable(h), dbf->coalesceBlocks);
        markBucketChanged(dbf);
    }
}

}  // namespace

bool holdsStructure(GDBM_FILE dbf, std::int32_t adr, int size) {
    const FileHeader& h = dbf->header;
    const std::int64_t end = static_cast<std::int64_t>(adr) + size;
    if (adr < h.blockSize) return true;
    if (adr < static_cast<std::int64_t>(h.dir) + h.dirSize && end > h.dir) return true;
    if (!dbf->bucketAdrsBuilt) indexBuckets(dbf);
    // Buckets never overlap one another: the last one starting before the end decides.
    const auto after = std::lower_bound(dbf->bucketAdrs.begin(), dbf->bucketAdrs.end(), end);
    return after != dbf->bucketAdrs.begin() && static_cast<std::int64_t>(*(after - 1)) + h.bucketSize > adr;
}

void replaceBucketAddress(GDBM_FILE dbf, std::int32_t oldAdr, std::int32_t first, std::int32_t second) {
    if (!dbf->bucketAdrsBuilt) return;  // built from the directory when next needed
    std::vector<std::int32_t>& adrs = dbf->bucketAdrs;
    const auto old = std::lower_bound(adrs.begin(), adrs.end(), oldAdr);
    if (old != adrs.end() && *old == oldAdr) adrs.erase(old);
    for (const std::int32_t adr : {first, second}) adrs.insert(std::lower_bound(adrs.begin(), adrs.end(), adr), adr);
}

void putBucketAvail(BucketRef bucket, AvElem elem) {
    putAvElem(elem, BucketTable(bucket), false);
}

std::int32_t allocSpace(GDBM_FILE dbf, int numBytes) {
    FileHeader& h = dbf->header;
    AvElem elem = getElem(numBytes, BucketTable(dbf->bucket()));
    if (elem.size != 0 || elem.adr != 0) {
        markBucketChanged(dbf);
    } else {
        if (h.availCount <= h.availSize / 2 && h.availNextBlock != 0) popAvailBlock(dbf);
        elem = getElem(numBytes, HeaderTable(h));
        if (elem.size == 0 && elem.adr == 0) elem = getBlock(dbf, numBytes);
        dbf->headerChanged = true;
    }
    freeSpace(dbf, elem.adr + numBytes, elem.size - numBytes);
    if (dbf->headerChanged) adjustBucketAvail(dbf);
    return elem.adr;
}

bool appendsRecord(GDBM_FILE dbf, std::int64_t numBytes) {
    return dbf->batching && numBytes < dbf->appendBelow;
}

// The blocks taken at a time for a batch's small records.
constexpr int kAppendRun = 1 << 20;

std::int32_t appendSpace(GDBM_FILE dbf, int numBytes) {
    AvElem& tail = dbf->appendTail;
    if (tail.size < numBytes) {
        // A run of blocks that serves many rounds: a round that takes none leaves the header as
        // it was, and its flush writes no page at the file's start. What a handle leaves of its
        // run stays unused until the next reorganize. Near the offset limit, only what is asked.
        const std::int64_t room = kFileOffsetLimit - dbf->header.nextBlock;
        tail = getBlock(dbf, room > 4 * kAppendRun ? std::max(numBytes, kAppendRun) : numBytes);
    }
    const std::int32_t adr = tail.adr;
    tail.adr += numBytes;
    tail.size -= numBytes;
    return adr;
}

void releaseRecord(GDBM_FILE dbf, std::int32_t adr, int numBytes) {
    if (!appendsRecord(dbf, numBytes)) releaseSpace(dbf, adr, numBytes);
}

void releaseSpace(GDBM_FILE dbf, std::int32_t adr, int numBytes) {
    if (!dbf->batching) {
        freeSpace(dbf, adr, numBytes);
    } else if (numBytes > kIgnoreSize) {
        dbf->heldFree.push_back(AvElem{numBytes, adr});
    }
}

void releaseHeld(GDBM_FILE dbf) {
    std::vector<AvElem> held;
    held.swap(dbf->heldFree);
    for (const AvElem& elem : held) {
        if (mayFree(dbf, elem)) putHeaderElem(dbf, elem, dbf->coalesceBlocks);
    }
}

void freeSpace(GDBM_FILE dbf, std::int32_t adr, int numBytes) {
    if (numBytes <= kIgnoreSize) return;
    const AvElem elem{numBytes, adr};
    if (!mayFree(dbf, elem)) return;
    if (numBytes >= dbf->header.blockSize || dbf->centralFree ||
        dbf->bucket().avCount() >= kBucketAvail) {
        putHeaderElem(dbf, elem, dbf->coalesceBlocks);
    } else {
        putAvElem(elem, BucketTable(dbf->bucket()), dbf->coalesceBlocks);
        markBucketChanged(dbf);
    }
    if (dbf->headerChanged) adjustBucketAvail(dbf);
}

}  // namespace store
}  // namespace zaduviriv

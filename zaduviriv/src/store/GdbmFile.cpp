// Opening and closing store files, the last error, the fatal path, the hash, the bucket cache
// and the write-back at the end of each update.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/FileLock.h"
#include "store/GdbmInternal.h"
#include "utils/LogCenter.h"

namespace zaduviriv {
namespace store {

namespace {

// Per thread: two stores used on two threads at once must not share one error word.
thread_local int t_lastError = kErrNone;

bool isPowerOfTwo(std::int32_t v) {
    return v > 0 && (v & (v - 1)) == 0;
}

// A free-space entry that could be handed out without overwriting the header or leaving the
// 32-bit address range. It may lie past next_block: a writer killed between writing a bucket
// and writing the header leaves such entries, and they must not make the file unusable.
bool freeAreaUsable(const FileHeader& h, AvElem e) {
    return e.size >= 0 && e.adr >= h.blockSize && static_cast<std::int64_t>(e.adr) + e.size <= INT32_MAX;
}

void decodeHeader(const std::uint8_t* p, FileHeader& h) {
    h.blockSize = loadI32(p + 4);
    h.dir = loadI32(p + 8);
    h.dirSize = loadI32(p + 12);
    h.dirBits = loadI32(p + 16);
    h.bucketSize = loadI32(p + 20);
    h.bucketElems = loadI32(p + 24);
    h.nextBlock = loadI32(p + 28);
    h.availSize = loadI32(p + 32);
    h.availCount = loadI32(p + 36);
    h.availNextBlock = loadI32(p + 40);
}

// The fields that the rest of the engine relies on; a file that breaks any of them is not a
// store file (7), one whose structures lie past its end was cut short (6).
int checkHeader(const FileHeader& h, std::int64_t fileSize) {
    if (!isPowerOfTwo(h.blockSize) || h.blockSize < kMinBlockSize || h.blockSize > kMaxBlockSize)
        return kErrBadMagic;
    if (h.dirBits < 0 || h.dirBits > 28 || h.dirSize != (4 << h.dirBits)) return kErrBadMagic;
    if (h.bucketSize < 80 || h.bucketSize > kMaxBlockSize ||
        h.bucketElems != (h.bucketSize - 80) / kEntrySize + 1)
        return kErrBadMagic;
    if (h.availSize != (h.blockSize - kHeaderMinSize) / kAvElemSize + 1 || h.availCount < 0 ||
        h.availCount > h.availSize)
        return kErrBadMagic;
    if (h.nextBlock < h.blockSize || h.dir < h.blockSize ||
        static_cast<std::int64_t>(h.dir) + h.dirSize > h.nextBlock)
        return kErrBadMagic;
    if (h.availNextBlock < 0 || (h.availNextBlock != 0 && h.availNextBlock < h.blockSize) ||
        h.availNextBlock >= h.nextBlock)
        return kErrBadMagic;
    for (int i = 0; i < h.availCount; ++i) {
        if (!freeAreaUsable(h, h.avTable[i])) return kErrBadMagic;
    }
    if (static_cast<std::int64_t>(h.dir) + h.dirSize > fileSize) return kErrFileRead;
    return kErrNone;
}

void freeHandle(GDBM_FILE dbf) {
    delete dbf;
}

// Failure after the file was opened: the file and its lock go with the handle.
GDBM_FILE failOpen(GDBM_FILE dbf, int code) {
    destroyHandle(dbf);
    setLastError(code);
    return nullptr;
}

bool initNewFile(GDBM_FILE dbf, int blockSize) {
    if (blockSize < kMinBlockSize) blockSize = 1024;
    std::int32_t dirSize = 8 * 4;
    std::int32_t dirBits = 3;
    while (dirSize < blockSize && dirSize <= kMaxBlockSize) {
        dirSize <<= 1;
        ++dirBits;
    }
    if (dirSize != blockSize || blockSize > kMaxBlockSize) {
        setLastError(kErrBlockSize);
        return false;
    }
    FileHeader& h = dbf->header;
    h.blockSize = blockSize;
    h.dir = blockSize;
    h.dirSize = dirSize;
    h.dirBits = dirBits;
    h.bucketSize = blockSize;
    h.bucketElems = (blockSize - 80) / kEntrySize + 1;
    h.nextBlock = 4 * blockSize;
    h.availSize = (blockSize - kHeaderMinSize) / kAvElemSize + 1;
    h.availCount = 0;
    h.availNextBlock = 0;
    h.avTable.assign(static_cast<std::size_t>(h.availSize), AvElem{0, 0});
    dbf->dir.assign(static_cast<std::size_t>(dirSize / 4), 2 * blockSize);

    // Header block, directory block and the only bucket, in one write.
    std::vector<std::uint8_t> image(3 * static_cast<std::size_t>(blockSize), 0);
    encodeHeader(h, dbf->headerBuf);
    std::memcpy(image.data(), dbf->headerBuf.data(), dbf->headerBuf.size());
    for (int i = 0; i < dbf->dirCount(); ++i) storeI32(&image[static_cast<std::size_t>(h.dir) + 4 * i], dbf->dir[i]);
    BucketRef b(&image[2 * static_cast<std::size_t>(blockSize)]);
    b.initEmpty(blockSize, h.bucketElems, 0);
    b.setAvCount(1);
    b.setAvail(0, AvElem{blockSize, 3 * blockSize});
    if (!dbf->file.writeInitial(image.data(), image.size()) || !dbf->file.sync()) {
        setLastError(kErrFileWrite);
        return false;
    }
    return true;
}

bool readExistingFile(GDBM_FILE dbf) {
    std::uint8_t head[kHeaderMinSize];
    if (!dbf->file.read(0, head, sizeof head)) {
        setLastError(kErrFileRead);
        return false;
    }
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0) {
        setLastError(kErrBadMagic);
        return false;
    }
    FileHeader& h = dbf->header;
    decodeHeader(head, h);
    if (!isPowerOfTwo(h.blockSize) || h.blockSize < kMinBlockSize || h.blockSize > kMaxBlockSize) {
        setLastError(kErrBadMagic);
        return false;
    }
    dbf->headerBuf.resize(static_cast<std::size_t>(h.blockSize));
    if (!dbf->file.read(0, dbf->headerBuf.data(), dbf->headerBuf.size())) {
        setLastError(kErrFileRead);
        return false;
    }
    if (h.availSize == (h.blockSize - kHeaderMinSize) / kAvElemSize + 1) {
        h.avTable.resize(static_cast<std::size_t>(h.availSize));
        for (int i = 0; i < h.availSize; ++i) {
            const std::uint8_t* e = dbf->headerBuf.data() + kHeaderFixedSize + kAvElemSize * i;
            h.avTable[i] = AvElem{loadI32(e), loadI32(e + 4)};
        }
    }
    int rc = checkHeader(h, dbf->file.size());
    if (rc != kErrNone) {
        setLastError(rc);
        return false;
    }
    dbf->dirBuf.resize(static_cast<std::size_t>(h.dirSize));
    if (!dbf->file.read(h.dir, dbf->dirBuf.data(), dbf->dirBuf.size())) {
        setLastError(kErrFileRead);
        return false;
    }
    dbf->dir.resize(static_cast<std::size_t>(h.dirSize / 4));
    for (int i = 0; i < dbf->dirCount(); ++i) {
        std::int32_t adr = loadI32(&dbf->dirBuf[4 * i]);
        if (adr < h.blockSize || static_cast<std::int64_t>(adr) + h.bucketSize > dbf->file.size()) {
            setLastError(kErrFileRead);
            return false;
        }
        dbf->dir[i] = adr;
    }
    return true;
}

}  // namespace

int gdbm_last_error() {
    return t_lastError;
}

void gdbm_clear_error() {
    t_lastError = kErrNone;
}

void setLastError(int code) {
    t_lastError = code;
}

CDatumHolder::~CDatumHolder() {
    std::free(m_datum.dptr);
}

void gdbmFatal(GDBM_FILE dbf, const char* message) {
    utils::logStdFile(utils::LOG_FATAL, "gdbm fatal: %s", message);
    if (dbf != nullptr && dbf->fatalErr != nullptr) {
        dbf->fatalErr(message);
    } else {
        std::fprintf(stderr, "gdbm fatal: %s\n", message);
        std::fflush(stderr);
    }
    // Nothing may run on after this (no half-finished update written by destructors); the
    // kernel releases the lock with the descriptor.
    std::_Exit(1);
}

int gdbm_hash(const char* key, int size) {
    std::uint32_t value = static_cast<std::uint32_t>(size) * 0x238F13AFu;
    unsigned shift = 0;  // 5 * i mod 24
    for (int i = 0; i < size; ++i) {
        // Each byte counts as a signed 8-bit value, whatever char is on the platform.
        const std::int32_t b = static_cast<std::int8_t>(static_cast<std::uint8_t>(key[i]));
        value = (value + (static_cast<std::uint32_t>(b) << shift)) & 0x7FFFFFFFu;
        shift += 5;
        if (shift >= 24) shift -= 24;
    }
    value = (1103515243u * value + 12345u) & 0x7FFFFFFFu;
    return static_cast<int>(value);
}

void BucketRef::initEmpty(int bucketSize, int elems, int bits) {
    std::memset(m_p, 0, static_cast<std::size_t>(bucketSize));
    setBits(bits);
    for (int i = 0; i < elems; ++i) setHash(i, -1);
}

void encodeHeader(const FileHeader& h, std::vector<std::uint8_t>& out) {
    out.assign(static_cast<std::size_t>(h.blockSize), 0);
    std::uint8_t* p = out.data();
    std::memcpy(p, kMagic, sizeof kMagic);
    storeI32(p + 4, h.blockSize);
    storeI32(p + 8, h.dir);
    storeI32(p + 12, h.dirSize);
    storeI32(p + 16, h.dirBits);
    storeI32(p + 20, h.bucketSize);
    storeI32(p + 24, h.bucketElems);
    storeI32(p + 28, h.nextBlock);
    storeI32(p + 32, h.availSize);
    storeI32(p + 36, h.availCount);
    storeI32(p + 40, h.availNextBlock);
    for (int i = 0; i < h.availCount; ++i) {
        storeI32(p + kHeaderFixedSize + kAvElemSize * i, h.avTable[i].size);
        storeI32(p + kHeaderFixedSize + kAvElemSize * i + 4, h.avTable[i].adr);
    }
}

GDBM_FILE gdbm_open(const char* name, int blockSize, int flags, int mode, GdbmFatalFunc fatal) {
    setLastError(kErrNone);
    GDBM_FILE dbf = new (std::nothrow) gdbm_file_info;
    if (dbf == nullptr) {
        setLastError(kErrMalloc);
        return nullptr;
    }
    try {
        dbf->name = name;
    } catch (const std::bad_alloc&) {
        freeHandle(dbf);
        setLastError(kErrMalloc);
        return nullptr;
    }
    dbf->fastWrite = (flags & kOpenSync) == 0;
    dbf->fileLocking = (flags & kOpenNoLock) == 0;
    dbf->fatalErr = fatal;

    const int openMode = flags & 7;
    int oflags;
    switch (openMode) {
        case kOpenWriter: oflags = O_RDWR; break;
        case kOpenWrCreat:
        case kOpenNewDb: oflags = O_RDWR | O_CREAT; break;
        default: oflags = O_RDONLY; break;
    }
    dbf->readWrite = (oflags == O_RDONLY) ? kOpenReader : kOpenWriter;
    if (!dbf->file.open(dbf->name, oflags, mode)) {
        freeHandle(dbf);
        setLastError(kErrFileOpen);
        return nullptr;
    }
    dbf->file.setZeroFilledGrowth(dbf->readWrite == kOpenWriter);

    if (dbf->fileLocking &&
        !platform::lockWholeFile(dbf->file.fd(), dbf->readWrite == kOpenWriter)) {
        return failOpen(dbf, dbf->readWrite == kOpenWriter ? kErrCantBeWriter : kErrCantBeReader);
    }
    // Read the size under the lock: another writer may have been initialising the file.
    if (!dbf->file.refreshSize()) return failOpen(dbf, kErrFileRead);
    if (dbf->readWrite == kOpenReader && dbf->file.size() == 0) {
        return failOpen(dbf, kErrEmptyDatabase);
    }
    if (openMode == kOpenNewDb && dbf->file.size() != 0 && !dbf->file.truncate(0)) {
        return failOpen(dbf, kErrFileWrite);
    }

    try {
        bool ok = dbf->file.size() == 0 ? initNewFile(dbf, blockSize) : readExistingFile(dbf);
        if (!ok) return failOpen(dbf, gdbm_last_error());
    } catch (const std::bad_alloc&) {
        return failOpen(dbf, kErrMalloc);
    }

    dbf->cacheEntry = nullptr;
    dbf->lastRead = -1;
    dbf->headerChanged = dbf->directoryChanged = dbf->bucketChanged = dbf->secondChanged = false;
    return dbf;
}

void destroyHandle(GDBM_FILE dbf) {
    if (dbf->fileLocking && dbf->file.isOpen()) platform::unlockWholeFile(dbf->file.fd());
    dbf->file.close();
    if (dbf->retiredFd >= 0) ::close(dbf->retiredFd);
    freeHandle(dbf);
}

void gdbm_close(GDBM_FILE dbf) {
    if (dbf == nullptr) return;
    gdbm_end_batch(dbf);
    if (dbf->readWrite == kOpenWriter) dbf->file.sync();
    destroyHandle(dbf);
}

void gdbm_defer_sync(GDBM_FILE dbf) {
    dbf->deferSync = true;
}

void gdbm_append_small(GDBM_FILE dbf, int bytes) {
    dbf->appendBelow = bytes;
}

int gdbm_fdesc(GDBM_FILE dbf) {
    return dbf->file.fd();
}

long long gdbm_file_size(GDBM_FILE dbf) {
    return dbf->file.size();
}

void flushToDisk(GDBM_FILE dbf) {
    if (!dbf->file.sync()) gdbmFatal(dbf, "write error");
}

int cacheIndex(GDBM_FILE dbf, const CacheEntry* entry) {
    return static_cast<int>(entry - dbf->cache.data());
}

void setCurrent(GDBM_FILE dbf, CacheEntry* entry) {
    dbf->cacheEntry = entry;
}

void clearBucketState(GDBM_FILE dbf) {
    dbf->cacheEntry = nullptr;
    dbf->bucketDir = 0;
}

void setSlotAddress(GDBM_FILE dbf, CacheEntry& entry, std::int32_t adr) {
    entry.adr = adr;
    dbf->cacheAdr[static_cast<std::size_t>(cacheIndex(dbf, &entry))] = adr;
}

namespace {

bool initCache(GDBM_FILE dbf) {
    try {
        dbf->cache.resize(kCacheEntries);
        dbf->cacheAdr.assign(kCacheEntries, 0);
        for (CacheEntry& e : dbf->cache) {
            e.buffer.reset(new std::uint8_t[static_cast<std::size_t>(dbf->header.bucketSize)]);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A bucket whose counts or free space can't be right would lead the engine outside its
// buffers or the file: it is treated as a failed read.
bool bucketSane(GDBM_FILE dbf, BucketRef b) {
    const FileHeader& h = dbf->header;
    const std::int32_t avCount = b.avCount();
    if (avCount < 0 || avCount > kBucketAvail) return false;
    if (b.count() < 0 || b.count() > h.bucketElems) return false;
    if (b.bits() < 0 || b.bits() > h.dirBits) return false;
    for (int i = 0; i < avCount; ++i) {
        if (!freeAreaUsable(h, b.avail(i))) return false;
    }
    return true;
}

}  // namespace

std::uint8_t* gdbm_file_info::bucketBytes(CacheEntry& entry) {
    if (!entry.owned) {
        const std::size_t size = static_cast<std::size_t>(header.bucketSize);
        // The map is read-only: the bucket is only read through it until makeBucketWritable
        // gives the slot its own copy.
        if (const std::uint8_t* p = file.mapped(entry.adr, size)) return const_cast<std::uint8_t*>(p);
        // The map is gone (a remap failed): from here on the slot keeps a copy.
        if (!file.read(entry.adr, entry.buffer.get(), size)) gdbmFatal(this, "read error");
        entry.owned = true;
    }
    return entry.buffer.get();
}

void makeBucketWritable(GDBM_FILE dbf) {
    CacheEntry& entry = *dbf->cacheEntry;
    std::uint8_t* bytes = dbf->bucketBytes(entry);
    // Look-ups only read entries (and check each record's place); the counts and the free-space
    // table that an update relies on are checked here, before the first change.
    if (!bucketSane(dbf, BucketRef(bytes))) gdbmFatal(dbf, "read error");
    if (!entry.owned) {
        std::memcpy(entry.buffer.get(), bytes, static_cast<std::size_t>(dbf->header.bucketSize));
        entry.owned = true;
    }
}

void getBucket(GDBM_FILE dbf, int dirIndex) {
    dbf->bucketDir = dirIndex;
    const std::int32_t adr = dbf->dir[static_cast<std::size_t>(dirIndex)];
    if (dbf->cache.empty() && !initCache(dbf)) gdbmFatal(dbf, "couldn't init cache");
    if (dbf->cacheEntry != nullptr && dbf->cacheEntry->adr == adr) return;

    const auto hit = std::find(dbf->cacheAdr.begin(), dbf->cacheAdr.end(), adr);
    if (hit != dbf->cacheAdr.end()) {
        dbf->cacheEntry = &dbf->cache[static_cast<std::size_t>(hit - dbf->cacheAdr.begin())];
        return;
    }

    dbf->lastRead = (dbf->lastRead + 1) % kCacheEntries;
    CacheEntry& slot = dbf->cache[static_cast<std::size_t>(dbf->lastRead)];
    if (slot.changed) writeBucket(dbf, slot);
    setSlotAddress(dbf, slot, adr);
    slot.changed = false;
    slot.clearRecord();
    dbf->cacheEntry = &slot;
    const std::size_t size = static_cast<std::size_t>(dbf->header.bucketSize);
    std::uint8_t* bytes = const_cast<std::uint8_t*>(dbf->file.mapped(adr, size));
    slot.owned = bytes == nullptr;
    if (slot.owned) {
        bytes = slot.buffer.get();
        if (!dbf->file.read(adr, bytes, size)) bytes = nullptr;
    }
    if (bytes == nullptr) {
        setSlotAddress(dbf, slot, 0);
        gdbmFatal(dbf, "read error");
    }
}

void writeBucket(GDBM_FILE dbf, CacheEntry& entry) {
    if (entry.adr <= 0) gdbmFatal(dbf, "lseek error");
    // A slot that never took its own copy still reads the file itself: nothing to write.
    if (entry.owned &&
        !dbf->file.write(entry.adr, entry.buffer.get(),
                         static_cast<std::size_t>(dbf->header.bucketSize), dbf->header.nextBlock)) {
        gdbmFatal(dbf, "write error");
    }
    entry.changed = false;
    entry.clearRecord();
}

void writeHeader(GDBM_FILE dbf) {
    encodeHeader(dbf->header, dbf->headerBuf);
    if (!dbf->file.write(0, dbf->headerBuf.data(), dbf->headerBuf.size())) {
        gdbmFatal(dbf, "write error");
    }
}

void writeDirectory(GDBM_FILE dbf) {
    dbf->dirBuf.resize(static_cast<std::size_t>(dbf->header.dirSize));
    for (int i = 0; i < dbf->dirCount(); ++i) storeI32(&dbf->dirBuf[4 * i], dbf->dir[i]);
    if (!dbf->file.write(dbf->header.dir, dbf->dirBuf.data(), dbf->dirBuf.size(),
                         dbf->header.nextBlock)) {
        gdbmFatal(dbf, "write error");
    }
}

namespace {

// The directory after the buckets it names, the header after the directory it points at.
void writeStructure(GDBM_FILE dbf) {
    const bool sync = !dbf->fastWrite;
    if (dbf->directoryChanged) {
        // The new buckets are on the disk before a directory that names them.
        if (sync) flushToDisk(dbf);
        writeDirectory(dbf);
        dbf->directoryChanged = false;
        // And the directory before a header that points at its new place.
        if (sync && dbf->headerChanged) flushToDisk(dbf);
    }
    if (dbf->headerChanged) {
        writeHeader(dbf);
        dbf->headerChanged = false;
    }
}

// A batch's writes: every changed bucket, then the directory and the header.
void writeChanges(GDBM_FILE dbf) {
    for (CacheEntry& e : dbf->cache) {
        if (e.changed) writeBucket(dbf, e);
    }
    dbf->bucketChanged = dbf->secondChanged = false;
    writeStructure(dbf);
}

}  // namespace

void endUpdate(GDBM_FILE dbf) {
    if (dbf->batching) {
        // Written at the batch's end; a changed bucket's record cache no longer holds.
        if (dbf->bucketChanged && dbf->cacheEntry != nullptr) dbf->cacheEntry->clearRecord();
        if (dbf->secondChanged) {
            for (CacheEntry& e : dbf->cache) {
                if (e.changed) e.clearRecord();
            }
        }
        dbf->bucketChanged = dbf->secondChanged = false;
        return;
    }
    if (dbf->bucketChanged && dbf->cacheEntry != nullptr) {
        writeBucket(dbf, *dbf->cacheEntry);
        dbf->bucketChanged = false;
    }
    if (dbf->secondChanged) {
        for (CacheEntry& e : dbf->cache) {
            if (e.changed) writeBucket(dbf, e);
        }
        dbf->secondChanged = false;
    }
    writeStructure(dbf);
    // With the sync flag every update is on the disk when the operation returns (or when the
    // caller's own flush returns).
    if (!dbf->fastWrite && !dbf->deferSync) flushToDisk(dbf);
}

void gdbm_begin_batch(GDBM_FILE dbf) {
    if (dbf->readWrite == kOpenReader || dbf->batching) return;
    if (!dbf->heldFree.empty()) {
        // The previous batch is flushed: nothing on the disk names this space any more. The
        // tables that take it are written with this batch.
        // A spill of the header's table puts the rest of its block into the current bucket,
        // which a read may have left as the file's own (read-only) bytes.
        if (dbf->cacheEntry == nullptr) getBucket(dbf, 0);
        makeBucketWritable(dbf);
        releaseHeld(dbf);
    }
    dbf->batching = true;
}

void gdbm_write_batch(GDBM_FILE dbf) {
    if (dbf->batching) writeChanges(dbf);
}

void gdbm_end_batch(GDBM_FILE dbf) {
    if (!dbf->batching) return;
    writeChanges(dbf);
    dbf->batching = false;
}

}  // namespace store
}  // namespace zaduviriv

// Record operations: look-up, fetch, store, delete, the key walk and bucket splitting.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "store/GdbmInternal.h"

namespace zaduviriv {
namespace store {

namespace {

int dirIndexOf(GDBM_FILE dbf, std::int32_t hash) {
    return static_cast<int>(static_cast<std::uint32_t>(hash) >> (31 - dbf->header.dirBits));
}

int homeSlot(GDBM_FILE dbf, std::int32_t hash) {
    return static_cast<int>(static_cast<std::uint32_t>(hash) %
                            static_cast<std::uint32_t>(dbf->header.bucketElems));
}

// The first empty entry from a slot on; a bucket that claims room but has none is damaged.
int freeSlotFrom(GDBM_FILE dbf, BucketRef b, int elemLoc) {
    const int elems = dbf->header.bucketElems;
    for (int probes = 0; probes < elems; ++probes) {
        if (b.hash(elemLoc) == -1) return elemLoc;
        elemLoc = (elemLoc + 1) % elems;
    }
    gdbmFatal(dbf, "read error");
}

datum copyBytes(GDBM_FILE dbf, const char* data, int size) {
    char* p = static_cast<char*>(std::malloc(size > 0 ? static_cast<std::size_t>(size) : 1));
    if (p == nullptr) gdbmFatal(dbf, "malloc error");
    if (size > 0) std::memcpy(p, data, static_cast<std::size_t>(size));
    return datum{p, size};
}

void setKeyStart(BucketRef b, int elemLoc, const char* key, int size) {
    std::uint8_t* p = b.entry(elemLoc) + 4;
    std::memset(p, 0, 4);
    std::memcpy(p, key, static_cast<std::size_t>(size < 4 ? size : 4));
}

void setEntry(BucketRef b, int elemLoc, std::int32_t adr, int keySize, int dataSize) {
    storeI32(b.entry(elemLoc) + 8, adr);
    storeI32(b.entry(elemLoc) + 12, keySize);
    storeI32(b.entry(elemLoc) + 16, dataSize);
}

// The entry after elemLoc in hash order (moving on through the directory); none at the end.
datum getNextKey(GDBM_FILE dbf, int elemLoc) {
    const int elems = dbf->header.bucketElems;
    for (;;) {
        ++elemLoc;
        if (elemLoc == elems) {
            const std::int32_t current = dbf->dir[static_cast<std::size_t>(dbf->bucketDir)];
            int dirIndex = dbf->bucketDir;
            while (dirIndex < dbf->dirCount() && dbf->dir[static_cast<std::size_t>(dirIndex)] == current)
                ++dirIndex;
            if (dirIndex >= dbf->dirCount()) return datum{nullptr, 0};
            getBucket(dbf, dirIndex);
            elemLoc = 0;
        }
        if (dbf->bucket().hash(elemLoc) != -1) break;
    }
    const char* record = readEntry(dbf, elemLoc);
    return copyBytes(dbf, record, dbf->bucket().keySize(elemLoc));
}

// Whether a store of a record of `total` bytes stays inside the file's addresses whatever it
// takes: the record in fresh blocks, up to three bucket splits (two buckets and a block each,
// each perhaps doubling the directory), a stacked free-space block and a block of rounding.
// Checked before anything changes, so a refused update leaves the file as it was.
bool growthFits(GDBM_FILE dbf, std::int64_t total) {
    const FileHeader& h = dbf->header;
    const std::int64_t block = h.blockSize;
    const std::int64_t worst = total + block + 3 * (2 * static_cast<std::int64_t>(h.bucketSize) + block) +
                               14 * static_cast<std::int64_t>(h.dirSize) +
                               (static_cast<std::int64_t>(h.availSize) * kAvElemSize) / 2 + 20 + block;
    return h.nextBlock + worst <= kFileOffsetLimit;
}

}  // namespace

const char* recordBytes(GDBM_FILE dbf, CacheEntry& ce) {
    const std::size_t total = static_cast<std::size_t>(ce.recKeySize) + static_cast<std::size_t>(ce.recDataSize);
    if (!ce.recOwned) {
        if (const unsigned char* p = dbf->file.mapped(ce.recAdr, total)) {
            return reinterpret_cast<const char*>(p);
        }
        // Not mapped (any more): the record cache keeps a copy.
        try {
            if (ce.recData.size() < total + 1) ce.recData.resize(total + 1);
        } catch (const std::bad_alloc&) {
            gdbmFatal(dbf, "malloc error");
        }
        if (!dbf->file.read(ce.recAdr, ce.recData.data(), total)) gdbmFatal(dbf, "read error");
        ce.recOwned = true;
    }
    return ce.recData.data();
}

const char* readEntry(GDBM_FILE dbf, int elemLoc) {
    CacheEntry& ce = *dbf->cacheEntry;
    if (ce.recElemLoc == elemLoc) return recordBytes(dbf, ce);
    BucketRef b = dbf->bucket();
    const std::int32_t keySize = b.keySize(elemLoc);
    const std::int32_t dataSize = b.dataSize(elemLoc);
    const std::int32_t adr = b.dataPointer(elemLoc);
    ce.recElemLoc = -1;
    if (keySize < 0 || dataSize < 0 || adr < 0 ||
        static_cast<std::int64_t>(adr) + keySize + dataSize > dbf->file.size()) {
        gdbmFatal(dbf, "read error");
    }
    ce.recHash = b.hash(elemLoc);
    ce.recKeySize = keySize;
    ce.recDataSize = dataSize;
    ce.recAdr = adr;
    ce.recOwned = false;
    const char* bytes = recordBytes(dbf, ce);
    ce.recElemLoc = elemLoc;
    return bytes;
}

int findKey(GDBM_FILE dbf, const char* key, int size, std::int32_t* hashOut) {
    const std::int32_t hash = gdbm_hash(key, size);
    if (hashOut != nullptr) *hashOut = hash;
    getBucket(dbf, dirIndexOf(dbf, hash));

    CacheEntry& ce = *dbf->cacheEntry;
    if (ce.recElemLoc != -1 && ce.recHash == hash && ce.recKeySize == size &&
        std::memcmp(recordBytes(dbf, ce), key, static_cast<std::size_t>(size)) == 0) {
        return ce.recElemLoc;
    }

    BucketRef b = dbf->bucket();
    const int elems = dbf->header.bucketElems;
    const int start = homeSlot(dbf, hash);
    // key_start holds the first bytes of the key, zero-padded to 4: compared as one word.
    std::uint8_t startBytes[4] = {0, 0, 0, 0};
    std::memcpy(startBytes, key, static_cast<std::size_t>(size < 4 ? size : 4));
    const std::int32_t keyStart = loadI32(startBytes);
    int elemLoc = start;
    for (;;) {
        const std::int32_t entryHash = b.hash(elemLoc);
        if (entryHash == -1) return -1;
        if (entryHash == hash && b.keySize(elemLoc) == size && loadI32(b.keyStart(elemLoc)) == keyStart) {
            const char* record = readEntry(dbf, elemLoc);
            if (std::memcmp(record, key, static_cast<std::size_t>(size)) == 0) return elemLoc;
        }
        elemLoc = (elemLoc + 1) % elems;
        if (elemLoc == start) return -1;
    }
}

datum gdbm_fetch(GDBM_FILE dbf, datum key) {
    setLastError(kErrNone);
    if (key.dptr == nullptr || key.dsize < 0) {
        setLastError(kErrItemNotFound);
        return datum{nullptr, 0};
    }
    const int elemLoc = findKey(dbf, key.dptr, key.dsize, nullptr);
    if (elemLoc < 0) {
        setLastError(kErrItemNotFound);
        return datum{nullptr, 0};
    }
    CacheEntry& ce = *dbf->cacheEntry;
    return copyBytes(dbf, recordBytes(dbf, ce) + ce.recKeySize, ce.recDataSize);
}

bool gdbm_holds(GDBM_FILE dbf, datum key, datum content) {
    if (key.dptr == nullptr || content.dptr == nullptr || key.dsize < 0 || content.dsize < 0) return false;
    const int elemLoc = findKey(dbf, key.dptr, key.dsize, nullptr);
    if (elemLoc < 0) return false;
    CacheEntry& ce = *dbf->cacheEntry;
    return ce.recDataSize == content.dsize &&
           std::memcmp(recordBytes(dbf, ce) + ce.recKeySize, content.dptr, static_cast<std::size_t>(content.dsize)) == 0;
}

int gdbm_store(GDBM_FILE dbf, datum key, datum content, int flag) {
    if (dbf->readWrite == kOpenReader) {
        setLastError(kErrReaderCantStore);
        return -1;
    }
    if (key.dptr == nullptr || content.dptr == nullptr || key.dsize < 0 || content.dsize < 0) {
        setLastError(kErrIllegalData);
        return -1;
    }
    setLastError(kErrNone);

    const std::int64_t total64 = static_cast<std::int64_t>(key.dsize) + content.dsize;
    if (!growthFits(dbf, total64)) {
        setLastError(kErrFileSeek);
        return -1;
    }
    std::int32_t hash;
    int elemLoc = findKey(dbf, key.dptr, key.dsize, &hash);
    makeBucketWritable(dbf);
    const int total = static_cast<int>(total64);
    std::int32_t fileAdr;
    if (elemLoc >= 0) {
        if (flag != kStoreReplace) {
            setLastError(kErrCannotReplace);
            return 1;
        }
        BucketRef b = dbf->bucket();
        const std::int32_t oldAdr = b.dataPointer(elemLoc);
        const int oldSize = b.keySize(elemLoc) + b.dataSize(elemLoc);
        // A damaged entry may point at the header (address 0) or another part of the file's
        // structure: the record then moves to new space, and that range is never freed.
        if (appendsRecord(dbf, total)) {
            fileAdr = appendSpace(dbf, total);
            releaseRecord(dbf, oldAdr, oldSize);
        } else if (oldSize == total && !holdsStructure(dbf, oldAdr, oldSize)) {
            fileAdr = oldAdr;
        } else {
            // The new place first: freed first, the old record's own range could take the new
            // bytes while the bucket on disk still names it there with its old size.
            fileAdr = allocSpace(dbf, total);
            if (oldSize != total) releaseRecord(dbf, oldAdr, oldSize);
        }
    } else {
        fileAdr = appendsRecord(dbf, total) ? appendSpace(dbf, total) : allocSpace(dbf, total);
        if (dbf->bucket().count() == dbf->header.bucketElems) splitBucket(dbf, hash);
        BucketRef b = dbf->bucket();
        elemLoc = freeSlotFrom(dbf, b, homeSlot(dbf, hash));
        b.setCount(b.count() + 1);
        b.setHash(elemLoc, hash);
        setKeyStart(b, elemLoc, key.dptr, key.dsize);
    }

    if (dbf->copying != nullptr) noteChanged(dbf, key.dptr, key.dsize, hash, content.dsize);
    setEntry(dbf->bucket(), elemLoc, fileAdr, key.dsize, content.dsize);
    if (!dbf->file.write(fileAdr, key.dptr, static_cast<std::size_t>(key.dsize), content.dptr,
                         static_cast<std::size_t>(content.dsize), dbf->header.nextBlock)) {
        gdbmFatal(dbf, "write error");
    }
    dbf->bucketChanged = true;
    dbf->cacheEntry->changed = true;
    endUpdate(dbf);
    return 0;
}

int gdbm_delete(GDBM_FILE dbf, datum key) {
    if (dbf->readWrite == kOpenReader) {
        setLastError(kErrReaderCantDelete);
        return -1;
    }
    setLastError(kErrNone);
    if (key.dptr == nullptr || key.dsize < 0) {
        setLastError(kErrItemNotFound);
        return -1;
    }
    std::int32_t hash;
    const int found = findKey(dbf, key.dptr, key.dsize, &hash);
    if (found < 0) {
        setLastError(kErrItemNotFound);
        return -1;
    }
    if (dbf->copying != nullptr) noteChanged(dbf, key.dptr, key.dsize, hash, 0);
    makeBucketWritable(dbf);
    BucketRef b = dbf->bucket();
    const std::int32_t freeAdr = b.dataPointer(found);
    const int freeSize = b.keySize(found) + b.dataSize(found);
    b.setHash(found, -1);
    b.setCount(b.count() - 1);

    // Close the gap: an entry whose home does not lie in (gap, its slot] would no longer be
    // found past the emptied slot, so it moves into it.
    const int elems = dbf->header.bucketElems;
    int lastLoc = found;
    int elemLoc = (found + 1) % elems;
    while (elemLoc != lastLoc && b.hash(elemLoc) != -1) {
        const int home = homeSlot(dbf, b.hash(elemLoc));
        const bool reachable = lastLoc < elemLoc ? (home > lastLoc && home <= elemLoc)
                                                 : (home > lastLoc || home <= elemLoc);
        if (!reachable) {
            std::memcpy(b.entry(lastLoc), b.entry(elemLoc), kEntrySize);
            b.setHash(elemLoc, -1);
            lastLoc = elemLoc;
        }
        elemLoc = (elemLoc + 1) % elems;
    }

    releaseRecord(dbf, freeAdr, freeSize);
    dbf->bucketChanged = true;
    dbf->cacheEntry->changed = true;
    dbf->cacheEntry->clearRecord();
    endUpdate(dbf);
    return 0;
}

datum gdbm_firstkey(GDBM_FILE dbf) {
    setLastError(kErrNone);
    getBucket(dbf, 0);
    return getNextKey(dbf, -1);
}

datum gdbm_nextkey(GDBM_FILE dbf, datum key) {
    setLastError(kErrNone);
    if (key.dptr == nullptr || key.dsize < 0) return datum{nullptr, 0};
    const int elemLoc = findKey(dbf, key.dptr, key.dsize, nullptr);
    if (elemLoc < 0) return datum{nullptr, 0};
    return getNextKey(dbf, elemLoc);
}

void splitBucket(GDBM_FILE dbf, std::int32_t nextInsert) {
    FileHeader& h = dbf->header;
    const int elems = h.bucketElems;
    std::vector<AvElem> oldDirs;

    while (dbf->bucket().count() == elems) {
        // 1. Two cache slots for the new buckets, never the current bucket's.
        const int currentSlot = cacheIndex(dbf, dbf->cacheEntry);
        CacheEntry* newSlot[2];
        for (int i = 0; i < 2; ++i) {
            do {
                dbf->lastRead = (dbf->lastRead + 1) % kCacheEntries;
            } while (dbf->lastRead == currentSlot ||
                     (i == 1 && &dbf->cache[static_cast<std::size_t>(dbf->lastRead)] == newSlot[0]));
            CacheEntry& slot = dbf->cache[static_cast<std::size_t>(dbf->lastRead)];
            if (slot.changed) writeBucket(dbf, slot);
            newSlot[i] = &slot;
        }
        const int newBits = dbf->bucket().bits() + 1;
        // Keys that share every hash bit can't be told apart by splitting further.
        if (newBits > 28) gdbmFatal(dbf, "malloc error");
        BucketRef newBucket[2] = {BucketRef(newSlot[0]->buffer.get()),
                                  BucketRef(newSlot[1]->buffer.get())};
        for (int i = 0; i < 2; ++i) {
            setSlotAddress(dbf, *newSlot[i], 0);
            newSlot[i]->owned = true;
            newSlot[i]->clearRecord();
            newBucket[i].initEmpty(h.bucketSize, elems, newBits);
            setSlotAddress(dbf, *newSlot[i], allocSpace(dbf, h.bucketSize));
        }

        // 2. Double the directory when the bucket already uses every directory bit.
        if (h.dirBits == dbf->bucket().bits()) {
            const std::int32_t newDirSize = h.dirSize * 2;
            const std::int32_t newDirAdr = allocSpace(dbf, newDirSize);
            std::vector<std::int32_t> newDir(dbf->dir.size() * 2);
            for (std::size_t i = 0; i < dbf->dir.size(); ++i) {
                newDir[2 * i] = dbf->dir[i];
                newDir[2 * i + 1] = dbf->dir[i];
            }
            oldDirs.push_back(AvElem{h.dirSize, h.dir});
            h.dir = newDirAdr;
            h.dirSize = newDirSize;
            h.dirBits += 1;
            dbf->headerChanged = true;
            dbf->bucketDir *= 2;
            dbf->dir.swap(newDir);
        }

        // 3. Each entry goes to the new bucket named by its next hash bit.
        BucketRef old = dbf->bucket();
        for (int index = 0; index < elems; ++index) {
            const std::int32_t hash = old.hash(index);
            if (hash == -1) continue;
            BucketRef& target =
                newBucket[(static_cast<std::uint32_t>(hash) >> (31 - newBits)) & 1];
            const int elemLoc = freeSlotFrom(dbf, target, homeSlot(dbf, hash));
            std::memcpy(target.entry(elemLoc), old.entry(index), kEntrySize);
            target.setCount(target.count() + 1);
        }

        // 4. Free space: a fresh block for bucket 1, the old bucket's table for bucket 0.
        newBucket[1].setAvail(0, AvElem{h.blockSize, allocSpace(dbf, h.blockSize)});
        newBucket[1].setAvCount(1);
        const int oldCount = old.avCount();
        int from = 0;
        if (oldCount == kBucketAvail) {
            putBucketAvail(newBucket[1], old.avail(0));
            from = 1;
        }
        for (int i = from; i < oldCount; ++i) newBucket[0].setAvail(i - from, old.avail(i));
        newBucket[0].setAvCount(oldCount - from);

        // 5. The old bucket's directory range: upper half bucket 1, lower half bucket 0.
        const int s = h.dirBits - newBits;
        const int d = dbf->bucketDir;
        const int upperStart = ((d >> s) | 1) << s;
        const int upperEnd = (((d >> s) | 1) + 1) << s;
        const int lowerStart = upperStart - (upperEnd - upperStart);
        for (int i = lowerStart; i < upperStart; ++i) dbf->dir[static_cast<std::size_t>(i)] = newSlot[0]->adr;
        for (int i = upperStart; i < upperEnd; ++i) dbf->dir[static_cast<std::size_t>(i)] = newSlot[1]->adr;

        // 6. The new bucket of the inserted key becomes current; the other one takes the old
        // bucket's space.
        newSlot[0]->changed = true;
        newSlot[1]->changed = true;
        dbf->bucketChanged = true;
        dbf->directoryChanged = true;
        dbf->secondChanged = true;
        dbf->bucketDir = static_cast<int>(static_cast<std::uint32_t>(nextInsert) >> (31 - h.dirBits));
        const AvElem oldSpace{h.bucketSize, dbf->cacheEntry->adr};
        replaceBucketAddress(dbf, oldSpace.adr, newSlot[0]->adr, newSlot[1]->adr);
        setSlotAddress(dbf, *dbf->cacheEntry, 0);
        dbf->cacheEntry->changed = false;
        dbf->cacheEntry->clearRecord();
        const int current = dbf->dir[static_cast<std::size_t>(dbf->bucketDir)] == newSlot[1]->adr ? 1 : 0;
        setCurrent(dbf, newSlot[current]);
        BucketRef other = newBucket[1 - current];
        if (dbf->batching) {
            releaseSpace(dbf, oldSpace.adr, oldSpace.size);
        } else if (other.avCount() < kBucketAvail) {
            putBucketAvail(other, oldSpace);
        } else {
            freeSpace(dbf, oldSpace.adr, oldSpace.size);
        }
    }

    for (const AvElem& area : oldDirs) releaseSpace(dbf, area.adr, area.size);
}

}  // namespace store
}  // namespace zaduviriv

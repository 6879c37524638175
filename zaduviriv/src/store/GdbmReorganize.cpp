// Reorganizing: every record is copied into a new file that then takes the old one's place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>
#include <utility>

#include "store/GdbmInternal.h"
#include "utils/LogCenter.h"

namespace zaduviriv {
namespace store {

namespace {

// "#" before the last path part and "#" after it: KrTradeData.dat gives #KrTradeData.dat#.
std::string copyNameOf(const std::string& name) {
    const std::string::size_type slash = name.rfind('/');
    const std::string::size_type base = slash == std::string::npos ? 0 : slash + 1;
    return name.substr(0, base) + "#" + name.substr(base) + "#";
}

std::string folderOf(const std::string& name) {
    const std::string::size_type slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return name.substr(0, slash);
}

bool syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

constexpr std::int64_t kHashEnd = std::int64_t(1) << 31;  // past every 31-bit hash

// Moves every bucket of a finished copy, in directory order, into one run at its end, and frees
// the places they had among the records. A store's flush writes the buckets its updates
// changed: close together, they cost the disk far less than spread over the whole file. The copy
// is flushed whole before it replaces the file, so no order among these writes matters.
bool packBuckets(GDBM_FILE copy) {
    std::vector<std::int32_t> from;  // directory order: a bucket's entries lie side by side
    for (const std::int32_t adr : copy->dir) {
        if (from.empty() || from.back() != adr) from.push_back(adr);
    }
    const std::size_t size = static_cast<std::size_t>(copy->header.bucketSize);
    const std::int64_t total = static_cast<std::int64_t>(from.size()) * copy->header.bucketSize;
    if (copy->header.nextBlock + 2 * total > kFileOffsetLimit) return true;  // left where they are
    // The allocation may change the current bucket's free-space table: written with the others,
    // before their bytes are copied.
    if (copy->cacheEntry == nullptr) getBucket(copy, 0);
    makeBucketWritable(copy);
    const std::int32_t run = allocSpace(copy, static_cast<int>(total));
    for (CacheEntry& e : copy->cache) {
        if (e.changed) writeBucket(copy, e);
    }
    copy->bucketChanged = copy->secondChanged = false;
    std::vector<std::uint8_t> bucket(size);
    for (std::size_t i = 0; i < from.size(); ++i) {
        const std::int32_t to = run + static_cast<std::int32_t>(i * size);
        if (!copy->file.read(from[i], bucket.data(), size) ||
            !copy->file.write(to, bucket.data(), size, copy->header.nextBlock)) {
            return false;
        }
    }
    for (std::size_t i = 0, j = 0; i < copy->dir.size(); ++i) {
        while (copy->dir[i] != from[j]) ++j;
        copy->dir[i] = run + static_cast<std::int32_t>(j * size);
    }
    // Every cache slot named an old place.
    for (CacheEntry& e : copy->cache) {
        setSlotAddress(copy, e, 0);
        e.changed = false;
        e.clearRecord();
    }
    clearBucketState(copy);
    copy->bucketAdrsBuilt = false;
    copy->directoryChanged = true;
    getBucket(copy, 0);
    makeBucketWritable(copy);
    for (const std::int32_t adr : from) freeSpace(copy, adr, static_cast<int>(size));
    endUpdate(copy);
    return true;
}

}  // namespace

struct ReorganizeCopy {
    GDBM_FILE file = nullptr;
    std::string name;
    // Records with a hash below this are copied; a change of one of them is noted below.
    std::int64_t next = 0;
    std::unordered_set<std::string> changed;
    // Once every record is copied, the keys changed behind the copy until then, copied again by
    // the steps that follow (a record written whole meanwhile is copied there, not by finish under
    // its caller's lock with the copy's flush after it), with the next one to copy. Taken again
    // while many keys changed during the last pass (a record's journal removed), a few times, or
    // many bytes (a record written whole), a few times more.
    std::vector<std::string> catchUp;
    std::size_t catchUpAt = 0;
    int catchUpPasses = 0;
    long long changedBytes = 0;  // stored behind the copy since the last pass began
};

namespace {
constexpr int kCatchUpPasses = 3;
constexpr std::size_t kCatchUpAgain = 256;  // keys changed during a pass that make another
constexpr int kCatchUpMostPasses = 6;  // passes taken while many bytes were stored during the last

bool largeBehind(const ReorganizeCopy* copy) {
    return copy->changedBytes >= kReorganizeLargeBytes && copy->catchUpPasses < kCatchUpMostPasses;
}

// Gives the copy the key's value in the file now, or its absence; adds the bytes copied.
bool copyAgain(GDBM_FILE dbf, GDBM_FILE to, const std::string& key, long long& done) {
    const datum k = makeDatum(key.data(), key.size());
    const int elemLoc = findKey(dbf, key.data(), static_cast<int>(key.size()), nullptr);
    if (elemLoc < 0) return gdbm_delete(to, k) == 0 || gdbm_last_error() == kErrItemNotFound;
    CacheEntry& ce = *dbf->cacheEntry;
    const char* record = recordBytes(dbf, ce);
    done += ce.recKeySize + ce.recDataSize;
    return gdbm_store(to, k, makeDatum(record + ce.recKeySize, static_cast<std::size_t>(ce.recDataSize)),
                      kStoreReplace) == 0;
}

}  // namespace

void noteChanged(GDBM_FILE dbf, const char* key, int size, std::int32_t hash, long long bytes) {
    ReorganizeCopy* copy = dbf->copying;
    if (hash >= copy->next) return;
    copy->changed.emplace(key, static_cast<std::size_t>(size));
    copy->changedBytes += bytes;
}

bool gdbm_reorganize_behind(const ReorganizeCopy* copy) {
    return copy->next >= kHashEnd && largeBehind(copy);
}

ReorganizeCopy* gdbm_reorganize_begin(GDBM_FILE dbf) {
    if (dbf->readWrite == kOpenReader) {
        setLastError(kErrReaderCantReorganize);
        return nullptr;
    }
    setLastError(kErrNone);
    struct stat st;
    if (dbf->copying != nullptr || ::fstat(dbf->file.fd(), &st) != 0) {
        setLastError(kErrReorganizeFailed);
        return nullptr;
    }
    auto copy = std::make_unique<ReorganizeCopy>();
    copy->name = copyNameOf(dbf->name);
    // A new, empty copy: a copy left behind by a crash must not add its stale records.
    const int flags = kOpenNewDb | (dbf->fileLocking ? 0 : kOpenNoLock);
    copy->file = gdbm_open(copy->name.c_str(), dbf->header.blockSize, flags,
                           static_cast<int>(st.st_mode & 07777), dbf->fatalErr);
    if (copy->file == nullptr) {
        setLastError(kErrReorganizeFailed);
        return nullptr;
    }
    // Written once and flushed at its end; the store's own handle zero-fills once it takes over.
    copy->file->file.setZeroFilledGrowth(false);
    dbf->copying = copy.get();
    return copy.release();
}

int gdbm_reorganize_fdesc(const ReorganizeCopy* copy) {
    return copy->file->file.fd();
}

void gdbm_reorganize_cancel(GDBM_FILE dbf, ReorganizeCopy* copy) {
    if (copy == nullptr) return;
    if (dbf != nullptr && dbf->copying == copy) dbf->copying = nullptr;
    destroyHandle(copy->file);
    ::unlink(copy->name.c_str());
    delete copy;
}

int gdbm_reorganize_step(GDBM_FILE dbf, ReorganizeCopy* copy, long long bytes) {
    setLastError(kErrNone);
    GDBM_FILE to = copy->file;
    // Each bucket's records are written together: its buckets and header once per step.
    gdbm_begin_batch(to);
    long long done = 0;
    bool ok = true;
    while (ok && copy->next < kHashEnd && done < bytes) {
        // The bucket holding the next hash; splits since the last step only made it smaller, so
        // it begins there. Its directory range ends where the next bucket's begins.
        const int shift = 31 - dbf->header.dirBits;
        const int dirIndex = static_cast<int>(copy->next >> shift);
        getBucket(dbf, dirIndex);
        const std::int32_t adr = dbf->dir[static_cast<std::size_t>(dirIndex)];
        int end = dirIndex;
        while (end < dbf->dirCount() && dbf->dir[static_cast<std::size_t>(end)] == adr) ++end;
        const int elems = dbf->header.bucketElems;
        for (int elemLoc = 0; elemLoc < elems; ++elemLoc) {
            BucketRef b = dbf->bucket();
            const std::int32_t hash = b.hash(elemLoc);
            if (hash == -1 || hash < copy->next) continue;
            const int keySize = b.keySize(elemLoc);
            const int dataSize = b.dataSize(elemLoc);
            const char* record = readEntry(dbf, elemLoc);
            if (gdbm_store(to, makeDatum(record, static_cast<std::size_t>(keySize)),
                           makeDatum(record + keySize, static_cast<std::size_t>(dataSize)), kStoreReplace) != 0) {
                ok = false;
                break;
            }
            done += keySize + dataSize;
        }
        copy->next = end >= dbf->dirCount() ? kHashEnd : static_cast<std::int64_t>(end) << shift;
    }
    const auto passDone = [copy] { return copy->catchUpAt >= copy->catchUp.size(); };
    const auto takePass = [copy, &passDone] {
        if (!passDone()) return false;
        const bool many = copy->changed.size() >= kCatchUpAgain && copy->catchUpPasses < kCatchUpPasses;
        if (copy->catchUpPasses > 0 && !many && !largeBehind(copy)) return false;
        copy->catchUp.assign(copy->changed.begin(), copy->changed.end());
        copy->catchUpAt = 0;
        copy->changed.clear();
        copy->changedBytes = 0;
        ++copy->catchUpPasses;
        return true;
    };
    while (ok && copy->next >= kHashEnd && done < bytes) {
        if (passDone() && !takePass()) break;
        if (!passDone()) ok = copyAgain(dbf, to, copy->catchUp[copy->catchUpAt++], done);
    }
    gdbm_end_batch(to);
    if (!ok) {
        setLastError(kErrReorganizeFailed);
        return -1;
    }
    return copy->next >= kHashEnd && passDone() && !takePass() ? 1 : 0;
}

int gdbm_reorganize_finish(GDBM_FILE dbf, ReorganizeCopy* copy) {
    dbf->copying = nullptr;
    GDBM_FILE to = copy->file;
    bool ok = copy->next >= kHashEnd;
    // What changed behind the copy (since the steps copied it again): its value now, or its absence.
    gdbm_begin_batch(to);
    long long done = 0;
    for (std::size_t at = copy->catchUpAt; ok && at < copy->catchUp.size(); ++at)
        ok = copyAgain(dbf, to, copy->catchUp[at], done);
    for (const std::string& key : copy->changed) {
        if (!ok) break;
        ok = copyAgain(dbf, to, key, done);
    }
    gdbm_end_batch(to);
    const auto fail = [&] {
        gdbm_reorganize_cancel(nullptr, copy);
        setLastError(kErrReorganizeFailed);
        return -1;
    };
    if (!ok || !packBuckets(to) || !to->file.sync()) return fail();

    // The copy replaces the file in one step; until then the old file stays whole and in use.
    if (::rename(copy->name.c_str(), dbf->name.c_str()) != 0) {
        const int err = errno;
        KR_LOG(utils::LOG_ERROR, "gdbm reorganize: rename %s failed: %s", dbf->name.c_str(), std::strerror(err));
        return fail();
    }
    if (!syncFolder(folderOf(dbf->name))) {
        utils::logStdFile(utils::LOG_WARN, "gdbm reorganize: folder of %s not synced",
                          dbf->name.c_str());
    }

    // The handle takes over the copy's descriptor (and its lock); the old one is closed.
    dbf->file.swap(to->file);
    std::swap(dbf->header, to->header);
    std::swap(dbf->dir, to->dir);
    dbf->bucketAdrsBuilt = false;
    std::swap(dbf->cache, to->cache);
    std::swap(dbf->cacheAdr, to->cacheAdr);
    std::swap(dbf->lastRead, to->lastRead);
    clearBucketState(dbf);
    dbf->headerChanged = dbf->directoryChanged = dbf->bucketChanged = dbf->secondChanged = false;
    // Space held back belonged to the old file.
    dbf->heldFree.clear();
    dbf->appendTail = AvElem{0, 0};
    dbf->batching = false;
    // The old file's last close frees its blocks and pages, a fifth of a second for a file of
    // hundreds of megabytes: a reference is kept for the caller to close without its lock.
    if (dbf->retiredFd >= 0) ::close(dbf->retiredFd);
    dbf->retiredFd = ::dup(to->file.fd());
    destroyHandle(to);
    delete copy;
    getBucket(dbf, 0);
    return 0;
}

int gdbm_reorganize_retired(GDBM_FILE dbf) {
    const int fd = dbf->retiredFd;
    dbf->retiredFd = -1;
    return fd;
}

int gdbm_reorganize(GDBM_FILE dbf) {
    ReorganizeCopy* copy = gdbm_reorganize_begin(dbf);
    if (copy == nullptr) return -1;
    if (gdbm_reorganize_step(dbf, copy, std::numeric_limits<long long>::max()) != 1) {
        gdbm_reorganize_cancel(dbf, copy);
        setLastError(kErrReorganizeFailed);
        return -1;
    }
    return gdbm_reorganize_finish(dbf, copy);
}

}  // namespace store
}  // namespace zaduviriv

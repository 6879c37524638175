// Reorganizing: every record is copied into a new file that then takes the old one's place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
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

// Copies every record, bucket by bucket in directory order (the order of the key walk).
bool copyRecords(GDBM_FILE from, GDBM_FILE to) {
    const int elems = from->header.bucketElems;
    int dirIndex = 0;
    while (dirIndex < from->dirCount()) {
        getBucket(from, dirIndex);
        for (int elemLoc = 0; elemLoc < elems; ++elemLoc) {
            BucketRef b = from->bucket();
            if (b.hash(elemLoc) == -1) continue;
            const int keySize = b.keySize(elemLoc);
            const int dataSize = b.dataSize(elemLoc);
            const char* record = readEntry(from, elemLoc);
            if (gdbm_store(to, makeDatum(record, static_cast<std::size_t>(keySize)),
                           makeDatum(record + keySize, static_cast<std::size_t>(dataSize)),
                           kStoreInsert) != 0) {
                return false;
            }
        }
        const std::int32_t adr = from->dir[static_cast<std::size_t>(dirIndex)];
        while (dirIndex < from->dirCount() && from->dir[static_cast<std::size_t>(dirIndex)] == adr)
            ++dirIndex;
    }
    return true;
}

int failReorganize(GDBM_FILE copy, const std::string& copyName) {
    destroyHandle(copy);
    ::unlink(copyName.c_str());
    setLastError(kErrReorganizeFailed);
    return -1;
}

}  // namespace

int gdbm_reorganize(GDBM_FILE dbf) {
    if (dbf->readWrite == kOpenReader) {
        setLastError(kErrReaderCantReorganize);
        return -1;
    }
    setLastError(kErrNone);

    struct stat st;
    if (::fstat(dbf->file.fd(), &st) != 0) {
        setLastError(kErrReorganizeFailed);
        return -1;
    }
    const std::string copyName = copyNameOf(dbf->name);
    // A new, empty copy: a copy left behind by a crash must not add its stale records.
    const int flags = kOpenNewDb | (dbf->fileLocking ? 0 : kOpenNoLock);
    GDBM_FILE copy = gdbm_open(copyName.c_str(), dbf->header.blockSize, flags,
                               static_cast<int>(st.st_mode & 07777), dbf->fatalErr);
    if (copy == nullptr) {
        setLastError(kErrReorganizeFailed);
        return -1;
    }
    // Written once and flushed at its end; the store's own handle zero-fills once it takes over.
    copy->file.setZeroFilledGrowth(false);
    if (!copyRecords(dbf, copy) || !copy->file.sync()) return failReorganize(copy, copyName);

    // The copy replaces the file in one step; until then the old file stays whole and in use.
    if (::rename(copyName.c_str(), dbf->name.c_str()) != 0) {
        const int err = errno;
        KR_LOG(utils::LOG_ERROR, "gdbm reorganize: rename %s failed: %s", dbf->name.c_str(), std::strerror(err));
        return failReorganize(copy, copyName);
    }
    if (!syncFolder(folderOf(dbf->name))) {
        utils::logStdFile(utils::LOG_WARN, "gdbm reorganize: folder of %s not synced",
                          dbf->name.c_str());
    }

    // The handle takes over the copy's descriptor (and its lock); the old one is closed.
    dbf->file.swap(copy->file);
    std::swap(dbf->header, copy->header);
    std::swap(dbf->dir, copy->dir);
    dbf->bucketAdrsBuilt = false;
    std::swap(dbf->cache, copy->cache);
    std::swap(dbf->cacheAdr, copy->cacheAdr);
    std::swap(dbf->lastRead, copy->lastRead);
    clearBucketState(dbf);
    dbf->headerChanged = dbf->directoryChanged = dbf->bucketChanged = dbf->secondChanged = false;
    // Space held back belonged to the old file.
    dbf->heldFree.clear();
    dbf->batching = false;
    destroyHandle(copy);
    getBucket(dbf, 0);
    return 0;
}

}  // namespace store
}  // namespace zaduviriv

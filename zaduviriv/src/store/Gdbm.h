// Public header of store.
// Key-value store files: an extendible hash (directory of bucket addresses, fixed-size buckets,
// free-space lists) in one file with the magic "KRF1". One handle per open file; a handle is
// used by one thread at a time. Names stay in this namespace so that a program may also link
// another dbm library.
#pragma once

#include <cstddef>

namespace zaduviriv {
namespace store {

// Bytes and their length; a null pointer means "none". Keys and values handed back by the
// engine are fresh malloc'ed copies that the caller frees (an empty one is still 1 byte).
struct datum {
    char* dptr;
    int dsize;
};

// Open modes (the low three bits of the flags) and flags of gdbm_open.
constexpr int kOpenReader = 0;    // read only, shared lock
constexpr int kOpenWriter = 1;    // read-write, exclusive lock
constexpr int kOpenWrCreat = 2;   // writer that creates a missing file
constexpr int kOpenNewDb = 3;     // writer that always starts a new, empty file
constexpr int kOpenSync = 0x20;   // every update reaches the disk before it returns
constexpr int kOpenNoLock = 0x40; // no file lock

// Flags of gdbm_store.
constexpr int kStoreInsert = 0;
constexpr int kStoreReplace = 1;

// Codes of the last error.
enum EGdbmError {
    kErrNone = 0,
    kErrMalloc = 1,
    kErrBlockSize = 2,
    kErrFileOpen = 3,
    kErrFileWrite = 4,
    kErrFileSeek = 5,
    kErrFileRead = 6,
    kErrBadMagic = 7,
    kErrEmptyDatabase = 8,
    kErrCantBeReader = 9,
    kErrCantBeWriter = 10,
    kErrReaderCantDelete = 11,
    kErrReaderCantStore = 12,
    kErrReaderCantReorganize = 13,
    kErrItemNotFound = 15,
    kErrReorganizeFailed = 16,
    kErrCannotReplace = 17,
    kErrIllegalData = 18,
};

struct gdbm_file_info;
typedef gdbm_file_info* GDBM_FILE;

// File addresses are 32-bit signed integers: no update may take the file past this many bytes.
constexpr long long kFileOffsetLimit = 0x7FFFFFFFLL;

// Receives the message of an I/O or allocation failure in the middle of an operation; the
// process ends with exit code 1 right after it returns.
typedef void (*GdbmFatalFunc)(const char* message);

// Opens (or creates) a store file. blockSize is used for a new file (below 512 it becomes 1024;
// it must be a power of two). mode is the permission of a created file. Null on failure, with
// the last error set.
GDBM_FILE gdbm_open(const char* name, int blockSize, int flags, int mode, GdbmFatalFunc fatal);
// Flushes a writer's file to disk, releases the lock, closes the file and frees the handle.
void gdbm_close(GDBM_FILE dbf);

// A copy of the key's value; none (error 15) when absent.
datum gdbm_fetch(GDBM_FILE dbf, datum key);
// flag kStoreInsert or kStoreReplace. 0 on success; 1 (error 17) when inserting a key that
// exists; -1 with error 12 for a reader, 18 for a null key or value pointer, or 5 when the
// update could take the file past kFileOffsetLimit (nothing is changed then).
int gdbm_store(GDBM_FILE dbf, datum key, datum content, int flag);
// Whether the key is stored with exactly these value bytes (compared in place, nothing copied).
bool gdbm_holds(GDBM_FILE dbf, datum key, datum content);
// 0 on success; -1 with error 11 for a reader or 15 when the key is absent.
int gdbm_delete(GDBM_FILE dbf, datum key);
// Keys in hash order: the first, and the one after a given key (none at the end, or when the
// given key is not in the file). A store or delete during a walk may change the order.
datum gdbm_firstkey(GDBM_FILE dbf);
datum gdbm_nextkey(GDBM_FILE dbf, datum key);
// Rewrites the file into a compact copy that then replaces it. 0 on success, -1 on failure
// (error 13 for a reader, 1, 16); after a failure the handle keeps working on the old file.
int gdbm_reorganize(GDBM_FILE dbf);
// The same in steps, so that a large file's copy does not hold its updates back: begin makes
// the empty copy (null on failure); each step copies the next records in hash order, about
// `bytes` of them, then, once every record is copied, the records changed behind the copy until
// then, and gives 1 once both are done, 0 while some are left, -1 on failure; finish copies
// again the keys stored or deleted since the steps copied them, flushes
// the copy and puts it in the file's place (0, or -1 as gdbm_reorganize). The file may be
// updated between the calls, never during one. cancel drops the copy; finish and cancel free it.
struct ReorganizeCopy;
ReorganizeCopy* gdbm_reorganize_begin(GDBM_FILE dbf);
int gdbm_reorganize_step(GDBM_FILE dbf, ReorganizeCopy* copy, long long bytes);
int gdbm_reorganize_finish(GDBM_FILE dbf, ReorganizeCopy* copy);
void gdbm_reorganize_cancel(GDBM_FILE dbf, ReorganizeCopy* copy);
// The copy's descriptor: the caller may start or make its flush between steps (never during
// one), so that finish has little left to flush.
int gdbm_reorganize_fdesc(const ReorganizeCopy* copy);
// Whether, once every record is copied, records of many bytes were stored behind the copy since
// (a record written whole while the copy was flushed): more steps then copy them, to be flushed
// like the rest, rather than finish with its caller's lock held.
bool gdbm_reorganize_behind(const ReorganizeCopy* copy);
// Bytes stored behind a finished copy that its steps copy again rather than finish: what finish
// copies and flushes under its caller's lock stays a few milliseconds.
constexpr long long kReorganizeLargeBytes = 4 << 20;
// After a finish that replaced the file: the last descriptor of the old file, now the caller's to
// close (-1 when none). That close frees the old file's blocks and pages, which takes a while for
// a large file, so a caller closes it without its locks; the handle closes one not taken.
int gdbm_reorganize_retired(GDBM_FILE dbf);

// With the sync flag: the flush that ends each update is left to the caller, who flushes
// gdbm_fdesc itself (so that concurrent updates can share one flush); the flushes that order a
// bucket split's writes stay inside the update.
void gdbm_defer_sync(GDBM_FILE dbf);
// A batch of updates (a flush round): until gdbm_end_batch each update writes its record only,
// and the buckets, directory and header that the batch changed are written once, at its end (or
// at gdbm_write_batch). The space an update of the batch frees is held back until the next batch
// begins, so that no write of the batch lands on bytes that the file on disk still names: begin
// a batch only once the previous one's writes are flushed. Until a batch's changes are written,
// a kill leaves its updates out (those whose bucket left the cache early excepted).
void gdbm_begin_batch(GDBM_FILE dbf);
// Inside batches, a record of fewer than `bytes` bytes (key and value) goes right after the
// small record written before it, in blocks taken at the file's end a megabyte at a time, rather
// than to free space wherever it lies: a flush then writes them as one run of pages, which costs
// the disk far less than as many scattered ones. A same-size replacement moves there too, and the
// space such a record leaves is not reused before the next reorganize. 0, the default, turns it
// off.
void gdbm_append_small(GDBM_FILE dbf, int bytes);
void gdbm_write_batch(GDBM_FILE dbf);
void gdbm_end_batch(GDBM_FILE dbf);
// The open file's descriptor (a reorganize replaces it) and its size in bytes.
int gdbm_fdesc(GDBM_FILE dbf);
long long gdbm_file_size(GDBM_FILE dbf);

// The last error of the calling thread and its reset.
int gdbm_last_error();
void gdbm_clear_error();

// The 31-bit hash of a key (bytes taken as signed 8-bit values).
int gdbm_hash(const char* key, int size);

// A datum over caller-owned bytes (the engine never writes through it).
inline datum makeDatum(const void* data, std::size_t size) {
    return datum{static_cast<char*>(const_cast<void*>(data)), static_cast<int>(size)};
}

// Owns a datum handed back by the engine and frees it.
class CDatumHolder {
public:
    explicit CDatumHolder(datum d) : m_datum(d) {}
    ~CDatumHolder();
    CDatumHolder(const CDatumHolder&) = delete;
    CDatumHolder& operator=(const CDatumHolder&) = delete;
    bool isNone() const { return m_datum.dptr == nullptr; }
    const char* data() const { return m_datum.dptr; }
    int size() const { return m_datum.dsize; }
    const datum& get() const { return m_datum; }

private:
    datum m_datum;
};

}  // namespace store
}  // namespace zaduviriv

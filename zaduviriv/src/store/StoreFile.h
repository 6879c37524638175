// Internal to store/: included by its own source files only.
// The store engine's file: positioned reads and writes over a shared memory map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zaduviriv {
namespace store {

// The descriptor of a store file with positioned reads and writes. Reads go through a read-only
// shared map that covers the whole file (plain pread when the file can't be mapped); writes are
// always pwrite, so a flush has no mapped page to write-protect and no reader faults after it.
// Written bytes are in the page cache at once: a killed process loses nothing that was written.
// The file grows in chunks whose blocks are reserved (fallocate; written as zeros where the file
// system can't) before they are used: a full disk is a failed write, not a lost flush. A handle
// that flushes small updates also writes the chunk's zeros and flushes them once as it grows:
// a flush of a record written into reserved but never written blocks must also write the file's
// block map, a second synchronous write on every flush.
class CStoreFile {
public:
    CStoreFile() = default;
    ~CStoreFile();
    CStoreFile(const CStoreFile&) = delete;
    CStoreFile& operator=(const CStoreFile&) = delete;

    // open(2) flags and creation mode; false with errno set.
    bool open(const std::string& path, int oflags, int mode);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Size as this handle knows it (read at open and after refreshSize, grown by writes).
    std::int64_t size() const { return m_size; }
    bool refreshSize();
    bool truncate(std::int64_t size);

    // False when the range is not wholly inside the file or the call fails.
    bool read(std::int64_t offset, void* buffer, std::size_t length);
    // Writes, growing the file first when the range passes its end: to at least the end of the
    // range and growTo.
    bool write(std::int64_t offset, const void* data, std::size_t length, std::int64_t growTo = 0);
    // The same for two pieces that follow each other in the file (a record's key and its data),
    // in one call.
    bool write(std::int64_t offset, const void* first, std::size_t firstLength, const void* second,
               std::size_t secondLength, std::int64_t growTo = 0);
    // Writes the first bytes of an empty file, which then ends exactly after them.
    bool writeInitial(const void* data, std::size_t length);
    // The bytes of a range inside the file in the map (valid until the next write that grows the
    // file); null when the file is not mapped or the range passes its end.
    const unsigned char* mapped(std::int64_t offset, std::size_t length) const {
        if (m_pMap == nullptr || offset < 0 || offset + static_cast<std::int64_t>(length) > m_size)
            return nullptr;
        return m_pMap + offset;
    }
    // Data and size reach the disk.
    bool sync();

    void swap(CStoreFile& other);

    // Whether growing writes and flushes the new chunk's zeros (above); off by default, for a
    // file written once and flushed at its end (a compaction's copy). Kept across swap.
    void setZeroFilledGrowth(bool on) { m_bZeroFill = on; }

    // Files opened from now on use plain pread/pwrite (tests cover that path with it).
    static void setMappingEnabled(bool enabled);

private:
    // Maps (or remaps) the whole file; false (and plain calls from then on) when it can't.
    bool mapWhole();
    // Grows the file for a write of [offset, end), to growTo at least.
    bool grow(std::int64_t offset, std::int64_t end, std::int64_t growTo);

    int m_fd = -1;
    std::int64_t m_size = 0;
    unsigned char* m_pMap = nullptr;
    std::size_t m_mapLength = 0;
    bool m_bNoMap = false;
    bool m_bZeroFill = false;
};

}  // namespace store
}  // namespace zaduviriv

#include "store/StoreFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace zaduviriv {
namespace store {

namespace {

// The map reserves address space ahead of the file so that most growth needs no remap.
constexpr std::size_t kMinMapLength = std::size_t(1) << 20;
constexpr std::int64_t kMinGrowth = 16 * 1024;
// A writer's flushes wait while its file grows (the zeros are written and flushed, about a
// millisecond a megabyte here): an eighth of a file of a gigabyte held them for 130 ms.
constexpr std::int64_t kMostGrowth = std::int64_t(32) << 20;
constexpr std::int64_t kGrowthRound = 4096;
constexpr std::int64_t kZeroChunk = 1 << 20;

std::atomic<bool> g_bMappingEnabled{true};

std::size_t pageRound(std::int64_t n) {
    const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    return static_cast<std::size_t>((n + page - 1) / page * page);
}

// Repeats a positioned read or write until the whole range is done; false on failure or end.
template <class Call, class Byte>
bool wholeRange(Call call, Byte* bytes, std::size_t length, std::int64_t offset) {
    while (length > 0) {
        ssize_t n = call(bytes, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        offset += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool pwriteAll(int fd, const void* data, std::size_t length, std::int64_t offset) {
    return wholeRange([fd](const char* p, std::size_t n, std::int64_t at) { return ::pwrite(fd, p, n, at); },
                      static_cast<const char*>(data), length, offset);
}

}  // namespace

CStoreFile::~CStoreFile() {
    close();
}

bool CStoreFile::open(const std::string& path, int oflags, int mode) {
    close();
    int fd;
    do {
        fd = ::open(path.c_str(), oflags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    m_fd = fd;
    m_bNoMap = !g_bMappingEnabled.load();
    if (!refreshSize()) {
        int saved = errno;
        close();
        errno = saved;
        return false;
    }
    return true;
}

void CStoreFile::close() {
    if (m_pMap != nullptr) ::munmap(m_pMap, m_mapLength);
    m_pMap = nullptr;
    m_mapLength = 0;
    m_bNoMap = false;
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_size = 0;
}

bool CStoreFile::refreshSize() {
    struct stat st;
    if (::fstat(m_fd, &st) != 0) return false;
    m_size = st.st_size;
    mapWhole();
    return true;
}

bool CStoreFile::truncate(std::int64_t size) {
    if (::ftruncate(m_fd, size) != 0) return false;
    m_size = size;
    return true;
}

bool CStoreFile::mapWhole() {
    if (m_bNoMap) return false;
    if (m_pMap != nullptr && static_cast<std::size_t>(m_size) <= m_mapLength) return true;
    std::size_t length = pageRound(m_size);
    if (length < kMinMapLength) length = kMinMapLength;
    if (length < m_mapLength * 2) length = m_mapLength * 2;
    void* p;
    if (m_pMap != nullptr) {
        p = ::mremap(m_pMap, m_mapLength, length, MREMAP_MAYMOVE);
    } else {
        p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, m_fd, 0);
    }
    if (p == MAP_FAILED) {
        // Keep working through plain calls from here on.
        if (m_pMap != nullptr) ::munmap(m_pMap, m_mapLength);
        m_pMap = nullptr;
        m_mapLength = 0;
        m_bNoMap = true;
        return false;
    }
    m_pMap = static_cast<unsigned char*>(p);
    m_mapLength = length;
    return true;
}

bool CStoreFile::read(std::int64_t offset, void* buffer, std::size_t length) {
    if (offset < 0 || offset + static_cast<std::int64_t>(length) > m_size) return false;
    if (length == 0) return true;
    if (m_pMap != nullptr) {
        std::memcpy(buffer, m_pMap + offset, length);
        return true;
    }
    const int fd = m_fd;
    return wholeRange([fd](char* p, std::size_t n, std::int64_t at) { return ::pread(fd, p, n, at); },
                      static_cast<char*>(buffer), length, offset);
}

bool CStoreFile::grow(std::int64_t offset, std::int64_t end, std::int64_t growTo) {
    // An eighth more, so growing stays rare, but at least 16 KiB and at most 32 MiB beyond what
    // the write needs.
    std::int64_t target = m_size + std::clamp<std::int64_t>(m_size / 8, kMinGrowth, kMostGrowth);
    target = std::max({target, end, growTo});
    target = (target + kGrowthRound - 1) / kGrowthRound * kGrowthRound;
    // Reserved first (a full disk fails here, not at a flush). Zeros written and left unflushed
    // would reach the disk with the records written over them, so they are flushed at once or
    // not written at all (the header says which handles write them).
    int rc;
    do {
        rc = ::fallocate(m_fd, 0, m_size, target - m_size);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        refreshSize();
        return false;
    }
    // A large write's own range, once reserved, takes its bytes at once: zeros there would double
    // its writing and flush them under the caller's lock. Its flush writes the block map once.
    const std::int64_t skipFrom = std::max(offset, m_size);
    const bool skip = rc == 0 && end - skipFrom >= kZeroChunk;
    if (rc != 0 || m_bZeroFill) {
        static const std::vector<char> zeros(kZeroChunk, 0);
        bool zeroed = false;
        for (std::int64_t at = m_size; at < target;) {
            if (skip && at == skipFrom) {
                at = end;
                continue;
            }
            const std::int64_t upTo = skip && at < skipFrom ? skipFrom : target;
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kZeroChunk, upTo - at));
            if (!pwriteAll(m_fd, zeros.data(), n, at)) {
                // Whatever was added stays zero and unused.
                refreshSize();
                return false;
            }
            zeroed = true;
            at += static_cast<std::int64_t>(n);
        }
        // Written blocks: the updates' flushes from here on write their own pages only.
        if (m_bZeroFill && zeroed && !sync()) {
            refreshSize();
            return false;
        }
    }
    m_size = target;
    mapWhole();
    return true;
}

bool CStoreFile::write(std::int64_t offset, const void* data, std::size_t length,
                       std::int64_t growTo) {
    if (offset < 0) return false;
    if (length == 0) return true;
    const std::int64_t end = offset + static_cast<std::int64_t>(length);
    if (end > m_size && !grow(offset, end, growTo)) return false;
    return pwriteAll(m_fd, data, length, offset);
}

bool CStoreFile::write(std::int64_t offset, const void* first, std::size_t firstLength, const void* second,
                       std::size_t secondLength, std::int64_t growTo) {
    if (firstLength == 0 || secondLength == 0)
        return firstLength == 0 ? write(offset, second, secondLength, growTo)
                                : write(offset, first, firstLength, growTo);
    if (offset < 0) return false;
    const std::size_t length = firstLength + secondLength;
    const std::int64_t end = offset + static_cast<std::int64_t>(length);
    if (end > m_size && !grow(offset, end, growTo)) return false;
    iovec parts[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
    ssize_t n;
    do {
        n = ::pwritev(m_fd, parts, 2, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    const std::size_t done = static_cast<std::size_t>(n);
    if (done == length) return true;
    // A short write: the rest piece by piece.
    const std::int64_t secondAt = offset + static_cast<std::int64_t>(firstLength);
    if (done < firstLength)
        return pwriteAll(m_fd, static_cast<const char*>(first) + done, firstLength - done,
                         offset + static_cast<std::int64_t>(done)) &&
               pwriteAll(m_fd, second, secondLength, secondAt);
    const std::size_t intoSecond = done - firstLength;
    return pwriteAll(m_fd, static_cast<const char*>(second) + intoSecond, secondLength - intoSecond,
                     secondAt + static_cast<std::int64_t>(intoSecond));
}

bool CStoreFile::writeInitial(const void* data, std::size_t length) {
    if (m_size != 0 || !pwriteAll(m_fd, data, length, 0)) return false;
    m_size = static_cast<std::int64_t>(length);
    mapWhole();
    return true;
}

bool CStoreFile::sync() {
    int rc;
    do {
        rc = ::fdatasync(m_fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void CStoreFile::setMappingEnabled(bool enabled) {
    g_bMappingEnabled = enabled;
}

void CStoreFile::swap(CStoreFile& other) {
    std::swap(m_fd, other.m_fd);
    std::swap(m_size, other.m_size);
    std::swap(m_pMap, other.m_pMap);
    std::swap(m_mapLength, other.m_mapLength);
    std::swap(m_bNoMap, other.m_bNoMap);
}

}  // namespace store
}  // namespace zaduviriv

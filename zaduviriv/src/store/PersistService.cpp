#include "store/PersistService.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "utils/KeySeparator.h"
#include "utils/LogCenter.h"
#include "utils/PathUtils.h"
#include "utils/TimeUtils.h"

namespace zaduviriv {

using utils::kKeySeparator;

namespace {

// Every store file: block size 2048, created when missing, every update flushed to disk.
constexpr int STORE_BLOCK_SIZE = 2048;
constexpr int STORE_OPEN_FLAGS = store::kOpenWrCreat | store::kOpenSync;  // 0x22
constexpr int STORE_FILE_MODE = 0664;

store::datum keyDatum(const std::string& key) {
    return store::makeDatum(key.data(), key.size());
}

std::int64_t systemSeconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Every key of the file, walked before anything is deleted: deleting closes gaps in the probe
// chains, which can move a later key behind a walk that deletes as it goes.
std::vector<std::string> allKeys(store::GDBM_FILE file) {
    std::vector<std::string> keys;
    store::datum key = store::gdbm_firstkey(file);
    while (key.dptr != nullptr) {
        keys.emplace_back(key.dptr, static_cast<std::size_t>(key.dsize));
        store::CDatumHolder current(key);
        key = store::gdbm_nextkey(file, current.get());
    }
    return keys;
}

}  // namespace

std::string storeKeyTraderPlatforms() {
    return "trader" + kKeySeparator + "platforms";
}

std::string storeKeyInitInfos(const std::string& traderStoreKey) {
    return traderStoreKey + kKeySeparator + "initInfos";
}

std::string storeKeyFeeRef(const std::string& traderStoreKey) {
    return "trader" + kKeySeparator + traderStoreKey + kKeySeparator + "feeRef";
}

CGdbmContext::~CGdbmContext() {
    if (m_pFile != nullptr) store::gdbm_close(m_pFile);
}

CPersistService::CPersistService() : CPersistService(Timings()) {}

CPersistService::CPersistService(Timings timings, Clock clock)
    : m_timings(timings),
      m_clock(clock ? std::move(clock) : Clock(systemSeconds)),
      m_loop("krPersist", utils::EOnThrow::EndProcess),
      m_ioService(m_loop.io()),
      m_timer(m_ioService) {}

CPersistService::~CPersistService() {
    m_loop.stop();
}

std::string CPersistService::storeFolder() {
    const std::string appData = utils::getAppDataFolder();
    if (appData.empty()) return std::string();
    return appData + "/DuDizirArevov/data/";
}

bool CPersistService::init() {
    m_loop.start();
    openStore(STORE_TRADE_DATA, true);
    openStore(STORE_SETTLEMENT, false);
    // The timer is only ever touched on the worker thread.
    boost::asio::post(m_ioService, [this] { armTimer(m_timings.firstCheck); });
    return true;
}

void CPersistService::armTimer(std::chrono::milliseconds delay) {
    m_timer.expires_after(delay);
    m_timer.async_wait([this](const boost::system::error_code& ec) { onTimer(ec); });
}

void CPersistService::onTimer(const boost::system::error_code& ec) {
    if (ec) return;
    openStore(STORE_TRADE_DATA, true);
    openStore(STORE_SETTLEMENT, false);
    reorganizeStore(STORE_TRADE_DATA);
    reorganizeStore(STORE_SETTLEMENT);
    armTimer(m_timings.recheck);
}

CGdbmContext* CPersistService::getContext(const std::string& storeName) {
    std::lock_guard<std::mutex> lock(m_storesMutex);
    std::unique_ptr<CGdbmContext>& context = m_mapStores[storeName];
    if (!context) context = std::make_unique<CGdbmContext>();
    return context.get();
}

CGdbmContext* CPersistService::findContext(const std::string& storeName) {
    std::lock_guard<std::mutex> lock(m_storesMutex);
    auto it = m_mapStores.find(storeName);
    return it == m_mapStores.end() ? nullptr : it->second.get();
}

void CPersistService::openStore(const std::string& storeName, bool bDateCheck) {
    CGdbmContext* context = getContext(storeName);
    std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
    if (context->m_pFile == nullptr) {
        const std::string folder = storeFolder();
        if (folder.empty()) {
            utils::logStdFile(utils::LOG_ERROR, "open store %s failed: no application-data folder",
                              storeName.c_str());
            return;
        }
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) {
            std::filesystem::create_directories(folder, ec);
            if (ec) {
                utils::logStdFile(utils::LOG_ERROR, "create store folder %s failed: %s", folder.c_str(),
                                  ec.message().c_str());
                return;
            }
        }
        const std::string path = folder + storeName + ".dat";
        context->m_pFile =
            store::gdbm_open(path.c_str(), STORE_BLOCK_SIZE, STORE_OPEN_FLAGS, STORE_FILE_MODE, nullptr);
        if (context->m_pFile == nullptr) {
            utils::logStdFile(utils::LOG_ERROR, "open store %s failed: error %d", path.c_str(),
                              store::gdbm_last_error());
            return;
        }
        store::gdbm_defer_sync(context->m_pFile);
        std::lock_guard<std::mutex> commit(context->m_commitMutex);
        context->m_fd = store::gdbm_fdesc(context->m_pFile);
        context->m_compactedSize = store::gdbm_file_size(context->m_pFile);
    }
    if (bDateCheck) checkTradeDate(storeName);
}

void CPersistService::checkTradeDate(const std::string& storeName) {
    const std::int64_t now = m_clock();
    const int today = utils::timeToYmd(&now);
    auto dated = [today] {
        bson::BSONObjBuilder b;
        b.append(STORE_KEY_TRADE_DATE, today);
        return b.obj();
    };
    const bson::BSONObj stored = get(STORE_KEY_TRADE_DATE, storeName);
    if (stored.isEmpty()) {
        put(STORE_KEY_TRADE_DATE, storeName, dated());
        return;
    }
    if (stored[STORE_KEY_TRADE_DATE].numberInt() < today) {
        utils::logStdFile(utils::LOG_INFO, "%s", "clear gdbm datas ");
        clearStore(storeName);
        put(STORE_KEY_TRADE_DATE, storeName, dated());
    }
}

void CPersistService::clearStore(const std::string& storeName) {
    CGdbmContext* context = findContext(storeName);
    if (context == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
    if (context->m_pFile == nullptr) return;
    store::gdbm_clear_error();
    // A key that a pass could not delete is tried again; the store must end empty.
    bool deleted = false;
    for (int pass = 0; pass < 3; ++pass) {
        const std::vector<std::string> keys = allKeys(context->m_pFile);
        if (keys.empty()) break;
        for (const std::string& key : keys) deleted |= store::gdbm_delete(context->m_pFile, keyDatum(key)) == 0;
    }
    // One flush for all the deletes.
    if (deleted) awaitDurable(storeName, context, noteWrite(storeName, context));
    store::CDatumHolder left(store::gdbm_firstkey(context->m_pFile));
    if (!left.isNone()) {
        utils::logStdFile(utils::LOG_ERROR, "clear store %s: records remain", storeName.c_str());
    }
}

void CPersistService::reorganizeStore(const std::string& storeName) {
    CGdbmContext* context = getContext(storeName);
    std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
    if (context->m_pFile == nullptr) return;
    {
        // The descriptor being flushed goes with the old file: no flush may be under way.
        std::unique_lock<std::mutex> commit(context->m_commitMutex);
        context->m_flushDone.wait(commit, [context] { return !context->m_bFlushing; });
        context->m_bCompactionQueued = false;
        if (store::gdbm_reorganize(context->m_pFile) != 0) {
            utils::logStdFile(utils::LOG_WARN, "reorganize store %s failed: error %d", storeName.c_str(),
                              store::gdbm_last_error());
        } else {
            // The copy that replaced the file was flushed whole: every update written is in it.
            context->m_fd = store::gdbm_fdesc(context->m_pFile);
            context->m_durable = context->m_written;
            context->m_flushDone.notify_all();
        }
        context->m_compactedSize = store::gdbm_file_size(context->m_pFile);
    }
}

std::uint64_t CPersistService::noteWrite(const std::string& storeName, CGdbmContext* context) {
    const std::int64_t size = store::gdbm_file_size(context->m_pFile);
    std::lock_guard<std::mutex> commit(context->m_commitMutex);
    const std::int64_t grown = size - context->m_compactedSize;
    if (!context->m_bCompactionQueued && grown > m_timings.compactionGrowth && grown > context->m_compactedSize) {
        context->m_bCompactionQueued = true;
        boost::asio::post(m_ioService, [this, storeName] { reorganizeStore(storeName); });
    }
    return ++context->m_written;
}

bool CPersistService::awaitDurable(const std::string& storeName, CGdbmContext* context, std::uint64_t ticket) {
    std::unique_lock<std::mutex> commit(context->m_commitMutex);
    while (context->m_durable < ticket) {
        if (context->m_bFlushing) {
            context->m_flushDone.wait(commit);
            continue;
        }
        // This thread flushes for every update written so far.
        context->m_bFlushing = true;
        const std::uint64_t from = context->m_durable;
        const std::uint64_t upTo = context->m_written;
        const int fd = context->m_fd;
        commit.unlock();
        int rc;
        do {
            rc = ::fdatasync(fd);
        } while (rc != 0 && errno == EINTR);
        const int err = errno;
        commit.lock();
        if (rc != 0) {
            utils::logStdFile(utils::LOG_ERROR, "store %s: flush failed: %s", storeName.c_str(), std::strerror(err));
            context->m_failedFlushes.emplace_back(from, upTo);
        }
        context->m_durable = std::max(context->m_durable, upTo);
        context->m_bFlushing = false;
        context->m_flushDone.notify_all();
    }
    for (const auto& failed : context->m_failedFlushes)
        if (ticket > failed.first && ticket <= failed.second) return false;
    return true;
}

bool CPersistService::put(const std::string& key, const std::string& storeName, const bson::BSONObj& value) {
    CGdbmContext* context = findContext(storeName);
    if (context == nullptr) return false;
    std::uint64_t ticket;
    {
        std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
        if (context->m_pFile == nullptr) return false;
        const store::datum bytes = store::makeDatum(value.objdata(), static_cast<std::size_t>(value.objsize()));
        // A record saved again unchanged costs no write: it is durable once the updates written so far are.
        if (store::gdbm_holds(context->m_pFile, keyDatum(key), bytes)) {
            std::lock_guard<std::mutex> commit(context->m_commitMutex);
            ticket = context->m_written;
        } else if (store::gdbm_store(context->m_pFile, keyDatum(key), bytes, store::kStoreReplace) != 0) {
            if (store::gdbm_last_error() == store::kErrFileSeek) {
                utils::logStdFile(utils::LOG_ERROR,
                                  "store %s: update of %s (%d bytes) refused: the file would pass its offset "
                                  "limit of %lld bytes",
                                  storeName.c_str(), key.c_str(), value.objsize(), store::kFileOffsetLimit);
            }
            return false;
        } else {
            ticket = noteWrite(storeName, context);
        }
    }
    return awaitDurable(storeName, context, ticket);
}

void CPersistService::runWithStoresLocked(const std::function<void()>& fn) {
    // Contexts are never erased: their pointers stay valid once the map lock is released, and no
    // store lock is taken under the map lock.
    std::vector<CGdbmContext*> contexts;
    {
        std::lock_guard<std::mutex> stores(m_storesMutex);
        for (auto& entry : m_mapStores) contexts.push_back(entry.second.get());
    }
    std::vector<std::unique_lock<std::recursive_mutex>> locks;
    for (CGdbmContext* context : contexts) locks.emplace_back(context->m_mutex);
    if (fn) fn();
}

bson::BSONObj CPersistService::get(const std::string& key, const std::string& storeName) {
    CGdbmContext* context = findContext(storeName);
    if (context == nullptr) return bson::BSONObj();
    std::lock_guard<std::recursive_mutex> lock(context->m_mutex);
    if (context->m_pFile == nullptr) return bson::BSONObj();
    store::CDatumHolder value(store::gdbm_fetch(context->m_pFile, keyDatum(key)));
    if (value.isNone()) return bson::BSONObj();
    try {
        return bson::BSONObj::fromBuffer(value.data(), static_cast<std::size_t>(value.size()));
    } catch (const bson::BSONException&) {
        utils::logStdFile(utils::LOG_ERROR, "store %s: damaged value of %d bytes under key %s",
                          storeName.c_str(), value.size(), key.c_str());
        return bson::BSONObj();
    }
}

}  // namespace zaduviriv

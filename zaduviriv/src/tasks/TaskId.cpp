#include "tasks/TaskId.h"

#include <utility>

#include "store/PersistService.h"
#include "utils/BsonUtils.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

CTaskIdCounter::CTaskIdCounter() : CTaskIdCounter(*CPersistService::instance()) {}

CTaskIdCounter::CTaskIdCounter(CPersistService& persist)
    : CTaskIdCounter([&persist] { return persist.get(kMaxTaskIdKey, STORE_TRADE_DATA); },
                     // Deferred: an id is seen outside only in a push or order that waits for the
                     // store's flush, which writes the counter first.
                     [&persist](const bson::BSONObj& doc) {
                         return persist.putDeferred(kMaxTaskIdKey, STORE_TRADE_DATA, doc);
                     }) {}

CTaskIdCounter::CTaskIdCounter(Load load, Save save) : m_load(std::move(load)), m_save(std::move(save)) {}

std::int64_t CTaskIdCounter::allocate() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bLoaded) {
        // A missing or unreadable record starts the count from 0.
        std::int64_t stored = 0;
        bson::BSONObj doc = m_load();
        if (!doc.isEmpty() && !utils::getBsonInt64(doc, stored, kMaxTaskIdKey)) stored = 0;
        m_nMaxId = stored;
        m_bLoaded = true;
    }
    const std::int64_t id = ++m_nMaxId;
    bson::BSONObjBuilder b;
    b.append(kMaxTaskIdKey, static_cast<long long>(id));
    if (!m_save(b.obj()))
        utils::logStdFile(utils::LOG_ERROR, "save max_task_id failed, task id %lld", static_cast<long long>(id));
    return id;
}

std::int64_t allocateTaskId() {
    static CTaskIdCounter s_counter;
    return s_counter.allocate();
}

}  // namespace zaduviriv

// Public header of trading.
// Order-task ids: one process-wide counter whose highest id is kept in the trade-data store, so
// ids are unique within the process and keep growing across restarts of the same trading day.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "net/bson/bson.h"

namespace zaduviriv {

class CPersistService;

// The store key of the highest id handed out, and its field: {"max_task_id": int64}.
inline constexpr const char* kMaxTaskIdKey = "max_task_id";

class CTaskIdCounter {
public:
    // Reads the stored document (empty when there is none); writes one, false on failure.
    using Load = std::function<bson::BSONObj()>;
    using Save = std::function<bool(const bson::BSONObj&)>;

    // Keeps its highest id in "KrTradeData" of the process's persistence service, or of the
    // one given (which must outlive the counter).
    CTaskIdCounter();
    explicit CTaskIdCounter(CPersistService& persist);
    CTaskIdCounter(Load load, Save save);

    // The next id. The first call loads the stored highest id (0 when there is none); every id is
    // written to the store before it is returned. A failed write is logged and the id still
    // returned: the counter in memory keeps ids unique within the process.
    std::int64_t allocate();

private:
    std::mutex m_mutex;
    Load m_load;
    Save m_save;
    bool m_bLoaded = false;
    std::int64_t m_nMaxId = 0;
};

// The next order-task id from the process-wide counter; any thread. Holders of a 32-bit task id
// keep its low 32 bits.
std::int64_t allocateTaskId();

}  // namespace zaduviriv

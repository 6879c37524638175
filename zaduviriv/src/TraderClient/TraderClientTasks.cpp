/*
 * Builds a task for a detail record and its book under the client lock, with m_taskFactory taking
 * precedence over makeTask when set.
 */
#include "TraderClient/TraderClient.h"

#include "tasks/Task.h"

namespace zaduviriv {

std::shared_ptr<Task> CTraderClient::newTask(const std::shared_ptr<CFtTaskDetail>& detail,
                                             const std::shared_ptr<CTraderInstrumentRef>& book) {
    std::lock_guard lock(m_clientLock);
    if (m_taskFactory) return m_taskFactory(sharedSelf(), detail, book);
    return makeTask(sharedSelf(), detail, book);
}

}  // namespace zaduviriv

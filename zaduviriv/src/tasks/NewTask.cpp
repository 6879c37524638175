/*
 * Stamps a new identity on a task whose account is already filled in; the id comes first because
 * the tag key is built from it.
 */
#include "tasks/NewTask.h"

#include <cstdint>
#include <ctime>
#include <string>

#include "tasks/TaskId.h"

namespace zaduviriv {

void initNewTask(CFtTaskDetail& task) {
    task.m_nTaskId = static_cast<int>(static_cast<std::uint32_t>(allocateTaskId()));
    task.m_strTagKey = task.m_accountInfo.toKey() + kKeySeparator + std::to_string(task.m_nTaskId);
    task.m_nBusinessNum = 0;
    task.m_eStatus = TASK_WAITING;
    task.m_startTime = static_cast<int>(std::time(nullptr));
}

}  // namespace zaduviriv

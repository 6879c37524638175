// Internal to projects/: helpers the project's sources share.
#pragma once

#include <cstdint>

#include "records/TaskRecords.h"
#include "utils/TimeUtils.h"

namespace zaduviriv {
namespace projects {

// Seconds since 1970, low 32 bits: the unit of every group and task time.
inline int nowTime() {
    return static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(utils::nowSeconds())));
}

// The project's copy of a task whose account was taken out of the project ends abnormally.
inline void markRemovedFromProject(CFtTaskDetail& task) {
    task.m_strMsg = "异常任务, 账号被移出项目";
    task.m_eStatus = TASK_ABNORMAL;
    task.m_endTime = nowTime();
}

}  // namespace projects
}  // namespace zaduviriv

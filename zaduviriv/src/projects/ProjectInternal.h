// Internal to projects/: helpers the project's sources share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/TaskRecords.h"
#include "records/TradeConfig.h"
#include "utils/TimeUtils.h"

namespace zaduviriv {
namespace projects {

// Seconds since 1970, low 32 bits: the unit of every group and task time.
inline int nowTime() {
    return static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(utils::nowSeconds())));
}

// The project's users: the order-giving users in order, then the closer when there is one (a
// closer who also gives orders comes twice).
inline std::vector<std::string> projectUsers(const CFtProjectConfig& config) {
    std::vector<std::string> users = config.m_vUsers;
    if (!config.m_strOwner.empty()) users.push_back(config.m_strOwner);
    return users;
}

// The project's copy of a task whose account was taken out of the project ends abnormally.
inline void markRemovedFromProject(CFtTaskDetail& task) {
    task.m_strMsg = "异常任务, 账号被移出项目";
    task.m_eStatus = TASK_ABNORMAL;
    task.m_endTime = nowTime();
}

}  // namespace projects
}  // namespace zaduviriv

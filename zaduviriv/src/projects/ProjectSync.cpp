#include "projects/Project.h"

#include <algorithm>
#include <limits>

#include "TraderClient/TraderClient.h"
#include "projects/ProjectInternal.h"
#include "records/OrderRules.h"

// Task groups and the tasks in the sub-accounts kept in step: the group's state handed to the
// tasks, every task change taken back into its group, and the group's status derived from them.

namespace zaduviriv {

void CFtProject::applyTaskGroup(const TaskGroupPtr& group) {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    markGroupChanged(group->m_nGroupId);
    saveTaskGroups();
    // syncTask may change the group's tasks: walk a copy, whose tasks move on into the books (the
    // one copy a task takes on its way there).
    std::vector<CFtTaskDetail> tasks = group->m_vTasks;
    for (CFtTaskDetail& task : tasks)
        if (findProjectClient(m_strOwner, task.m_accountInfo)) syncTask(std::move(task));
    pushTaskGroup(-1, *group);
}

void CFtProject::syncTask(CFtTaskDetail task) {
    if (task.m_strProjectName != m_strProjectName) return;
    const auto client = findProjectClient(m_strOwner, task.m_accountInfo);
    if (!client) return;
    const std::string& subAccount = task.m_accountInfo.m_strSubAccount;

    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    const TaskGroupPtr group = findTaskGroup(task.m_nGroupId);
    if (projectHasAccount(*getConfig(), task.m_accountInfo)) {
        if (!group) {
            client->removeTask(task.m_nTaskId, subAccount);
            return;
        }
        // The operations the task missed, in the group's order.
        const int last = task.m_vOpRecords.empty() ? 0 : task.m_vOpRecords.back().m_nOpId;
        const int taskId = task.m_nTaskId;
        const std::string account = subAccount;
        // One hold of the client's lock for the task's updates: each call would take it again,
        // and under load every taking of it is a wait.
        std::lock_guard held(client->clientLock());
        if (group->m_eStatus == TASK_WAITING || group->m_eStatus == TASK_SUBMITTING) {
            task.m_strLastOpUser = group->m_strNextUser;
            task.m_strMsg = group->m_strMsg;
            task.m_eStatus = group->m_eStatus;
            client->updateOrderTask(account, std::move(task));
        }
        for (const CFtTaskOpRecord& record : group->m_vOpRecords)
            if (record.m_nOpId > last) client->updateTask(taskId, account, record);
        return;
    }
    if (group) {
        const auto own = std::find_if(group->m_vTasks.begin(), group->m_vTasks.end(),
                                      [&](const CFtTaskDetail& t) { return t.m_nTaskId == task.m_nTaskId; });
        if (own != group->m_vTasks.end()) {
            markGroupChanged(group->m_nGroupId);
            projects::markRemovedFromProject(*own);
            updateGroupStatus(*group);
            saveTaskGroups();
            pushTaskGroup(task.m_nTaskId, *group);
        }
    }
    client->removeTask(task.m_nTaskId, subAccount);
}

void CFtProject::updateGroupStatus(CFtTaskGroupDetail& group) {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    markGroupChanged(group.m_nGroupId);
    if (group.m_vTasks.size() == 1) {
        const CFtTaskDetail& task = group.m_vTasks.front();
        if (group.m_eStatus < task.m_eStatus || (group.m_eStatus == task.m_eStatus && group.m_eStatus != TASK_WAITING)) {
            group.m_strMsg = task.m_strMsg;
            group.m_eStatus = task.m_eStatus;
            group.m_startTime = task.m_startTime;
            group.m_endTime = task.m_endTime;
            group.m_cencelTime = task.m_cencelTime;
            group.m_nBusinessNum = task.m_nBusinessNum;
        }
        return;
    }

    // Unset volumes count as nothing; the sum saturates.
    int64_t traded = 0;
    for (const CFtTaskDetail& task : group.m_vTasks)
        if (!utils::isUnset(task.m_nBusinessNum)) traded += task.m_nBusinessNum;
    group.m_nBusinessNum = static_cast<int>(
        std::clamp<int64_t>(traded, std::numeric_limits<int>::min(), std::numeric_limits<int>::max() - 1));
    if (group.m_eStatus > TASK_CANCELLING) return;

    bool anyAbnormal = false;
    bool anyCancelled = false;
    bool sameMessage = true;
    std::string message;
    bool haveLastUser = false;
    bool sameLastUser = true;
    std::string lastUser;
    for (std::size_t i = 0; i < group.m_vTasks.size(); ++i) {
        const CFtTaskDetail& task = group.m_vTasks[i];
        if (task.m_eStatus <= TASK_CANCELLING) return;
        anyAbnormal = anyAbnormal || task.m_eStatus == TASK_ABNORMAL;
        anyCancelled = anyCancelled || task.m_eStatus == TASK_CANCELLED;
        if (i == 0)
            message = task.m_strMsg;
        else if (task.m_strMsg != message)
            sameMessage = false;
        if (!task.m_vOpRecords.empty() && !group.m_vOpRecords.empty() &&
            task.m_vOpRecords.back().m_nOpId >= group.m_vOpRecords.back().m_nOpId) {
            const std::string& user = task.m_vOpRecords.back().m_strUser;
            if (!haveLastUser) {
                haveLastUser = true;
                lastUser = user;
            } else if (user != lastUser) {
                sameLastUser = false;
            }
        }
    }

    group.m_endTime = projects::nowTime();
    if (anyAbnormal)
        group.m_eStatus = TASK_ABNORMAL;
    else if (anyCancelled || group.m_eStatus == TASK_CANCELLING)
        group.m_eStatus = TASK_CANCELLED;
    else
        group.m_eStatus = TASK_FINISHED;
    group.m_strMsg = sameMessage && !group.m_vTasks.empty() ? message : taskStatusText(group.m_eStatus);
    if (group.m_eStatus == TASK_CANCELLED && haveLastUser && sameLastUser) group.m_strTerminator = lastUser;
}

void CFtProject::onTaskDetail(const std::shared_ptr<CFtTaskDetail>& task) {
    if (!task || !projectHasAccount(*getConfig(), task->m_accountInfo)) return;
    // The signal hands every slot the same fresh copy, which no slot changes: the strand reads it
    // as it is rather than copying it again.
    std::shared_ptr<const CFtTaskDetail> record = task;
    if (m_bActive) postWork("doTaskDetail", [this, record = std::move(record)] { doTaskDetail(*record); });
}

void CFtProject::doTaskDetail(const CFtTaskDetail& task) {
    if (task.m_strProjectName != m_strProjectName) return;
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    const TaskGroupPtr group = findTaskGroup(task.m_nGroupId);
    if (!group) return;
    const auto own = std::find_if(group->m_vTasks.begin(), group->m_vTasks.end(),
                                  [&](const CFtTaskDetail& t) { return t.m_nTaskId == task.m_nTaskId; });
    if (own == group->m_vTasks.end()) return;
    // An ended group takes nothing from a report that repeats its task (an ended task reports
    // again as its book lets it go): it stays as saved and pushed.
    if (group->m_eStatus > TASK_CANCELLING && *own == task) return;
    bool changed = own->m_eStatus != task.m_eStatus;
    markGroupChanged(group->m_nGroupId);
    *own = task;
    if (group->m_vTasks.size() == 1 && group->m_eStatus < task.m_eStatus) changed = true;
    updateGroupStatus(*group);
    // Read after the group took the task's status, so the push that ends it names who ended it.
    if (group->m_vTasks.size() == 1 && group->m_eStatus >= TASK_CANCELLED) group->m_strTerminator = task.m_strCloser;
    // Progress alone is pushed, not saved.
    if (group->m_eStatus > TASK_CANCELLING || changed) saveTaskGroupsSoon();
    pushTaskGroup(task.m_nTaskId, *group);
}

void CFtProject::onTaskRestored(const CFtTaskDetail& task) {
    if (!m_bActive) return;
    postWork("syncTask", [this, task]() mutable {
        // A task restored at a login reports while its book still drops task changes (the
        // client's initialisation is not done), so its group takes the restored state from here.
        if (projectHasAccount(*getConfig(), task.m_accountInfo) && restoredTaskDiffers(task)) doTaskDetail(task);
        syncTask(std::move(task));
    });
}

bool CFtProject::restoredTaskDiffers(const CFtTaskDetail& task) {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    const TaskGroupPtr group = findTaskGroup(task.m_nGroupId);
    if (!group) return false;
    for (const CFtTaskDetail& own : group->m_vTasks)
        if (own.m_nTaskId == task.m_nTaskId)
            return own.m_eStatus != task.m_eStatus || own.m_nBusinessNum != task.m_nBusinessNum ||
                   own.m_strMsg != task.m_strMsg;
    return false;
}

void CFtProject::onTradeDateChanged(const CAccountInfo& account, const std::string& tradingDay) {
    if (!projectHasAccount(*getConfig(), account) || !m_bActive) return;
    postWork("doTradeDateChanged", [this, account, tradingDay] { doTradeDateChanged(account, tradingDay); });
}

void CFtProject::doTradeDateChanged(const CAccountInfo& account, const std::string&) {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    const std::string key = account.toKey();
    for (auto it = m_taskGroups.begin(); it != m_taskGroups.end();) {
        std::vector<CFtTaskDetail>& tasks = it->second->m_vTasks;
        tasks.erase(std::remove_if(tasks.begin(), tasks.end(),
                                   [&](const CFtTaskDetail& t) { return t.m_accountInfo.toKey() == key; }),
                    tasks.end());
        it = tasks.empty() ? m_taskGroups.erase(it) : std::next(it);
    }
    markAllGroupsChanged();
    saveTaskGroups();
}

}  // namespace zaduviriv

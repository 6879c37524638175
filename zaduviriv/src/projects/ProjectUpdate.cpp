/*
 * Moves task groups through their states under one recursive lock, which lets an accept call the
 * hand-over and the hand-over call the run or the rejection. An operation reaches
 * doUpdateTaskGroup, takes a record id, is checked against the group's current status, and is then
 * recorded and passed to applyTaskGroup. When a user comes or goes, the groups waiting for that
 * user go through transmitToNextUser, which checks the project and its accounts before the
 * off-line rule. Operations on a single task go to the trading client instead, but take their ids
 * from the group's counter.
 */
#include "projects/Project.h"

#include <algorithm>

#include "TraderClient/TraderClient.h"
#include "projects/ProjectInternal.h"
#include "projects/ProjectSession.h"
#include "records/OrderRules.h"
#include "utils/LogCenter.h"

// The task-group state machine: the operations users and the system apply to a group, the
// hand-over of a waiting group to its next user or the off-line rule, the users coming and going,
// and the operations sent straight to single tasks.

namespace zaduviriv {

namespace {

const char* const kNoTask = "未找到对应的任务！";

// The level-2 line of an applied group operation (group id, user).
const char* operationLine(int op) {
    // Abandon can share the default because doUpdateTaskGroup returns before logging when the
    // operation is unknown. Each format must keep %d before %s, the order in which the arguments
    // are passed.
    switch (op) {
        case TASK_OP_ACCEPT: return "Trader user update task group (%d) : Accepted by user %s.";
        case TASK_OP_REJECT: return "Trader user update task group (%d) : Rejected by user %s.";
        case TASK_OP_RUN: return "Trader user update task group (%d) : run by user %s.";
        case TASK_OP_CANCEL: return "Trader user update task group (%d) : stoped by user %s.";
        case TASK_OP_PAUSE: return "Trader user update task group (%d) : pause by user %s.";
        case TASK_OP_RESUME: return "Trader user update task group (%d) : resume by user %s.";
        default: return "Trader user update task group (%d) : abandon by user %s.";
    }
}

CFtTaskOpRecord makeRecord(int opId, int op, const std::string& user, const std::string& reason, bool isGroup) {
    CFtTaskOpRecord record;
    record.m_nOpId = opId;
    record.m_eOperator = static_cast<ETaskOperator>(op);
    record.m_nTimeTag = projects::nowTime();
    record.m_strUser = user;
    record.m_strReason = reason;
    record.m_bIsGroup = isGroup;
    return record;
}

}  // namespace

void CFtProject::doUpdateTaskGroup(int groupId, int op, const std::string& user, const std::string& reason,
                                   bool report) {
    const TaskGroupPtr group = findTaskGroup(groupId);
    if (!group) {
        if (report) notifyUser(user, m_strProjectName, kNoTask);
        return;
    }
    // Held across the nested hand-over and run of an accept.
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    CFtTaskGroupDetail& g = *group;
    // A refused operation consumes its id too.
    markGroupChanged(groupId);
    // With the counter at 4, an accept takes id 5 and the run nested in it takes 6, yet the run is
    // appended first, so m_vOpRecords ends in 6, 5. The records are therefore not sorted by id.
    const CFtTaskOpRecord record = makeRecord(++g.m_nOpIdCounter, op, user, reason, true);
    const bool bySystem = user == kSystemUser;
    // Accept and reject need a waiting group and either its next user or the system; the other
    // operations are judged by status alone.
    const bool decides = (bySystem || user == g.m_strNextUser) && g.m_eStatus == TASK_WAITING;

    bool applied = true;
    switch (op) {
        case TASK_OP_ACCEPT:
            // The assignment inside the condition is intended: a refusal leaves applied false, and
            // the test after the switch then returns without a record or a call of applyTaskGroup.
            if (!(applied = decides)) break;
            if (!bySystem) g.m_strNextUser = user;
            // Normally runs the group: its run record stands before this accept record.
            tryTransmitTask(groupId);
            break;
        case TASK_OP_REJECT:
            if (!(applied = decides)) break;
            if (!bySystem) g.m_strNextUser = user;
            // After a rejection by the system this still names the user the group was waiting for,
            // since the system user is not written to m_strNextUser here; the operation record
            // names the system.
            g.m_strTerminator = g.m_strNextUser;
            g.m_eStatus = TASK_REJECTED;
            g.m_endTime = projects::nowTime();
            g.m_strMsg = reason.empty() ? "任务被" + user + "驳回" : reason;
            break;
        case TASK_OP_RUN:
            // Relies on the numeric order of the status constants: whatever is numbered below
            // TASK_RUNNING may run, so the place of a new constant decides which operations it
            // permits.
            if (!(applied = g.m_eStatus < TASK_RUNNING)) break;
            g.m_eStatus = TASK_RUNNING;
            g.m_strMsg = taskStatusText(TASK_RUNNING);
            break;
        case TASK_OP_CANCEL:
            // Cancelling takes two steps: this one sets the cancel time and the terminator, and a
            // later abandon sets the end time. A second cancel is refused, so it cannot overwrite
            // the first one's terminator and time.
            if (!(applied = g.m_eStatus < TASK_CANCELLING)) break;
            g.m_eStatus = TASK_CANCELLING;
            g.m_cencelTime = projects::nowTime();
            g.m_strTerminator = user;
            // The reason wins over the user here, while a pause prefers the user: reason "X" from
            // user "u" gives "任务撤销, 原因:X" for a cancel but "任务被u暂停" for a pause.
            g.m_strMsg = !reason.empty() ? "任务撤销, 原因:" + reason
                         : !user.empty() ? "任务被" + user + "撤销"
                                         : taskStatusText(TASK_CANCELLING);
            break;
        case TASK_OP_PAUSE:
            if (!(applied = g.m_eStatus == TASK_RUNNING)) break;
            g.m_eStatus = TASK_PAUSED;
            g.m_strMsg = !user.empty() ? "任务被" + user + "暂停" : !reason.empty() ? reason : std::string("暂停");
            break;
        case TASK_OP_RESUME:
            if (!(applied = g.m_eStatus == TASK_PAUSED)) break;
            g.m_eStatus = TASK_RUNNING;
            g.m_strMsg = taskStatusText(TASK_RUNNING);
            break;
        case TASK_OP_ABANDON:
            if (!(applied = g.m_eStatus == TASK_CANCELLING)) break;
            g.m_eStatus = TASK_CANCELLED;
            g.m_endTime = projects::nowTime();
            g.m_strMsg = "任务被" + user + "放弃";
            break;
        default: applied = false; break;
    }
    if (!applied) return;
    KR_LOG(utils::LOG_INFO, operationLine(op), groupId, user.c_str());
    // An accept is recorded even when its nested hand-over ended in a rejection, because applied
    // was settled before that call; a rejected group can thus have an accept as its last record.
    g.m_vOpRecords.push_back(record);
    applyTaskGroup(group);
}

// The project status and the accounts of the group's tasks; a group that may not order is
// rejected by the system user. True when it may order.
bool CFtProject::checkHandOver(const CFtTaskGroupDetail& group, const CFtProjectConfig& config, bool report) {
    // Tested before the accounts, so a project with a non-zero status gives that as the reason
    // even if an account is missing too. The rejection takes effect only on a waiting group, but
    // the result is false either way.
    if (config.m_nStatus != 0) {
        doUpdateTaskGroup(group.m_nGroupId, TASK_OP_REJECT, kSystemUser,
                          "项目" + projectStatusName(config) + ", 取消下单！", report);
        return false;
    }
    for (const CFtTaskDetail& task : group.m_vTasks) {
        // The first account outside the project rejects the whole group: if the second of three
        // tasks fails, the third is not examined.
        if (projectHasAccount(config, task.m_accountInfo)) continue;
        const std::string name = task.m_accountInfo.getAccountName();
        KR_LOG(utils::LOG_INFO, "Trade user try transmit task (%d) : account %s not in project, can not order.",
               group.m_nGroupId, name.c_str());
        doUpdateTaskGroup(group.m_nGroupId, TASK_OP_REJECT, kSystemUser, "项目不包含账号" + name + ", 取消下单！",
                          report);
        return false;
    }
    return true;
}

// Runs the group as the system user once checkHandOver passes. It is reached from an accept and
// from off-line rule 0, and in the second case no accept record exists.
void CFtProject::tryTransmitTask(int groupId) {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    const TaskGroupPtr group = findTaskGroup(groupId);
    if (!group || group->m_eStatus > TASK_WAITING) return;
    // The shared pointer keeps the configuration alive for the whole call; config is only a
    // reference into it.
    const std::shared_ptr<const CFtProjectConfig> snapshot = getConfig();
    const CFtProjectConfig& config = *snapshot;
    if (config.m_nStatus != 0)
        KR_LOG(utils::LOG_INFO, "Trade user try transmit task (%d) : project_status=%d, can not order.", groupId,
               config.m_nStatus);
    if (!checkHandOver(*group, config, false)) return;
    KR_LOG(utils::LOG_INFO, "Trade user try transmit task (%d) : the last user accepted task, about to order.",
           groupId);
    doUpdateTaskGroup(groupId, TASK_OP_RUN, kSystemUser, std::string(), false);
}

// Serves both arrivals and departures. A next user with a connection leaves the group waiting for
// a decision, but the project checks come first, so a group that may no longer order is rejected
// even then.
void CFtProject::transmitToNextUser(const TaskGroupPtr& group) {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    const int groupId = group->m_nGroupId;
    KR_LOG(utils::LOG_INFO, "Trader user do try transmit task (%d).", groupId);
    if (group->m_eStatus > TASK_WAITING) return;
    const std::shared_ptr<const CFtProjectConfig> snapshot = getConfig();
    const CFtProjectConfig& config = *snapshot;
    const std::string nextUser = group->m_strNextUser;
    KR_LOG(utils::LOG_INFO,
           "Trade user update task (%d) : project status = (%d), next user %s is off-line, off_line_rule=%d.", groupId,
           config.m_nStatus, nextUser.c_str(), config.m_nOffLineRule);
    if (!checkHandOver(*group, config, true)) return;

    // A session without any connection counts as off line.
    const IProjectSession* session = sessionOf(nextUser);
    if (session && session->hasAddresses()) {
        KR_LOG(utils::LOG_INFO, "Trade user update task (%d) : next user %s is on-line.", groupId, nextUser.c_str());
        return;
    }
    // Rule 0 runs the group without the user's decision, rule 1 keeps it waiting and changes only
    // its message, with no operation record, and rule 2 or an unknown value rejects it.
    switch (config.m_nOffLineRule) {
        case 0: tryTransmitTask(groupId); break;
        case 1:
            group->m_strMsg = "用户" + nextUser + "不在线, 等待其登录！";
            applyTaskGroup(group);
            break;
        case 2:
            doUpdateTaskGroup(groupId, TASK_OP_REJECT, kSystemUser, "用户" + nextUser + "不在线, 任务被驳回！", true);
            break;
        default: doUpdateTaskGroup(groupId, TASK_OP_REJECT, kSystemUser, "不合法的离线策略！", true); break;
    }
}

// Sends op in the system's name to the groups that user started, or to those of every sponsor
// except the system when user is the system itself. The first task alone tells whether a group is
// stop-loss, so the empty test must stay ahead of front().
void CFtProject::pauseSponsorGroups(int op, const std::string& user, const std::string& reason) {
    for (const TaskGroupPtr& group : getTaskGroups()) {
        if (group->m_strProjectName != m_strProjectName || group->m_vTasks.empty()) continue;
        if (group->m_vTasks.front().m_param.m_bIsStopLoss || group->m_eStatus >= TASK_CANCELLING) continue;
        if (group->m_strSponsor == kSystemUser) continue;
        if (group->m_strSponsor == user || user == kSystemUser)
            updateTaskGroup(group->m_nGroupId, op, kSystemUser, reason);
    }
}

// The groups waiting for the user's decision (the groups themselves), in id order.
std::vector<CFtProject::TaskGroupPtr> CFtProject::groupsWaitingFor(const std::string& user) {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    std::vector<TaskGroupPtr> waiting;
    for (const auto& entry : m_taskGroups)
        if (entry.second->m_eStatus == TASK_WAITING && entry.second->m_strNextUser == user)
            waiting.push_back(entry.second);
    return waiting;
}

void CFtProject::onUserOnlineWorker(const std::string& user) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
        for (const TaskGroupPtr& group : groupsWaitingFor(user)) {
            // An earlier hand-over in this walk may have moved it on.
            if (group->m_eStatus != TASK_WAITING) continue;
            group->m_strMsg = "任务审批中, 当前处理者: " + user;
            applyTaskGroup(group);
            transmitToNextUser(group);
        }
    }
    setUserOnlineForAccounts(user, true);
}

void CFtProject::onUserOfflineWorker(const std::string& user) {
    const std::shared_ptr<const CFtProjectConfig> snapshot = getConfig();
    const CFtProjectConfig& config = *snapshot;
    // Only the owner or the first listed user sets off the pause. The empty tests keep an unset
    // owner from matching an empty user name and front() from being called on an empty list.
    const bool closer = !config.m_strOwner.empty() && user == config.m_strOwner;
    const bool firstOrderGiver = !config.m_vUsers.empty() && user == config.m_vUsers.front();
    if (closer || firstOrderGiver) pauseSponsorGroups(TASK_OP_PAUSE, user, "发起者" + user + "未确认, 暂缓下单！");
    {
        std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
        // No status test is needed before this call, unlike in onUserOnlineWorker, because nothing
        // is written to the group first and transmitToNextUser returns by itself once a group is
        // past waiting.
        for (const TaskGroupPtr& group : groupsWaitingFor(user)) transmitToNextUser(group);
    }
    setUserOnlineForAccounts(user, false);
}

void CFtProject::doUpdateTask(const CFtTaskDetail& task, int op, const std::string& user, const std::string& reason,
                              bool report) {
    const auto client = findProjectClient(m_strOwner, task.m_accountInfo);
    if (!client) {
        if (report) notifyUser(user, m_strProjectName, "未找到对应的账号信息！");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    const TaskGroupPtr group = findTaskGroup(task.m_nGroupId);
    // Only a task of this group on that very account: the record comes from the client.
    const std::string key = task.m_accountInfo.toKey();
    // The id and the account key must both match: holding task 7 on one account does not admit a
    // request for task 7 on another, or on another sub-account.
    const bool held = group && std::any_of(group->m_vTasks.begin(), group->m_vTasks.end(), [&](const CFtTaskDetail& t) {
                          return t.m_nTaskId == task.m_nTaskId && t.m_accountInfo.toKey() == key;
                      });
    if (!held) {
        if (report) notifyUser(user, m_strProjectName, kNoTask);
        return;
    }
    KR_LOG(utils::LOG_INFO, "Trader user update task (%d) : operator(%d) by user %s reason %s.", task.m_nTaskId, op,
           user.c_str(), reason.c_str());
    markGroupChanged(group->m_nGroupId);
    const CFtTaskOpRecord record = makeRecord(++group->m_nOpIdCounter, op, user, reason, false);
    // Saved before the task keeps the id: a restart must not hand it out again.
    saveTaskGroups();
    client->updateTask(task.m_nTaskId, task.m_accountInfo.m_strSubAccount, record);
}

void CFtProject::doCancelAll(const CAccountInfo& account, const std::string& user, const std::string& reason) {
    std::vector<CFtTaskDetail> tasks;
    const std::string key = account.toKey();
    {
        // Tasks are copied under the lock and sent after its release; doUpdateTask takes it again
        // and checks each task anew.
        std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
        for (const auto& entry : m_taskGroups) {
            if (entry.second->m_eStatus >= TASK_CANCELLING) continue;
            for (const CFtTaskDetail& task : entry.second->m_vTasks)
                if (task.m_accountInfo.toKey() == key) tasks.push_back(task);
        }
    }
    for (const CFtTaskDetail& task : tasks) doUpdateTask(task, TASK_OP_CANCEL, user, reason, false);
}

void CFtProject::doCancelAllByTaskGroup(const std::string& user) {
    std::vector<int> ids;
    {
        std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
        // Only ids are kept, and a group that starts cancelling before its turn is refused by the
        // status test of TASK_OP_CANCEL.
        for (const auto& entry : m_taskGroups)
            if (entry.second->m_eStatus < TASK_CANCELLING) ids.push_back(entry.second->m_nGroupId);
    }
    for (const int id : ids) doUpdateTaskGroup(id, TASK_OP_CANCEL, user, std::string(), false);
}

}  // namespace zaduviriv

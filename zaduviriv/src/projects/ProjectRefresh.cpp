#include "projects/Project.h"

#include <set>

#include "TraderClient/TraderClient.h"
#include "projects/ProjectInternal.h"

// The project and the trader clients of its accounts: the signals it listens to, connected when
// an account joins the configuration and disconnected when it leaves, with the account's tasks
// ended then.

namespace zaduviriv {

std::vector<boost::signals2::connection> CFtProject::connectClient(const std::shared_ptr<CTraderClient>& client) {
    // Each slot holds the project: a connected project lives while the client does.
    const std::shared_ptr<CFtProject> self = shared_from_this();
    std::vector<boost::signals2::connection> connections;
    connections.push_back(client->sigStopLoss.connect(
        [self](const CAccountInfo& account, const std::vector<CFtPlaceOrderParam>& orders, bool runAtOnce) {
            self->onStopLossCheck(account, orders, runAtOnce);
        }));
    connections.push_back(client->sigTaskStopLoss.connect([self](const CFtTaskDetail& task) { self->onTaskStopLoss(task); }));
    connections.push_back(client->sigTradeDateChanged.connect(
        [self](const CAccountInfo& account, const std::string& day) { self->onTradeDateChanged(account, day); }));
    connections.push_back(
        client->sigTaskDetail.connect([self](const std::shared_ptr<CFtTaskDetail>& task) { self->onTaskDetail(task); }));
    connections.push_back(client->sigTaskStarted.connect([self](const CFtTaskDetail& task) { self->onTaskRestored(task); }));
    return connections;
}

void CFtProject::refresh() {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    // One entry per trading account, whatever sub-accounts the configuration lists.
    std::set<CAccountInfo> wanted;
    const std::shared_ptr<const CFtProjectConfig> config = getConfig();
    for (CAccountInfo account : config->m_accounts) {
        account.m_strSubAccount.clear();
        wanted.insert(account);
    }
    std::vector<CAccountInfo> added;
    std::vector<CAccountInfo> removed;
    for (const CAccountInfo& account : wanted)
        if (m_connectedAccounts.count(account) == 0) added.push_back(account);
    for (const auto& entry : m_connectedAccounts)
        if (wanted.count(entry.first) == 0) removed.push_back(entry.first);

    for (const CAccountInfo& account : added) {
        // Without a client the account stays out, so the next refresh tries it again.
        if (auto client = findProjectClient(m_strOwner, account)) m_connectedAccounts[account] = connectClient(client);
    }

    // Base key of each removed account, with its client when it still has one.
    std::map<std::string, std::shared_ptr<CTraderClient>> removedKeys;
    for (const CAccountInfo& account : removed) {
        for (boost::signals2::connection& connection : m_connectedAccounts[account]) connection.disconnect();
        m_connectedAccounts.erase(account);
        removedKeys[account.toBaseKey()] = findProjectClient(m_strOwner, account);
    }

    // This project's unfinished tasks on a removed account are cancelled one by one in their
    // sub-accounts (other projects' tasks on the account go on) and end abnormally here.
    bool changed = false;
    std::vector<const CFtTaskGroupDetail*> unfinished;
    for (const auto& entry : m_taskGroups) {
        CFtTaskGroupDetail& group = *entry.second;
        if (group.m_eStatus > TASK_CANCELLING) continue;
        for (CFtTaskDetail& task : group.m_vTasks) {
            if (task.m_eStatus > TASK_CANCELLING) continue;
            const auto found = removedKeys.find(task.m_accountInfo.toBaseKey());
            if (found == removedKeys.end()) continue;
            markGroupChanged(group.m_nGroupId);
            if (found->second) {
                CFtTaskOpRecord record;
                record.m_nOpId = ++group.m_nOpIdCounter;
                record.m_eOperator = TASK_OP_CANCEL;
                record.m_nTimeTag = projects::nowTime();
                record.m_strUser = kSystemUser;
                record.m_strReason = "账号被移出项目";
                found->second->updateTask(task.m_nTaskId, task.m_accountInfo.m_strSubAccount, record);
            }
            projects::markRemovedFromProject(task);
            changed = true;
        }
        updateGroupStatus(group);
        unfinished.push_back(&group);
    }
    // Saved before the pushes: a client must not see an end that a restart would not find.
    if (changed) saveTaskGroups();
    for (const CFtTaskGroupDetail* group : unfinished) pushTaskGroup(-1, *group);
}

}  // namespace zaduviriv

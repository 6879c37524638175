#include "projects/Project.h"

#include <algorithm>

#include "projects/ProjectInternal.h"
#include "projects/ProjectSession.h"
#include "utils/LogCenter.h"

// Stop losses of the project's accounts: a stop-loss request becomes a task group of close orders
// given by the system user and run, and a task stop loss cancels its task.

namespace zaduviriv {

void CFtProject::onStopLossCheck(const CAccountInfo& account, const std::vector<CFtPlaceOrderParam>& orders,
                                 bool runAtOnce) {
    // Every project of the owner holding the account hears the request through its own connection.
    if (!projectHasAccount(*getConfig(), account) || !m_bActive) return;
    postWork("buildStopLossTaskGroup",
             [this, account, orders, runAtOnce] { buildStopLossTaskGroup(account, orders, runAtOnce); });
}

void CFtProject::buildStopLossTaskGroup(const CAccountInfo& account, const std::vector<CFtPlaceOrderParam>& orders,
                                        bool runAtOnce) {
    if (orders.empty()) return;
    std::vector<CFtTaskGroupParam> params;
    for (const CFtPlaceOrderParam& order : orders) {
        CFtTaskGroupParam param;
        param.account = {account};
        param.positionType = 1;
        param.weights = {1};
        param.param = order;
        params.push_back(param);
    }
    const std::shared_ptr<CFtProject> self = shared_from_this();
    try {
        doCreateTaskGroup(kSystemUser, params, 3, "止损",
                          [self, runAtOnce, account](int groupId) { self->createStopLossTask(runAtOnce, groupId, account); });
    } catch (...) {
        KR_LOG(utils::LOG_ERROR, "Project %s of %s : stop loss of %s failed : %s", m_strProjectName.c_str(),
               m_strOwner.c_str(), account.toKey().c_str(), utils::exceptionText());
    }
}

void CFtProject::createStopLossTask(bool runAtOnce, int groupId, const CAccountInfo& account) {
    if (groupId == -1) return;
    KR_LOG(utils::LOG_INFO, "create stop loss task %d", groupId);
    sendAccountMessage(account, "账号" + account.getAccountName() + "在项目" + m_strProjectName +
                                    "中触发止损, 产生止损任务" + std::to_string(groupId) + "！");
    if (runAtOnce)
        doUpdateTaskGroup(groupId, TASK_OP_RUN, kSystemUser, "止损", false);
    else
        tryTransmitTask(groupId);
}

void CFtProject::sendAccountMessage(const CAccountInfo& account, const std::string& text) {
    // This project's users once each; other projects holding the account send their own.
    std::vector<std::string> told;
    for (const std::string& user : projects::projectUsers(*getConfig())) {
        if (std::find(told.begin(), told.end(), user) != told.end()) continue;
        told.push_back(user);
        if (IProjectSession* session = sessionOf(user)) session->onSendMsg(account, text);
    }
}

void CFtProject::onTaskStopLoss(const CFtTaskDetail& task) {
    if (!projectHasAccount(*getConfig(), task.m_accountInfo) || !m_bActive) return;
    postWork("runSystemTaskOp", [this, task] { runSystemTaskOp(task); });
}

void CFtProject::runSystemTaskOp(const CFtTaskDetail& task) { updateTask(task, TASK_OP_CANCEL, kSystemUser, "止损"); }

}  // namespace zaduviriv

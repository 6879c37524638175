/*
 * Stands in for an order task: an event is noted in calls and then answered by the function the
 * test has set, or by false. operate() and cancel() change the shared task record directly, so
 * whoever holds that record sees the effect. The factory hands such tasks to a client and keeps
 * them by id for the test to find.
 */
#include "FakeScriptedTask.h"

namespace fakes {

using namespace zaduviriv;

// The call is noted before the script runs, so a script that looks at calls finds its own entry.
// claimOrder is tested first because calling an empty std::function throws.
bool ScriptedTask::onOrder(const std::shared_ptr<CFtOrderDetail>& order) {
    calls.push_back("onOrder");
    return claimOrder && claimOrder(order);
}

bool ScriptedTask::onDeal(const std::shared_ptr<CFtDealDetail>& deal) {
    calls.push_back("onDeal");
    return claimDeal && claimDeal(deal);
}

bool ScriptedTask::onOrderInsertError(const OrderTag& tag, int errorId, const std::string& errorMsg) {
    calls.push_back("onOrderInsertError(" + std::to_string(errorId) + ")");
    return claimInsertError && claimInsertError(tag, errorId, errorMsg);
}

bool ScriptedTask::onOrderActionError(const OrderTag& tag, int errorId, const std::string& errorMsg) {
    calls.push_back("onOrderActionError(" + std::to_string(errorId) + ")");
    return claimActionError && claimActionError(tag, errorId, errorMsg);
}

std::string ScriptedTask::toString() { return "ScriptedTask " + std::to_string(m_detail->m_nTaskId); }

void ScriptedTask::onPrice(const CFtPriceData&) { calls.push_back("onPrice"); }

// Fixed answer; like getPendingVolume, it leaves no entry in calls.
bool ScriptedTask::hasCrossingOrder(int, double) { return false; }

int ScriptedTask::getPendingVolume(int, int, int) { return 0; }

void ScriptedTask::start() { calls.push_back("start"); }

bool ScriptedTask::operate(const CFtTaskOpRecord& record) {
    // The operator appears as its number, not its name.
    calls.push_back("operate(" + std::to_string(record.m_eOperator) + ")");
    m_detail->m_vOpRecords.push_back(record);
    return true;
}

bool ScriptedTask::cancel(const std::string& user, const std::string& reason) {
    calls.push_back("cancel(" + user + ", " + reason + ")");
    m_detail->m_eStatus = statusAfterCancel;
    return true;
}

void ScriptedTask::close() { calls.push_back("close"); }

double ScriptedTask::getUnfinishedVolume() {
    return utils::isUnset(unfinishedVolume) ? m_detail->m_param.m_dTotalNum : unfinishedVolume;
}

CTraderClient::TaskFactory ScriptedTaskFactory::factory() {
    return [this](const std::shared_ptr<CTraderClient>&, const std::shared_ptr<CFtTaskDetail>& detail,
                  const std::shared_ptr<CTraderInstrumentRef>&) -> std::shared_ptr<Task> {
        auto task = std::make_shared<ScriptedTask>(detail);
        // Scripts set here are in place before the client receives the task.
        if (onCreate) onCreate(*task);
        // A second task for the same id replaces the first, so made() counts ids, not creations.
        m_tasks[detail->m_nTaskId] = task;
        return task;
    };
}

std::shared_ptr<ScriptedTask> ScriptedTaskFactory::task(int taskId) const {
    const auto it = m_tasks.find(taskId);
    return it == m_tasks.end() ? nullptr : it->second;
}

}  // namespace fakes

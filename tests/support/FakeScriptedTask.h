// Internal to tests/: an order task whose answers the test scripts, in place of the production
// task (through the client's task factory, see TraderTestAccess::setTaskFactory). It keeps only
// its record (with the operations it was given, as a task keeps them), records every call, and
// never trades.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TraderClient/TraderClient.h"
#include "tasks/Task.h"
#include "records/FieldIO.h"

namespace fakes {

class ScriptedTask : public zaduviriv::Task {
public:
    explicit ScriptedTask(const std::shared_ptr<zaduviriv::CFtTaskDetail>& detail) : Task(detail) {}

    // Scripts; an empty one answers false.
    std::function<bool(const std::shared_ptr<zaduviriv::CFtOrderDetail>&)> claimOrder;
    std::function<bool(const std::shared_ptr<zaduviriv::CFtDealDetail>&)> claimDeal;
    std::function<bool(const zaduviriv::OrderTag&, int, const std::string&)> claimInsertError;
    std::function<bool(const zaduviriv::OrderTag&, int, const std::string&)> claimActionError;
    // What getUnfinishedVolume answers; unset: the parameter's total volume.
    double unfinishedVolume = utils::kUnsetDouble;
    // The status a cancel leaves in the record.
    zaduviriv::ETaskStatus statusAfterCancel = zaduviriv::TASK_CANCELLED;

    // Every call in order: "onOrder", "onDeal", "onOrderInsertError(id)", "onOrderActionError(id)",
    // "onPrice", "start", "operate(operator)", "cancel(user, reason)", "close".
    std::vector<std::string> calls;

    bool onOrder(const std::shared_ptr<zaduviriv::CFtOrderDetail>& order) override;
    bool onDeal(const std::shared_ptr<zaduviriv::CFtDealDetail>& deal) override;
    bool onOrderInsertError(const zaduviriv::OrderTag& tag, int errorId, const std::string& errorMsg) override;
    bool onOrderActionError(const zaduviriv::OrderTag& tag, int errorId, const std::string& errorMsg) override;
    std::string toString() override;
    void onPrice(const zaduviriv::CFtPriceData& quote) override;
    bool hasCrossingOrder(int direction, double price) override;
    int getPendingVolume(int direction, int hedgeFlag, int offsetFlag) override;
    void start() override;
    bool operate(const zaduviriv::CFtTaskOpRecord& record) override;
    bool cancel(const std::string& user, const std::string& reason) override;
    void close() override;
    double getUnfinishedVolume() override;
};

// A client's task factory that makes scripted tasks and keeps each by its task id. Must outlive
// the client's use of the factory.
class ScriptedTaskFactory {
public:
    // Runs on every new task before the book keeps it.
    std::function<void(ScriptedTask&)> onCreate;

    zaduviriv::CTraderClient::TaskFactory factory();
    // The task made for the id; empty when none was.
    std::shared_ptr<ScriptedTask> task(int taskId) const;
    int made() const { return static_cast<int>(m_tasks.size()); }

private:
    std::map<int, std::shared_ptr<ScriptedTask>> m_tasks;
};

}  // namespace fakes

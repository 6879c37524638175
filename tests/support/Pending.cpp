/*
 * Keeps one process-wide list of recorded calls and defines CFtProject members whose bodies do no
 * project work. A call to one of these members goes through pendingBody, which appends the
 * member's name to the list and then throws std::logic_error. A suite can therefore catch the
 * error, or let other code swallow it, and still read from calls() which operation was reached and
 * in what order. The list is shared by threads under s_mutex and keeps growing until clearCalls().
 */
#include "Pending.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "TraderClient/TraderClient.h"
#include "TraderClient/TraderInitData.h"
#include "TraderClient/TraderInstrumentGroup.h"
#include "TraderClient/TraderRequestControl.h"
#include "books/TradeRuler.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"
#include "projects/Project.h"

namespace pending {

// Guards the calls and the pending registry's projects.
std::mutex s_mutex;

namespace {

// Entries outlive the test that caused them, so a test that compares the whole list has to call
// clearCalls() first.
std::vector<std::string> s_calls;

}  // namespace

// Takes s_mutex itself and the mutex is not recursive, so a caller that already holds it must
// release it first.
void note(std::string call) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_calls.push_back(std::move(call));
}

// Returns a copy made while the lock is held, so a caller can walk it while other threads go on
// recording.
std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_calls;
}

void clearCalls() {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_calls.clear();
}

}  // namespace pending

namespace zaduviriv {

namespace {

using pending::note;

constexpr const char* kIssue41 = "Task-group state machine, hand-over and stop-loss groups; end of the pending file";

// Records the call and throws: the operation is declared and its issue has not built it yet.
[[noreturn]] void pendingBody(const char* name, const char* issue) {
    // Recording comes before the throw, since nothing after the throw runs. The entry is the bare
    // name, such as "CFtProject::doCancelAll", without argument values.
    note(name);
    throw std::logic_error(std::string(name) + " is not built yet (issue titled '" + issue + "')");
}

}  // namespace

// ---- Removed by the issue titled 'Task-group state machine, hand-over and stop-loss groups; end of the pending file'.

void CFtProject::doUpdateTaskGroup(int, int, const std::string&, const std::string&, bool) { pendingBody("CFtProject::doUpdateTaskGroup", kIssue41); }
// Parameters stay unnamed because the bodies read none of them, but their types must match the
// class's declaration or the definition does not compile.
void CFtProject::tryTransmitTask(int) { pendingBody("CFtProject::tryTransmitTask", kIssue41); }
void CFtProject::transmitToNextUser(const TaskGroupPtr&) { pendingBody("CFtProject::transmitToNextUser", kIssue41); }
void CFtProject::pauseSponsorGroups(int, const std::string&, const std::string&) { pendingBody("CFtProject::pauseSponsorGroups", kIssue41); }
void CFtProject::doUpdateTask(const CFtTaskDetail&, int, const std::string&, const std::string&, bool) { pendingBody("CFtProject::doUpdateTask", kIssue41); }
void CFtProject::doCancelAll(const CAccountInfo&, const std::string&, const std::string&) { pendingBody("CFtProject::doCancelAll", kIssue41); }
void CFtProject::doCancelAllByTaskGroup(const std::string&) { pendingBody("CFtProject::doCancelAllByTaskGroup", kIssue41); }
void CFtProject::onUserOnlineWorker(const std::string&) { pendingBody("CFtProject::onUserOnlineWorker", kIssue41); }
void CFtProject::onUserOfflineWorker(const std::string&) { pendingBody("CFtProject::onUserOfflineWorker", kIssue41); }
void CFtProject::onStopLossCheck(const CAccountInfo&, const std::vector<CFtPlaceOrderParam>&, bool) { pendingBody("CFtProject::onStopLossCheck", kIssue41); }
void CFtProject::buildStopLossTaskGroup(const CAccountInfo&, const std::vector<CFtPlaceOrderParam>&, bool) { pendingBody("CFtProject::buildStopLossTaskGroup", kIssue41); }
void CFtProject::createStopLossTask(bool, int, const CAccountInfo&) { pendingBody("CFtProject::createStopLossTask", kIssue41); }
void CFtProject::sendAccountMessage(const CAccountInfo&, const std::string&) { pendingBody("CFtProject::sendAccountMessage", kIssue41); }
void CFtProject::onTaskStopLoss(const CFtTaskDetail&) { pendingBody("CFtProject::onTaskStopLoss", kIssue41); }
void CFtProject::runSystemTaskOp(const CFtTaskDetail&) { pendingBody("CFtProject::runSystemTaskOp", kIssue41); }

}  // namespace zaduviriv

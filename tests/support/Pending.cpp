#include "Pending.h"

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
#include "projects/ProjectRegistry.h"
#include "tasks/Task.h"

namespace pending {

namespace {

std::mutex s_mutex;
std::vector<std::string> s_calls;

}  // namespace

void note(std::string call) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_calls.push_back(std::move(call));
}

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

constexpr const char* kIssue29 = "Account operations, login test and trader-client manager; client shutdown";
constexpr const char* kIssue38 = "Order tasks: child orders, task operations and the order loop";

// Records the call and throws: the operation is declared and its issue has not built it yet.
[[noreturn]] void pendingBody(const char* name, const char* issue) {
    note(name);
    throw std::logic_error(std::string(name) + " is not built yet (issue titled '" + issue + "')");
}

}  // namespace

// ---- Removed by the issue titled 'Account operations, login test and trader-client manager; client shutdown'.

void CTraderClient::logintest(const LoginParam&, const LoginTestCallback&) { pendingBody("CTraderClient::logintest", kIssue29); }
void CTraderClient::setUserOnline(const std::string&, bool, const std::string&) { pendingBody("CTraderClient::setUserOnline", kIssue29); }
bool CTraderClient::isCombinationAllowed(const std::string&, int, const std::string&, int, int, const std::string&) { pendingBody("CTraderClient::isCombinationAllowed", kIssue29); }
std::shared_ptr<CFtTaskDetail> CTraderClient::createOrderTask(const CFtPlaceOrderParam&, const std::string&) { pendingBody("CTraderClient::createOrderTask", kIssue29); }
void CTraderClient::updateOrderTask(const std::string&, const CFtTaskDetail&) { pendingBody("CTraderClient::updateOrderTask", kIssue29); }
int CTraderClient::withdrawlAllTask(const std::string&, const std::string&, const std::string&) { pendingBody("CTraderClient::withdrawlAllTask", kIssue29); }
void CTraderClient::removeTask(int, const std::string&) { pendingBody("CTraderClient::removeTask", kIssue29); }
bool CTraderClient::updateTask(int, const std::string&, const CFtTaskOpRecord&) { pendingBody("CTraderClient::updateTask", kIssue29); }
bool CTraderClient::canTrade(const std::string&, std::string&) { pendingBody("CTraderClient::canTrade", kIssue29); }
bool CTraderClient::hasOppositeOrder(const std::string&, int, double) { pendingBody("CTraderClient::hasOppositeOrder", kIssue29); }
bool CTraderClient::getInvestor(const std::string&, InverstorDetail&) { pendingBody("CTraderClient::getInvestor", kIssue29); }
std::vector<BankDetail> CTraderClient::getBanks() { pendingBody("CTraderClient::getBanks", kIssue29); }
std::string CTraderClient::getBrokerStatus(const CAccountInfo&) { pendingBody("CTraderClient::getBrokerStatus", kIssue29); }
void CTraderClient::sendLoginTest(const std::shared_ptr<CRPCClient>&, bool, const LoginParam&, const LoginTestCallback&) { pendingBody("CTraderClient::sendLoginTest", kIssue29); }
void CTraderClient::onLoginTestResponse(const bson::BSONObj&, const bson::BSONObj&, const LoginTestResultHandler&) { pendingBody("CTraderClient::onLoginTestResponse", kIssue29); }
void CTraderClient::onLoginTestResult(const std::shared_ptr<CRPCClient>&, bool, int, const std::string&, const LoginResponse&, const bson::BSONObj&, const LoginTestCallback&) { pendingBody("CTraderClient::onLoginTestResult", kIssue29); }
void CTraderClient::onLoginTestTimeout(const TimerPtr&, const LoginTestCallback&, const boost::system::error_code&) { pendingBody("CTraderClient::onLoginTestTimeout", kIssue29); }

// ---- Removed by the issue titled 'Order tasks: child orders, task operations and the order loop'.

Task::Task(const std::shared_ptr<CTraderClient>&, const std::shared_ptr<CFtTaskDetail>&, const std::shared_ptr<CTraderInstrumentRef>&) { pendingBody("Task::Task", kIssue38); }
bool Task::onOrder(const std::shared_ptr<CFtOrderDetail>&) { pendingBody("Task::onOrder", kIssue38); }
bool Task::onDeal(const std::shared_ptr<CFtDealDetail>&) { pendingBody("Task::onDeal", kIssue38); }
bool Task::onOrderInsertError(const OrderTag&, int, const std::string&) { pendingBody("Task::onOrderInsertError", kIssue38); }
bool Task::onOrderActionError(const OrderTag&, int, const std::string&) { pendingBody("Task::onOrderActionError", kIssue38); }
std::string Task::toString() { pendingBody("Task::toString", kIssue38); }
void Task::onPrice(const CFtPriceData&) { pendingBody("Task::onPrice", kIssue38); }
bool Task::hasCrossingOrder(int, double) { pendingBody("Task::hasCrossingOrder", kIssue38); }
int Task::getPendingVolume(int, int, int) { pendingBody("Task::getPendingVolume", kIssue38); }
void Task::start() { pendingBody("Task::start", kIssue38); }
bool Task::operate(const CFtTaskOpRecord&) { pendingBody("Task::operate", kIssue38); }
bool Task::cancel(const std::string&, const std::string&) { pendingBody("Task::cancel", kIssue38); }
void Task::close() { pendingBody("Task::close", kIssue38); }
double Task::getUnfinishedVolume() { pendingBody("Task::getUnfinishedVolume", kIssue38); }

// ---- Project registry and projects (records its calls; removed by the issue titled 'Projects:
// registry, task-group store, synchronisation with tasks and refresh').

CFtProjectRegistry* CFtProjectRegistry::instance() {
    static CFtProjectRegistry* s_registry = new CFtProjectRegistry();
    return s_registry;
}

void CFtProjectRegistry::getOrCreateProject(const std::string& user, const std::string& project) {
    note("getOrCreateProject(" + user + ", " + project + ")");
}

std::shared_ptr<CFtProject> CFtProjectRegistry::findProject(const std::string& user, const std::string& project) {
    note("findProject(" + user + ", " + project + ")");
    return nullptr;
}

void CFtProject::refresh() { note("refresh()"); }

void CFtProject::syncUserOnlineFlags(const CAccountInfo& account) {
    note("syncUserOnlineFlags(" + account.toKey() + ")");
}

}  // namespace zaduviriv

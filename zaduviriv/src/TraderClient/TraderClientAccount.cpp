/*
 * Answers requests addressed to a book by name, where the empty name selects the main account's
 * book. The client lock is held across the whole forwarded call, so the lookup and the book's
 * answer see the same state. An unknown name ends in false, -1, an empty pointer or no effect,
 * depending on what the method returns, and the task operations log it too. The trading checks
 * combine the login and initialisation state with the enabled flags of the main book and the named
 * one.
 */
#include "TraderClient/TraderClient.h"

#include "books/TraderSubAccount.h"
#include "tasks/NewTask.h"
#include "tasks/Task.h"

// The account operations that tasks, projects and client sessions call: each looks the named
// book up under the client lock and forwards to it; what is decided here is the answer when the
// book is missing and the client-level checks of the trading state.

namespace zaduviriv {

void CTraderClient::setUserOnline(const std::string& user, bool online, const std::string& subAccount) {
    std::lock_guard lock(m_clientLock);
    // An unknown name is dropped without a log line, unlike in the task operations below.
    if (const auto book = findSubAccount(subAccount)) book->setUserOnline(user, online);
}

bool CTraderClient::isCombinationAllowed(const std::string& instrument1, int operation1,
                                         const std::string& instrument2, int operation2, int groupType,
                                         const std::string& subAccount) {
    std::lock_guard lock(m_clientLock);
    const auto book = findSubAccount(subAccount);
    // The book takes the group type first, so the arguments change places here. A missing book
    // counts as not allowed.
    return book && book->isCombinationAllowed(groupType, instrument1, operation1, instrument2, operation2);
}

std::shared_ptr<CFtTaskDetail> CTraderClient::createOrderTask(const CFtPlaceOrderParam& param,
                                                              const std::string& subAccount) {
    std::lock_guard lock(m_clientLock);
    const auto book = findSubAccount(subAccount);
    if (!book) {
        logMissingBook("zaduviriv::CTraderClient::createOrderTask", subAccount);
        // Empty, not a default record: a caller must not take a task without id for a created one.
        return nullptr;
    }
    // The account comes from the book, not from the caller, and the record is filled before the
    // book sees it. The caller receives the same object that was handed to the book, not a copy.
    auto task = std::make_shared<CFtTaskDetail>();
    task->m_accountInfo = book->getAccountInfo();
    task->m_param = param;
    initNewTask(*task);
    // Empty as well when the book has no instrument book for the parameter's instrument.
    return book->createOrderTask(task) ? task : nullptr;
}

void CTraderClient::updateOrderTask(const std::string& subAccount, CFtTaskDetail task) {
    std::lock_guard lock(m_clientLock);
    if (const auto book = findSubAccount(subAccount)) {
        book->updateOrderTask(std::move(task));
    } else {
        logMissingBook("zaduviriv::CTraderClient::updateOrderTask", subAccount);
    }
}

int CTraderClient::withdrawlAllTask(const std::string& user, const std::string& reason, const std::string& subAccount) {
    std::lock_guard lock(m_clientLock);
    const auto book = findSubAccount(subAccount);
    if (!book) {
        logMissingBook("zaduviriv::CTraderClient::withdrawlAllTask", subAccount);
        return -1;
    }
    // The book's own result goes back unchanged; the -1 above covers the missing book.
    return book->withdrawlAllTask(user, reason);
}

void CTraderClient::removeTask(int taskId, const std::string& subAccount) {
    std::lock_guard lock(m_clientLock);
    if (const auto book = findSubAccount(subAccount)) {
        book->removeTask(taskId);
    } else {
        logMissingBook("zaduviriv::CTraderClient::removeTask", subAccount);
    }
}

bool CTraderClient::updateTask(int taskId, const std::string& subAccount, const CFtTaskOpRecord& record) {
    std::lock_guard lock(m_clientLock);
    const auto book = findSubAccount(subAccount);
    if (!book) {
        logMissingBook("zaduviriv::CTraderClient::updateTask", subAccount);
        return false;
    }
    return book->updateTask(record, taskId);
}

bool CTraderClient::canTrade(const std::string& subAccount, std::string& message) {
    std::lock_guard lock(m_clientLock);
    // The checks run from the client to the main book to the named book and stop at the first
    // failure, so a disabled main account is reported even when the sub-account is disabled too.
    // On success the message keeps whatever the caller had in it.
    const auto fail = [&message](const char* text) {
        message = text;
        return false;
    };
    if (!isLogined()) return fail("账号未登录！");
    if (!m_bInitDone) return fail("账号初始化未完成！");
    const auto main = findSubAccount("");
    if (!main) return fail("主账号未找到！");
    if (!main->isEnabled()) return fail("主账号被停用！");
    const auto book = findSubAccount(subAccount);
    if (!book) return fail("账号未找到！");
    if (!book->isEnabled()) return fail("账号被停用！");
    return true;
}

// Asks every book, the main one included, and not just the book of one account; the first match
// ends the search.
bool CTraderClient::hasOppositeOrder(const std::string& instrument, int direction, double price) {
    std::lock_guard lock(m_clientLock);
    for (const auto& entry : m_subAccounts)
        if (entry.second && entry.second->hasOppositeOrder(instrument, direction, price)) return true;
    return false;
}

bool CTraderClient::getInvestor(const std::string& subAccount, InverstorDetail& investor) {
    std::lock_guard lock(m_clientLock);
    const auto book = findSubAccount(subAccount);
    // Until the initialisation is done the answer is false even for a known book, and the caller's
    // record stays untouched.
    if (!book || !m_bInitDone) return false;
    investor = book->getInvestor();
    return true;
}

std::vector<BankDetail> CTraderClient::getBanks() {
    std::lock_guard lock(m_clientLock);
    // The copy is made before the lock is released, so a later initialisation that replaces the
    // list does not reach the caller.
    return m_vBanks;
}

std::string CTraderClient::getBrokerStatus(const CAccountInfo& caller) {
    std::lock_guard lock(m_clientLock);
    std::string name = m_mainAccount.m_strAccountName;
    // The account name wins, then the caller's sub-account, then its account id. With no account
    // name, sub-account "S1" and id "100", a working client gives "S1:成功".
    if (name.empty()) name = caller.m_strSubAccount.empty() ? caller.m_strAccountID : caller.m_strSubAccount;
    const bool up = isLogined() && m_bInitDone && isConnected();
    return name + ":" + (up ? "成功" : "失败");
}

}  // namespace zaduviriv

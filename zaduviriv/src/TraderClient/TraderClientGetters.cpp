#include "TraderClient/TraderClient.h"

#include "books/TraderSubAccount.h"
#include "utils/ErrorTable.h"

// The locked getters of the books' records. Callers run on other threads (client sessions, the
// monitor, projects) while the trader thread changes the books, so each record is copied under
// the client lock and the caller never shares one with the books.

namespace zaduviriv {

namespace {

// New copies, in the book's order, of the records the book's getter gathers.
template <class Record>
std::vector<std::shared_ptr<Record>> copyRecords(const std::vector<std::shared_ptr<Record>>& records) {
    std::vector<std::shared_ptr<Record>> copies;
    copies.reserve(records.size());
    for (const auto& record : records)
        if (record) copies.push_back(std::make_shared<Record>(*record));
    return copies;
}

}  // namespace

// The named book, or the missing-book line and the error object thrown (caller holds the lock).
std::shared_ptr<CTraderSubAccount> CTraderClient::requireSubAccount(const char* func, const std::string& subAccount) const {
    std::shared_ptr<CTraderSubAccount> book = findSubAccount(subAccount);
    if (!book) {
        logMissingBook(func, subAccount);
        throw utils::makeErrorObject(1, "未找到相应的子账户");
    }
    return book;
}

std::vector<std::shared_ptr<CFtTaskDetail>> CTraderClient::getTasks(const std::string& subAccount) {
    std::lock_guard lock(m_clientLock);
    return copyRecords(requireSubAccount("zaduviriv::CTraderClient::getTasks", subAccount)->getTasks());
}

std::vector<std::shared_ptr<CFtOrderDetail>> CTraderClient::getOrders(const std::string& subAccount) {
    std::lock_guard lock(m_clientLock);
    return copyRecords(requireSubAccount("zaduviriv::CTraderClient::getOrders", subAccount)->getOrders());
}

std::vector<std::shared_ptr<CFtDealDetail>> CTraderClient::getDeals(const std::string& subAccount) {
    std::lock_guard lock(m_clientLock);
    return copyRecords(requireSubAccount("zaduviriv::CTraderClient::getDeals", subAccount)->getDeals());
}

std::vector<std::shared_ptr<CFtDealStatics>> CTraderClient::getDealStatics(const std::string& subAccount) {
    std::lock_guard lock(m_clientLock);
    return copyRecords(requireSubAccount("zaduviriv::CTraderClient::getDealStatics", subAccount)->getDealStatics());
}

std::vector<std::shared_ptr<CFtPositionDetail>> CTraderClient::getPositions(const std::string& subAccount) {
    std::lock_guard lock(m_clientLock);
    return copyRecords(requireSubAccount("zaduviriv::CTraderClient::getPositions", subAccount)->getPositions());
}

std::vector<std::shared_ptr<CFtPositionStatics>> CTraderClient::getPositionStatics(const std::string& subAccount) {
    std::lock_guard lock(m_clientLock);
    return copyRecords(
        requireSubAccount("zaduviriv::CTraderClient::getPositionStatics", subAccount)->getPositionStatics());
}

}  // namespace zaduviriv

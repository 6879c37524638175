/*
 * Serves settlement data from two sources: statements in the local store, found by a key of
 * account and day, and history rows in MySQL. Writing and reading a statement meet only in that
 * key and in the "content" field. The history queries all go through readHistory, which builds a
 * select from a column table, runs it and turns each row into a record. A statement that cannot be
 * read reaches the callback as an error document, while a failed query is thrown with the same
 * text.
 */
#include "settlement/SubAccountSettlementWrapper.h"

#include "core/ServiceConfig.h"
#include "settlement/HistoryColumns.h"
#include "store/PersistService.h"
#include "utils/CodePage.h"
#include "utils/ErrorTable.h"
#include "utils/KeySeparator.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

namespace {

const char* const kReadFailed = "读取本地数据库失败";
// Debug lines of the statement store; the service's debug channel is another, so they stay quiet.
constexpr int kDebugChannel = 8;
constexpr int kConsoleChannel = 1;

// Being noreturn, it ends the caller's path: literal never goes on with a value that failed to
// convert or quote.
[[noreturn]] void throwReadFailed() { throw utils::makeErrorObject(utils::ERR_TEXT, kReadFailed); }

// A client's text value (GBK) as a complete UTF-8 string literal, escaped by the connection
// itself: the only way a value enters a history statement.
std::string literal(utils::CMySQLSimpleClient& client, std::string value) {
    // The conversion works in place, which is why value is taken by copy; the caller's account
    // fields stay GBK.
    if (utils::gbkToUtf8(value) != 0) {
        KR_LOG(utils::LOG_ERROR, "History query value is not GBK text.");
        throwReadFailed();
    }
    // The quotes are already part of the result, so buildStatement must not add its own around it.
    std::string quoted;
    if (!client.quote(value, quoted)) throwReadFailed();
    return quoted;
}

// The statement as the GBK log shows it; a text that does not convert is shown as it is.
std::string shownStatement(std::string sql) {
    // Works on a copy: the statement that is sent stays UTF-8 and only the logged text becomes
    // GBK.
    utils::utf8ToGbk(sql);
    return sql;
}

// select <columns> from <table> where <account> and <days>; with a range when lastDay is given,
// else the one day firstDay.
std::string buildStatement(utils::CMySQLSimpleClient& client, const char* table, const std::string& selectList,
                           const CAccountInfo& account, const std::string& firstDay, const std::string* lastDay) {
    // The table name and select list come from the constant column tables and are appended as they
    // are. The integers pass through std::to_string, which yields only digits and a sign, and
    // every text value goes through literal; a new text condition has to do the same.
    std::string sql = "select " + selectList + " from " + table + " where";
    sql += " m_nPlatformID=" + std::to_string(account.m_nPlatformID);
    sql += " and m_nBrokerID=" + std::to_string(account.m_nBrokerID);
    sql += " and m_nAccountType=" + std::to_string(account.m_nAccountType);
    sql += " and m_strAccountID=" + literal(client, account.m_strAccountID);
    sql += " and m_strSubAccount=" + literal(client, account.m_strSubAccount);
    // As text, "9" sorts after "10" while "09" sorts before it, so both bounds must have the same
    // fixed-width form as the stored days. A firstDay after lastDay matches nothing.
    if (lastDay) {
        sql += " and m_strTradingDay>=" + literal(client, firstDay);
        sql += " and m_strTradingDay<=" + literal(client, *lastDay);
    } else {
        sql += " and m_strTradingDay=" + literal(client, firstDay);
    }
    sql += ';';
    return sql;
}

// Connects with the configured settings, runs the statement, appends up to maxRows rows to `out`
// and closes the connection again, also when it throws.
template <class R>
void readHistory(utils::CMySQLSimpleClient& client, const HistoryTable<R>& table, const CAccountInfo& account,
                 const std::string& firstDay, const std::string* lastDay, std::vector<R>& out,
                 std::size_t maxRows = static_cast<std::size_t>(-1)) {
    // Stands before the first call that can throw, so the client is also closed when a value
    // cannot be quoted and no query was ever sent.
    struct Closer {
        utils::CMySQLSimpleClient& client;
        ~Closer() { client.close(); }
    } closer{client};  // declared before the result, so the result is freed first

    // Must come before buildStatement, which already uses the client to quote the values.
    client.setConnInfo(CServiceConfig::instance()->m_mysqlConnInfo);
    const std::string sql = buildStatement(client, table.name, table.selectList, account, firstDay, lastDay);
    KR_LOG(utils::LOG_DEBUG, "%p query : %s", static_cast<void*>(client.handle()), shownStatement(sql).c_str());
    utils::CMySQLResult result = client.query(sql, utils::CMySQLSimpleClient::REPEATABLE);
    utils::logConsole(kConsoleChannel, "%p query finished.", static_cast<void*>(client.handle()));
    // Tested after the console line, so "query finished" is also printed for a query that failed.
    if (!result) throwReadFailed();

    // The default maxRows is the largest size_t, in effect no limit. The limit is tested before
    // next(), so no row is fetched beyond it, and only converted rows count: with maxRows 1 and an
    // unreadable first row, the second one is taken.
    for (std::size_t taken = 0; taken < maxRows && result.next();) {
        // A fresh record for each row keeps values from leaking into the next one, and a record
        // left half filled by a failed conversion is simply dropped.
        R record;
        if (readHistoryRow(table, result, record)) {
            out.push_back(std::move(record));
            ++taken;
        } else {
            KR_LOG(utils::LOG_ERROR, "A row of %s is skipped: its text does not convert to GBK.", table.name);
        }
    }
}

}  // namespace

// Reading and writing both build their key here; a change to its form makes the statements already
// stored unfindable.
std::string CFtSubAccountSettlementWrapper::makeKey(const CAccountInfo& account, const std::string& tradingDay) {
    return account.toKey() + utils::kKeySeparator + tradingDay;
}

void CFtSubAccountSettlementWrapper::getSettlementContent(const CAccountInfo& account, const std::string& tradingDay,
                                                          const SettlementCallback& callback) {
    // Calling an empty std::function would throw std::bad_function_call; leaving here also saves
    // the store access.
    if (!callback) return;
    const std::string key = makeKey(account, tradingDay);
    // Kept in a named variable because the element taken from it points into its buffer.
    const bson::BSONObj stored = CPersistService::instance()->get(key, STORE_SETTLEMENT);
    const bson::BSONElement content = stored["content"];
    // A missing field has the type EOO, so this one test covers an absent statement as well as a
    // content that is not text.
    if (content.type() == bson::String) {
        SettlementDetail detail;
        detail.TradingDay = tradingDay;
        detail.BrokerID = std::to_string(account.m_nBrokerID);
        // The investor shown on the statement is the sub-account, not m_strAccountID.
        detail.InvestorID = account.m_strSubAccount;
        detail.Content = content.String();
        utils::logDbgFile(kDebugChannel, "Parse %s success : %d", key.c_str(), static_cast<int>(detail.Content.size()));
        callback({detail}, bson::BSONObj(), false);
        return;
    }
    utils::logDbgFile(kDebugChannel, "Parse %s fail.", key.c_str());
    bson::BSONObjBuilder error;
    error.append("error", kReadFailed);
    callback({}, error.obj(), false);
}

// An empty content is still stored as a string, so a later read reports it as a found statement of
// length 0 and not as an error.
void CFtSubAccountSettlementWrapper::setSettlementContent(const CAccountInfo& account, const std::string& tradingDay,
                                                          const std::string& content) {
    const std::string key = makeKey(account, tradingDay);
    utils::logDbgFile(kDebugChannel, "Set %s = %d", key.c_str(), static_cast<int>(content.size()));
    bson::BSONObjBuilder value;
    value.append("content", content);
    CPersistService::instance()->put(key, STORE_SETTLEMENT, value.obj());
}

// Passing the address of lastDay selects the range form of the statement. Rows are appended
// without clearing `out`, so a second call adds to the first one's rows.
void CFtSubAccountSettlementWrapper::queryHistoryOrders(utils::CMySQLSimpleClient& client, const CAccountInfo& account,
                                                        const std::string& firstDay, const std::string& lastDay,
                                                        std::vector<CFtOrderDetail>& out) {
    readHistory(client, orderHistoryTable(), account, firstDay, &lastDay, out);
}

// The table and `out` must agree on the record type R, so pairing the deal table with another
// record's vector does not compile.
void CFtSubAccountSettlementWrapper::queryHistoryDeals(utils::CMySQLSimpleClient& client, const CAccountInfo& account,
                                                       const std::string& firstDay, const std::string& lastDay,
                                                       std::vector<CFtDealDetail>& out) {
    readHistory(client, dealHistoryTable(), account, firstDay, &lastDay, out);
}

// The null lastDay makes buildStatement compare for equality with this single day.
void CFtSubAccountSettlementWrapper::queryHistoryPositions(utils::CMySQLSimpleClient& client,
                                                           const CAccountInfo& account, const std::string& tradingDay,
                                                           std::vector<CFtPositionDetail>& out) {
    readHistory(client, positionHistoryTable(), account, tradingDay, nullptr, out);
}

void CFtSubAccountSettlementWrapper::queryHistoryAccounts(utils::CMySQLSimpleClient& client,
                                                          const CAccountInfo& account, const std::string& tradingDay,
                                                          CFtAccountDetail& out) {
    std::vector<CFtAccountDetail> rows;
    // The limit of 1 acts while rows are read; the statement itself carries no limit.
    readHistory(client, accountHistoryTable(), account, tradingDay, nullptr, rows, 1);
    // front() on an empty vector is undefined, hence the test.
    if (!rows.empty()) out = std::move(rows.front());
}

}  // namespace zaduviriv

// History reads against the test script's MariaDB. The four tables come from sim/db/tables.sql;
// the fixture rows (platform 71 only) are written once per database under a named lock, since
// every test case runs as a process of its own and the cases run side by side.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "core/ServiceConfig.h"
#include "MySQLTestEnv.h"
#include "settlement/SubAccountSettlementWrapper.h"

using namespace zaduviriv;
using mysqltest::expectReadFailed;
using mysqltest::scalar;
using mysqltest::thrownBy;

namespace {

constexpr int kPlatform = 71;
const std::string kAccount = "8800123";
const std::string kSubA = u8"甲一";  // as stored; the service asks for it in GBK
const std::string kSubB = "subB";
const std::string kPassword = "pw-secret";
const std::string kFixtureVersion = "fixture-4";  // change it whenever the rows below change

using Row = std::map<std::string, std::string>;  // column -> UTF-8 value; absent columns are NULL

// One account row: platform 71, broker 8, type 1, the account and sub-account, the day and a tag.
Row row(const std::string& tag, const std::string& sub, const std::string& day, Row extra = {}) {
    Row r = {{"m_nPlatformID", "71"},   {"m_nBrokerID", "8"},         {"m_nAccountType", "1"},
             {"m_strAccountID", kAccount}, {"m_strSubAccount", sub},   {"m_strTradingDay", day},
             {"m_strTagKey", tag},       {"m_strPassword", kPassword}};
    for (auto& [column, value] : extra) r[column] = value;
    return r;
}

// Rows per table, in insertion (and thus server) order.
const std::map<std::string, std::vector<Row>>& fixtureRows() {
    static const std::map<std::string, std::vector<Row>> rows = {
        {"details_cftorderdetail",
         {row("o1", "", "20240131"),
          row("o2", "", "20240201"),
          row("o3", "", "20240215",
              {{"m_strAccountName", u8"张三"}, {"m_strStatusMsg", u8"全部成交"}, {"m_strInstrumentID", "it's\\x"},
               {"m_nVolumeTotal", "3"}, {"m_dStopPrice", "1.25"}}),
          row("o12", "", "20240220", {{"m_strAccountName", u8"한"}}),  // no GBK form: skipped
          row("o4", kSubA, "20240215"),
          // the row of NULLs: nothing but the account, the day and the tag
          {{"m_nPlatformID", "71"}, {"m_nBrokerID", "8"}, {"m_nAccountType", "1"}, {"m_strAccountID", kAccount},
           {"m_strSubAccount", ""}, {"m_strTradingDay", "20240229"}, {"m_strTagKey", "o5"}},
          row("o6", "", "20240301"),
          row("o7", "", "20240215", {{"m_strAccountID", "8800999"}}),
          row("o8", kSubB, "20240220"),
          row("o9", "", "20240210", {{"m_nPlatformID", "72"}}),
          row("o10", "", "20240210", {{"m_nBrokerID", "9"}}),
          row("o11", "", "20240210", {{"m_nAccountType", "2"}}),
          row(kFixtureVersion, "marker", "00000000")}},
        {"details_cftdealdetail",
         {row("d1", "", "20240131"),
          row("d2", "", "20240201", {{"m_dPrice", "10.5"}, {"m_nVolume", "2"}}),
          row("d3", kSubA, "20240210"),
          row("d4", "", "20240229"),
          row("d5", "", "20240301")}},
        {"details_cftpositiondetail",
         {row("p1", "", "20240229", {{"m_nVolume", "4"}}),
          row("p2", "", "20240229"),
          row("p3", "", "20240301"),
          row("p4", kSubA, "20240229"),
          row("p5", "", "20240228")}},
        {"details_cftaccountdetail",
         {row("a1", "", "20240229", {{"m_dBalance", "100"}}),
          row("a2", "", "20240229", {{"m_dBalance", "200"}}),
          row("a3", kSubA, "20240229"),
          row("a4", "", "20240301")}},
    };
    return rows;
}

class HistoryTest : public mysqltest::DatabaseTest {
protected:
    void SetUp() override {
        mysqltest::DatabaseTest::SetUp();
        if (HasFatalFailure()) return;
        CServiceConfig::instance()->m_mysqlConnInfo = m_info;
        ASSERT_EQ("1", scalar(db, "SELECT GET_LOCK('kr_settlement_fixture', 120)"));
        loadTables();
        if (!HasFatalFailure() &&
            scalar(db, "SELECT COUNT(*) FROM details_cftorderdetail WHERE m_strTagKey='" + kFixtureVersion + "'") != "1")
            writeRows();
        scalar(db, "SELECT RELEASE_LOCK('kr_settlement_fixture')");
    }

    void loadTables() { mysqltest::loadSqlFile(db, KR_SOURCE_DIR "/sim/db/tables.sql"); }

    void writeRows() {
        for (const auto& [table, rows] : fixtureRows()) {
            ASSERT_TRUE(db.execute("DELETE FROM " + table + " WHERE m_nPlatformID IN (71, 72)"));
            for (const Row& r : rows) {
                mysqltest::insertRow(db, table, r);
                ASSERT_FALSE(HasFatalFailure());
            }
        }
    }

    // The fixture's rows of every table are all still there.
    void expectTablesIntact() {
        for (const auto& [table, rows] : fixtureRows()) {
            std::size_t count = 0;
            for (const Row& r : rows) count += r.at("m_nPlatformID") == "71" ? 1 : 0;
            EXPECT_EQ(std::to_string(count),
                      scalar(db, "SELECT COUNT(*) FROM " + table + " WHERE m_nPlatformID=71"))
                << table;
        }
    }

    static CAccountInfo account(const std::string& sub = "", const std::string& accountId = kAccount) {
        CAccountInfo info;
        info.m_nPlatformID = kPlatform;
        info.m_nBrokerID = 8;
        info.m_nAccountType = 1;
        info.m_strAccountID = accountId;
        info.m_strSubAccount = sub;
        info.m_strPassword = "asked-with";
        return info;
    }

    utils::CMySQLSimpleClient m_client;  // the user's client
};

enum Read { ORDERS, DEALS, POSITIONS, ACCOUNTS };

// The tags of the rows a read gives (positions and accounts read the one day `first`). An account
// read that finds nothing leaves the record as it was, whose tag is "untouched".
std::vector<std::string> tagsOf(utils::CMySQLSimpleClient& client, Read read, const CAccountInfo& who,
                                const std::string& first, const std::string& last) {
    std::vector<std::string> tags;
    switch (read) {
    case ORDERS: {
        std::vector<CFtOrderDetail> out;
        CFtSubAccountSettlementWrapper::queryHistoryOrders(client, who, first, last, out);
        for (const auto& r : out) tags.push_back(r.m_strTagKey);
        break;
    }
    case DEALS: {
        std::vector<CFtDealDetail> out;
        CFtSubAccountSettlementWrapper::queryHistoryDeals(client, who, first, last, out);
        for (const auto& r : out) tags.push_back(r.m_strTagKey);
        break;
    }
    case POSITIONS: {
        std::vector<CFtPositionDetail> out;
        CFtSubAccountSettlementWrapper::queryHistoryPositions(client, who, first, out);
        for (const auto& r : out) tags.push_back(r.m_strTagKey);
        break;
    }
    case ACCOUNTS: {
        CFtAccountDetail out;
        out.m_strTagKey = "untouched";
        CFtSubAccountSettlementWrapper::queryHistoryAccounts(client, who, first, out);
        tags.push_back(out.m_strTagKey);
        break;
    }
    }
    return tags;
}

using Tags = std::vector<std::string>;

TEST_F(HistoryTest, ReadsSelectTheAccountsRowsOfTheDays) {
    const struct {
        Read read;
        std::string sub, first, last;
        Tags expected;
    } cases[] = {
        // A month of a main account: both bounds included, sub-accounts, other accounts, platforms,
        // brokers and types left out; o12 has a name without a GBK form and is skipped.
        {ORDERS, "", "20240201", "20240229", {"o2", "o3", "o5"}},
        {ORDERS, "甲一", "20240201", "20240229", {"o4"}},
        {ORDERS, kSubB, "20240201", "20240229", {"o8"}},
        {ORDERS, "", "", "20240229", {"o1", "o2", "o3", "o5"}},  // an empty first day reads from the start
        {DEALS, "", "20240201", "20240229", {"d2", "d4"}},
        {DEALS, "甲一", "20240101", "20241231", {"d3"}},
        {POSITIONS, "", "20240229", "", {"p1", "p2"}},
        {POSITIONS, "甲一", "20240229", "", {"p4"}},
        {ACCOUNTS, "", "20240229", "", {"a1"}},  // two rows match: the first
        {ACCOUNTS, "甲一", "20240229", "", {"a3"}},
        {ACCOUNTS, "", "20240302", "", {"untouched"}},
        // Days in other forms compare as text and add nothing.
        {ORDERS, "", "2024-02-01", "2024-02-29", {}},
        {ORDERS, "", "20240101\" or \"1\"=\"1", "20240229", {"o1", "o2", "o3", "o5"}},
        {ORDERS, "", "20240201", "20240229' or '1'='1", {"o2", "o3", "o5"}},
        {POSITIONS, "", "2024022", "", {}},
        {POSITIONS, "", "20240229\" or \"1\"=\"1", "", {}},
        {ACCOUNTS, "", "2024-02-29", "", {"untouched"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, tagsOf(m_client, c.read, account(c.sub), c.first, c.last))
            << "read " << c.read << " sub " << c.sub << " days " << c.first << ".." << c.last;
    }
    expectTablesIntact();
}

TEST_F(HistoryTest, ValuesOfTheRows) {
    std::vector<CFtOrderDetail> orders;
    CFtSubAccountSettlementWrapper::queryHistoryOrders(m_client, account(), "20240215", "20240229", orders);
    ASSERT_EQ(2u, orders.size());
    const CFtOrderDetail& o3 = orders[0];
    EXPECT_EQ(utils::kUnsetInt, o3.m_nVolumeTraded);
    EXPECT_EQ(utils::kUnsetDouble, o3.m_dLimitPrice);
    EXPECT_EQ(3, o3.m_nVolumeTotal);
    EXPECT_EQ(1.25, o3.m_dStopPrice);
    EXPECT_EQ("张三", o3.m_accountInfo.m_strAccountName);
    EXPECT_EQ("全部成交", o3.m_strStatusMsg);
    EXPECT_EQ("it's\\x", o3.m_strInstrumentID);
    EXPECT_EQ(kAccount, o3.m_strAccountID);
    EXPECT_EQ("", o3.m_accountInfo.m_strAccountID);
    EXPECT_EQ("", o3.m_accountInfo.m_strPassword);
    EXPECT_EQ(kPlatform, o3.m_accountInfo.m_nPlatformID);
    const CFtOrderDetail& o5 = orders[1];  // the row of NULLs
    EXPECT_EQ("", o5.m_strStatusMsg);
    EXPECT_EQ("", o5.m_accountInfo.m_strAccountName);
    EXPECT_EQ(utils::kUnsetInt, o5.m_nVolumeTotal);
    EXPECT_EQ(utils::kUnsetDouble, o5.m_dStopPrice);

    std::vector<CFtDealDetail> deals;
    CFtSubAccountSettlementWrapper::queryHistoryDeals(m_client, account(), "20240201", "20240201", deals);
    ASSERT_EQ(1u, deals.size());
    EXPECT_EQ(10.5, deals[0].m_dPrice);
    EXPECT_EQ(2, deals[0].m_nVolume);
    EXPECT_EQ(utils::kUnsetDouble, deals[0].m_dComssion);
    EXPECT_EQ(kAccount, deals[0].m_strAccountID);
    EXPECT_EQ("", deals[0].m_accountInfo.m_strAccountID);

    std::vector<CFtPositionDetail> positions;
    CFtSubAccountSettlementWrapper::queryHistoryPositions(m_client, account(), "20240229", positions);
    ASSERT_EQ(2u, positions.size());
    EXPECT_EQ(4, positions[0].m_nVolume);
    EXPECT_EQ(kAccount, positions[0].m_accountInfo.m_strAccountID);
    EXPECT_EQ("", positions[0].m_accountInfo.m_strPassword);

    CFtAccountDetail funds;
    CFtSubAccountSettlementWrapper::queryHistoryAccounts(m_client, account(), "20240229", funds);
    EXPECT_EQ(100.0, funds.m_dBalance);
    EXPECT_EQ(kAccount, funds.m_accountInfo.m_strAccountID);
    EXPECT_EQ("", funds.m_accountInfo.m_strPassword);
    EXPECT_EQ(utils::kUnsetDouble, funds.m_dNav);
}

// Account ids and sub-account names that would widen the statement if they reached it unescaped.
TEST_F(HistoryTest, HostileAccountTextsSelectNothingAndChangeNothing) {
    const std::string texts[] = {
        kAccount + "\" or \"1\"=\"1",
        kAccount + "' or '1'='1",
        "x\\",
        "x'; drop table details_cftorderdetail; --",
        "\xbf\x5c' or 1=1 -- ",  // GBK: 0xBF 0x5C is one character, the quote stays a quote
    };
    for (const std::string& text : texts) {
        for (Read read : {ORDERS, DEALS}) {
            EXPECT_EQ(Tags(), tagsOf(m_client, read, account("", text), "", "99999999")) << text;
            EXPECT_EQ(Tags(), tagsOf(m_client, read, account(text), "", "99999999")) << text;
        }
        EXPECT_EQ(Tags(), tagsOf(m_client, POSITIONS, account(text), "20240229", "")) << text;
        EXPECT_EQ(Tags{"untouched"}, tagsOf(m_client, ACCOUNTS, account("", text), "20240229", "")) << text;
    }
    expectTablesIntact();
}

// A text that is no GBK cannot be put into the statement (0xBF is a lead byte, a quote no trail byte).
TEST_F(HistoryTest, TextThatIsNotGbkFailsTheRead) {
    std::vector<CFtOrderDetail> orders;
    expectReadFailed(thrownBy([&] {
        CFtSubAccountSettlementWrapper::queryHistoryOrders(m_client, account("", "\xbf' or 1=1 -- "), "", "9", orders);
    }));
    EXPECT_TRUE(orders.empty());
    EXPECT_FALSE(m_client.isConnected());
}

TEST_F(HistoryTest, ClosedPortThrowsTheReadError) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor closed(io);  // bound, never listening: connections are refused
    closed.open(boost::asio::ip::tcp::v4());
    closed.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    CServiceConfig::instance()->m_mysqlConnInfo.m_nPort = closed.local_endpoint().port();

    std::vector<CFtOrderDetail> orders;
    std::vector<CFtDealDetail> deals;
    std::vector<CFtPositionDetail> positions;
    CFtAccountDetail funds;
    const std::function<void()> reads[] = {
        [&] { CFtSubAccountSettlementWrapper::queryHistoryOrders(m_client, account(), "20240201", "20240229", orders); },
        [&] { CFtSubAccountSettlementWrapper::queryHistoryDeals(m_client, account(), "20240201", "20240229", deals); },
        [&] { CFtSubAccountSettlementWrapper::queryHistoryPositions(m_client, account(), "20240229", positions); },
        [&] { CFtSubAccountSettlementWrapper::queryHistoryAccounts(m_client, account(), "20240229", funds); },
    };
    for (const auto& read : reads) {
        expectReadFailed(thrownBy(read));
        EXPECT_FALSE(m_client.isConnected());
    }
    EXPECT_TRUE(orders.empty() && deals.empty() && positions.empty());
    EXPECT_EQ(CFtAccountDetail(), funds);
}

// Each read ends its connection. Other suites share the server, so the count may move a little.
TEST_F(HistoryTest, EveryReadClosesItsConnection) {
    const std::string sessions = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER='" + m_info.m_strUser + "'";
    const int before = std::stoi(scalar(db, sessions));
    for (int i = 0; i < 100; ++i) {
        tagsOf(m_client, static_cast<Read>(i % 4), account(), "20240229", "20240229");
        ASSERT_FALSE(m_client.isConnected()) << i;
    }
    EXPECT_LT(std::stoi(scalar(db, sessions)) - before, 20);
}

}  // namespace

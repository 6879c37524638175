// The trade user's history queries against the test script's MariaDB (rows of the test's own
// platform in the four history tables), and its bank and password functions through the manager's
// trader client at the fake broker host.
#include <cmath>
#include <limits>
#include <map>

#include "MySQLTestEnv.h"
#include "TradeUserFixture.h"
#include "core/ServiceConfig.h"

namespace sessiontest {
namespace {

using Row = std::map<std::string, std::string>;  // column -> value

// Builds the parameter of requests that name an account and nothing else, as queryBanks and
// queryTransferSerial do here.
bson::BSONObj bankAccountParam(const CAccountInfo& a) {
    bson::BSONObjBuilder b;
    utils::writeField(b, "account", a);
    return b.obj();
}

// Gives the m_strTagKey of each record in reply order, so one comparison checks both which rows
// came back and their sequence. A reply whose content is missing or no document, such as a
// refusal, gives an empty list.
std::vector<std::string> tags(const bson::BSONObj& reply) {
    std::vector<std::string> out;
    if (!reply["content"].isABSONObj()) return out;
    for (const auto& e : reply["content"].Array()) out.push_back(e.Obj()["m_strTagKey"].str());
    return out;
}

// Each test reads real rows that SetUp writes for its own platform. The steps there depend on each
// other: connect, take the lock, load the tables, delete old rows, insert new ones. Each row has a
// short tag, so the tests compare tags instead of whole records.
class HistoryTest : public TradeUserTest {
protected:
    void SetUp() override {
        TradeUserTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the rest would run on a half-built fixture.
        if (HasFatalFailure()) return;
        info = mysqltest::connInfo();
        ASSERT_NE(0, info.m_nPort) << "KR_MYSQL_PORT is not set: run the tests through scripts/test.sh";
        db.setConnInfo(info);
        ASSERT_TRUE(db.isConnected());
        // GET_LOCK gives 1 when the lock is taken and 0 when the 120 seconds run out. The lock
        // belongs to the database session of db, not to the process.
        ASSERT_EQ("1", mysqltest::scalar(db, "SELECT GET_LOCK('kr_trade_user_tables', 120)"));
        // Held until the test ends: the suite's processes share the platform numbers, so each
        // clears and writes the rows of its platform alone.
        mysqltest::loadSqlFile(db, KR_SOURCE_DIR "/sim/db/tables.sql");
        ASSERT_FALSE(HasFatalFailure());
        // Rows left by an earlier run under the same platform number would show up in the results.
        // Only this platform's rows go; those of other platforms stay.
        for (const char* table : {"details_cftorderdetail", "details_cftdealdetail", "details_cftpositiondetail",
                                  "details_cftaccountdetail"})
            ASSERT_TRUE(db.execute(std::string("DELETE FROM ") + table +
                                   " WHERE m_nPlatformID = " + std::to_string(platformId)));
        // The history functions take their database from this configuration and not from db, which
        // is why a test can cut them off by changing it alone.
        CServiceConfig::instance()->m_mysqlConnInfo = info;
        // The test's platform is its own: these rows are the only ones the reads can match.
        insert("details_cftorderdetail", {row("o1", "A1", "", "20240131"), row("o2", "A1", "", "20240201"),
                                          row("o3", "A1", "", "20240229"), row("o4", "A1", "", "20240301"),
                                          row("o5", "A1", "s1", "20240215"), row("o6", "B1", "", "20240215"),
                                          row("o7", "A1", "s2", "20240215"), row("o8", "C1", "", "20240215"),
                                          row("o9", "C1", "s1", "20240215")});
        // Both deals have the same day, and only the sub-account tells them apart.
        insert("details_cftdealdetail", {row("d1", "A1", "", "20240210"), row("d2", "A1", "s1", "20240210")});
        // Two rows of one day and one of the day after, to show that the whole day is returned and
        // nothing past it.
        insert("details_cftpositiondetail", {row("p1", "A1", "", "20240229"), row("p2", "A1", "", "20240229"),
                                             row("p3", "A1", "", "20240301")});
        // Two rows for one account and day, with different balances, so that the test can tell
        // which of them was returned.
        insert("details_cftaccountdetail", {row("a1", "A1", "", "20240229", {{"m_dBalance", "100"}}),
                                            row("a2", "A1", "", "20240229", {{"m_dBalance", "200"}})});
    }

    // GoogleTest calls TearDown even after a failed SetUp, so the lock is also given back when
    // SetUp stopped after taking it. Only the session that took the lock can release it, hence the
    // same db.
    void TearDown() override {
        mysqltest::scalar(db, "SELECT RELEASE_LOCK('kr_trade_user_tables')");
        TradeUserTest::TearDown();
    }

    // Takes the account id before the sub-account, the reverse of account(): row("o9", "C1", "s1",
    // ...) belongs to account("s1", "C1"). Platform, broker and account type are the same for each
    // row.
    Row row(const std::string& tag, const std::string& id, const std::string& sub, const std::string& day,
            Row extra = {}) const {
        Row r = {{"m_nPlatformID", std::to_string(platformId)}, {"m_nBrokerID", "2"}, {"m_nAccountType", "3"},
                 {"m_strAccountID", id}, {"m_strSubAccount", sub}, {"m_strTradingDay", day}, {"m_strTagKey", tag}};
        // Assignment lets extra win over the defaults: a new column such as m_dBalance is added,
        // one already set above is replaced.
        for (auto& [column, value] : extra) r[column] = value;
        return r;
    }
    void insert(const std::string& table, const std::vector<Row>& rows) {
        for (const Row& r : rows) mysqltest::insertRow(db, table, r);
    }

    // Orders and deals are asked for by a range of days, 20240201 to 20240229; the other functions
    // take the single day 20240229.
    Packet history(Client& c, const std::string& function, const CAccountInfo& a, int64_t seq) {
        bson::BSONObjBuilder p;
        utils::writeField(p, "account", a);
        if (function == "queryHistoryOrder" || function == "queryHistoryDeal")
            p.append("startTime", "20240201").append("endTime", "20240229");
        else
            p.append("timeTag", "20240229");
        return call(c, 3, user, function, p.obj(), seq);
    }

    utils::CMySQLConnInfo info;
    utils::CMySQLSimpleClient db;
};

// Main account A1 is queried without a sub-account, so rows of its sub-accounts must stay out as
// well as those of other accounts.
TEST_F(HistoryTest, MonthOfOwnAccountAndSingleAccountRecord) {
    configure(user, {{"p1", {account()}}});
    configure(other, {{"q1", {account("", "B1")}}});
    Client c(port());
    ASSERT_TRUE(login(c, 3, user));

    Packet r = history(c, "queryHistoryOrder", account(), 1);
    EXPECT_EQ(0, r.status);
    // Both ends of the range count: o2 is from February 1 and o3 from February 29, while o1
    // (January 31) and o4 (March 1) fall just outside. o5 and o7 are within the month but belong
    // to sub-accounts s1 and s2.
    EXPECT_EQ((std::vector<std::string>{"o2", "o3"}), tags(r.params));
    r = history(c, "queryHistoryDeal", account(), 2);
    EXPECT_EQ((std::vector<std::string>{"d1"}), tags(r.params));
    r = history(c, "queryHistoryPosition", account(), 3);
    EXPECT_EQ((std::vector<std::string>{"p1", "p2"}), tags(r.params));
    // One record, the first row's.
    r = history(c, "queryHistoryAccount", account(), 4);
    ASSERT_TRUE(r.params["content"].isABSONObj());
    // isABSONObj also holds for an array, so the type has to be checked to prove that a single
    // record came back and not a list of one.
    EXPECT_EQ(bson::Object, r.params["content"].type());
    EXPECT_EQ("a1", r.params["content"].Obj()["m_strTagKey"].str());
    EXPECT_EQ(100.0, r.params["content"].Obj()["m_dBalance"].numberDouble());
}

// Allowed: the account itself or a sub-account of an own main account. Refused before any
// statement (the database is unreachable for those rows, yet the answer is the refusal).
TEST_F(HistoryTest, OnlyOwnAccountsAreRead) {
    // The user holds A1 as a main account but C1 only through its sub-account s1. The cases below
    // rest on this difference: s2 of A1 may be read although no project lists it, C1 itself may
    // not.
    configure(user, {{"p1", {account(), account("s1", "C1")}}});
    configure(other, {{"q1", {account("", "B1")}}});
    Client c(port());
    ASSERT_TRUE(login(c, 3, user));
    // The history functions write their function line on debug channel 4.
    const int channel = utils::debugChannel();
    utils::setDebugChannel(4);
    logtest::Tail debug("debug.log");
    struct Case {
        const char* name;
        CAccountInfo account;
        std::vector<std::string> orders;  // empty: refused
    } cases[] = {
        {"own main account", account(), {"o2", "o3"}},
        {"own sub-account", account("s1", "C1"), {"o9"}},
        {"sub-account of an own main account", account("s2"), {"o7"}},
        {"main account of an account held only as a sub-account", account("", "C1"), {}},
        {"another user's account", account("", "B1"), {}},
        {"another user's sub-account", account("x", "B1"), {}},
    };
    // A copy of the working settings with only the port changed, so that a connection attempt
    // fails. Had a refused query got as far as the database, it would answer with a read error and
    // not with the refusal text.
    utils::CMySQLConnInfo closed = info;
    closed.m_nPort = 1;
    int64_t seq = 0;
    for (const Case& k : cases) {
        // The expected orders double as the flag, so an allowed case needs at least one matching
        // row in SetUp.
        const bool allowed = !k.orders.empty();
        CServiceConfig::instance()->m_mysqlConnInfo = allowed ? info : closed;
        bson::BSONObjBuilder p;
        utils::writeField(p, "account", k.account);
        p.append("startTime", "20240201").append("endTime", "20240229");
        const bson::BSONObj param = p.obj();
        for (const char* function : {"queryHistoryOrder", "queryHistoryDeal", "queryHistoryPosition",
                                     "queryHistoryAccount"}) {
            const Packet r = history(c, function, k.account, ++seq);
            if (allowed) {
                EXPECT_EQ(0, r.status) << k.name << " " << function;
                continue;
            }
            EXPECT_EQ(1, r.status) << k.name << " " << function;
            bson::BSONObjBuilder e;
            // The whole error document is compared, so an additional field would fail the test
            // too.
            e.append("error", "找不到交易账号 " + k.account.getAccountName());
            EXPECT_EQ(e.obj(), r.params) << k.name << " " << function;
        }
        if (allowed) {
            // The loop above checks only the status; this further order query checks that the rows
            // are those of the account asked for.
            EXPECT_EQ(k.orders, tags(call(c, 3, user, "queryHistoryOrder", param, ++seq).params))
                << k.name;
        }
    }
    // An own account with the database gone: the read's error document.
    CServiceConfig::instance()->m_mysqlConnInfo = closed;
    // This account passes the ownership check, so the failure can come only from the read.
    const Packet r = history(c, "queryHistoryOrder", account(), ++seq);
    EXPECT_EQ(1, r.status);
    mysqltest::expectReadFailed(r.params);
    const std::string lines = debug.next();
    // The debug channel is a global setting; it is put back once the log has been read, so that
    // later tests find it unchanged.
    utils::setDebugChannel(channel);
    EXPECT_NE(std::string::npos, lines.find("Trader user " + user + " do func \"zaduviriv::CFtTradeUser::queryHistoryAccount\" in its thread."));
    EXPECT_NE(std::string::npos, lines.find("Trader user " + user + " do func \"zaduviriv::CFtTradeUser::queryHistoryPosition\" in its thread."));
}

// ---- Banks and passwords

class BankTest : public TradeUserTest {
protected:
    // The projects are configured before the login. The host login comes last, since it uses the
    // connection that the first login set up.
    void SetUp() override {
        TradeUserTest::SetUp();
        if (HasFatalFailure()) return;
        configure(user, {{"p1", {account()}}});
        c = std::make_unique<Client>(port());
        ASSERT_TRUE(login(*c, 3, user));
        // The login routes the client's connection to the test's platform at the host.
        loginAtHost(*c, 3, user, 1);
        // Requests recorded during the login would otherwise be counted by sent().
        host.clearRequests();
    }

    // Fixes connection, client id and user for the tests below. It hides the base class's call,
    // which therefore has to be named with its class.
    Packet call(const std::string& function, const bson::BSONObj& param, int64_t seq) {
        return TradeUserTest::call(*c, 3, user, function, param, seq);
    }
    // For requests that may get no answer; silence shows as a packet whose seq is -1.
    Packet callOrSilence(const std::string& function, const bson::BSONObj& param, int64_t seq) {
        return TradeUserTest::callOrSilence(*c, 3, user, function, param, seq);
    }
    // Counts the requests of one function that arrived at the fake host; 0 proves that the service
    // stopped the request itself.
    size_t sent(const std::string& func) const {
        size_t n = 0;
        for (const auto& r : host.requests()) n += r.func == func;
        return n;
    }

    // With withAmount false the amount is never assigned, so the document carries whatever a fresh
    // CFtBankTransferParam writes for it.
    static bson::BSONObj transfer(const CAccountInfo& a, double amount, bool withAmount = true) {
        CFtBankTransferParam t;
        t.m_nDirection = 48;
        t.m_strBankID = "b1";
        t.m_strBankBranchID = "br";
        t.m_strBankAccount = "622";
        t.m_strBankPassword = "pw-bank";
        t.m_strFundPassword = "pw-fund";
        if (withAmount) t.m_dAmount = amount;
        bson::BSONObjBuilder b;
        utils::writeField(b, "account", a);
        // Secrets::Keep leaves the passwords in the document; the test later looks for pw-fund in
        // the broker's request.
        utils::writeField(b, "param", t, utils::Secrets::Keep);
        return b.obj();
    }

    std::unique_ptr<Client> c;
};

TEST_F(BankTest, TransferAmountIsCheckedBeforeTheBroker) {
    struct Case {
        const char* name;
        double amount;
        bool withAmount;
    } refused[] = {
        {"absent", 0, false},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), true},
        {"infinite", std::numeric_limits<double>::infinity(), true},
        {"zero", 0, true},
        {"negative", -5, true},
    };
    int64_t seq = 10;
    for (const Case& k : refused) {
        const Packet r = call("bankTransfer", transfer(account(), k.amount, k.withAmount), ++seq);
        EXPECT_EQ(1, r.status) << k.name;
        bson::BSONObjBuilder e;
        e.append("error", "转账金额无效");
        EXPECT_EQ(e.obj(), r.params) << k.name;
    }
    // The account is valid and has a client, so the five refusals above are due to the amount
    // alone, and none of them reached the host.
    EXPECT_EQ(0u, sent("bankTransfer"));

    Packet r = call("bankTransfer", transfer(account(), 100), ++seq);
    EXPECT_EQ(0, r.status) << utils::bsonToJson(r.params);
    EXPECT_EQ(json(R"({"success": true})"), r.params);
    ASSERT_EQ(1u, sent("bankTransfer"));
    // The broker's request uses other field names than the client's parameter: m_dAmount arrives
    // as amount, m_strBankAccount as bankAccount.
    const bson::BSONObj request = host.lastRequest().content;
    EXPECT_EQ(48, request["direction"].numberInt());
    EXPECT_EQ(100.0, request["amount"].numberDouble());
    EXPECT_EQ("622", request["bankAccount"].str());
    EXPECT_EQ("pw-fund", request["fundPassword"].str());

    // No client: never answered.
    EXPECT_EQ(-1, callOrSilence("bankTransfer", transfer(account("", "Z9"), 100), ++seq).seq);
    // Still the one transfer from before: the request for Z9 was dropped, not sent on.
    EXPECT_EQ(1u, sent("bankTransfer"));
}

TEST_F(BankTest, BankAmountAndBanks) {
    host.script("queryBankAmount", brokertest::Script::reply(
                                       json(R"({"content": {"BankAccount": "622", "UseAmount": 10.5, "FetchAmount": 3.0}})")));
    CFtBankAccountParam param;
    param.m_strBankID = "b1";
    param.m_strBankBranchID = "br";
    param.m_strBankPassword = "pw-bank";
    param.m_strFundPassword = "pw-fund";
    bson::BSONObjBuilder b;
    utils::writeField(b, "account", account());
    utils::writeField(b, "param", param, utils::Secrets::Keep);
    const Packet r = call("queryBankAmount", b.obj(), 1);
    EXPECT_EQ(0, r.status) << utils::bsonToJson(r.params);
    // The client gets the broker's content document itself, without the "content" wrapper around
    // it.
    EXPECT_EQ(json(R"({"BankAccount": "622", "UseAmount": 10.5, "FetchAmount": 3.0})"), r.params);
    const bson::BSONObj request = host.lastRequest().content;
    EXPECT_EQ("b1", request["bankID"].str());
    EXPECT_EQ("pw-bank", request["bankPassword"].str());

    // From here on the host fails the call, which must reach the client as status 1.
    host.script("queryBankAmount", brokertest::Script::fail(json(R"({"success": false, "error": "no bank"})")));
    bson::BSONObjBuilder again;
    utils::writeField(again, "account", account());
    utils::writeField(again, "param", param, utils::Secrets::Keep);
    EXPECT_EQ(1, call("queryBankAmount", again.obj(), 2).status);

    bson::BSONObjBuilder none;
    utils::writeField(none, "account", account("", "Z9"));
    utils::writeField(none, "param", param, utils::Secrets::Keep);
    EXPECT_EQ(-1, callOrSilence("queryBankAmount", none.obj(), 3).seq);

    bson::BSONObjBuilder banks;
    utils::writeField(banks, "content", traderClient(user)->getBanks());
    // Compared with the trader client's own list, so the test does not depend on which banks that
    // list holds.
    EXPECT_EQ(banks.obj(), call("queryBanks", bankAccountParam(account()), 4).params);
    // Without a client this function answers with an empty list, unlike queryBankAmount, which
    // stays silent for the same account.
    EXPECT_EQ(json(R"({"content": []})"), call("queryBanks", bankAccountParam(account("", "Z9")), 5).params);
    // No answer comes here even though the account has a client.
    EXPECT_EQ(-1, callOrSilence("queryTransferSerial", bankAccountParam(account()), 6).seq);
}

// The outcome of a change is in the broker's ErrorID as well as in the call's error.
TEST_F(BankTest, PasswordChanges) {
    bson::BSONObjBuilder r;
    r.append("ErrorID", 12).append("ErrorMsg", "旧密码错误");
    const bson::BSONObj refusal = r.obj();
    const auto content = [](const bson::BSONObj& doc) {
        bson::BSONObjBuilder b;
        b.append("content", doc);
        return b.obj();
    };
    // A broker reply without content counts as success, as does ErrorID 0. With ErrorID 12 the
    // call itself succeeds, yet the client gets status 1 and the broker's document as it stands.
    struct Case {
        const char* name;
        bson::BSONObj reply;
        int status;
        bson::BSONObj params;
    } cases[] = {
        {"no content", bson::BSONObj(), 0, json(R"({"success": true})")},
        {"ErrorID 0", json(R"({"content": {"ErrorID": 0, "ErrorMsg": ""}})"), 0, json(R"({"success": true})")},
        {"refused", content(refusal), 1, refusal},
    };
    int64_t seq = 10;
    // Both functions get the same parameters, although AccountID is checked only in the request of
    // updateTradingAccountPassword.
    for (const char* function : {"updateUserPassword", "updateTradingAccountPassword"}) {
        for (const Case& k : cases) {
            host.script(function, brokertest::Script::reply(k.reply));
            bson::BSONObjBuilder p;
            utils::writeField(p, "account", account());
            p.append("AccountID", "F1").append("OldPassword", "pw-old").append("NewPassword", "pw-new");
            const Packet r = call(function, p.obj(), ++seq);
            EXPECT_EQ(k.status, r.status) << function << " " << k.name;
            EXPECT_EQ(k.params, r.params) << function << " " << k.name;
        }
        // The last request is that of the refused case, so the new password was sent on there too.
        const bson::BSONObj request = host.lastRequest().content;
        EXPECT_EQ("pw-new", request["NewPassword"].str()) << function;
        if (std::string(function) == "updateTradingAccountPassword") {
            EXPECT_EQ("F1", request["AccountID"].str());
        }

        // Opened after the cases above, so that it holds only what the request for Z9 logs.
        logtest::Tail log("std.log");
        bson::BSONObjBuilder p;
        utils::writeField(p, "account", account("", "Z9"));
        p.append("AccountID", "F1").append("OldPassword", "pw-old").append("NewPassword", "pw-new");
        EXPECT_EQ(-1, callOrSilence(function, p.obj(), ++seq).seq) << function;
        // Comparing two booleans checks both directions: updateTradingAccountPassword must log the
        // missing client, and updateUserPassword must not.
        EXPECT_EQ(std::string(function) == "updateTradingAccountPassword",
                  log.next().find("Can not find client for account Z9.") != std::string::npos);
    }
}

}  // namespace
}  // namespace sessiontest

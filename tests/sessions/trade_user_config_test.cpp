// The trade user's configuration and settlement functions on the trade-user stack: the trading
// configuration through the scheduler and back, the configuration text in the user database (the
// test script's MariaDB), the expiring held instruments and the investor of a trader client, and
// settlement statements from the local store or the broker.
#include <atomic>
#include <ctime>

#include <boost/asio.hpp>

#include "FakeQuoter.h"
#include "MySQLTestEnv.h"
#include "TradeUserFixture.h"
#include "TraderTestAccess.h"
#include "TraderClient/QuoterClientManager.h"
#include "core/ExchangeProductCenter.h"
#include "settlement/SubAccountSettlementWrapper.h"
#include "utils/TimeUtils.h"

namespace sessiontest {
namespace {

using brokertest::Script;

bson::BSONObj errorDoc(const std::string& text) {
    bson::BSONObjBuilder b;
    b.append("error", text);
    return b.obj();
}

// The day n days from today (UTC+8, like every trading date) as YYYYMMDD.
std::string dayFromToday(int n) {
    const std::int64_t at = static_cast<std::int64_t>(std::time(nullptr)) + n * 86400;
    return std::to_string(utils::timeToYmd(&at));
}

// The statement the local store holds for the account and day; "<none>" when it holds none.
std::string storedStatement(const CAccountInfo& account, const std::string& day) {
    std::string text = "<none>";
    CFtSubAccountSettlementWrapper::getSettlementContent(
        account, day, [&](const std::vector<SettlementDetail>& statements, const bson::BSONObj&, bool) {
            if (!statements.empty()) text = statements[0].Content;
        });
    return text;
}

class TradeUserConfigTest : public TradeUserTest {
protected:
    // The user with the projects, logged in on c as client id 3.
    void start(const std::vector<std::pair<std::string, std::vector<CAccountInfo>>>& projects) {
        configure(user, projects);
        c = std::make_unique<Client>(port());
        ASSERT_TRUE(login(*c, 3, user));
        session = center->findUser(ClientInfo{3, user});
        ASSERT_NE(nullptr, session);
    }
    Packet ask(const std::string& function, const bson::BSONObj& param = bson::BSONObj()) {
        return call(*c, 3, user, function, param, ++seq);
    }
    static bson::BSONObj accountParam(const CAccountInfo& a) {
        bson::BSONObjBuilder b;
        utils::writeField(b, "account", a);
        return b.obj();
    }

    std::unique_ptr<Client> c;
    CFtTradeUser* session = nullptr;
    int64_t seq = 0;
};

// ---- Trading configuration

class TradingConfigTest : public TradeUserConfigTest {
protected:
    // The four lists of a configuration: the accounts (passwords set), one configuration each,
    // one project per account, the broker of the test's platform.
    static CFtTradeConfig tradeConfig(int platform, const std::vector<CAccountInfo>& accounts) {
        CFtTradeConfig config;
        for (CAccountInfo a : accounts) {
            a.m_strPassword = "pw-trading-secret";
            config.accounts.push_back(a);
            CFtAccountConfig ac;
            ac.m_strSubAccountID = a.m_strSubAccount;
            config.accountConfigs.push_back(ac);
            CFtAccountGroupConfig group;
            group.m_strName = "p-" + a.m_strSubAccount;
            group.m_accounts = {a};
            config.groups.push_back(group);
        }
        config.brokers.push_back(broker(platform, 2));
        config.brokers.back().m_mapTradeLines[""] = {"tcp://127.0.0.1:1"};
        // An account with a quote line on the platform of the process's fake quoter: each update
        // that reaches the scheduler has that quoter's servers reset.
        CAccountInfo quoted;
        quoted.m_nPlatformID = kQuotePlatform;
        quoted.m_nBrokerID = 10;
        quoted.m_strAccountID = "Q1";
        quoted.m_strPassword = "pw-trading-secret";
        config.accounts.push_back(quoted);
        CFtAccountConfig quoteConfig;
        quoteConfig.m_strQuoteIdcName = "Q1";
        config.accountConfigs.push_back(quoteConfig);
        config.brokers.push_back(broker(kQuotePlatform, 10));
        config.brokers.back().m_mapQuoteLines["Q1"] = {"tcp://127.0.0.1:1"};
        return config;
    }
    static CFtBrokerInfo broker(int platform, int id) {
        CFtBrokerInfo b;
        b.m_nPlatformId = platform;
        b.m_nBrokerId = id;
        return b;
    }
    static bson::BSONObj written(const CFtTradeConfig& config, utils::Secrets secrets) {
        bson::BSONObjBuilder b;
        utils::writeField(b, "accounts", config.accounts, secrets);
        utils::writeField(b, "accountConfigs", config.accountConfigs, secrets);
        utils::writeField(b, "groups", config.groups, secrets);
        utils::writeField(b, "brokers", config.brokers, secrets);
        return b.obj();
    }
    size_t quoteReloads() { return quoter().requests("reloadConfig").size(); }
    static constexpr int kQuotePlatform = 81;
    // The quoter behind the process's quote-client manager, whose servers the scheduler resets.
    static fakes::FakeQuoter& quoter() { return *fakes::useFakeQuoters({kQuotePlatform}).at(kQuotePlatform); }
};

// The update goes through the scheduler (stored, quote servers rebuilt) and then the reload of
// the user's accounts, before the reply; the read-back is what was sent, passwords blank.
TEST_F(TradingConfigTest, UpdateGoesThroughTheSchedulerThenTheReload) {
    start({{"p-s1", {account("s1")}}});
    size_t reloads = quoteReloads();

    const CFtTradeConfig two = tradeConfig(platformId, {account("s1"), account("s2")});
    Packet r = ask("updateFutureTradeConfig", written(two, utils::Secrets::Keep));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(json(R"({"success": true})"), r.params);
    EXPECT_TRUE(session->isOwnAccount(account("s2")));
    EXPECT_TRUE(quoter().waitFor("reloadConfig", ++reloads));

    r = ask("queryFutureTradeConfig");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(written(two, utils::Secrets::Blank), r.params);
    EXPECT_EQ(std::string::npos, r.params.toString().find("pw-trading-secret"));

    // Dropping an account: the reload follows at once.
    const CFtTradeConfig one = tradeConfig(platformId, {account("s2")});
    r = ask("updateFutureTradeConfig", written(one, utils::Secrets::Keep));
    EXPECT_EQ(json(R"({"success": true})"), r.params);
    EXPECT_FALSE(session->isOwnAccount(account("s1")));
    EXPECT_TRUE(session->isOwnAccount(account("s2")));
    EXPECT_TRUE(quoter().waitFor("reloadConfig", ++reloads));
    EXPECT_EQ(written(one, utils::Secrets::Blank), ask("queryFutureTradeConfig").params);
}

// The configuration read back (passwords blank) and sent again keeps the stored passwords: the
// quoter's market-data login keeps its password, also when it comes back after a restart, quotes
// flow again and the account still logs in; a password sent anew is taken.
TEST_F(TradingConfigTest, AConfigurationSentBackAsReadKeepsItsPasswords) {
    start({{"p", {account()}}});
    // A broker and quote line of this test alone: the quoter's login record is its own.
    CFtTradeConfig sent;
    CAccountInfo traded = account();
    traded.m_strPassword = "pw-traded";
    CAccountInfo quoted;
    quoted.m_nPlatformID = kQuotePlatform;
    quoted.m_nBrokerID = 11;
    quoted.m_strAccountID = "MD-" + user;
    quoted.m_strPassword = "pw-md";
    sent.accounts = {traded, quoted};
    CFtAccountConfig quoteLine;
    quoteLine.m_strQuoteIdcName = "QL";
    sent.accountConfigs = {CFtAccountConfig(), quoteLine};
    CFtAccountGroupConfig group;
    group.m_strName = "p";
    group.m_accounts = {traded};
    sent.groups = {group};
    sent.brokers = {broker(platformId, 2), broker(kQuotePlatform, 11)};
    sent.brokers[0].m_mapTradeLines[""] = {"tcp://127.0.0.1:1"};
    sent.brokers[1].m_mapQuoteLines["QL"] = {"tcp://127.0.0.1:2"};

    // The password of this test's line in the latest "reloadConfig" once count of them arrived.
    const auto quoterPassword = [&](size_t count) {
        if (!quoter().waitFor("reloadConfig", count)) return std::string("<no reloadConfig>");
        const bson::BSONObj params = quoter().requests("reloadConfig").back().params;
        for (const bson::BSONElement& info : params["infos"].Array())
            if (info.Obj()["brokerId"].str() == "11") return info.Obj()["password"].str();
        return std::string("<no line>");
    };
    size_t reloads = quoteReloads();
    ASSERT_EQ(json(R"({"success": true})"), ask("updateFutureTradeConfig", written(sent, utils::Secrets::Keep)).params);
    EXPECT_EQ("pw-md", quoterPassword(++reloads));

    const Packet back = ask("queryFutureTradeConfig");
    ASSERT_EQ(written(sent, utils::Secrets::Blank), back.params);
    ASSERT_EQ(json(R"({"success": true})"), ask("updateFutureTradeConfig", back.params).params);
    EXPECT_EQ("pw-md", quoterPassword(++reloads));
    const auto stored = CServiceWebConfig::instance()->getUserAccounts(user);
    EXPECT_EQ("pw-traded", stored.at(traded.toKey()).m_strPassword);
    EXPECT_EQ("pw-md", stored.at(quoted.toKey()).m_strPassword);
    EXPECT_EQ("pw-traded", CServiceWebConfig::instance()->getProject(user, "p").m_accounts.at(0).m_strPassword);

    // The quoter restarts: the quote client logs its fronts in again with the stored password and
    // subscribes again; quotes flow.
    const std::string stock = "pw" + user;
    std::atomic<int> quotes{0};
    const auto request = CFtQuoteRequest::create(kQuotePlatform, "SHFE", stock, [&](const CFtPriceData&) { ++quotes; });
    ASSERT_TRUE(waitUntil([&] { return quoter().subscription(stock).has_value(); }));
    quoter().restart();
    EXPECT_EQ("pw-md", quoterPassword(++reloads));
    ASSERT_TRUE(waitUntil([&] {
        const auto s = quoter().subscription(stock);
        return s && s->connection && quoter().streamQuote(s->seq, stock, json(R"({"LastPrice": 3500.0})"));
    }));
    EXPECT_TRUE(waitUntil([&] { return quotes.load() > 0; }));

    // The account's login still works.
    loginAtHost(*c, 3, user, ++seq);

    // A password sent anew replaces the stored one.
    CFtTradeConfig changed = sent;
    for (CAccountInfo& a : changed.accounts) a.m_strPassword.clear();
    changed.accounts[1].m_strPassword = "pw-md-2";
    ASSERT_EQ(json(R"({"success": true})"), ask("updateFutureTradeConfig", written(changed, utils::Secrets::Keep)).params);
    EXPECT_EQ("pw-md-2", quoterPassword(++reloads));
    EXPECT_EQ("pw-traded", CServiceWebConfig::instance()->getUserAccounts(user).at(traded.toKey()).m_strPassword);
}

// An id holding the key separator refuses the whole configuration: nothing stored, reloaded or
// rebuilt.
TEST_F(TradingConfigTest, AnIdWithTheKeySeparatorChangesNothing) {
    start({{"p-s1", {account("s1")}}});
    const CFtTradeConfig kept = tradeConfig(platformId, {account("s1")});
    const size_t before = quoteReloads();
    ASSERT_EQ(json(R"({"success": true})"), ask("updateFutureTradeConfig", written(kept, utils::Secrets::Keep)).params);
    ASSERT_TRUE(quoter().waitFor("reloadConfig", before + 1));
    const size_t reloads = quoteReloads();

    const struct {
        const char* name;
        std::function<void(CFtTradeConfig&)> spoil;
    } cases[] = {
        {"account id", [](CFtTradeConfig& c) { c.accounts[1].m_strAccountID = "A____1"; }},
        {"sub-account", [](CFtTradeConfig& c) { c.accounts[1].m_strSubAccount = "s____2"; }},
        {"configured sub-account", [](CFtTradeConfig& c) { c.accountConfigs[1].m_strSubAccountID = "____"; }},
    };
    for (const auto& k : cases) {
        CFtTradeConfig sent = tradeConfig(platformId, {account("s2"), account("s3")});
        k.spoil(sent);
        const Packet r = ask("updateFutureTradeConfig", written(sent, utils::Secrets::Keep));
        EXPECT_EQ(1, r.status) << k.name;
        EXPECT_EQ(errorDoc("账号ID不能包含____"), r.params) << k.name;
        EXPECT_EQ(written(kept, utils::Secrets::Blank), ask("queryFutureTradeConfig").params) << k.name;
        EXPECT_TRUE(session->isOwnAccount(account("s1"))) << k.name;
        EXPECT_FALSE(session->isOwnAccount(account("s2"))) << k.name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(reloads, quoteReloads());
}

// ---- The configuration text in the user database

TEST_F(TradeUserConfigTest, ConfigurationTextRoundTripsThroughTheUserDatabase) {
    utils::CMySQLConnInfo info = mysqltest::connInfo();
    ASSERT_NE(0, info.m_nPort) << "KR_MYSQL_PORT is not set: run the tests through scripts/test.sh";
    utils::CMySQLSimpleClient db;
    db.setConnInfo(info);
    ASSERT_TRUE(db.isConnected());
    ASSERT_EQ("1", mysqltest::scalar(db, "SELECT GET_LOCK('kr_user_tables', 120)"));
    mysqltest::loadSqlFile(db, KR_SOURCE_DIR "/sim/db/tables.sql");
    mysqltest::scalar(db, "SELECT RELEASE_LOCK('kr_user_tables')");
    CServiceConfig::instance()->m_mysqlConnInfo = info;
    start({{"p1", {account("s1")}}});
    // The session's user with an empty status row (the name is plain ASCII).
    const std::string name = "'" + user + "'";
    ASSERT_TRUE(db.execute("DELETE s FROM usrmgr_userstatus s JOIN auth_user a ON a.id=s.user_id WHERE a.username=" + name));
    ASSERT_TRUE(db.execute("DELETE FROM auth_user WHERE username=" + name));
    ASSERT_TRUE(db.execute("INSERT INTO auth_user (username) VALUES (" + name + ")"));
    ASSERT_TRUE(db.execute("INSERT INTO usrmgr_userstatus (user_id, future_config) SELECT id, '' FROM auth_user "
                           "WHERE username=" + name));

    // Quotes of both kinds, backslashes, a statement's end and GBK whose second byte is 0x5C.
    const std::string text = "{\"a\": 'b'} \\ \\\"; drop table auth_user; -- 乗誠錦\\";
    bson::BSONObjBuilder upload;
    upload.append("config", text);
    EXPECT_EQ(json(R"({"success": true})"), ask("uploadFutureConfig", upload.obj()).params);
    Packet r = ask("queryFutureConfig");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(text, r.params["config"].str());
    EXPECT_EQ("1", mysqltest::scalar(db, "SELECT s.upload_future_config FROM usrmgr_userstatus s JOIN auth_user a "
                                         "ON a.id=s.user_id WHERE a.username=" + name));

    EXPECT_EQ(json(R"({"success": true})"), ask("deleteFutureConfig").params);
    EXPECT_EQ(json(R"({"config": ""})"), ask("queryFutureConfig").params);
    EXPECT_EQ("1", mysqltest::scalar(db, "SELECT COUNT(*) FROM information_schema.TABLES "
                                         "WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME='auth_user'"));

    // A database that refuses connections: false, and the read error.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor closed(io);
    closed.open(boost::asio::ip::tcp::v4());
    closed.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    CServiceConfig::instance()->m_mysqlConnInfo.m_nPort = closed.local_endpoint().port();
    bson::BSONObjBuilder again;
    again.append("config", "lost");
    EXPECT_EQ(json(R"({"success": false})"), ask("uploadFutureConfig", again.obj()).params);
    r = ask("queryFutureConfig");
    EXPECT_EQ(1, r.status);
    mysqltest::expectReadFailed(r.params);
}

// ---- Reference data of the trader clients

// Held are the instruments with a today or history position; the expiry list is the one of the
// user's largest platform id (the second platform has no trader client of the user).
TEST_F(TradeUserConfigTest, ExpiringHeldInstrumentsComeFromTheLargestPlatform) {
    CAccountInfo elsewhere = account("t1", "E1");
    elsewhere.m_nPlatformID = storetest::uniquePlatform(500);
    ASSERT_GT(elsewhere.m_nPlatformID, platformId);
    start({{"p1", {account("s1")}}, {"p2", {elsewhere}}});
    const auto client = traderClient(user);
    ASSERT_TRUE(client);
    {
        std::lock_guard lock(client->clientLock());
        const auto book = TraderTestAccess::books(client).at("s1");
        const struct {
            const char* instrument;
            int today, history;
        } held[] = {{"rb2405", 0, 2}, {"cu2405", 0, 0}, {"zn2405", 1, 0}};
        for (const auto& h : held) {
            auto ref = std::make_shared<CTraderInstrumentRef>(h.instrument, nullptr, client, book);
            auto statics = std::make_shared<CFtPositionStatics>();
            statics->m_strInstrumentID = h.instrument;
            statics->m_nTodayPosition = h.today;
            statics->m_nHistoryPosition = h.history;
            TraderTestAccess::positionStatics(*ref)[{0, 0}] = statics;
            TraderTestAccess::instrumentRefs(*book)[h.instrument] = ref;
        }
    }
    const auto instrument = [](const std::string& id, int days) {
        InstrumentDetail i;
        i.ExchangeID = "SHFE";
        i.InstrumentID = id;
        i.ExpireDate = dayFromToday(days);
        return i;
    };
    // Both platforms first: a new platform starts from the lists the configuration holds.
    CFtExchangeProductCenter* products = CFtExchangeProductCenter::instance();
    products->getOrCreatePlatformProduct(platformId);
    products->getOrCreatePlatformProduct(elsewhere.m_nPlatformID);
    products->onInstrumentList(platformId, dayFromToday(0),
                               {instrument("rb2405", 2), instrument("cu2405", 1), instrument("zn2405", 3)});
    products->onInstrumentList(elsewhere.m_nPlatformID, dayFromToday(0),
                               {instrument("rb2405", 0), instrument("cu2405", 1), instrument("zn2405", 6)});

    const Packet r = ask("getInstrumentExpires");
    EXPECT_EQ(0, r.status);
    const auto content = r.params["content"].Array();
    ASSERT_EQ(1u, content.size()) << r.params.toString();
    EXPECT_EQ("rb2405", content[0].Obj()["instrument"].str());
    EXPECT_EQ(0, content[0].Obj()["remainDate"].numberInt());
    EXPECT_EQ(dayFromToday(0), content[0].Obj()["expireDate"].str());
}

// The investor of an account whose client has not finished its initialisation is an error;
// without a client (another user's account) the record stays as the stub made it.
TEST_F(TradeUserConfigTest, InvestorNeedsAnInitialisedClient) {
    configure(other, {{"q1", {account("", "C1")}}});
    start({{"p1", {account("s1")}}});
    Packet r = ask("queryInvestor", accountParam(account("s1")));
    EXPECT_EQ(1, r.status);
    bson::BSONObjBuilder notReady;
    notReady.append("ErrorID", 200002).append("ErrorMsg", "初始化未完成");
    EXPECT_EQ(notReady.obj(), r.params);

    const auto client = traderClient(user);
    {
        std::lock_guard lock(client->clientLock());
        TraderTestAccess::investor(*TraderTestAccess::books(client).at("s1")).InvestorName = "投资者甲";
    }
    TraderTestAccess::setInitDone(client, true);
    r = ask("queryInvestor", accountParam(account("s1")));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("投资者甲", r.params["content"].Obj()["InvestorName"].str());

    r = ask("queryInvestor", accountParam(account("", "C1")));
    EXPECT_EQ(0, r.status);
    bson::BSONObjBuilder untouched;
    utils::writeField(untouched, "content", InverstorDetail());
    EXPECT_EQ(untouched.obj(), r.params);
}

// ---- Settlement statements

class SettlementTest : public TradeUserConfigTest {
protected:
    Packet settlement(const CAccountInfo& a, const std::string& day) {
        bson::BSONObjBuilder b;
        utils::writeField(b, "account", a);
        b.append("TradingDay", day);
        return ask("querySettlementInfo", b.obj());
    }
    size_t brokerQueries() const {
        size_t n = 0;
        for (const auto& r : host.requests()) n += r.func == "querySettlementInfo";
        return n;
    }
    static bson::BSONObj statements(const std::vector<std::string>& contents, const std::string& day) {
        std::vector<SettlementDetail> list;
        for (const std::string& text : contents) {
            SettlementDetail s;
            s.TradingDay = day;
            s.Content = text;
            list.push_back(s);
        }
        bson::BSONObjBuilder b;
        utils::writeField(b, "content", list);
        return b.obj();
    }
};

// Own accounts, their sub-accounts and sub-accounts of own main accounts are read; the main
// account of an account held only as a sub-account, and another user's account, are refused
// before the store or the broker is asked.
TEST_F(SettlementTest, OnlyTheUsersAccountsAreRead) {
    configure(other, {{"q1", {account("", "C1")}}});
    start({{"p1", {account("", "A1"), account("s1", "B1")}}});
    const std::string day = "20260105";
    const struct {
        const char* name;
        CAccountInfo account;
        bool allowed;
    } cases[] = {
        {"own main account", account("", "A1"), true},
        {"own sub-account", account("s1", "B1"), true},
        {"sub-account of an own main account", account("s9", "A1"), true},
        {"main account of an own sub-account", account("", "B1"), false},
        {"another user's account", account("", "C1"), false},
    };
    for (const auto& k : cases)
        CFtSubAccountSettlementWrapper::setSettlementContent(k.account, day, std::string("statement of ") + k.name);
    host.clearRequests();
    for (const auto& k : cases) {
        const Packet r = settlement(k.account, day);
        if (k.allowed) {
            EXPECT_EQ(0, r.status) << k.name;
            ASSERT_EQ(1u, r.params["content"].Array().size()) << k.name;
            EXPECT_EQ(std::string("statement of ") + k.name, r.params["content"].Array()[0].Obj()["Content"].str());
        } else {
            EXPECT_EQ(1, r.status) << k.name;
            EXPECT_EQ(errorDoc("找不到交易账号 " + k.account.getAccountName()), r.params) << k.name;
        }
    }
    EXPECT_EQ(0u, brokerQueries());
}

// A main account's statement comes from the store when it holds the day; otherwise from the
// broker, and it is kept when it is final: 10 characters or more, or a shorter one for a day more
// than 5 days before the account's trading day. A sub-account never asks the broker.
TEST_F(SettlementTest, MainAccountStatementsAreFetchedUntilKept) {
    start({{"p1", {account(), account("s1")}}});
    const auto client = traderClient(user);
    ASSERT_TRUE(client);
    loginAtHost(*c, 3, user, ++seq);
    {
        std::lock_guard lock(client->clientLock());
        auto& funds = TraderTestAccess::accountDetail(*TraderTestAccess::books(client).at(""));
        if (!funds) funds = std::make_shared<CFtAccountDetail>();
        funds->m_strTradingDay = "20260110";
    }
    CFtSubAccountSettlementWrapper::setSettlementContent(account(), "20260101", "kept before");
    host.clearRequests();

    const struct {
        const char* name;
        std::string day;
        std::vector<std::string> sent;  // by the broker
        std::string kept;               // in the store afterwards
        size_t queries;                 // of the broker, two requests
    } cases[] = {
        {"day in the store", "20260101", {}, "kept before", 0},
        {"10 characters, trimmed", "20260102", {"  01234", "56789 \n"}, "0123456789", 1},
        {"9 characters 6 days back", "20260104", {"123456789"}, "123456789", 1},
        {"9 characters 5 days back", "20260105", {"123456789"}, "<none>", 2},
        {"empty, not a date", "2026-01-01", {}, "<none>", 2},
    };
    for (const auto& k : cases) {
        host.script("querySettlementInfo", Script::reply(statements(k.sent, k.day)));
        const size_t before = brokerQueries();
        for (int i = 0; i < 2; ++i) {
            const Packet r = settlement(account(), k.day);
            EXPECT_EQ(0, r.status) << k.name;
            const auto content = r.params["content"].Array();
            if (k.queries == 0 || (i == 1 && k.queries == 1)) {
                ASSERT_EQ(1u, content.size()) << k.name;
                EXPECT_EQ(k.kept, content[0].Obj()["Content"].str()) << k.name;
            } else {
                // The broker's answer as it came.
                EXPECT_EQ(statements(k.sent, k.day), r.params) << k.name;
            }
        }
        EXPECT_EQ(k.queries, brokerQueries() - before) << k.name;
        EXPECT_EQ(k.kept, storedStatement(account(), k.day)) << k.name;
    }

    // A broker error is passed on; nothing is kept.
    const bson::BSONObj busy = json(R"({"ErrorID": 7, "ErrorMsg": "busy"})");
    host.script("querySettlementInfo", Script::fail(busy));
    Packet r = settlement(account(), "20260103");
    EXPECT_EQ(1, r.status);
    bson::BSONObjBuilder passedOn;
    passedOn.append("error", busy);
    EXPECT_EQ(passedOn.obj(), r.params);
    EXPECT_EQ("<none>", storedStatement(account(), "20260103"));

    // A sub-account's miss is answered from the store's error, never from the broker.
    const size_t before = brokerQueries();
    r = settlement(account("s1"), "20260102");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(errorDoc("读取本地数据库失败"), r.params);
    EXPECT_EQ(before, brokerQueries());
}

}  // namespace
}  // namespace sessiontest

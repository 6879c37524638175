// The configuration text of the user database, against the test script's MariaDB with the user
// tables of sim/db/tables.sql. Test cases run side by side as processes of their own, so each
// works on users of its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <boost/asio.hpp>

#include "MySQLTestEnv.h"
#include "core/ServiceConfig.h"
#include "sessions/FutureConfigStore.h"
#include "utils/CodePage.h"

using namespace zaduviriv;
using mysqltest::expectReadFailed;
using mysqltest::scalar;
using mysqltest::thrownBy;

namespace {

// Takes its argument by value because gbkToUtf8 converts in place and returns 0 on success. A
// failed conversion is only recorded, so the caller still gets a string back and carries on.
std::string utf8(std::string gbk) {
    EXPECT_EQ(0, utils::gbkToUtf8(gbk)) << gbk;
    return gbk;
}

// Prepares the tables and points the store at the test database. The helpers write and read rows
// with SQL of their own through db, so a test can compare what CFutureConfigStore reports with
// what the tables hold.
class FutureConfigTest : public mysqltest::DatabaseTest {
protected:
    void SetUp() override {
        mysqltest::DatabaseTest::SetUp();
        // An ASSERT failing in the base SetUp returns only from that function, so without this
        // check the steps below would run without a usable connection.
        if (HasFatalFailure()) return;
        CServiceConfig::instance()->m_mysqlConnInfo = m_info;
        // GET_LOCK is server-wide and gives 1 once held, 0 after 120 seconds of waiting. It keeps
        // test processes starting together from loading the table script at the same time. After
        // the release they are kept apart only by their different user names.
        ASSERT_EQ("1", scalar(db, "SELECT GET_LOCK('kr_user_tables', 120)"));
        mysqltest::loadSqlFile(db, KR_SOURCE_DIR "/sim/db/tables.sql");
        scalar(db, "SELECT RELEASE_LOCK('kr_user_tables')");
    }

    // Gives the GBK text as a quoted UTF-8 SQL literal, so callers add no quotes of their own.
    std::string literal(const std::string& gbk) {
        std::string quoted;
        EXPECT_TRUE(db.quote(utf8(gbk), quoted));
        return quoted;
    }

    // A fresh user (GBK name), with a status row holding the text (UTF-8) when given.
    void addUser(const std::string& name, const std::string* text = nullptr) {
        const std::string user = literal(name);
        // The status rows go first: they are found through the user's id, which can no longer be
        // looked up once the auth_user row is deleted. A failed ASSERT here leaves only addUser,
        // not the test that called it.
        ASSERT_TRUE(db.execute("DELETE s FROM usrmgr_userstatus s JOIN auth_user a ON a.id=s.user_id WHERE a.username=" +
                               user));
        ASSERT_TRUE(db.execute("DELETE FROM auth_user WHERE username=" + user));
        ASSERT_TRUE(db.execute("INSERT INTO auth_user (username) VALUES (" + user + ")"));
        if (!text) return;
        std::string value;
        ASSERT_TRUE(db.quote(*text, value));
        // The flag starts at 0, so a later "1|" in row() shows that an upload set it.
        ASSERT_TRUE(db.execute("INSERT INTO usrmgr_userstatus (user_id, upload_future_config, future_config) "
                               "SELECT id, 0, " + value + " FROM auth_user WHERE username=" + user));
    }

    // The stored row as "flag|text (UTF-8)", "<none>" without one.
    std::string row(const std::string& name) {
        // CONCAT yields NULL if one argument is NULL, so COALESCE keeps a row with a NULL text
        // distinguishable from a missing row.
        return scalar(db, "SELECT CONCAT(s.upload_future_config, '|', COALESCE(s.future_config, 'NULL')) "
                          "FROM usrmgr_userstatus s JOIN auth_user a ON a.id=s.user_id WHERE a.username=" +
                              literal(name));
    }

    void expectTablesIntact() {
        EXPECT_EQ("1", scalar(db, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() "
                                  "AND TABLE_NAME='auth_user'"));
        EXPECT_EQ("1", scalar(db, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() "
                                  "AND TABLE_NAME='usrmgr_userstatus'"));
    }
};

TEST_F(FutureConfigTest, UploadedTextsComeBackByteForByte) {
    const std::string user = "cfg-roundtrip";
    const std::string empty;
    addUser(user, &empty);
    const std::string texts[] = {
        R"(say "hi" and 'bye')",
        "back\\slash \\\\ and a last one\\",
        "\"; drop table auth_user; --",
        "'; drop table auth_user; --",
        // GBK whose second byte is 0x5C, the backslash, also just before a quote
        "乗誠錦 誠' or 1=1 -- 錦\"",
        "{\"accounts\": [\"甲一\", 2]}\n\t",
        "",
    };
    for (const std::string& text : texts) {
        // Each text replaces the one before. The last, empty one must still leave "1|": an
        // uploaded empty text differs from a removed one, which reads "0|".
        EXPECT_TRUE(CFutureConfigStore::upload(user, text)) << text;
        EXPECT_EQ(text, CFutureConfigStore::query(user));
        EXPECT_EQ("1|" + utf8(text), row(user));
    }
    expectTablesIntact();
}

TEST_F(FutureConfigTest, UserNamesAreValuesThatMatchOnlyThemselves) {
    // The names differ only in quotes and backslashes. If an escape were lost, cfg-o\'ne would
    // turn into cfg-o'ne and hit the other user's row. All are stored before the first is read
    // back, so such a mix-up shows as an overwritten text.
    const std::string names[] = {"cfg-o'ne\\", "cfg-o'ne", "cfg-o\\'ne", "cfg-用户誠"};
    for (const std::string& name : names) {
        const std::string none;
        addUser(name, &none);
        ASSERT_TRUE(CFutureConfigStore::upload(name, "text of " + name));
    }
    for (const std::string& name : names) EXPECT_EQ("text of " + name, CFutureConfigStore::query(name)) << name;

    // Names that would widen the condition if they were SQL: no user has them, nothing changes.
    for (const std::string& name : {std::string("x\" or \"1\"=\"1"), std::string("x' or '1'='1"),
                                    std::string("x' or 1=1 -- "), std::string("誠' or 1=1 -- ")}) {
        // True means that the statement ran, not that a row matched.
        EXPECT_TRUE(CFutureConfigStore::upload(name, "overwritten")) << name;
        EXPECT_TRUE(CFutureConfigStore::remove(name)) << name;
        EXPECT_EQ("", CFutureConfigStore::query(name)) << name;
    }
    for (const std::string& name : names) EXPECT_EQ("1|" + utf8("text of " + name), row(name)) << name;
    expectTablesIntact();
}

TEST_F(FutureConfigTest, RemoveClearsTheTextAndAUserWithoutRowReadsEmpty) {
    const std::string kept = "kept text";
    addUser("cfg-remove", &kept);
    ASSERT_TRUE(CFutureConfigStore::upload("cfg-remove", "stored"));
    EXPECT_TRUE(CFutureConfigStore::remove("cfg-remove"));
    // Removal leaves an empty text rather than NULL, which row() would show as "0|NULL".
    EXPECT_EQ("0|", row("cfg-remove"));
    EXPECT_EQ("", CFutureConfigStore::query("cfg-remove"));

    addUser("cfg-norow");
    EXPECT_TRUE(CFutureConfigStore::upload("cfg-norow", "nowhere to go"));
    EXPECT_TRUE(CFutureConfigStore::remove("cfg-norow"));
    EXPECT_EQ("", CFutureConfigStore::query("cfg-norow"));
    EXPECT_EQ("<none>", row("cfg-norow"));
    EXPECT_EQ("", CFutureConfigStore::query("cfg-nobody-at-all"));

    // A NULL text reads as the empty one.
    addUser("cfg-null");
    ASSERT_TRUE(db.execute("INSERT INTO usrmgr_userstatus (user_id) SELECT id FROM auth_user WHERE username='cfg-null'"));
    EXPECT_EQ("", CFutureConfigStore::query("cfg-null"));
}

TEST_F(FutureConfigTest, TextsTheColumnCannotHoldOrThatAreNotGbkKeepTheStoredOne) {
    const std::string user = "cfg-refused";
    const std::string old = "the old text";
    addUser(user, &old);
    // addUser stored the same text with flag 0; this upload raises the flag to 1, which the "1|"
    // checks in the loop rely on.
    ASSERT_TRUE(CFutureConfigStore::upload(user, old));
    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"one byte over the column", std::string(65536, 'x')},
        {"1 MiB", std::string(1 << 20, 'y')},
        // 43,692 bytes in GBK, 65,538 once stored as UTF-8
        {"over the column once converted", [] {
             // The GBK length alone would fit into 65,535 bytes, so this case is refused only if
             // the converted length counts.
             std::string t;
             for (int i = 0; i < 21846; ++i) t += "汉";
             return t;
         }()},
        {"a lead byte without its trail", "abc\x81"},
        {"a byte GBK lacks", "abc\xff"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(CFutureConfigStore::upload(user, c.text)) << c.name;
        EXPECT_EQ(old, CFutureConfigStore::query(user)) << c.name;
        EXPECT_EQ("1|" + old, row(user)) << c.name;
    }
    // The longest text that fits: each character takes one byte in both encodings.
    const std::string full(65535, 'z');
    EXPECT_TRUE(CFutureConfigStore::upload(user, full));
    EXPECT_EQ(full, CFutureConfigStore::query(user));
}

TEST_F(FutureConfigTest, AStoppedDatabaseAnswersFalseAndTheReadError) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor closed(io);  // bound, never listening: connections are refused
    closed.open(boost::asio::ip::tcp::v4());
    // Port 0 lets the system choose a free port, and the open acceptor keeps it taken for the
    // whole test.
    closed.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    CServiceConfig::instance()->m_mysqlConnInfo.m_nPort = closed.local_endpoint().port();

    EXPECT_FALSE(CFutureConfigStore::upload("cfg-stopped", "text"));
    EXPECT_FALSE(CFutureConfigStore::remove("cfg-stopped"));
    // A read has to throw, because an empty result already stands for a user without a text.
    expectReadFailed(thrownBy([] { CFutureConfigStore::query("cfg-stopped"); }));

    // A user name that is not GBK never reaches a statement.
    CServiceConfig::instance()->m_mysqlConnInfo = m_info;
    // The working connection is back, so these failures come from the name and not from the
    // database.
    EXPECT_FALSE(CFutureConfigStore::upload("cfg-\xff", "text"));
    EXPECT_FALSE(CFutureConfigStore::remove("cfg-\xff"));
    expectReadFailed(thrownBy([] { CFutureConfigStore::query("cfg-\xff"); }));
}

TEST_F(FutureConfigTest, AStoredTextWithoutGbkFormIsAReadError) {
    const std::string korean = u8"한국어";
    // addUser writes the UTF-8 bytes directly, bypassing upload, which takes GBK and could not be
    // given this text.
    addUser("cfg-korean", &korean);
    expectReadFailed(thrownBy([] { CFutureConfigStore::query("cfg-korean"); }));
}

}  // namespace

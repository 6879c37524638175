// The MySQL client against the test script's MariaDB. Each test uses tables of its own, so the
// tests run in parallel with each other and with other suites.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MySQLTestEnv.h"
#include "utils/CodePage.h"
#include "utils/LogCenter.h"
#include "utils/MySQLClient.h"

namespace {

using mysqltest::DatabaseTest;
using mysqltest::scalar;
using utils::CMySQLSimpleClient;

// The source's narrow literals are GBK while the connection speaks utf8, so text is converted on
// the way in and on the way out. Row 2 holds NULL in both nullable columns, to tell NULL apart
// from an empty string.
TEST_F(DatabaseTest, SelectsRowsAndCountsUpdates) {
    EXPECT_EQ(std::string("utf8mb3"), scalar(db, "SELECT @@character_set_client"));
    ASSERT_TRUE(db.execute("DROP TABLE IF EXISTS kr_mysql_rows"));
    ASSERT_TRUE(db.execute("CREATE TABLE kr_mysql_rows (id INT PRIMARY KEY, name VARCHAR(32), price DOUBLE)"));
    std::string name = "连接正常";
    // Converts in place and returns 0 on success. It has to run before the name is spliced into
    // the INSERT, as the server reads the statement as utf8.
    ASSERT_EQ(0, utils::gbkToUtf8(name));
    ASSERT_TRUE(db.execute("INSERT INTO kr_mysql_rows VALUES (1, '" + name + "', 1.5), (2, NULL, NULL), (3, 'c', 3)"));
    EXPECT_EQ(3, db.affectedRows());

    {
        // The inner block ends this result's life before the next statements run on the same
        // connection.
        utils::CMySQLResult result = db.query("SELECT id, name, price FROM kr_mysql_rows ORDER BY id");
        ASSERT_TRUE(result);
        EXPECT_EQ(3u, result.rowCount());
        EXPECT_EQ(3u, result.fieldCount());
        // A fresh result stands before its first row, so next() must be called before a column is
        // read.
        EXPECT_TRUE(result.isNull(0));  // no current row yet
        ASSERT_TRUE(result.next());
        EXPECT_EQ("1", result.text(0));
        std::string back = result.text(1);
        ASSERT_EQ(0, utils::utf8ToGbk(back));
        EXPECT_EQ("连接正常", back);
        ASSERT_TRUE(result.next());
        EXPECT_TRUE(result.isNull(1));
        // text() gives "" for NULL, so only isNull() can tell a NULL from a stored empty string.
        EXPECT_EQ("", result.text(2));
        EXPECT_TRUE(result.isNull(7));  // out of range
        ASSERT_TRUE(result.next());
        EXPECT_EQ("c", result.text(1));
        EXPECT_FALSE(result.next());
    }

    // An UPDATE through query gives no result set; its count is kept.
    utils::CMySQLResult none = db.query("UPDATE kr_mysql_rows SET price = 9 WHERE id >= 2", CMySQLSimpleClient::REPEATABLE);
    // An empty result converts to false just as a failed query does. A zero lastError() is what
    // shows that the statement worked. Rows 2 and 3 match id >= 2 and both change (NULL to 9, 3 to
    // 9), hence the count of 2.
    EXPECT_FALSE(none);
    EXPECT_EQ(2, db.affectedRows());
    EXPECT_EQ(0u, db.lastError());

    // A SELECT through execute drops its rows and leaves the connection in step.
    EXPECT_TRUE(db.execute("SELECT * FROM kr_mysql_rows"));
    // A statement that returns rows has no count of changed rows, which shows as -1.
    EXPECT_EQ(-1, db.affectedRows());
    EXPECT_EQ("3", scalar(db, "SELECT COUNT(*) FROM kr_mysql_rows"));
    db.execute("DROP TABLE kr_mysql_rows");
}

// Each failure must show both in the return value and in the server's error code, and must not
// cost the connection.
TEST_F(DatabaseTest, FailingStatementsReportFalseAndMultiStatementsAreRefused) {
    ASSERT_TRUE(db.execute("DROP TABLE IF EXISTS kr_mysql_multi"));
    ASSERT_TRUE(db.execute("CREATE TABLE kr_mysql_multi (id INT)"));
    EXPECT_FALSE(db.execute("INSERT INTO kr_mysql_no_such_table VALUES (1)"));
    // 1146 is the server's code for a table that does not exist.
    EXPECT_EQ(1146u, db.lastError());
    EXPECT_FALSE(db.query("SELECT * FROM kr_mysql_no_such_table"));
    // Two statements in one text are a syntax error, not a second statement.
    EXPECT_FALSE(db.execute("INSERT INTO kr_mysql_multi VALUES (1); DROP TABLE kr_mysql_multi"));
    EXPECT_EQ(1064u, db.lastError());
    // The zero proves two things: the INSERT before the semicolon did not run, and the table is
    // still there to be counted, so the DROP did not run either.
    EXPECT_EQ("0", scalar(db, "SELECT COUNT(*) FROM kr_mysql_multi"));
    EXPECT_TRUE(db.isConnected());  // an SQL error keeps the connection
    db.execute("DROP TABLE kr_mysql_multi");
}

// A CALL sends back one result set for each SELECT in the procedure and then a final status. All
// of them must be read off before the connection can take another statement.
TEST_F(DatabaseTest, CallWithSeveralResultsKeepsTheConnectionInStep) {
    ASSERT_TRUE(db.execute("DROP PROCEDURE IF EXISTS kr_mysql_two_results"));
    ASSERT_TRUE(db.execute("CREATE PROCEDURE kr_mysql_two_results() BEGIN SELECT 1; SELECT 2; END"));
    // scalar() sees the first result set, so the answer is "1" and not "2".
    EXPECT_EQ("1", scalar(db, "CALL kr_mysql_two_results()"));
    EXPECT_TRUE(db.execute("CALL kr_mysql_two_results()"));
    // A result left over from either CALL would make this statement fail or return the wrong
    // value.
    EXPECT_EQ("3", scalar(db, "SELECT 3"));
    db.execute("DROP PROCEDURE kr_mysql_two_results");
}

TEST_F(DatabaseTest, FailedFirstConnectRecoversOnTheNextCall) {
    // The forwarder reserves a port that refuses connections until open() is called, and then
    // leads to the real server. This gives a client whose first connect fails but whose settings
    // are right.
    mysqltest::LateForwarder late(static_cast<std::uint16_t>(m_info.m_nPort));
    utils::CMySQLConnInfo info = m_info;
    info.m_nPort = late.port();

    CMySQLSimpleClient client;
    client.setConnInfo(info);  // refused
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(nullptr, client.handle());
    EXPECT_FALSE(client.execute("DO 1"));
    EXPECT_EQ(2002u, client.lastError());  // cannot connect
    EXPECT_FALSE(client.query("SELECT 1"));
    std::string escaped;
    // Escaping needs a connection too, so its return value must be checked before the output is
    // used.
    EXPECT_FALSE(client.escape("x", escaped));

    late.open();  // the database is reachable from now on
    // setConnInfo() is not called again: the client kept the settings from the refused attempt and
    // connects from within this call.
    EXPECT_EQ("7", scalar(client, "SELECT 7"));
    EXPECT_TRUE(client.isConnected());

    CMySQLSimpleClient other;
    other.setConnInfo(info);
    // The counterpart to the refused connect: an error in the statement itself must not be taken
    // for a lost connection, so the client stays connected and the next statement works.
    EXPECT_FALSE(other.execute("DO no_such_function()"));  // connected, but the statement fails
    EXPECT_TRUE(other.isConnected());
    EXPECT_TRUE(other.execute("DO 1"));
}

TEST_F(DatabaseTest, KilledSessionReconnectsOnceForTheNextStatement) {
    ASSERT_TRUE(db.execute("DROP TABLE IF EXISTS kr_mysql_kill"));
    ASSERT_TRUE(db.execute("CREATE TABLE kr_mysql_kill (n INT)"));
    // The kills come from a second client, so that db learns of its lost session only when it next
    // uses it.
    CMySQLSimpleClient killer;
    killer.setConnInfo(m_info);

    unsigned long first = mysqltest::sessionId(db);
    mysqltest::killSession(killer, first);
    // A write that is not repeatable still goes through: it was never sent on the dead session.
    EXPECT_TRUE(db.execute("INSERT INTO kr_mysql_kill VALUES (1)"));
    unsigned long second = mysqltest::sessionId(db);
    // The server gives each session an id of its own, so a different id proves that db
    // reconnected.
    EXPECT_NE(first, second);
    // Counted through the other client: exactly one row means the INSERT was neither lost nor run
    // twice across the reconnect.
    EXPECT_EQ("1", scalar(killer, "SELECT COUNT(*) FROM kr_mysql_kill"));

    mysqltest::killSession(killer, second);
    // The new session speaks utf8 again.
    EXPECT_EQ("utf8mb3", scalar(db, "SELECT @@character_set_client"));
    EXPECT_NE(second, mysqltest::sessionId(db));

    // A session that kills itself learns so at once (1927) and opens a new one for the next write
    // (the server may still be closing the old one when that write is sent).
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(db.execute("KILL CONNECTION_ID()"));
        EXPECT_EQ(1927u, db.lastError());
        EXPECT_TRUE(db.execute("INSERT INTO kr_mysql_kill VALUES (2)")) << i;
    }
    // One row from the first INSERT plus 20 from the loop. Fewer would mean a lost write, more a
    // repeated one.
    EXPECT_EQ("21", scalar(killer, "SELECT COUNT(*) FROM kr_mysql_kill"));
    killer.execute("DROP TABLE kr_mysql_kill");
}

// Every value goes into a binary column byte for byte, and into a text column as well if it is
// valid GBK. Each is then looked up by the same literal that stored it.
TEST_F(DatabaseTest, EscapedValuesReadBackUnchanged) {
    ASSERT_TRUE(db.execute("DROP TABLE IF EXISTS kr_mysql_inject"));
    ASSERT_TRUE(db.execute("CREATE TABLE kr_mysql_inject (id INT, txt VARCHAR(255), raw VARBINARY(255))"));
    // The value with a NUL inside is built with an explicit length of 8, since a plain C string
    // would end after "nul".
    const std::vector<std::string> values = {
        "a\" or \"1\"=\"1",
        "a' or '1'='1",
        "x\\",
        "x\\\"; drop table kr_mysql_inject; --",
        "x\\'; drop table kr_mysql_inject; --",
        "\xBF\x22 or 1=1; drop table kr_mysql_inject; -- ",  // GBK lead byte then a quote: no valid GBK
        "\xBF\x27 or 1=1 -- ",
        "縗\" or \"1\"=\"1",  // valid GBK whose trail byte is a backslash
        "连接正常'\"\\",
        std::string("nul\0byte", 8),
        "",
    };
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string& value = values[i];
        std::string utf8 = value;
        // A nonzero return marks bytes that are not valid GBK. Such a value has no utf8 form, so
        // its txt column stays NULL and only raw is checked.
        bool isGbk = utils::gbkToUtf8(utf8) == 0;
        std::string rawLiteral, txtLiteral = "NULL";
        // quote() returns a complete literal with its quotes, so it is spliced into the statements
        // bare.
        ASSERT_TRUE(db.quote(value, rawLiteral));
        if (isGbk) {
            ASSERT_TRUE(db.quote(utf8, txtLiteral));
        }
        ASSERT_TRUE(db.execute("INSERT INTO kr_mysql_inject VALUES (" + std::to_string(i) + ", " + txtLiteral + ", " +
                               rawLiteral + ")"))
            << i;

        utils::CMySQLResult byRaw = db.query("SELECT id, txt, raw FROM kr_mysql_inject WHERE raw = " + rawLiteral);
        ASSERT_TRUE(byRaw) << i;
        // The values all differ, so a literal must match its own row alone. A condition such as
        // '1'='1' breaking out of its quotes would match more rows from the second pass on.
        ASSERT_EQ(1u, byRaw.rowCount()) << i;
        ASSERT_TRUE(byRaw.next());
        EXPECT_EQ(std::to_string(i), byRaw.text(0));
        // The comparison covers the full length, so text() must not stop at the NUL byte.
        EXPECT_EQ(value, byRaw.text(2)) << i;
        if (isGbk) {
            std::string back = byRaw.text(1);
            ASSERT_EQ(0, utils::utf8ToGbk(back));
            EXPECT_EQ(value, back) << i;
            EXPECT_EQ(std::to_string(i), scalar(db, "SELECT id FROM kr_mysql_inject WHERE txt = " + txtLiteral)) << i;
        }
    }
    // All 11 rows are present in a table that still exists, so no value ended its literal early
    // and ran as SQL.
    EXPECT_EQ(std::to_string(values.size()), scalar(db, "SELECT COUNT(*) FROM kr_mysql_inject"));
    db.execute("DROP TABLE kr_mysql_inject");
}

// Reads a file whole.
std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string; nothing throws.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every sensitive value used here starts with "kr-secret", so one search of the log at the end
// covers them all.
TEST_F(DatabaseTest, FailuresAreLoggedWithoutSecrets) {
    char folder[] = "/tmp/kr-mysql-log.XXXXXX";
    // mkdtemp writes the final name over the X characters, so folder must be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(nullptr, mkdtemp(folder));
    const std::string log = std::string(folder) + "/std.log", properties = std::string(folder) + "/log.properties";
    {
        // The block closes the stream, so the settings are on disk before init() reads them.
        // ImmediateFlush matters as well: the log is read back while the appender still has it
        // open.
        std::ofstream out(properties);
        out << "log4j.logger.QXStdFile=TRACE, F\n"
               "log4j.appender.F=org.apache.log4j.FileAppender\n"
               "log4j.appender.F.File=" << log << "\n"
               "log4j.appender.F.ImmediateFlush=true\n"
               "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
               "log4j.appender.F.layout.ConversionPattern=%p %m%n\n";
    }
    utils::CLogCenter::instance()->init(properties);

    utils::CMySQLConnInfo wrong = m_info;
    wrong.m_strPassword = "kr-secret-password";
    CMySQLSimpleClient client;
    client.setConnInfo(wrong);
    EXPECT_FALSE(client.isConnected());

    ASSERT_TRUE(db.execute("DROP TABLE IF EXISTS kr_mysql_log"));
    ASSERT_TRUE(db.execute("CREATE TABLE kr_mysql_log (k VARCHAR(64) PRIMARY KEY, n INT)"));
    ASSERT_TRUE(db.execute("INSERT INTO kr_mysql_log VALUES ('kr-secret-key', 1)"));
    // The server's own message for a duplicate quotes the key value, so passing that message on to
    // the log would reveal it.
    EXPECT_FALSE(db.execute("INSERT INTO kr_mysql_log VALUES ('kr-secret-key', 2)"));         // duplicate entry
    EXPECT_FALSE(db.execute("UPDATE kr_mysql_log SET k = 'kr-secret-value' WHER n = 1"));    // syntax error
    EXPECT_FALSE(db.execute("INSERT INTO kr_mysql_log VALUES ('k', 'kr-secret-number')"));   // bad value
    db.execute("DROP TABLE kr_mysql_log");

    std::string text = readFile(log);
    EXPECT_NE(std::string::npos, text.find("ERROR MySQL connect to")) << text;
    // The codes stay in the log so that failures can still be told apart: 1045 access denied, 1062
    // duplicate entry, 1064 syntax error, 1366 bad value for the column.
    EXPECT_NE(std::string::npos, text.find("(1045)")) << text;
    EXPECT_NE(std::string::npos, text.find("MySQL insert statement failed (1062")) << text;
    EXPECT_NE(std::string::npos, text.find("MySQL update statement failed (1064")) << text;
    EXPECT_NE(std::string::npos, text.find("(1366")) << text;
    EXPECT_EQ(std::string::npos, text.find("kr-secret")) << text;
    // An empty string is found in any text, so this check needs a test account with a non-empty
    // password.
    EXPECT_EQ(std::string::npos, text.find(m_info.m_strPassword)) << text;
    std::remove(log.c_str());
    std::remove(properties.c_str());
    // rmdir removes only an empty folder, so both files have to go first.
    rmdir(folder);
}

}  // namespace

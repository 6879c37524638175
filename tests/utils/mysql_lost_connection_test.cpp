// Connections lost in the middle of a statement. A killer procedure, sent ahead on a connection
// of its own, waits on the server for the marked statement and kills its session a given number
// of times; the marked statement sleeps until the killer is done, so a run after the last kill
// returns at once (and shows up as a success).
#include <gtest/gtest.h>

#include <mysql.h>
#include <unistd.h>

#include <string>

#include "MySQLTestEnv.h"
#include "utils/MySQLClient.h"

namespace {

using mysqltest::DatabaseTest;
using mysqltest::scalar;
using utils::CMySQLSimpleClient;

class LostConnectionTest : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (HasFatalFailure()) return;
        // Names of this test's own, so that the tests of this fixture may run at the same time.
        m_tag = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_kills = "kr_mysql_kills_" + m_tag;
        m_runs = "kr_mysql_runs_" + m_tag;
        m_killerProc = "kr_mysql_killer_" + m_tag;
        m_failingProc = "kr_mysql_fails_" + m_tag;
        TearDownObjects();
        ASSERT_TRUE(db.execute("CREATE TABLE " + m_kills + " (id BIGINT)"));
        ASSERT_TRUE(db.execute("CREATE TABLE " + m_runs + " (n INT) ENGINE=InnoDB"));
        // Before its last kill the killer takes a named lock (held until its connection closes):
        // a run after that kill sees it at once. The marked statement reads no table, because a
        // DO with a subquery would lock the rows that the killer writes.
        ASSERT_TRUE(db.execute(
            "CREATE PROCEDURE " + m_killerProc + "(IN wanted INT) BEGIN "
            "DECLARE done INT DEFAULT 0; DECLARE polls INT DEFAULT 0; DECLARE victim BIGINT; "
            "WHILE done < wanted AND polls < 3000 DO "
            "  SET victim = NULL; "
            "  SELECT MIN(ID) INTO victim FROM information_schema.PROCESSLIST "
            "   WHERE ID <> CONNECTION_ID() AND INFO LIKE '%victim\\_mark\\_" + m_tag + "%' "
            "   AND ID NOT IN (SELECT id FROM " + m_kills + "); "
            "  IF victim IS NULL THEN DO SLEEP(0.01); SET polls = polls + 1; "
            "  ELSE INSERT INTO " + m_kills + " VALUES (victim); SET done = done + 1; "
            "   IF done = wanted THEN DO GET_LOCK('" + doneLock() + "', 5); END IF; KILL victim; END IF; "
            "END WHILE; SELECT done; END"));
        ASSERT_TRUE(db.execute("CREATE PROCEDURE " + m_failingProc + "() BEGIN INSERT INTO " + m_runs +
                               " VALUES (1); SIGNAL SQLSTATE '45000'; END"));
        m_killer = mysql_init(nullptr);
        ASSERT_NE(nullptr, mysql_real_connect(m_killer, m_info.m_strHost.c_str(), m_info.m_strUser.c_str(),
                                              m_info.m_strPassword.c_str(), m_info.m_strDB.c_str(),
                                              static_cast<unsigned>(m_info.m_nPort), nullptr, 0))
            << mysql_error(m_killer);
    }
    void TearDown() override {
        if (m_killer) mysql_close(m_killer);
        if (!m_tag.empty()) TearDownObjects();
    }
    void TearDownObjects() {
        db.execute("DROP PROCEDURE IF EXISTS " + m_killerProc);
        db.execute("DROP PROCEDURE IF EXISTS " + m_failingProc);
        db.execute("DROP TABLE IF EXISTS " + m_kills);
        db.execute("DROP TABLE IF EXISTS " + m_runs);
    }

    // Sends the killer without waiting for it.
    void startKiller(int kills) {
        std::string call = "CALL " + m_killerProc + "(" + std::to_string(kills) + ")";
        ASSERT_EQ(0, mysql_send_query(m_killer, call.data(), static_cast<unsigned long>(call.size())));
    }
    // Waits for the killer; returns how many sessions it killed.
    int killerResult() {
        int kills = -1;
        if (mysql_read_query_result(m_killer) != 0) return kills;
        do {
            if (MYSQL_RES* res = mysql_store_result(m_killer)) {
                if (MYSQL_ROW row = mysql_fetch_row(res)) kills = std::atoi(row[0]);
                mysql_free_result(res);
            }
        } while (mysql_next_result(m_killer) == 0);
        return kills;
    }
    // The marked statement: sleeps until the killer has made all its kills.
    std::string victim(const char* verb) const {
        return std::string(verb) + " SLEEP(IF(IS_FREE_LOCK('" + doneLock() + "'), 30, 0)), 'victim_mark_" + m_tag + "'";
    }
    // With the process id: the lock of an earlier run may outlive its connection for a moment.
    std::string doneLock() const { return "kr_mysql_done_" + m_tag + "_" + std::to_string(::getpid()); }

    std::string m_tag, m_kills, m_runs, m_killerProc, m_failingProc;
    MYSQL* m_killer = nullptr;
};

TEST_F(LostConnectionTest, RepeatableStatementIsSentOnceMore) {
    startKiller(1);
    unsigned long before = mysqltest::sessionId(db);
    utils::CMySQLResult result = db.query(victim("SELECT"), CMySQLSimpleClient::REPEATABLE);
    EXPECT_TRUE(result);
    EXPECT_EQ(1, killerResult());
    EXPECT_NE(before, mysqltest::sessionId(db));
}

TEST_F(LostConnectionTest, RepeatableStatementIsSentExactlyTwice) {
    startKiller(2);
    // A third run would find the killer done and succeed.
    EXPECT_FALSE(db.execute(victim("DO"), CMySQLSimpleClient::REPEATABLE));
    EXPECT_EQ(2013u, db.lastError());
    EXPECT_EQ(2, killerResult());
    EXPECT_EQ("0", scalar(db, "SELECT 0"));  // the next call connects again
}

TEST_F(LostConnectionTest, NotRepeatableStatementIsNotSentAgain) {
    startKiller(1);
    // A second run would succeed at once.
    EXPECT_FALSE(db.execute(victim("DO")));
    EXPECT_EQ(1, killerResult());
    EXPECT_EQ("0", scalar(db, "SELECT 0"));
}

TEST_F(LostConnectionTest, OtherErrorsAreNotRepeated) {
    EXPECT_FALSE(db.execute("CALL " + m_failingProc + "()", CMySQLSimpleClient::REPEATABLE));
    EXPECT_EQ(1644u, db.lastError());
    EXPECT_EQ("1", scalar(db, "SELECT COUNT(*) FROM " + m_runs));
}

}  // namespace

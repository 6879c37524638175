// Internal to tests/: shared by the suites.
// Shared pieces of the database tests: the settings of the test script's MariaDB, a forwarder
// that stands in for a database that comes up late, and small query helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "net/bson/bson.h"
#include "utils/MySQLClient.h"

namespace mysqltest {

// The settings exported by the test script. A missing database is a failure, never a skip.
utils::CMySQLConnInfo connInfo();

// Base fixture: fails at once when the database settings are missing; `db` is connected.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override;
    utils::CMySQLConnInfo m_info;
    utils::CMySQLSimpleClient db;
};

// First column of the first row, or "<none>" when there is no row or no result.
std::string scalar(utils::CMySQLSimpleClient& client, const std::string& sql);

// Runs the statements of a SQL file (each ends with ";" at the end of a line), e.g. the tables of
// sim/db/tables.sql.
void loadSqlFile(utils::CMySQLSimpleClient& client, const std::string& path);

// Inserts one row (column -> value), every value quoted by the client's own escaping.
void insertRow(utils::CMySQLSimpleClient& client, const std::string& table,
               const std::map<std::string, std::string>& row);

// The error document a call throws; the empty document when it throws none.
bson::BSONObj thrownBy(const std::function<void()>& call);
// The document is the read error of the database functions: {"ErrorID": 300000, "ErrorMsg": "读取本地数据库失败"}.
void expectReadFailed(const bson::BSONObj& error);

// The server's id of the client's current session.
unsigned long sessionId(const utils::CMySQLSimpleClient& client);

// Kills a session from `killer` and waits until the server has let it go.
void killSession(utils::CMySQLSimpleClient& killer, unsigned long id);

// A loopback port that refuses connections (bound, not listening) until open(), after which it
// passes every connection through to the database.
class LateForwarder {
public:
    explicit LateForwarder(std::uint16_t target);
    ~LateForwarder();
    std::uint16_t port() const;
    void open();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace mysqltest

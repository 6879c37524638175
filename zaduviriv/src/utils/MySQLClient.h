// Public header of krframework.
// Thin MySQL client over MariaDB Connector/C: one connection, UTF-8 on the wire, one statement per
// call. Callers that need rows read them through CMySQLResult and never include <mysql.h>.
#pragma once

#include <cstdint>
#include <string>

struct st_mysql;
struct st_mysql_res;

namespace utils {

// The MySQL settings of the service configuration.
struct CMySQLConnInfo {
    std::string m_strHost;
    std::int32_t m_nPort = 0;
    std::string m_strDB;
    std::string m_strUser;
    std::string m_strPassword;
};

// A stored result set, freed when the object goes (move-only, so it is freed exactly once).
class CMySQLResult {
public:
    CMySQLResult() = default;
    explicit CMySQLResult(st_mysql_res* res) : m_pRes(res) {}
    ~CMySQLResult();
    CMySQLResult(CMySQLResult&& other) noexcept;
    CMySQLResult& operator=(CMySQLResult&& other) noexcept;
    CMySQLResult(const CMySQLResult&) = delete;
    CMySQLResult& operator=(const CMySQLResult&) = delete;

    // False when the statement failed or gave no result set.
    explicit operator bool() const { return m_pRes != nullptr; }
    // The library's result (still owned here), for callers that use the C interface directly.
    st_mysql_res* get() const { return m_pRes; }

    std::uint64_t rowCount() const;
    unsigned fieldCount() const;
    // Moves to the next row; false after the last one (and on an empty result).
    bool next();
    // Column `index` of the current row. A NULL column, an index out of range or no current row
    // reads as null and as the empty text. Texts may hold any bytes, zeros included.
    bool isNull(unsigned index) const;
    std::string text(unsigned index) const;

private:
    st_mysql_res* m_pRes = nullptr;
    char** m_row = nullptr;
    unsigned long* m_lengths = nullptr;
};

// One connection, configured from a CMySQLConnInfo. Not thread-safe: one thread at a time uses a
// client. Failures are logged at level 4 with the server's error text, never with a password or
// the statement's values.
//
// Lost connections (errors 2006, 2013 and 1927 "connection was killed"): the connection is
// dropped and the next call connects again. A statement runs a second time at once on a new
// connection only when the caller says it is REPEATABLE, because a connection lost during a
// statement gives no way to know whether the server ran it:
//  - REPEATABLE: reads (SELECT) and writes that set absolute values, so a second run leaves the
//    same rows (e.g. "update ... set s.upload_future_config=1, s.future_config='...' where ...").
//  - NOT_REPEATABLE: everything else (INSERT, counters, "x=x+1", deletes by position, CALL ...).
// A connection that died while idle (server restart, KILL, timeout) is found by the library
// before the statement is sent and is opened again without loss, whatever the statement.
//
// Outside text goes into SQL only through escape() or quote(), applied to the final UTF-8 text,
// i.e. after any GBK to UTF-8 conversion (a GBK lead byte could otherwise swallow the escaping
// backslash). Multi-statements are off.
class CMySQLSimpleClient {
public:
    enum ERepeat { NOT_REPEATABLE = 0, REPEATABLE = 1 };

    CMySQLSimpleClient() = default;
    virtual ~CMySQLSimpleClient();
    CMySQLSimpleClient(const CMySQLSimpleClient&) = delete;
    CMySQLSimpleClient& operator=(const CMySQLSimpleClient&) = delete;

    // Copies the settings and connects; a failed connect is logged and tried again by the next call.
    void setConnInfo(const CMySQLConnInfo& info);
    const CMySQLConnInfo& connInfo() const { return m_connInfo; }

    // Opens the connection (closing any earlier one) with the character set utf8; true on
    // success. A failed connect keeps no handle.
    bool connect();
    // Closes the connection; the next call connects again.
    void close();
    bool isConnected() const { return m_pMysql != nullptr; }
    // The library's connection handle (null when there is none), e.g. for "%p" in log lines.
    st_mysql* handle() const { return m_pMysql; }

    // Runs a statement whose result is not needed (rows it yields are dropped). Connects first
    // when there is no connection. True when the statement ran.
    bool execute(const std::string& sql, ERepeat repeat = NOT_REPEATABLE);
    // Runs a statement and returns its stored result set; an empty result when the statement
    // failed, no connection could be made, or the statement gives no result set (then
    // affectedRows() holds its count). The default assumes a read: pass NOT_REPEATABLE for a write.
    CMySQLResult query(const std::string& sql, ERepeat repeat = REPEATABLE);
    // Rows changed by the last statement without a result set; -1 after a failure or a result set.
    std::int64_t affectedRows() const { return m_nAffectedRows; }
    // Error number of the last failure (0 after a success).
    unsigned lastError() const { return m_nLastError; }

    // Escapes UTF-8 text with the connection's own escape function (connects first when needed).
    // The result is meant to go between single quotes; false when there is no connection.
    bool escape(const std::string& utf8Text, std::string& out);
    // escape() between single quotes: a complete SQL string literal.
    bool quote(const std::string& utf8Text, std::string& out);

private:
    // Runs the statement (with the one repeat of a REPEATABLE statement) and takes its first
    // result; later results (of a CALL) are drained. False when the statement failed.
    bool run(const std::string& sql, ERepeat repeat, st_mysql_res** result);
    void logFailure(const char* what, const std::string& sql);

    st_mysql* m_pMysql = nullptr;
    CMySQLConnInfo m_connInfo;
    std::int64_t m_nAffectedRows = -1;
    unsigned m_nLastError = 0;
};

}  // namespace utils

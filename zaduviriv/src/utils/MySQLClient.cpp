#include "utils/MySQLClient.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <cctype>
#include <cstring>
#include <utility>

#include "utils/LogCenter.h"

namespace utils {

namespace {

// The library's global set-up is not thread-safe on first use, and users create their clients on
// their own threads: do it once, here.
bool initLibrary() {
    static const bool s_bInit = mysql_library_init(0, nullptr, nullptr) == 0;
    return s_bInit;
}

// The session is gone: the server went away, the connection broke during the statement, or it
// was killed. Whether the statement ran is unknown for all three.
bool isLostConnection(unsigned error) {
    return error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST || error == ER_CONNECTION_KILLED;
}

// The statement's first word ("select", "update", ...), to say in the log what failed without
// writing the statement itself, whose values may be secret.
std::string statementKind(const std::string& sql) {
    std::string kind;
    size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    for (; i < sql.size() && kind.size() < 16 && std::isalpha(static_cast<unsigned char>(sql[i])); ++i) {
        kind += static_cast<char>(std::tolower(static_cast<unsigned char>(sql[i])));
    }
    return kind.empty() ? "?" : kind;
}

// The server's error texts quote parts of the statement (the parser's "near '...'", duplicate
// keys, bad values); those parts may hold secrets, so they are left out of the log.
std::string withoutStatementText(std::string text) {
    static const struct {
        const char* open;
        const char* close;
    } kEchoes[] = {{" near '", "' at line "}, {"entry '", "' for key "}, {"value: '", "' for "}};
    for (const auto& echo : kEchoes) {
        size_t at = text.find(echo.open);
        if (at == std::string::npos) continue;
        size_t from = at + std::strlen(echo.open);
        size_t to = text.rfind(echo.close);
        if (to == std::string::npos || to < from) {
            text.resize(from);
            text += "...'";
        } else {
            text.replace(from, to - from, "...");
        }
    }
    return text;
}

}  // namespace

CMySQLResult::~CMySQLResult() {
    if (m_pRes) mysql_free_result(m_pRes);
}

CMySQLResult::CMySQLResult(CMySQLResult&& other) noexcept
    : m_pRes(std::exchange(other.m_pRes, nullptr)),
      m_row(std::exchange(other.m_row, nullptr)),
      m_lengths(std::exchange(other.m_lengths, nullptr)) {}

CMySQLResult& CMySQLResult::operator=(CMySQLResult&& other) noexcept {
    if (this != &other) {
        if (m_pRes) mysql_free_result(m_pRes);
        m_pRes = std::exchange(other.m_pRes, nullptr);
        m_row = std::exchange(other.m_row, nullptr);
        m_lengths = std::exchange(other.m_lengths, nullptr);
    }
    return *this;
}

std::uint64_t CMySQLResult::rowCount() const { return m_pRes ? mysql_num_rows(m_pRes) : 0; }

unsigned CMySQLResult::fieldCount() const { return m_pRes ? mysql_num_fields(m_pRes) : 0; }

bool CMySQLResult::next() {
    if (!m_pRes) return false;
    m_row = mysql_fetch_row(m_pRes);
    m_lengths = m_row ? mysql_fetch_lengths(m_pRes) : nullptr;
    return m_row != nullptr;
}

bool CMySQLResult::isNull(unsigned index) const {
    return !m_row || !m_lengths || index >= fieldCount() || m_row[index] == nullptr;
}

std::string CMySQLResult::text(unsigned index) const {
    if (isNull(index)) return std::string();
    return std::string(m_row[index], m_lengths[index]);
}

CMySQLSimpleClient::~CMySQLSimpleClient() { close(); }

void CMySQLSimpleClient::setConnInfo(const CMySQLConnInfo& info) {
    m_connInfo = info;
    connect();
}

bool CMySQLSimpleClient::connect() {
    close();
    if (!initLibrary()) {
        logStdFile(LOG_ERROR, "%s", "MySQL client library could not be initialised");
        return false;
    }
    MYSQL* mysql = mysql_init(nullptr);
    if (!mysql) {
        logStdFile(LOG_ERROR, "%s", "MySQL connection object could not be created");
        return false;
    }
    // The character set is part of the options, so the library's own reconnect keeps it. Client
    // flags 0: one statement per call (no multi-statements).
    bool ok = mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8") == 0 &&
              mysql_real_connect(mysql, m_connInfo.m_strHost.c_str(), m_connInfo.m_strUser.c_str(),
                                 m_connInfo.m_strPassword.c_str(), m_connInfo.m_strDB.c_str(),
                                 static_cast<unsigned>(m_connInfo.m_nPort), nullptr, 0) != nullptr;
    if (ok) {
        my_bool reconnect = 1;
        ok = mysql_options(mysql, MYSQL_OPT_RECONNECT, &reconnect) == 0;
    }
    if (!ok) {
        m_nLastError = mysql_errno(mysql);
        // Settings but never the password.
        logStdFile(LOG_ERROR, "MySQL connect to %s:%d database %s as %s failed (%u): %s", m_connInfo.m_strHost.c_str(),
                   m_connInfo.m_nPort, m_connInfo.m_strDB.c_str(), m_connInfo.m_strUser.c_str(), m_nLastError,
                   mysql_error(mysql));
        // Forget the handle, so that the next call connects again.
        mysql_close(mysql);
        return false;
    }
    m_pMysql = mysql;
    m_nLastError = 0;
    return true;
}

void CMySQLSimpleClient::close() {
    if (m_pMysql) {
        mysql_close(m_pMysql);
        m_pMysql = nullptr;
    }
}

void CMySQLSimpleClient::logFailure(const char* what, const std::string& sql) {
    m_nLastError = mysql_errno(m_pMysql);
    logStdFile(LOG_ERROR, "MySQL %s %s failed (%u, %s): %s", statementKind(sql).c_str(), what, m_nLastError,
               mysql_sqlstate(m_pMysql), withoutStatementText(mysql_error(m_pMysql)).c_str());
}

bool CMySQLSimpleClient::run(const std::string& sql, ERepeat repeat, MYSQL_RES** result) {
    *result = nullptr;
    m_nAffectedRows = -1;
    if (!m_pMysql && !connect()) return false;

    bool ran = mysql_real_query(m_pMysql, sql.data(), static_cast<unsigned long>(sql.size())) == 0;
    if (!ran && isLostConnection(mysql_errno(m_pMysql))) {
        logFailure("statement", sql);
        if (repeat != REPEATABLE) {
            // It may have run: it is not sent again; the next call gets a new connection.
            close();
            return false;
        }
        logStdFile(LOG_WARN, "MySQL %s statement is repeatable: it runs once more on a new connection",
                   statementKind(sql).c_str());
        if (!connect()) return false;
        ran = mysql_real_query(m_pMysql, sql.data(), static_cast<unsigned long>(sql.size())) == 0;
    }
    if (!ran) {
        logFailure("statement", sql);
        if (isLostConnection(m_nLastError)) close();
        return false;
    }

    bool ok = true;
    *result = mysql_store_result(m_pMysql);
    if (!*result) {
        if (mysql_field_count(m_pMysql) == 0) {
            m_nAffectedRows = static_cast<std::int64_t>(mysql_affected_rows(m_pMysql));
        } else {
            // Rows were due but could not be read.
            logFailure("result", sql);
            ok = false;
        }
    }
    // A CALL sends further results; they are read and dropped so the connection stays usable.
    while (ok && mysql_more_results(m_pMysql)) {
        int next = mysql_next_result(m_pMysql);
        if (next > 0) {
            logFailure("statement", sql);
            ok = false;
        } else if (next < 0) {
            break;
        } else if (MYSQL_RES* extra = mysql_store_result(m_pMysql)) {
            mysql_free_result(extra);
        }
    }
    if (!ok) {
        if (*result) mysql_free_result(*result);
        *result = nullptr;
        if (isLostConnection(m_nLastError)) close();
        return false;
    }
    m_nLastError = 0;
    return true;
}

bool CMySQLSimpleClient::execute(const std::string& sql, ERepeat repeat) {
    MYSQL_RES* result = nullptr;
    bool ok = run(sql, repeat, &result);
    if (result) mysql_free_result(result);
    return ok;
}

CMySQLResult CMySQLSimpleClient::query(const std::string& sql, ERepeat repeat) {
    MYSQL_RES* result = nullptr;
    run(sql, repeat, &result);
    return CMySQLResult(result);
}

bool CMySQLSimpleClient::escape(const std::string& utf8Text, std::string& out) {
    out.clear();
    if (!m_pMysql && !connect()) return false;
    std::string escaped(utf8Text.size() * 2 + 1, '\0');
    unsigned long n = mysql_real_escape_string(m_pMysql, escaped.data(), utf8Text.data(),
                                               static_cast<unsigned long>(utf8Text.size()));
    if (n == static_cast<unsigned long>(-1)) return false;
    escaped.resize(n);
    out.swap(escaped);
    return true;
}

bool CMySQLSimpleClient::quote(const std::string& utf8Text, std::string& out) {
    if (!escape(utf8Text, out)) return false;
    out.insert(out.begin(), '\'');
    out += '\'';
    return true;
}

}  // namespace utils

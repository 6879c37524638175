#include "sessions/FutureConfigStore.h"

#include <mysql.h>

#include "core/ServiceConfig.h"
#include "utils/CodePage.h"
#include "utils/ErrorTable.h"
#include "utils/LogCenter.h"
#include "utils/MySQLClient.h"

namespace zaduviriv {

namespace {

// Strict mode adds to what the server has set: a text the column cannot hold fails the statement
// instead of being stored cut.
const char* const kStrictMode =
    "SET SESSION sql_mode=CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'STRICT_ALL_TABLES')";

// A connection in strict mode. The mode is also the connection's init command, so a reconnect
// that the library makes on its own keeps it.
bool connectStrict(utils::CMySQLSimpleClient& client) {
    client.setConnInfo(CServiceConfig::instance()->m_mysqlConnInfo);
    if (!client.isConnected()) return false;
    if (mysql_options(client.handle(), MYSQL_INIT_COMMAND, kStrictMode) != 0) return false;
    return client.execute(kStrictMode, utils::CMySQLSimpleClient::NOT_REPEATABLE);
}

// The GBK value as a complete UTF-8 literal of the client's connection; false when it is not GBK
// or there is no connection.
bool literal(utils::CMySQLSimpleClient& client, std::string value, std::string& out) {
    return utils::gbkToUtf8(value) == 0 && client.quote(value, out);
}

// "update ... set <assignments> where <the user's row>;" in strict mode. The write is not run a
// second time by the client on a new connection, which would not be in strict mode: a lost
// connection answers false.
bool updateUserStatus(const std::string& userName, const char* function, const std::string& assignments,
                      const std::string* text) {
    utils::CMySQLSimpleClient client;
    std::string user, value;
    bool ok = connectStrict(client) && literal(client, userName, user) && (!text || literal(client, *text, value));
    if (ok) {
        std::string sql = "update usrmgr_userstatus as s, auth_user as a set " + assignments;
        if (text) sql += value;
        sql += " where a.username=" + user + " and a.id=s.user_id;";
        ok = client.execute(sql, utils::CMySQLSimpleClient::NOT_REPEATABLE);
    }
    if (!ok) KR_LOG(utils::LOG_ERROR, "Trader user %s do func \"%s\" failed.", userName.c_str(), function);
    return ok;
}

[[noreturn]] void throwReadFailed() { throw utils::makeErrorText("读取本地数据库失败"); }

}  // namespace

bool CFutureConfigStore::upload(const std::string& userName, const std::string& text) {
    return updateUserStatus(userName, "zaduviriv::CFtTradeUser::uploadFutureConfig",
                            "s.upload_future_config=1, s.future_config=", &text);
}

bool CFutureConfigStore::remove(const std::string& userName) {
    return updateUserStatus(userName, "zaduviriv::CFtTradeUser::deleteFutureConfig",
                            "s.upload_future_config=0, s.future_config=''", nullptr);
}

std::string CFutureConfigStore::query(const std::string& userName) {
    utils::CMySQLSimpleClient client;
    client.setConnInfo(CServiceConfig::instance()->m_mysqlConnInfo);
    std::string user;
    if (!literal(client, userName, user)) {
        KR_LOG(utils::LOG_ERROR, "Trader user %s do func \"%s\" failed.", userName.c_str(),
               "zaduviriv::CFtTradeUser::queryFutureConfig");
        throwReadFailed();
    }
    utils::CMySQLResult result = client.query(
        "select s.future_config from usrmgr_userstatus as s, auth_user as a where a.username=" + user +
            " and a.id=s.user_id;",
        utils::CMySQLSimpleClient::REPEATABLE);
    if (!result) throwReadFailed();
    std::string text;
    if (result.next()) {
        text = result.text(0);
        if (utils::utf8ToGbk(text) != 0) {
            KR_LOG(utils::LOG_ERROR, "Trader user %s stored future config has no GBK form.", userName.c_str());
            throwReadFailed();
        }
    }
    return text;
}

}  // namespace zaduviriv

// Public header of sessions.
// The trading configuration text a user keeps in the user database (usrmgr_userstatus joined to
// auth_user by a.id=s.user_id). Each call opens its own connection with the service
// configuration's MySQL settings, runs one statement and closes it again, so the blocking round
// trip holds up only the calling user's thread. Values enter the statements only through the
// connection's escaping, after the GBK to UTF-8 conversion.
#pragma once

#include <string>

namespace zaduviriv {

class CFutureConfigStore {
public:
    // Stores the text (GBK) for the user and sets the uploaded flag. True when the statement ran,
    // also when the user has no row. False, with the stored text left as it was, when the user
    // name or the text is not GBK, the column cannot hold the text (never stored cut), or the
    // database cannot be reached or refuses the statement.
    static bool upload(const std::string& userName, const std::string& text);
    // Clears the text and the flag; true when the statement ran (also when no row matched).
    static bool remove(const std::string& userName);
    // The stored text in GBK; empty when the user has no row or a NULL text. Throws
    // {"ErrorID": 300000, "ErrorMsg": "读取本地数据库失败"} when the database cannot be reached or
    // the statement fails, and when the stored text has no GBK form.
    static std::string query(const std::string& userName);
};

}  // namespace zaduviriv

/*
 * Keeps one process-wide table of error texts, filled by a static initialiser, and builds error
 * documents either from a code looked up there or from the caller's own text.
 */
#include "utils/ErrorTable.h"

namespace utils {

// A repeated code replaces its earlier text, so running init() again leaves the same entries.
void CErrorTable::insert(int code, const std::string& text) { m_table[code] = text; }

std::string CErrorTable::message(int code, const std::string& defaultText) const {
    auto it = m_table.find(code);
    return it == m_table.end() ? defaultText : it->second;
}

// ERR_TEXT has no entry, so makeError(ERR_TEXT) yields an empty ErrorMsg; its text comes through
// makeErrorText().
void CErrorTable::init() {
    insert(ERR_SUCCESS, "成功");
    insert(ERR_NOT_CONNECTED, "未建立连接");
    insert(ERR_NOT_LOGINED, "未登录");
    insert(ERR_INIT_NOT_COMPLETED, "初始化未完成");
    insert(ERR_TIMEOUT, "超时");
    insert(ERR_ACCOUNT_NOT_FOUND, "未找到账号");
    insert(ERR_HANDLER_NOT_FOUND, "未找到处理函数");
}

namespace {
// Fills the table during static initialisation, before any thread starts.
const bool s_errorTableReady = [] {
    CErrorTable::instance()->init();
    return true;
}();
}  // namespace

bson::BSONObj makeErrorObject(int code, const std::string& text) {
    bson::BSONObjBuilder b;
    b.append("ErrorID", code);
    b.append("ErrorMsg", text);
    return b.obj();
}

bson::BSONObj makeError(int code) { return makeErrorObject(code, CErrorTable::instance()->message(code, "")); }

bson::BSONObj makeErrorText(const std::string& text) { return makeErrorObject(ERR_TEXT, text); }

}  // namespace utils

// Public header of krframework.
// The error codes of the RPC framework and the service, their texts, and the error documents
// {"ErrorID", "ErrorMsg"} built from them.
#pragma once

#include <map>
#include <string>

#include "net/bson/bson.h"
#include "utils/Singleton.h"

namespace utils {

enum EErrorCode {
    ERR_SUCCESS = 0,
    ERR_NOT_CONNECTED = 200000,
    ERR_NOT_LOGINED = 200001,
    ERR_INIT_NOT_COMPLETED = 200002,
    ERR_TIMEOUT = 200003,
    ERR_ACCOUNT_NOT_FOUND = 200004,
    ERR_HANDLER_NOT_FOUND = 200005,
    ERR_TEXT = 300000,  // an error object that carries free text
};

// Code-to-text table of the framework's errors (texts in GBK). Filled before main() runs and
// only read afterwards, so reads take no lock.
class CErrorTable : public CSingletonT<CErrorTable> {
public:
    void insert(int code, const std::string& text);
    std::string message(int code, const std::string& defaultText) const;
    // Builds the framework's entries.
    void init();

private:
    friend class CSingletonT<CErrorTable>;
    CErrorTable() = default;
    std::map<int, std::string> m_table;
};

// {"ErrorID": code, "ErrorMsg": text}
bson::BSONObj makeErrorObject(int code, const std::string& text);
// The code's text from the table; an unknown code gets "".
bson::BSONObj makeError(int code);
// Code 300000 with free text.
bson::BSONObj makeErrorText(const std::string& text);

}  // namespace utils

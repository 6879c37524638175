// Public header of krframework.
// Typed BSON getters that report success as a boolean, and the JSON text of a document for logs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/bson/bson.h"

namespace utils {

// One-line JSON text of the document for log lines and printed output; "{}" when empty, "" when
// it cannot be rendered. Every value under a key containing "pass" or "Pass" (at any depth) is
// written as "***": documents are logged whole, and passwords must never reach a log.
std::string bsonToJson(bson::BSONObj obj);

// The document with every value under a key containing "pass" or "Pass" replaced by "***".
bson::BSONObj maskPasswords(const bson::BSONObj& obj);

// True (out set) when the field is a 32-bit or 64-bit integer (low 32 bits kept); false, out
// untouched, when absent or of any other type (a double gives false).
bool getIntField(const bson::BSONObj& obj, std::string_view name, int& out);
// True with out set when the document has the field (an int64 as it is, an int32 widened, a
// double truncated toward zero and saturated, any other type 0); false with out untouched when
// the field is absent or reading it fails.
bool getBsonInt64(const bson::BSONObj& doc, std::int64_t& out, std::string_view name);
// True (out set) when the field is a string.
bool getStringField(const bson::BSONObj& obj, std::string_view name, std::string& out);
// True (out set) when the field is an embedded document (an array gives false).
bool getObjectField(const bson::BSONObj& obj, std::string_view name, bson::BSONObj& out);

// The strings of an array element; a non-array element or a non-string item throws
// bson::BSONException.
void bsonArrayToStrings(const bson::BSONElement& elem, std::vector<std::string>& out);
// An array of strings read as key, value, key, value ...; an existing key keeps its value and a
// trailing key without a value is ignored. Throws like bsonArrayToStrings.
void bsonObjectToStringMap(const bson::BSONElement& elem, std::map<std::string, std::string>& out);

}  // namespace utils

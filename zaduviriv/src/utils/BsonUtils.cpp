#include "utils/BsonUtils.h"

namespace utils {

namespace {

std::vector<bson::BSONElement> arrayItems(const bson::BSONElement& elem) {
    if (elem.type() != bson::Array)
        throw bson::BSONException("invalid parameter: expected an array (" + std::string(elem.fieldNameView()) + ")");
    return elem.Array();
}

}  // namespace

std::string bsonToJson(bson::BSONObj obj) {
    // The library writes "{ }" for the empty document; log lines carry "{}".
    if (obj.isEmpty()) return "{}";
    try {
        return obj.jsonString();
    } catch (...) {
        return std::string();
    }
}

bool getIntField(const bson::BSONObj& obj, std::string_view name, int& out) {
    bson::BSONElement e = obj.getField(name);
    if (e.type() != bson::NumberInt && e.type() != bson::NumberLong) return false;
    out = e.numberInt();
    return true;
}

bool getStringField(const bson::BSONObj& obj, std::string_view name, std::string& out) {
    bson::BSONElement e = obj.getField(name);
    if (e.type() != bson::String) return false;
    out = e.str();
    return true;
}

bool getObjectField(const bson::BSONObj& obj, std::string_view name, bson::BSONObj& out) {
    bson::BSONElement e = obj.getField(name);
    if (e.type() != bson::Object) return false;
    out = e.Obj();
    return true;
}

void bsonArrayToStrings(const bson::BSONElement& elem, std::vector<std::string>& out) {
    std::vector<bson::BSONElement> items = arrayItems(elem);
    out.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) out[i] = items[i].String();
}

void bsonObjectToStringMap(const bson::BSONElement& elem, std::map<std::string, std::string>& out) {
    std::vector<bson::BSONElement> items = arrayItems(elem);
    for (size_t i = 0; i + 1 < items.size(); i += 2) out.emplace(items[i].String(), items[i + 1].String());
}

}  // namespace utils

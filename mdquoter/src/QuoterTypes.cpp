/*
 * Turns the account objects of a request into CTPConnInfo records. readConnInfos passes each array
 * element to readConnInfo, and one malformed element throws out of the whole call, so a caller
 * gets the complete list or none of it.
 */
#include "QuoterTypes.h"

#include "utils/BsonUtils.h"

namespace mdquoter {

namespace {

void readString(const bson::BSONObj& obj, const char* key, std::string& out) {
    const bson::BSONElement e = obj[key];
    // A missing key leaves out untouched, which for a fresh CTPConnInfo means the empty string.
    if (!e.eoo()) out = e.String();
}

}  // namespace

CTPConnInfo readConnInfo(const bson::BSONElement& element) {
    if (element.type() != bson::Object)
        throw bson::BSONException(std::string("invalid parameter: expected an object (") + element.fieldName() + ")");
    const bson::BSONObj obj = element.Obj();
    CTPConnInfo info;
    readString(obj, "name", info.name);
    readString(obj, "name_zh", info.name_zh);
    readString(obj, "brokerId", info.brokerId);
    readString(obj, "investorId", info.investorId);
    readString(obj, "password", info.password);
    const bson::BSONElement addrs = obj["addrs"];
    if (!addrs.eoo()) utils::bsonArrayToStrings(addrs, info.addrs);
    return info;
}

std::vector<CTPConnInfo> readConnInfos(const bson::BSONElement& infos) {
    std::vector<CTPConnInfo> out;
    // An absent element is not an error here, unlike an element of the wrong type below.
    if (infos.eoo()) return out;
    if (infos.type() != bson::Array)
        throw bson::BSONException(std::string("invalid parameter: expected an array (") + infos.fieldName() + ")");
    for (const bson::BSONElement& e : infos.Array()) out.push_back(readConnInfo(e));
    return out;
}

}  // namespace mdquoter

// Public header of mdquoter_core.
// Records of the quoter protocol: one subscription of the book and one CTP market-data account.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/bson/bson.h"

namespace mdquoter {

// One "subscribeByCount" as the book keeps it.
struct SubscribeInfo {
    std::string market;  // as the subscriber wrote it
    std::string stock;
    int32_t metaId = 0;
    std::vector<std::string> fields;  // stored, not used
    int64_t period = 0;
    int64_t seq = 0;  // of the subscription request
};

// One CTP market-data account, an element of "reloadConfig"'s "infos".
struct CTPConnInfo {
    std::string name;
    std::string name_zh;
    std::string brokerId;
    std::string investorId;
    std::string password;
    std::vector<std::string> addrs;  // front addresses
};

// Every key is optional; a present key of another type, or an element that is not a document,
// throws bson::BSONException.
CTPConnInfo readConnInfo(const bson::BSONElement& element);
// The accounts of an "infos" element: none when it is absent; throws when it is not an array of
// documents.
std::vector<CTPConnInfo> readConnInfos(const bson::BSONElement& infos);

}  // namespace mdquoter

// Internal to sim/broker: the helpers its source files share.
#pragma once

#include <cstdio>
#include <string>
#include <type_traits>

#include <boost/format.hpp>

#include "net/bson/bson.h"
#include "records/FieldIO.h"

namespace simbroker {

// CTP character codes, held as ints.
constexpr int kBuy = '0';
constexpr int kSell = '1';
constexpr int kOpen = '0';
constexpr int kCloseToday = '3';
constexpr int kCloseHistory = '4';
constexpr int kSpeculation = '1';
constexpr int kAllTraded = '0';
constexpr int kPartTraded = '1';
constexpr int kNoTradeQueueing = '3';
constexpr int kCanceled = '5';
// Bank transfer direction as the client sends it: '0' deposits, anything else withdraws.
constexpr int kDeposit = '0';

// The module's error numbers.
enum ErrorId {
    kErrorNotLoggedIn = 1,
    kErrorBadLogin = 3,
    kErrorUnknownFunction = 4,
    kErrorBadContent = 5,
    kErrorOrder = 15,
    kErrorCancel = 16,
    kErrorBank = 20,
    kErrorBankPassword = 21,
    kErrorFundPassword = 22,
    kErrorAmount = 23,
    kErrorFunds = 24,
    kErrorOldPassword = 30,
    kErrorNewPassword = 31,
    kErrorOtherAccount = 32,
};

template <class R>
bson::BSONObj recordDoc(const R& record) {
    bson::BSONObjBuilder b;
    record.toBson(b);
    return b.obj();
}

// A day's list as a record writes a vector: an array of the items' documents (records, or the
// documents they were written as).
template <class List>
void writeDayList(bson::BSONObjBuilder& b, const char* key, const List& list) {
    bson::BSONArrayBuilder items = b.subarrayStart(key);
    for (const auto& item : list) {
        if constexpr (std::is_same_v<std::decay_t<decltype(item)>, bson::BSONObj>)
            items.append(item);
        else
            utils::writeElement(items, item);
    }
}

// The fixed-width ids keep text order the order of creation.
inline std::string fixedId(int n) {
    char text[24];
    const int size = std::snprintf(text, sizeof text, "%012d", n);
    return std::string(text, static_cast<size_t>(size));
}

}  // namespace simbroker

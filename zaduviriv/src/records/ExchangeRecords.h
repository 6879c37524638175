// Public header of records.
// Reference data of a trading platform: exchanges, instruments (CTP instrument field names),
// instruments near expiry, products and exchange states.
#pragma once

#include <string>

#include "records/Record.h"

namespace zaduviriv {

// Each FIELD entry gives the C++ type and then the member name; a type that utils::kindOf does not
// accept fails to compile once it is read or written.
#define KR_FIELDS_ExchangeDetail(FIELD) \
    FIELD(std::string, ExchangeID)      \
    FIELD(std::string, ExchangeName)    \
    FIELD(int, ExchangeProperty)

struct ExchangeDetail {
    KR_RECORD(ExchangeDetail, KR_FIELDS_ExchangeDetail)
};

// IsTrading is an int, so it reads leniently: a BSON boolean in its place gives 0 and does not
// fail.
#define KR_FIELDS_InstrumentDetail(FIELD) \
    FIELD(std::string, ExchangeID)        \
    FIELD(std::string, ProductID)         \
    FIELD(std::string, InstrumentID)      \
    FIELD(std::string, InstrumentName)    \
    FIELD(std::string, ExchangeInstID)    \
    FIELD(int, ProductClass)              \
    FIELD(int, DeliveryYear)              \
    FIELD(int, DeliveryMonth)             \
    FIELD(int, MaxMarketOrderVolume)      \
    FIELD(int, MinMarketOrderVolume)      \
    FIELD(int, MaxLimitOrderVolume)       \
    FIELD(int, MinLimitOrderVolume)       \
    FIELD(int, VolumeMultiple)            \
    FIELD(double, PriceTick)              \
    FIELD(std::string, CreateDate)        \
    FIELD(std::string, OpenDate)          \
    FIELD(std::string, ExpireDate)        \
    FIELD(std::string, StartDelivDate)    \
    FIELD(std::string, EndDelivDate)      \
    FIELD(int, InstLifePhase)             \
    FIELD(int, IsTrading)                 \
    FIELD(int, PositionType)              \
    FIELD(int, PositionDateType)          \
    FIELD(double, LongMarginRatio)        \
    FIELD(double, ShortMarginRatio)

// Test the ratios and PriceTick with utils::isUnset before calculating, since an unset double is
// the largest finite one and would swamp a sum or product.
struct InstrumentDetail {
    KR_RECORD(InstrumentDetail, KR_FIELDS_InstrumentDetail)
};

// An instrument whose expiry is near: the exchange id, the instrument id, the days left and the
// expiry date (YYYYMMDD).
#define KR_FIELDS_InstrumentExpireDetail(FIELD) \
    FIELD(std::string, market)                  \
    FIELD(std::string, instrument)              \
    FIELD(int, remainDate)                      \
    FIELD(std::string, expireDate)

struct InstrumentExpireDetail {
    KR_RECORD(InstrumentExpireDetail, KR_FIELDS_InstrumentExpireDetail)
};

// Has no fromBson, so it is not a kind utils::kindOf accepts and cannot be nested in a record.
class CFtProductInfo {
public:
    // Lets an object be deleted through a base pointer; declaring it also drops the implicit move,
    // so moving one copies its strings.
    virtual ~CFtProductInfo() = default;

    std::string m_strProductID;
    std::string m_strExchangeID;
    int m_nProductClass = utils::kUnsetInt;
};

class CFtExchangeStatus {
public:
    virtual ~CFtExchangeStatus() = default;

    std::string m_strExchangeID;
    // Starts at -1 and not at utils::kUnsetInt, so utils::isUnset does not recognise a status that
    // was never filled.
    int m_nStatus = -1;
    int m_nIsTrading = 0;
};

}  // namespace zaduviriv

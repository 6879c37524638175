/*
 * Converts a depth record to and from a document, and sets single fields from text, all driven by
 * one table of name, kind, offset and size. The conversions walk that table and reach each field
 * through its byte offset, so they hold no field names of their own. The table is constant after
 * start-up and is the only shared state.
 */
#include "mdapi/DepthFields.h"

#include <cstdlib>
#include <cstring>

namespace mdapi {

namespace {

using T = CThostFtdcDepthMarketDataField;

// The stringised member name is also the key in the document, so renaming a member changes what
// the other side must look for.
#define KR_TEXT(f) {#f, DepthField::Text, offsetof(T, f), sizeof(T::f)}
#define KR_DBL(f) {#f, DepthField::Double, offsetof(T, f), sizeof(double)}
#define KR_INT(f) {#f, DepthField::Int, offsetof(T, f), sizeof(int)}
#define KR_LEVEL(n) KR_DBL(BidPrice##n), KR_INT(BidVolume##n), KR_DBL(AskPrice##n), KR_INT(AskVolume##n)

// Order counts: documents are written in this order. A field left out here is neither written nor
// read, and cannot be set by name.
const std::vector<DepthField> s_fields = {
    KR_TEXT(TradingDay), KR_TEXT(InstrumentID), KR_TEXT(ExchangeID), KR_TEXT(ExchangeInstID),
    KR_DBL(LastPrice), KR_DBL(PreSettlementPrice), KR_DBL(PreClosePrice), KR_DBL(PreOpenInterest),
    KR_DBL(OpenPrice), KR_DBL(HighestPrice), KR_DBL(LowestPrice), KR_INT(Volume), KR_DBL(Turnover),
    KR_DBL(OpenInterest), KR_DBL(ClosePrice), KR_DBL(SettlementPrice), KR_DBL(UpperLimitPrice),
    KR_DBL(LowerLimitPrice), KR_DBL(PreDelta), KR_DBL(CurrDelta), KR_TEXT(UpdateTime), KR_INT(UpdateMillisec),
    KR_LEVEL(1), KR_LEVEL(2), KR_LEVEL(3), KR_LEVEL(4), KR_LEVEL(5), KR_DBL(AveragePrice),
};

#undef KR_LEVEL
#undef KR_INT
#undef KR_DBL
#undef KR_TEXT

char* at(T& tick, const DepthField& f) { return reinterpret_cast<char*>(&tick) + f.offset; }
const char* at(const T& tick, const DepthField& f) { return reinterpret_cast<const char*>(&tick) + f.offset; }

// Clears the whole field first so no tail of a longer old value remains, and keeps the last byte
// zero: a 9-byte field takes at most 8 characters.
void setText(T& tick, const DepthField& f, const std::string& value) {
    char* to = at(tick, f);
    std::memset(to, 0, f.size);
    std::memcpy(to, value.data(), std::min(value.size(), f.size - 1));
}

}  // namespace

const std::vector<DepthField>& depthFields() { return s_fields; }

bson::BSONObj depthToBson(const T& tick) {
    bson::BSONObjBuilder b;
    for (const DepthField& f : s_fields) {
        const char* p = at(tick, f);
        if (f.kind == DepthField::Text) {
            // The length is bounded by the field's size, so a text that fills its field without a
            // closing zero is not read past its end.
            b.append(f.name, std::string(p, strnlen(p, f.size)));
        } else if (f.kind == DepthField::Double) {
            double v;
            std::memcpy(&v, p, sizeof v);
            b.append(f.name, v);
        } else {
            int v;
            std::memcpy(&v, p, sizeof v);
            b.append(f.name, v);
        }
    }
    return b.obj();
}

void depthFromBson(const bson::BSONObj& doc, T& tick) {
    std::memset(&tick, 0, sizeof tick);
    for (const DepthField& f : s_fields) {
        const bson::BSONElement e = doc[f.name];
        if (e.eoo()) continue;
        if (f.kind == DepthField::Text) {
            setText(tick, f, e.str());
        } else if (f.kind == DepthField::Double) {
            const double v = e.numberDouble();
            std::memcpy(at(tick, f), &v, sizeof v);
        } else {
            const int v = e.numberInt();
            std::memcpy(at(tick, f), &v, sizeof v);
        }
    }
}

bool setDepthField(T& tick, const std::string& name, const std::string& value) {
    for (const DepthField& f : s_fields) {
        if (name != f.name) continue;
        if (f.kind == DepthField::Text) {
            setText(tick, f, value);
            return true;
        }
        // Needed because parsing an empty text stops at once on the closing zero and would pass
        // below as a valid 0.
        if (value.empty()) return false;
        char* end = nullptr;
        if (f.kind == DepthField::Double) {
            const double v = std::strtod(value.c_str(), &end);
            if (*end != '\0') return false;
            std::memcpy(at(tick, f), &v, sizeof v);
        } else {
            const long v = std::strtol(value.c_str(), &end, 10);
            // The whole text must be a number in the 32-bit range: "12" is set, while "12x" and
            // "3000000000" are refused and leave the field as it was.
            if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
            const int i = static_cast<int>(v);
            std::memcpy(at(tick, f), &i, sizeof i);
        }
        return true;
    }
    return false;
}

}  // namespace mdapi

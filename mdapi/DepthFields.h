// Public header of kr_mdapi.
// The depth record's fields by name, for carrying a tick in a document: the networked front
// builds its ticks with it and the API's networked back end reads them back.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "net/bson/bson.h"
#include "mdapi/MdApi.h"

namespace mdapi {

struct DepthField {
    enum Kind { Text, Double, Int };
    const char* name;
    Kind kind;
    size_t offset;
    size_t size;  // bytes of a text, zero included
};

// All 43 fields in record order.
const std::vector<DepthField>& depthFields();

// Texts as strings, doubles as doubles, ints as 32-bit ints, in record order.
bson::BSONObj depthToBson(const CThostFtdcDepthMarketDataField& tick);
// Missing fields stay zero; a text too long is cut to its width.
void depthFromBson(const bson::BSONObj& doc, CThostFtdcDepthMarketDataField& tick);
// Sets one field from its text form; false for an unknown name or a number that does not parse.
bool setDepthField(CThostFtdcDepthMarketDataField& tick, const std::string& name, const std::string& value);

}  // namespace mdapi

// Public header of krframework.
// The three message shapes carried in BSON bodies: request {"func", "params"}, response
// {"status", "params"} and notification {"method", "params"}. Readers look keys up by name; the
// builders write the key order that goes on the wire.
#pragma once

#include <string_view>

#include "net/bson/bson.h"

namespace net {

// "params" as a document: a null element is the empty document; a missing element or one of
// another type makes the message malformed (BSONException).
bson::BSONObj readParams(const bson::BSONElement& params);

// {"func": name, "params": params}
bson::BSONObj makeRequest(std::string_view func, const bson::BSONObj& params);
// {"status": status, "params": params}: the connection's own replies and later answers.
bson::BSONObj makeResponse(int status, const bson::BSONObj& params);
// {"params": params, "status": status}: what the request processor sends.
bson::BSONObj makeProcessorResponse(int status, const bson::BSONObj& params);
// {"method": name, "params": params}
bson::BSONObj makeNotification(std::string_view method, const bson::BSONObj& params);

}  // namespace net

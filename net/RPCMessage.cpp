/*
 * Builds and reads the BSON bodies of RPC packets. Requests and notifications share one builder
 * and differ in their first key; the two response builders write the same keys in opposite order.
 */
#include "net/RPCMessage.h"

namespace net {

namespace {

// Room for the keys and framing of a two-key message, so the builder does not grow.
size_t messageReserve(const bson::BSONObj& params, size_t nameSize) {
    // An empty params document takes 5 bytes, so a request with a 4-letter name reserves 5 + 4 +
    // 32 = 41. The finished request needs 33: 4 for the length, 15 for func, 13 for params and 1
    // for the terminator.
    return static_cast<size_t>(params.objsize()) + nameSize + 32;
}

bson::BSONObj nameAndParams(std::string_view key, std::string_view name, const bson::BSONObj& params) {
    bson::BSONObjBuilder b(messageReserve(params, name.size()));
    b.append(key, name);
    b.append("params", params);
    return b.obj();
}

}  // namespace

bson::BSONObj readParams(const bson::BSONElement& params) {
    if (params.isNull()) return bson::BSONObj();
    if (params.eoo()) throw bson::BSONException("malformed message: no params");
    return params.Obj();
}

bson::BSONObj makeRequest(std::string_view func, const bson::BSONObj& params) {
    return nameAndParams("func", func, params);
}

bson::BSONObj makeNotification(std::string_view method, const bson::BSONObj& params) {
    return nameAndParams("method", method, params);
}

bson::BSONObj makeResponse(int status, const bson::BSONObj& params) {
    bson::BSONObjBuilder b(messageReserve(params, 0));
    b.append("status", status);
    b.append("params", params);
    return b.obj();
}

bson::BSONObj makeProcessorResponse(int status, const bson::BSONObj& params) {
    bson::BSONObjBuilder b(messageReserve(params, 0));
    b.append("params", params);
    b.append("status", status);
    return b.obj();
}

}  // namespace net

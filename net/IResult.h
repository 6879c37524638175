// Public header of krframework.
// The outcome of one call: what the RPC connection completes when a response arrives or the
// connection fails. The RPC client implements it (single-shot and multi-shot results).
#pragma once

#include <memory>

#include "net/bson/bson.h"

namespace net {

class IResult {
public:
    enum Mode { SINGLE_SHOT = 0, MULTI_SHOT = 1 };

    virtual ~IResult() = default;
    // The stored result document; the error document goes to *error when given.
    virtual bson::BSONObj get(bson::BSONObj* error) = 0;
    // A delivery: status 0 with the result, anything else with an error document.
    virtual void setResult(int status, const bson::BSONObj& document) = 0;
    // Blocks until a delivery or the time-out.
    virtual void wait() = 0;
    virtual void onResult(const bson::BSONObj& result, const bson::BSONObj& error, bool first) = 0;
    virtual void startTimer() = 0;
    virtual void cancelTimer() = 0;
    // SINGLE_SHOT ends with the first response; MULTI_SHOT stays registered until an error.
    virtual int mode() const = 0;
};

using IResultPtr = std::shared_ptr<IResult>;

}  // namespace net

// Public header of sessions.
// The server side of the client protocol ("future_trade"): one virtual function per RPC function,
// a request stub per function that takes the parameter document apart, calls the virtual and packs
// the reply, the table from function name to stub, reply senders for the functions that answer
// later, and the pushes. Everything is generated from the table in ClientTraderTable.h.
// Public to the sessions layer's users.
//
// Each RPC function has the form
//     bool name(inputs..., outputs&..., int64_t seq, const net::NetConnectionPtr& conn)
// with inputs in request-parameter order (texts and numbers by value, the rest by constant
// reference) and outputs in reply-field order. true makes the stub reply at once with the outputs;
// false sends nothing now. The defaults return false.
//
// The class keeps no state; senders and pushes are static and may run on any thread. It has no
// virtual destructor: users are never deleted through it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Protocol/ClientTraderTable.h"
#include "net/NetManager.h"
#include "net/RPCRequestProcessor.h"
#include "net/bson/bson.h"

namespace zaduviriv {

class rpc_ClientTrader_server {
public:
    // The password-change sender bound to a request: (success, error document).
    using PasswordReply = std::function<void(bool success, const bson::BSONObj& error)>;
    // What the asynchronous password change calls with its result document.
    using PasswordResult = std::function<void(const bson::BSONObj& result)>;

#define KR_CT_DECLARE_VIRTUAL(index, name, reply, ins, outs) \
    virtual bool name(KR_CT_IN_PARAMS(ins) KR_CT_OUT_PARAMS(outs) int64_t seq, const net::NetConnectionPtr& conn);
    KR_CLIENT_TRADER_FUNCTIONS(KR_CT_DECLARE_VIRTUAL)
#undef KR_CT_DECLARE_VIRTUAL

    virtual void onConnected(const net::NetConnectionPtr& conn);
    virtual void onError(const net::NetConnectionPtr& conn);
    // Consulted first by every stub; false refuses the call with {"error": "not logined"}.
    virtual bool checkCall(const std::string& function, const bson::BSONObj& params, int64_t seq,
                           const net::NetConnectionPtr& conn);
    virtual bson::BSONObj stub_onConnected(const bson::BSONObj& params, const int64_t seq,
                                           const net::NetConnectionPtr& conn);
    virtual bson::BSONObj stub_onError(const bson::BSONObj& params, const int64_t seq,
                                       const net::NetConnectionPtr& conn);

    // The 51 function names, each calling its stub on this object.
    net::HandlerTable buildHandlerTable();

    // Request stubs: the reply document, or {} when nothing is to be sent now. A refused call
    // throws {"error": "not logined"}; a parameter of the wrong type throws bson::BSONException
    // before the implementation runs.
#define KR_CT_DECLARE_STUB(index, name, reply, ins, outs) \
    bson::BSONObj stub_##name(const bson::BSONObj& params, const int64_t seq, const net::NetConnectionPtr& conn);
    KR_CLIENT_TRADER_FUNCTIONS(KR_CT_DECLARE_STUB)
#undef KR_CT_DECLARE_STUB

    // Reply senders of the functions that answer later: a non-empty error document goes out
    // unchanged with status 1 (not counted); otherwise the reply fields with status 0, counted.
#define KR_CT_DECLARE_SENDER(index, name, reply, ins, outs)                                              \
    KR_CT_WHEN_LATER(reply, static void reply_##name(KR_CT_IN_PARAMS(outs) const bson::BSONObj& error, \
                                                     int64_t seq, const net::NetConnectionPtr& conn);)
    KR_CLIENT_TRADER_FUNCTIONS(KR_CT_DECLARE_SENDER)
#undef KR_CT_DECLARE_SENDER

    // The one-argument callback of a password change: an empty result calls reply with success
    // true, anything else with false and the result as the error. An empty reply is never called.
    static PasswordResult passwordResultCallback(PasswordReply reply);

    // Pushes: the fields as the "params" of a notification named after the push, counted, then sent
    // on the one connection (an empty pointer sends nothing).
#define KR_CT_DECLARE_PUSH(name, fields) \
    static void name(KR_CT_IN_PARAMS(fields) const net::NetConnectionPtr& conn);
    KR_CLIENT_TRADER_PUSHES(KR_CT_DECLARE_PUSH)
#undef KR_CT_DECLARE_PUSH
};

}  // namespace zaduviriv

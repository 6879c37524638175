/*
 * Translates between BSON messages and the typed functions of the client protocol, in both
 * directions. Macros expand one function table into default bodies, stubs, handler entries and
 * late-reply senders, so a function's keys and signature come from the same row. A request runs
 * from the handler table to its stub and on to runStub, which checks the call, fills the arguments
 * and calls the overridden function. If that returns true, its outputs become the reply at once;
 * if false, the answer is left to the matching reply_ sender, which needs the request's seq and
 * conn. Pushes share the same field writer but belong to no request.
 */
#include "Protocol/rpc_ClientTrader_server.h"

#include <tuple>
#include <type_traits>
#include <utility>

#include "net/RPCServer.h"
#include "records/FieldIO.h"
#include "utils/BsonUtils.h"
#include "utils/TrafficWatch.h"

namespace zaduviriv {
namespace {

// Every reply and push is counted under its name with its size.
void countTraffic(const std::string& name, const bson::BSONObj& doc) {
    // objsize is the byte length of the whole BSON document, so field names count as well as
    // values.
    utils::CTrafficWatch::instance()->record(name, static_cast<double>(doc.objsize()));
}

// Picks the reader by the parameter's type at compile time: lists of strings have their own, all
// other types go through readElement. A record parameter sent as an array throws an exception that
// names the field.
template <class T>
void readInput(const bson::BSONElement& e, T& out) {
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        utils::bsonArrayToStrings(e, out);
    } else {
        // The record reader takes an array as a document of keys "0", "1", ...: a record parameter
        // sent as an array is refused like any other wrong type instead of passing on unset.
        if (utils::kindOf<T>() == utils::FieldKind::Record && e.type() == bson::Array)
            throw bson::BSONException(std::string("invalid parameter: expected an object (") + e.fieldName() + ")");
        utils::readElement(e, out);
    }
}

// The one writer of reply fields and push fields: each value under its key, in order. Secrets
// are written blank.
template <class... T>
void writeValues(bson::BSONObjBuilder& b, const char* const* keys, const T&... values) {
    // The fold over the comma operator runs from left to right, so i moves through keys in step
    // with the values. The caller must supply at least as many keys as values.
    std::size_t i = 0;
    (utils::writeField(b, keys[i++], values), ...);
}

// An output parameter is a reference to something the callee may change.
template <class A>
constexpr bool kIsOutput = std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>;

template <class... A, std::size_t... I>
bson::BSONObj runStub(rpc_ClientTrader_server& self, bool (rpc_ClientTrader_server::*fn)(A...),
                      const std::string& name, [[maybe_unused]] const char* const* keys,
                      const bson::BSONObj& params, const int64_t seq, const net::NetConnectionPtr& conn,
                      std::index_sequence<I...>) {
    using Args = std::tuple<A...>;
    // Checked before any parameter is read, so a refused call never gets as far as a conversion
    // error.
    if (!self.checkCall(name, params, seq, conn)) {
        bson::BSONObjBuilder refusal;
        refusal.append("error", "not logined");
        throw refusal.obj();
    }
    // Inputs and outputs start at their unset values; inputs then take what the request has.
    std::tuple<std::decay_t<std::tuple_element_t<I, Args>>...> values{
        utils::unsetValue<std::decay_t<std::tuple_element_t<I, Args>>>()...};
    (
        [&] {
            // Outputs are passed over, so a request field that happens to carry an output's key
            // has no effect.
            if constexpr (!kIsOutput<std::tuple_element_t<I, Args>>) {
                const bson::BSONElement e = params.getField(keys[I]);
                // eoo marks a key the request lacks: the argument then keeps its unset value,
                // which lets the function tell "not sent" from a sent zero.
                if (!e.eoo()) readInput(e, std::get<I>(values));
            }
        }(),
        ...);
    // Forwarding by the declared type lets reference parameters bind to the tuple's own elements,
    // which is how outputs get back here, while by-value parameters are moved out of it. On false
    // nothing is written or counted.
    if (!(self.*fn)(std::forward<std::tuple_element_t<I, Args>>(std::get<I>(values))..., seq, conn))
        return bson::BSONObj();

    bson::BSONObjBuilder b;
    (
        [&] {
            // Outputs are read only after the call. With two inputs and one output, the output is
            // number 2; keys + 2 makes its key the first one writeValues sees.
            if constexpr (kIsOutput<std::tuple_element_t<I, Args>>) writeValues(b, keys + I, std::get<I>(values));
        }(),
        ...);
    bson::BSONObj reply = b.obj();
    countTraffic(name, reply);
    return reply;
}

// Takes the function's inputs and outputs apart from its signature; the last two parameters are
// the sequence number and the connection.
template <class... A>
bson::BSONObj runStub(rpc_ClientTrader_server& self, bool (rpc_ClientTrader_server::*fn)(A...),
                      const std::string& name, const char* const* keys, const bson::BSONObj& params,
                      const int64_t seq, const net::NetConnectionPtr& conn) {
    // A signature of five parameters, such as account, task_id, success, seq and conn, gives the
    // indices 0, 1 and 2.
    return runStub(self, fn, name, keys, params, seq, conn, std::make_index_sequence<sizeof...(A) - 2>());
}

// An error replaces the whole reply: it is sent with the closing flag 1, the values are dropped
// and no traffic is counted. Otherwise the values are sent with flag 0 and counted.
template <class... T>
void sendLater(const std::string& name, const char* const* keys, const bson::BSONObj& error, int64_t seq,
               const net::NetConnectionPtr& conn, const T&... values) {
    if (!error.isEmpty()) {
        net::RPCServer::sendResponse(error, seq, conn, 1);
        return;
    }
    bson::BSONObjBuilder b;
    writeValues(b, keys, values...);
    const bson::BSONObj reply = b.obj();
    net::RPCServer::sendResponse(reply, seq, conn, 0);
    countTraffic(name, reply);
}

// A push carries the method's name in place of a sequence number, since it answers no request.
template <class... T>
void push(const std::string& method, const char* const* keys, const net::NetConnectionPtr& conn,
          const T&... values) {
    bson::BSONObjBuilder b;
    writeValues(b, keys, values...);
    const bson::BSONObj params = b.obj();
    countTraffic(method, params);
    net::RPCServer::sendNotification(method, params, conn);
}

}  // namespace

// The defaults answer nothing; their parameters are there for the overriders.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define KR_CT_DEFINE_DEFAULT(index, name, reply, ins, outs)                                              \
    bool rpc_ClientTrader_server::name(KR_CT_IN_PARAMS(ins) KR_CT_OUT_PARAMS(outs) int64_t seq,         \
                                       const net::NetConnectionPtr& conn) {                             \
        return false;                                                                                    \
    }
KR_CLIENT_TRADER_FUNCTIONS(KR_CT_DEFINE_DEFAULT)
#undef KR_CT_DEFINE_DEFAULT

void rpc_ClientTrader_server::onConnected(const net::NetConnectionPtr& conn) {}
void rpc_ClientTrader_server::onError(const net::NetConnectionPtr& conn) {}
// The gate runStub asks before each call: an overrider that returns false has the call refused
// with "not logined". This default lets every call through.
bool rpc_ClientTrader_server::checkCall(const std::string& function, const bson::BSONObj& params, int64_t seq,
                                        const net::NetConnectionPtr& conn) {
    return true;
}
#pragma GCC diagnostic pop

// Connection events bypass runStub, so checkCall is not asked and no traffic is counted.
bson::BSONObj rpc_ClientTrader_server::stub_onConnected(const bson::BSONObj&, const int64_t,
                                                        const net::NetConnectionPtr& conn) {
    onConnected(conn);
    return bson::BSONObj();
}

bson::BSONObj rpc_ClientTrader_server::stub_onError(const bson::BSONObj&, const int64_t,
                                                    const net::NetConnectionPtr& conn) {
    onError(conn);
    return bson::BSONObj();
}

// The table's order is the virtual table's order: slot = index.
#define KR_CT_INDEX(index, name, reply, ins, outs) index,
static constexpr int kTableIndices[] = {KR_CLIENT_TRADER_FUNCTIONS(KR_CT_INDEX)};
#undef KR_CT_INDEX
// Indices 0, 1, 3 fail at place 2, because the entry there is 3.
static constexpr bool indicesInOrder() {
    for (int i = 0; i < static_cast<int>(std::size(kTableIndices)); ++i)
        if (kTableIndices[i] != i) return false;
    return true;
}
// Adding, dropping or moving a row stops the build here, before slots could shift unnoticed.
static_assert(std::size(kTableIndices) == 51 && indicesInOrder(), "the client protocol has 51 functions in order");

// The closing nullptr keeps the key array from being empty for a function without inputs and
// outputs. Input keys come first, then output keys, as runStub's numbering needs.
#define KR_CT_DEFINE_STUB(index, name, reply, ins, outs)                                                    \
    bson::BSONObj rpc_ClientTrader_server::stub_##name(const bson::BSONObj& params, const int64_t seq,     \
                                                       const net::NetConnectionPtr& conn) {                \
        static const std::string kName(#name);                                                             \
        static constexpr const char* kKeys[] = {KR_CT_KEYS(ins) KR_CT_KEYS(outs) nullptr};                 \
        return runStub(*this, &rpc_ClientTrader_server::name, kName, kKeys, params, seq, conn);            \
    }
KR_CLIENT_TRADER_FUNCTIONS(KR_CT_DEFINE_STUB)
#undef KR_CT_DEFINE_STUB

net::HandlerTable rpc_ClientTrader_server::buildHandlerTable() {
    // Each handler holds a plain pointer to this object, so the table must not be used after the
    // server is gone.
    net::HandlerTable table;
#define KR_CT_TABLE_ENTRY(index, name, reply, ins, outs)                                          \
    table.emplace(#name, [this](const bson::BSONObj& params, const int64_t seq,                   \
                                const net::NetConnectionPtr& conn) { return stub_##name(params, seq, conn); });
    KR_CLIENT_TRADER_FUNCTIONS(KR_CT_TABLE_ENTRY)
#undef KR_CT_TABLE_ENTRY
    return table;
}

// KR_CT_WHEN_LATER lets a sender through only for rows whose reply column asks for one. The row's
// outputs become the sender's inputs, and KR_CT_NAMES brings its own leading comma, so a row
// without outputs still compiles.
#define KR_CT_DEFINE_SENDER(index, name, reply, ins, outs)                                              \
    KR_CT_WHEN_LATER(                                                                                   \
        reply, void rpc_ClientTrader_server::reply_##name(KR_CT_IN_PARAMS(outs) const bson::BSONObj& error, \
                                                          int64_t seq, const net::NetConnectionPtr& conn) { \
            static const std::string kName(#name);                                                      \
            static constexpr const char* kKeys[] = {KR_CT_KEYS(outs) nullptr};                          \
            sendLater(kName, kKeys, error, seq, conn KR_CT_NAMES(outs));                                \
        })
KR_CLIENT_TRADER_FUNCTIONS(KR_CT_DEFINE_SENDER)
#undef KR_CT_DEFINE_SENDER

rpc_ClientTrader_server::PasswordResult rpc_ClientTrader_server::passwordResultCallback(PasswordReply reply) {
    // An empty document means success; any other gives reply(false, document). An empty reply
    // function is passed over, as calling it would throw.
    return [reply = std::move(reply)](const bson::BSONObj& result) {
        if (reply) reply(result.isEmpty(), result);
    };
}

// Built like the late senders, but with neither error nor seq: a push has only its fields and the
// connection it goes to.
#define KR_CT_DEFINE_PUSH(name, fields)                                                           \
    void rpc_ClientTrader_server::name(KR_CT_IN_PARAMS(fields) const net::NetConnectionPtr& conn) { \
        static const std::string kName(#name);                                                    \
        static constexpr const char* kKeys[] = {KR_CT_KEYS(fields) nullptr};                      \
        push(kName, kKeys, conn KR_CT_NAMES(fields));                                             \
    }
KR_CLIENT_TRADER_PUSHES(KR_CT_DEFINE_PUSH)
#undef KR_CT_DEFINE_PUSH

}  // namespace zaduviriv

/*
 * Turns each name service operation into an RPC call: a small BSON document of parameters goes
 * out, and the reply's fields are read back into plain C++ values. Blocking forms go through
 * blockingCall, which turns a thrown error document into a false return and *error; asynchronous
 * forms hand the RPC client a lambda that passes the outcome to a static handler. The RPC client
 * pointer is the one piece of shared state, and its mutex guards only the pointer, not the calls
 * made through it.
 */
#include "net/NameService.h"

#include "utils/BsonUtils.h"
#include "utils/ErrorTable.h"

namespace net {

namespace {

// The parameters of requestServer and getTagInfo, in both their forms; the field name must match
// what the service reads.
bson::BSONObj tagParams(const std::string& tag) {
    bson::BSONObjBuilder b;
    b.append("tag", tag);
    return b.obj();
}

bson::BSONObj tagAddressParams(const std::string& tag, const std::string& address) {
    bson::BSONObjBuilder b;
    b.append("tag", tag);
    b.append("address", address);
    return b.obj();
}

// A reply without the field yields an element of another type, so an absent or non-bool "success"
// counts as false.
bool readSuccess(const bson::BSONObj& reply) {
    const bson::BSONElement e = reply["success"];
    return e.type() == bson::Bool && e.boolean();
}

// The fields of a "getTagInfo" reply. A field of the wrong shape is reported like a failed call
// (an error object; both outputs empty) rather than thrown into the client's strand.
bson::BSONObj readTagInfo(const bson::BSONObj& reply, std::vector<std::string>& servers,
                          std::map<std::string, std::string>& tags) {
    try {
        const bson::BSONElement s = reply["servers"];
        if (!s.eoo()) utils::bsonArrayToStrings(s, servers);
        const bson::BSONElement t = reply["tags"];
        if (!t.eoo()) utils::bsonObjectToStringMap(t, tags);
        return bson::BSONObj();
    } catch (const bson::BSONException& e) {
        // The throw may come after servers is filled, or part-way through tags, so both are
        // emptied to keep a half-read reply from getting out.
        servers.clear();
        tags.clear();
        return utils::makeErrorText(e.what());
    }
}

}  // namespace

rpc_NameService_client::~rpc_NameService_client() = default;

// Hands out a shared copy: the caller keeps the RPC client alive for the whole call even if
// setClient replaces it meanwhile, and the mutex is not held while a blocking call waits.
RPCClientPtr rpc_NameService_client::client() const {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    return m_client;
}

void rpc_NameService_client::setClient(RPCClientPtr client) {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    m_client = std::move(client);
}

void rpc_NameService_client::call(const std::string& func, const bson::BSONObj& params, bson::BSONObj& result) {
    if (auto c = client()) c->call(func, params, result);
}

// Without an RPC client the callback is dropped uncalled, so a caller must not count on it to
// continue.
void rpc_NameService_client::callAsync(const std::string& func, const bson::BSONObj& params,
                                       ResultCallback callback) {
    if (auto c = client()) c->callAsync(func, params, std::move(callback));
}

void rpc_NameService_client::callStream(const std::string& func, const bson::BSONObj& params,
                                        bson::BSONObj& result, int64_t& seq) {
    if (auto c = client()) c->callStream(func, params, result, seq);
}

int64_t rpc_NameService_client::post(const std::string& func, const bson::BSONObj& params,
                                     ResultCallback callback) {
    if (auto c = client()) return c->post(func, params, std::move(callback));
    // Without an RPC client nothing is sent and the result is 0.
    return 0;
}

// The RPC client reports a failed call by throwing the error document. Only a BSONObj is caught;
// another type of exception passes through to the caller. Without an RPC client the result is
// false with *error untouched.
bool rpc_NameService_client::blockingCall(const std::string& func, const bson::BSONObj& params,
                                          bson::BSONObj& reply, bson::BSONObj* error) {
    const RPCClientPtr c = client();
    if (!c) return false;
    try {
        c->call(func, params, reply);
    } catch (const bson::BSONObj& e) {
        if (error) *error = e;
        return false;
    }
    // Cleared so that an error object reused from an earlier call does not make this success look
    // like a failure.
    if (error) *error = bson::BSONObj();
    return true;
}

void rpc_NameService_client::connect(bson::BSONObj* error) {
    bson::BSONObj reply;
    blockingCall("connect", bson::BSONObj(), reply, error);
}

void rpc_NameService_client::connectAsync(ConnectCallback callback) {
    // Uses post where the other asynchronous forms use callAsync, since this callback is to see
    // later connect outcomes too and not just one reply. The number that post returns is not kept.
    post("connect", bson::BSONObj(), [callback](const bson::BSONObj&, const bson::BSONObj& error, bool) {
        onConnectReply(error, callback);
    });
}

void rpc_NameService_client::onConnectReply(const bson::BSONObj& error, const ConnectCallback& callback) {
    if (callback) callback(error);
}

void rpc_NameService_client::disconnect(bool& success, bson::BSONObj* error) {
    bson::BSONObj reply;
    // success is written only when the call itself went through, so callers should set it
    // beforehand or look at *error first.
    if (blockingCall("disconnect", bson::BSONObj(), reply, error)) success = readSuccess(reply);
}

void rpc_NameService_client::disconnectAsync(SuccessCallback callback) {
    callAsync("disconnect", bson::BSONObj(), [callback](const bson::BSONObj& reply, const bson::BSONObj& error, bool) {
        onSuccessReply(reply, error, callback);
    });
}

void rpc_NameService_client::onSuccessReply(const bson::BSONObj& reply, const bson::BSONObj& error,
                                            const SuccessCallback& callback) {
    // A non-empty error stops the test before the reply is read. So false with an empty error
    // means the service answered without a true "success", and false with an error means the call
    // failed.
    const bool success = error.isEmpty() && readSuccess(reply);
    if (callback) callback(success, error);
}

void rpc_NameService_client::registerServer(const std::string& tag, const std::string& address, bool& success,
                                            bson::BSONObj* error) {
    bson::BSONObj reply;
    if (blockingCall("registerServer", tagAddressParams(tag, address), reply, error)) success = readSuccess(reply);
}

void rpc_NameService_client::registerServerAsync(const std::string& tag, const std::string& address,
                                                 SuccessCallback callback) {
    // The lambda holds a copy of the callback and not this, so it does not depend on the stub's
    // lifetime.
    callAsync("registerServer", tagAddressParams(tag, address),
              [callback](const bson::BSONObj& reply, const bson::BSONObj& error, bool) {
                  onSuccessReply(reply, error, callback);
              });
}

void rpc_NameService_client::unregisterServer(const std::string& tag, const std::string& address, bool& success,
                                              bson::BSONObj* error) {
    bson::BSONObj reply;
    if (blockingCall("unregisterServer", tagAddressParams(tag, address), reply, error))
        success = readSuccess(reply);
}

void rpc_NameService_client::unregisterServerAsync(const std::string& tag, const std::string& address,
                                                   SuccessCallback callback) {
    callAsync("unregisterServer", tagAddressParams(tag, address),
              [callback](const bson::BSONObj& reply, const bson::BSONObj& error, bool) {
                  onSuccessReply(reply, error, callback);
              });
}

void rpc_NameService_client::requestServer(const std::string& tag, std::string& address, bson::BSONObj* error) {
    bson::BSONObj reply;
    if (blockingCall("requestServer", tagParams(tag), reply, error)) address = reply["address"].str();
}

void rpc_NameService_client::requestServerAsync(const std::string& tag, AddressCallback callback) {
    callAsync("requestServer", tagParams(tag), [callback](const bson::BSONObj& reply, const bson::BSONObj& error, bool) {
        onRequestServerReply(reply, error, callback);
    });
}

void rpc_NameService_client::onRequestServerReply(const bson::BSONObj& reply, const bson::BSONObj& error,
                                                  const AddressCallback& callback) {
    const std::string address = error.isEmpty() ? reply["address"].str() : std::string();
    if (callback) callback(address, error);
}

void rpc_NameService_client::getTagInfo(const std::string& tag, std::vector<std::string>& servers,
                                        std::map<std::string, std::string>& tags, bson::BSONObj* error) {
    bson::BSONObj reply;
    if (!blockingCall("getTagInfo", tagParams(tag), reply, error)) return;
    // Read into locals first: the caller's containers are replaced only once the whole reply has
    // proved well-formed.
    std::vector<std::string> s;
    std::map<std::string, std::string> t;
    const bson::BSONObj malformed = readTagInfo(reply, s, t);
    if (!malformed.isEmpty()) {
        // blockingCall has already cleared *error, since the call itself succeeded, so a malformed
        // reply has to set it again.
        if (error) *error = malformed;
        return;
    }
    servers = std::move(s);
    tags = std::move(t);
}

void rpc_NameService_client::getTagInfoAsync(const std::string& tag, TagInfoCallback callback) {
    callAsync("getTagInfo", tagParams(tag), [callback](const bson::BSONObj& reply, const bson::BSONObj& error, bool) {
        onGetTagInfoReply(reply, error, callback);
    });
}

void rpc_NameService_client::onGetTagInfoReply(const bson::BSONObj& reply, const bson::BSONObj& error,
                                               const TagInfoCallback& callback) {
    std::vector<std::string> servers;
    std::map<std::string, std::string> tags;
    // One error object covers both ways to fail, the call and the reading of its reply; in both
    // the callback gets empty servers and tags.
    const bson::BSONObj failure = error.isEmpty() ? readTagInfo(reply, servers, tags) : error;
    if (callback) callback(servers, tags, failure);
}

}  // namespace net

/*
 * Turns named remote calls into calls of the virtual login and logout operations and turns their
 * results into reply documents. A derived server supplies the operations; registerEvents binds the
 * four names to this object, and both client functions then run through dispatch, which checks
 * permission, unpacks, calls, packs and counts. The two connection events bypass dispatch, so they
 * are neither checked nor counted.
 */
#include "daemon/rpc_Daemon_server.h"

#include <climits>

#include "utils/TrafficWatch.h"

namespace Daemon {

rpc_Daemon_server::~rpc_Daemon_server() = default;

void rpc_Daemon_server::onClientConnected(const NetConnectionPtr&) {}

void rpc_Daemon_server::onClientLost(const NetConnectionPtr&) {}

// Lets every call through unless a derived class overrides it.
bool rpc_Daemon_server::checkLogined(const std::string&, const NetConnectionPtr&) { return true; }

bson::BSONObj rpc_Daemon_server::handleConnected(const bson::BSONObj&, std::int64_t, const NetConnectionPtr& conn) {
    onClientConnected(conn);
    return bson::BSONObj();
}

bson::BSONObj rpc_Daemon_server::handleError(const bson::BSONObj&, std::int64_t, const NetConnectionPtr& conn) {
    onClientLost(conn);
    return bson::BSONObj();
}

void rpc_Daemon_server::registerEvents(net::RPCRequestProcessor& processor) {
    using namespace std::placeholders;
    // The bound handlers hold a plain this pointer, so this object must outlive every call the
    // processor makes through them.
    processor.registerHandler("loginClient", std::bind(&rpc_Daemon_server::onLoginClient, this, _1, _2, _3));
    processor.registerHandler("logoutClient", std::bind(&rpc_Daemon_server::onLogoutClient, this, _1, _2, _3));
    processor.registerHandler("onConnected", std::bind(&rpc_Daemon_server::handleConnected, this, _1, _2, _3));
    processor.registerHandler("onError", std::bind(&rpc_Daemon_server::handleError, this, _1, _2, _3));
}

bson::BSONObj rpc_Daemon_server::onLoginClient(const bson::BSONObj& params, std::int64_t seq,
                                               const NetConnectionPtr& conn) {
    return dispatch("loginClient", &rpc_Daemon_server::loginClient, params, seq, conn);
}

bson::BSONObj rpc_Daemon_server::onLogoutClient(const bson::BSONObj& params, std::int64_t seq,
                                                const NetConnectionPtr& conn) {
    return dispatch("logoutClient", &rpc_Daemon_server::logoutClient, params, seq, conn);
}

bson::BSONObj rpc_Daemon_server::dispatch(const char* func, Operation op, const bson::BSONObj& params,
                                          std::int64_t seq, const NetConnectionPtr& conn) {
    // A refusal leaves as a thrown document, not as a return value, and is counted before the
    // throw because nothing after it runs.
    if (!checkLogined(func, conn)) {
        bson::BSONObjBuilder b;
        b.append("error", "not logined");
        bson::BSONObj error = b.obj();
        utils::CTrafficWatch::instance()->record(func, error.objsize());
        throw error;
    }
    const bson::BSONElement id = params["client_id"];
    const int clientId = id.eoo() ? INT_MAX : id.numberInt();
    bool success = false;
    // The member pointer names a virtual function, so the derived class's override runs. On false
    // the value of success is ignored, and the empty document returned is not counted.
    if (!(this->*op)(clientId, success, seq, conn)) return bson::BSONObj();
    bson::BSONObjBuilder b;
    b.append("success", success);
    bson::BSONObj reply = b.obj();
    utils::CTrafficWatch::instance()->record(func, reply.objsize());
    return reply;
}

}  // namespace Daemon

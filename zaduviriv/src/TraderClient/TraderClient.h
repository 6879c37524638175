// The service's link to the broker host for one main trading account (public to the trading
// layer): a reconnecting RPC client whose broker stub sends every broker function as the RPC
// function "request" inside the protocol's envelope and handles every asynchronous reply on the
// client's I/O thread under the client lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Protocol/rpc_Broker.h"
#include "TraderClient/RPCClient.h"
#include "records/AccountInfo.h"

namespace zaduviriv {

// Timer intervals of a trader client; only tests shorten them.
struct CTraderClientTimings {
    CRPCClientTimings link;
};

// Always held by a shared pointer (std::make_shared): the reply bindings hold one, so the client
// lives until each pending reply has been handled. Its one enable_shared_from_this is CRPCClient's.
// connect and disconnect exist in both bases: name the base at the call site.
class CTraderClient : public CRPCClient, public rpc_Broker_client {
public:
    // The transport's form (CRPCClient has one of the same shape for sendRequest).
    using ReplyCallback = rpc_Broker_client::ReplyCallback;

    // account: the main account (empty sub-account); brokerAddress: host, ':' and port.
    CTraderClient(const CAccountInfo& account, const std::string& brokerAddress,
                  const CTraderClientTimings& timings = CTraderClientTimings());
    ~CTraderClient() override;

    // The envelope {"encryption": 0, "content": {"func": func, <fields, flat, in their order>}}.
    static bson::BSONObj makeRequest(const std::string& func, const bson::BSONObj& fields);

    // The transport: every broker function as "request" with the envelope.
    bson::BSONObj call(const std::string& func, const bson::BSONObj& params) override;
    void callAsync(const std::string& func, const bson::BSONObj& params, ReplyCallback callback) override;
    bson::BSONObj callStream(const std::string& func, const bson::BSONObj& params, ReplyCallback callback,
                             int64_t& seq) override;
    int64_t post(const std::string& func, const bson::BSONObj& params, ReplyCallback callback) override;

    // The link's shutdown, then the reply bindings still registered (a "subscribe" stays registered
    // while its connection lives, and a closed connection keeps its pending calls) let go of the
    // client, so it can be freed.
    void shutdown() override;

    // Runs the callback (when not empty) under the client lock.
    void onRequestReply(const bson::BSONObj& result, const bson::BSONObj& error, bool first,
                        const ReplyCallback& callback);

    // The client lock: every public operation, reply handler and timer completion holds it.
    std::recursive_mutex& clientLock() const { return m_clientLock; }

protected:
    std::shared_ptr<CTraderClient> sharedSelf() { return std::static_pointer_cast<CTraderClient>(shared_from_this()); }
    // The reply binding of callAsync and post.
    ReplyCallback bindReply(ReplyCallback callback);

    struct Anchor;

    mutable std::recursive_mutex m_clientLock;
    CAccountInfo m_mainAccount;
    const CTraderClientTimings m_timings;

private:
    std::mutex m_anchorMutex;
    // Shared by every binding alive; it holds the client, so the client lives while any does.
    std::weak_ptr<Anchor> m_anchor;
    bool m_bShutdown = false;  // guarded by m_anchorMutex
};

}  // namespace zaduviriv

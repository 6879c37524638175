#include "TraderClient/TraderClient.h"

#include <cassert>
#include <utility>

#include "utils/BsonUtils.h"
#include "utils/LogCenter.h"

namespace zaduviriv {

CTraderClient::CTraderClient(const CAccountInfo& account, const std::string& brokerAddress,
                             const CTraderClientTimings& timings)
    : CRPCClient(brokerAddress, timings.link), m_mainAccount(account), m_timings(timings) {
    // The stub and the link share one net client (none when the address has no ':').
    m_client = m_rpcClient;
}

CTraderClient::~CTraderClient() {
    // Nothing of the link may run once our members start to go.
    shutdown();
}

bson::BSONObj CTraderClient::makeRequest(const std::string& func, const bson::BSONObj& fields) {
    bson::BSONObjBuilder b(size_t(fields.objsize()) + func.size() + 48);
    b.append("encryption", 0);
    {
        bson::BSONObjBuilder content = b.subobjStart("content");
        content.append("func", func);
        content.appendElements(fields);
    }
    return b.obj();
}

bson::BSONObj CTraderClient::call(const std::string& func, const bson::BSONObj& params) {
    assert(NULL != m_client);
    bson::BSONObj result;
    m_client->call("request", makeRequest(func, params), result);
    return result;
}

// What every pending reply binding of a client shares: the client, until it shuts down. The
// client keeps only a weak pointer, so once no binding is left nothing holds the client.
struct CTraderClient::Anchor {
    std::mutex mutex;
    std::shared_ptr<CTraderClient> self;
};

CTraderClient::ReplyCallback CTraderClient::bindReply(ReplyCallback callback) {
    std::shared_ptr<Anchor> anchor;
    {
        std::lock_guard<std::mutex> lock(m_anchorMutex);
        anchor = m_anchor.lock();
        if (!anchor) {
            anchor = std::make_shared<Anchor>();
            if (!m_bShutdown) anchor->self = sharedSelf();
            m_anchor = anchor;
        }
    }
    return [anchor, callback = std::move(callback)](const bson::BSONObj& r, const bson::BSONObj& e, bool first) {
        std::shared_ptr<CTraderClient> self;
        {
            std::lock_guard<std::mutex> lock(anchor->mutex);
            self = anchor->self;
        }
        if (self) self->onRequestReply(r, e, first, callback);
    };
}

void CTraderClient::shutdown() {
    CRPCClient::shutdown();
    std::shared_ptr<Anchor> anchor;
    {
        std::lock_guard<std::mutex> lock(m_anchorMutex);
        m_bShutdown = true;
        anchor = m_anchor.lock();
    }
    if (!anchor) return;
    std::shared_ptr<CTraderClient> self;
    std::lock_guard<std::mutex> lock(anchor->mutex);
    // Released after the anchor's lock (declared before it): the last owner may be this.
    self.swap(anchor->self);
}

void CTraderClient::callAsync(const std::string& func, const bson::BSONObj& params, ReplyCallback callback) {
    assert(NULL != m_client);
    KR_LOG(utils::LOG_DEBUG, "%p, %s, %s", static_cast<const void*>(this), func.c_str(),
           utils::bsonToJson(params).c_str());
    m_client->callAsync("request", makeRequest(func, params), bindReply(std::move(callback)));
}

bson::BSONObj CTraderClient::callStream(const std::string& func, const bson::BSONObj& params, ReplyCallback,
                                        int64_t& seq) {
    assert(NULL != m_client);
    KR_LOG(utils::LOG_DEBUG, "%p, %s, %s", static_cast<const void*>(this), func.c_str(),
           utils::bsonToJson(params).c_str());
    bson::BSONObj result;
    m_client->callStream("request", makeRequest(func, params), result, seq);
    return result;
}

int64_t CTraderClient::post(const std::string& func, const bson::BSONObj& params, ReplyCallback callback) {
    assert(NULL != m_client);
    KR_LOG(utils::LOG_DEBUG, "%p, %s, %s", static_cast<const void*>(this), func.c_str(),
           utils::bsonToJson(params).c_str());
    return m_client->post("request", makeRequest(func, params), bindReply(std::move(callback)));
}

void CTraderClient::onRequestReply(const bson::BSONObj& result, const bson::BSONObj& error, bool first,
                                   const ReplyCallback& callback) {
    if (!callback) return;
    KR_LOG(utils::LOG_DEBUG, "%p, %s, %s", static_cast<const void*>(this), utils::bsonToJson(result).c_str(),
           utils::bsonToJson(error).c_str());
    std::lock_guard<std::recursive_mutex> lock(m_clientLock);
    callback(result, error, first);
}

}  // namespace zaduviriv

#include "TraderClient/TraderClient.h"

#include <algorithm>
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

// What a reply binding holds: the client (until the client shuts down) and the caller's callback.
struct CTraderClient::Binding {
    std::mutex mutex;
    std::shared_ptr<CTraderClient> self;
    ReplyCallback callback;
};

CTraderClient::ReplyCallback CTraderClient::bindReply(ReplyCallback callback) {
    auto binding = std::make_shared<Binding>();
    binding->self = sharedSelf();
    binding->callback = std::move(callback);
    {
        std::lock_guard<std::mutex> lock(m_bindingsMutex);
        if (m_bindings.size() >= 2 * m_bindingsPruned + 16) {
            m_bindings.erase(std::remove_if(m_bindings.begin(), m_bindings.end(),
                                            [](const std::weak_ptr<Binding>& b) { return b.expired(); }),
                             m_bindings.end());
            m_bindingsPruned = m_bindings.size();
        }
        m_bindings.push_back(binding);
    }
    return [binding](const bson::BSONObj& r, const bson::BSONObj& e, bool first) {
        std::shared_ptr<CTraderClient> self;
        {
            std::lock_guard<std::mutex> lock(binding->mutex);
            self = binding->self;
        }
        if (self) self->onRequestReply(r, e, first, binding->callback);
    };
}

void CTraderClient::shutdown() {
    CRPCClient::shutdown();
    std::vector<std::weak_ptr<Binding>> bindings;
    {
        std::lock_guard<std::mutex> lock(m_bindingsMutex);
        bindings.swap(m_bindings);
        m_bindingsPruned = 0;
    }
    for (const auto& weak : bindings) {
        if (const auto binding = weak.lock()) {
            std::shared_ptr<CTraderClient> self;
            std::lock_guard<std::mutex> lock(binding->mutex);
            // Released outside the binding's lock, after it (the last owner may be this).
            self.swap(binding->self);
        }
    }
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

#include "TraderClient/TraderClient.h"

#include <boost/asio/post.hpp>

#include "TraderClient/QuoterClientManager.h"
#include "utils/LoopThread.h"

// The price path: quotes of the instruments the books and tasks subscribe arrive on the quote
// client's thread and are handed to the trader client's own thread before anything else.

namespace zaduviriv {

std::shared_ptr<CFtQuoteRequest> CTraderClient::subscribeQuote(const PriceCallback& callback, int platformId,
                                                               const std::string& market,
                                                               const std::string& instrument) {
    std::weak_ptr<CTraderClient> weak = sharedSelf();
    // The callback only posts to this client's thread: a joiner's current quote goes there at once
    // rather than by way of the quote client's thread.
    return CFtQuoteRequest::create(
        platformId, market, instrument,
        [weak, callback](const CFtPriceData& price) { onQuote(weak, price, callback); },
        CQuoterClientManager::JoinerQuote::AtOnce);
}

void CTraderClient::onQuote(const std::weak_ptr<CTraderClient>& client, const CFtPriceData& price,
                            const PriceCallback& callback) {
    std::shared_ptr<CTraderClient> self = client.lock();
    if (!self || !self->m_ioService) return;
    // Weak: a quote posted just as the client shuts down stays queued in its stopped I/O service,
    // and a strong pointer there would keep the client and that service for good.
    boost::asio::post(*self->m_ioService, [client, price, callback] {
        if (const auto target = client.lock()) target->dispatchQuote(price, callback);
    });
}

void CTraderClient::dispatchQuote(const CFtPriceData& price, const PriceCallback& callback) {
    // As with a broker's push: what the quote hands to the users' threads leaves after the lock.
    const utils::PostBatch batch;
    std::lock_guard lock(m_clientLock);
    if (!m_bInitDone || !m_loginRef->isLogined()) return;
    sigPrice(price);
    if (callback) callback(price);
}

}  // namespace zaduviriv

// Public header of trading.
// The paced query queue that rebuilds an account after each login: eight broker queries sent one
// at a time, each result stored into the init data, the next sent after the pacing wait.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "net/bson/bson.h"
#include "records/BrokerRecords.h"
#include "records/ExchangeRecords.h"

namespace zaduviriv {

class CTraderClient;
class CTraderInitData;
class CTraderRequestControl;

// One step of the queue: its asynchronous broker query, whose reply handler (bound to the
// request control and the send time) stores the result.
class ControlRequest {
public:
    virtual ~ControlRequest() = default;
    // Sends the query when the request control still exists and the step has a client.
    virtual void execute() = 0;

    std::weak_ptr<CTraderRequestControl> m_control;
    std::shared_ptr<CTraderClient> m_client;
};

#define KR_CONTROL_REQUEST_(Name)           \
    class Name : public ControlRequest {    \
    public:                                 \
        void execute() override;            \
    };
KR_CONTROL_REQUEST_(C_queryExchange)
KR_CONTROL_REQUEST_(C_queryInstrument)
KR_CONTROL_REQUEST_(C_queryOrder)
KR_CONTROL_REQUEST_(C_queryInvestor)
KR_CONTROL_REQUEST_(C_queryTransferBank)
KR_CONTROL_REQUEST_(C_queryAccount)
KR_CONTROL_REQUEST_(C_queryBusiness)
KR_CONTROL_REQUEST_(C_queryPositionDetail)
#undef KR_CONTROL_REQUEST_

// Held by the client for its whole life; runs on the client's thread under the client lock.
class CTraderRequestControl : public std::enable_shared_from_this<CTraderRequestControl> {
public:
    // Creates the queue timer on the client's I/O service.
    explicit CTraderRequestControl(const std::shared_ptr<CTraderClient>& client);

    // Appends the eight steps and gives each the request control and the client.
    void initQueue();
    // Stores the init data; false when busy or empty, else runs the head step.
    bool start(const std::shared_ptr<CTraderInitData>& initData);
    void stop();
    void runNext();
    void scheduleNext(int64_t milliseconds);
    void onTimer(const boost::system::error_code& ec);
    // The wait before the next query: the pacing threshold minus the time since the send,
    // truncated to whole pacing units, 0 when negative.
    int64_t pacingWait(double sendTime) const;
    // Runs the action on the queue timer after that long, unless the queue stops or is
    // scheduled again first (the final position query's retry).
    void retryLater(int64_t milliseconds, std::function<void()> action);
    // Hands the instrument list to the client's instrument group.
    void loadFeeRates(const std::vector<InstrumentDetail>& instruments);

    // Reply handlers: on success the head step leaves the queue and the result is stored; in
    // every case the next step is scheduled after the pacing wait from the send time.
    void onQueryExchange(const std::vector<ExchangeDetail>& result, const bson::BSONObj& error, double sendTime);
    void onQueryInstrument(const std::vector<InstrumentDetail>& result, const bson::BSONObj& error, double sendTime);
    void onQueryOrder(const std::vector<OrderDetail>& result, const bson::BSONObj& error, double sendTime);
    void onQueryInvestor(const InverstorDetail& result, const bson::BSONObj& error, double sendTime);
    void onQueryTransferBank(const std::vector<BankDetail>& result, const bson::BSONObj& error, double sendTime);
    void onQueryAccount(const AccountDetail& result, const bson::BSONObj& error, double sendTime);
    void onQueryBusiness(const std::vector<DealDetail>& result, const bson::BSONObj& error, double sendTime);
    void onQueryPositionDetail(const std::vector<PositionDetail>& result, const bson::BSONObj& error,
                               double sendTime);

    std::shared_ptr<CTraderClient> m_client;
    std::deque<std::shared_ptr<ControlRequest>> m_queue;
    bool m_bBusy = false;
    std::shared_ptr<boost::asio::steady_timer> m_timer;
    std::shared_ptr<CTraderInitData> m_initData;

private:
    // A reply handler's common part: the head step leaves on success (then store runs), and the
    // next step follows after the pacing wait.
    template <class Store>
    void onReply(const bson::BSONObj& error, double sendTime, Store store);
    // Starts the queue timer for the action; a wait made stale by stop or a later start does
    // nothing even when its completion was already queued.
    void startWait(int64_t milliseconds, std::function<void()> action);

    uint64_t m_nWaitGeneration = 0;
};

}  // namespace zaduviriv

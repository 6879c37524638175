// Public header of trading.
// The typed client of the broker host's protocol: for every broker
// function a blocking call, an asynchronous call and the reply handler that turns the reply into
// typed values. It sends through four virtual transport operations; CTraderClient overrides them
// to wrap every function in the "request" envelope and to run replies under its lock.
//
// Every function is generated from one row of KR_BROKER_FUNCTIONS below, so the argument order
// and types of a form cannot drift from the content it sends. For a row
//   ROW(order, Single, onOrderReply, OrderCallback, ((V, int, RequestID)),
//       ((Text, InstrumentID))((Int, OffsetFlag)) ...)
// the class has
//   void order(const std::string& InstrumentID, int OffsetFlag, ..., int& RequestID, bson::BSONObj* error);
//   void orderAsync(const std::string& InstrumentID, int OffsetFlag, ..., const OrderCallback& callback);
// and the content {"func": "order", "InstrumentID": ..., "OffsetFlag": ..., ...} in that order.
// Content kinds: Int (int32), Double, Text (string), Texts (array of strings).
//
// Replies: a key present in the reply is read into its output; an absent one leaves the unset value
// (asynchronous) or the caller's value (blocking). A call's error document reaches the caller
// unchanged. A reply whose keys have the wrong BSON type is reported as the error
// {"ErrorID": 300000, "ErrorMsg": "<func>: ..."} with the unset outputs (blocking: outputs kept).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/preprocessor/cat.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/tuple/elem.hpp>

#include "net/RPCClient.h"
#include "net/RPCResult.h"
#include "net/bson/bson.h"
#include "records/BrokerRecords.h"
#include "records/ExchangeRecords.h"

// ---- The broker functions, in the protocol's order. Outputs are read from the reply keys of the
// same names ("success", "ErrorID", "ErrorMsg", "response", "RequestID", "content").
#define KR_BROKER_NO_FIELDS ((None, _))
#define KR_BROKER_NO_OUTS ((None, void, _))
#define KR_BROKER_OUTS_SUCCESS ((V, bool, success))
#define KR_BROKER_OUTS_ERROR_RESPONSE ((V, ErrorResponse, content))
#define KR_BROKER_OUTS_LOGIN ((V, bool, success))((V, int, ErrorID))((V, std::string, ErrorMsg))((V, LoginResponse, response))

// ROW(function, Single | Registration, reply handler, callback type, outputs, content fields).
// Registration: the asynchronous form is posted, so its handler hears every later reply under
// its sequence number, and the blocking form stores the whole reply into the error document.
#define KR_BROKER_FUNCTIONS(ROW)                                                                   \
    ROW(connect, Registration, onErrorOnlyReply, ErrorOnlyCallback, KR_BROKER_NO_OUTS, KR_BROKER_NO_FIELDS) \
    ROW(disconnect, Single, onSuccessReply, SuccessCallback, KR_BROKER_OUTS_SUCCESS, KR_BROKER_NO_FIELDS) \
    ROW(login, Single, onLoginReply, LoginCallback, KR_BROKER_OUTS_LOGIN,                          \
        ((Int, platformId))((Int, brokerId))((Int, accountType))((Text, userName))((Text, password)) \
        ((Texts, addresses))((Text, extra_info)))                                                  \
    ROW(logout, Single, onErrorOnlyReply, ErrorOnlyCallback, KR_BROKER_NO_OUTS, KR_BROKER_NO_FIELDS) \
    ROW(order, Single, onOrderReply, OrderCallback, ((V, int, RequestID)),                         \
        ((Text, InstrumentID))((Int, OffsetFlag))((Int, HedgeFlag))((Int, Direction))((Double, Price)) \
        ((Double, Volume))((Int, OrderPriceType))((Int, OrderRef)))                                \
    ROW(cancel, Single, onSuccessReply, SuccessCallback, KR_BROKER_OUTS_SUCCESS,                   \
        ((Int, FrontID))((Int, SessionID))((Text, OrderSysID))((Int, RequestID))((Int, OrderRef))  \
        ((Text, ExchangeID)))                                                                      \
    ROW(queryOrder, Single, onQueryOrderReply, QueryOrderCallback,                                 \
        ((V, std::vector<OrderDetail>, content)), ((Text, InstrumentID))((Text, OrderSysID)))      \
    ROW(queryAccount, Single, onQueryAccountReply, QueryAccountCallback, ((V, AccountDetail, content)), \
        KR_BROKER_NO_FIELDS)                                                                       \
    ROW(queryBusiness, Single, onQueryBusinessReply, QueryBusinessCallback,                        \
        ((V, std::vector<DealDetail>, content)), KR_BROKER_NO_FIELDS)                              \
    ROW(queryPositionDetail, Single, onQueryPositionDetailReply, QueryPositionDetailCallback,       \
        ((V, std::vector<PositionDetail>, content)), KR_BROKER_NO_FIELDS)                          \
    ROW(queryExchange, Single, onQueryExchangeReply, QueryExchangeCallback,                        \
        ((V, std::vector<ExchangeDetail>, content)), KR_BROKER_NO_FIELDS)                          \
    ROW(queryInstrument, Single, onQueryInstrumentReply, QueryInstrumentCallback,                  \
        ((V, std::vector<InstrumentDetail>, content)), KR_BROKER_NO_FIELDS)                        \
    ROW(queryInstrumentMarginRate, Single, onQueryInstrumentMarginRateReply,                       \
        QueryInstrumentMarginRateCallback, ((V, MarginRateDetail, content)),                       \
        ((Text, InstrumentID))((Int, HedgeFlag)))                                                  \
    ROW(queryInstrumentCommissionRate, Single, onQueryInstrumentCommissionRateReply,               \
        QueryInstrumentCommissionRateCallback, ((V, CommissionRateDetail, content)), ((Text, InstrumentID))) \
    ROW(queryTransferBank, Single, onQueryTransferBankReply, QueryTransferBankCallback,            \
        ((V, std::vector<BankDetail>, content)), KR_BROKER_NO_FIELDS)                              \
    ROW(queryBankAmount, Single, onQueryBankAmountReply, QueryBankAmountCallback,                  \
        ((V, BankAmountDetail, content)),                                                          \
        ((Text, bankID))((Text, bankBranchID))((Text, bankPassword))((Text, fundPassword)))        \
    ROW(bankTransfer, Single, onSuccessReply, SuccessCallback, KR_BROKER_OUTS_SUCCESS,             \
        ((Int, direction))((Text, bankID))((Text, bankBranchID))((Text, bankAccount))              \
        ((Text, bankPassword))((Text, fundPassword))((Double, amount)))                            \
    ROW(queryTransferSerial, Single, onErrorOnlyReply, ErrorOnlyCallback, KR_BROKER_NO_OUTS,       \
        ((Text, bankID))((Text, fundAccount)))                                                     \
    ROW(querySettlementInfo, Single, onQuerySettlementInfoReply, QuerySettlementInfoCallback,      \
        ((V, std::vector<SettlementDetail>, content)), ((Text, TradingDay)))                       \
    ROW(queryInvestor, Single, onQueryInvestorReply, QueryInvestorCallback, ((V, InverstorDetail, content)), \
        KR_BROKER_NO_FIELDS)                                                                       \
    ROW(updateUserPassword, Single, onErrorResponseReply, ErrorResponseCallback,                   \
        KR_BROKER_OUTS_ERROR_RESPONSE, ((Text, OldPassword))((Text, NewPassword)))                 \
    ROW(updateTradingAccountPassword, Single, onErrorResponseReply, ErrorResponseCallback,         \
        KR_BROKER_OUTS_ERROR_RESPONSE, ((Text, AccountID))((Text, OldPassword))((Text, NewPassword))) \
    ROW(quit, Single, onSuccessReply, SuccessCallback, KR_BROKER_OUTS_SUCCESS, KR_BROKER_NO_FIELDS)

// HANDLER(reply handler, callback type, outputs): one per handler, the shared ones once.
#define KR_BROKER_HANDLERS(HANDLER)                                                               \
    HANDLER(onErrorOnlyReply, ErrorOnlyCallback, KR_BROKER_NO_OUTS)                               \
    HANDLER(onSuccessReply, SuccessCallback, KR_BROKER_OUTS_SUCCESS)                              \
    HANDLER(onLoginReply, LoginCallback, KR_BROKER_OUTS_LOGIN)                                    \
    HANDLER(onOrderReply, OrderCallback, ((V, int, RequestID)))                                   \
    HANDLER(onQueryOrderReply, QueryOrderCallback, ((V, std::vector<OrderDetail>, content)))      \
    HANDLER(onQueryAccountReply, QueryAccountCallback, ((V, AccountDetail, content)))             \
    HANDLER(onQueryBusinessReply, QueryBusinessCallback, ((V, std::vector<DealDetail>, content))) \
    HANDLER(onQueryPositionDetailReply, QueryPositionDetailCallback,                              \
            ((V, std::vector<PositionDetail>, content)))                                          \
    HANDLER(onQueryExchangeReply, QueryExchangeCallback, ((V, std::vector<ExchangeDetail>, content))) \
    HANDLER(onQueryInstrumentReply, QueryInstrumentCallback, ((V, std::vector<InstrumentDetail>, content))) \
    HANDLER(onQueryInstrumentMarginRateReply, QueryInstrumentMarginRateCallback, ((V, MarginRateDetail, content))) \
    HANDLER(onQueryInstrumentCommissionRateReply, QueryInstrumentCommissionRateCallback,          \
            ((V, CommissionRateDetail, content)))                                                 \
    HANDLER(onQueryTransferBankReply, QueryTransferBankCallback, ((V, std::vector<BankDetail>, content))) \
    HANDLER(onQueryBankAmountReply, QueryBankAmountCallback, ((V, BankAmountDetail, content)))    \
    HANDLER(onQuerySettlementInfoReply, QuerySettlementInfoCallback,                              \
            ((V, std::vector<SettlementDetail>, content)))                                        \
    HANDLER(onQueryInvestorReply, QueryInvestorCallback, ((V, InverstorDetail, content)))         \
    HANDLER(onErrorResponseReply, ErrorResponseCallback, KR_BROKER_OUTS_ERROR_RESPONSE)

// ---- Expansion helpers. A content field expands by its kind, an output by V (or None: nothing).
#define KR_BROKER_PARAM_Int(n) int n,
#define KR_BROKER_PARAM_Double(n) double n,
#define KR_BROKER_PARAM_Text(n) const std::string& n,
#define KR_BROKER_PARAM_Texts(n) const std::vector<std::string>& n,
#define KR_BROKER_PARAM_None(n)
#define KR_BROKER_PARAM_(r, data, f) BOOST_PP_CAT(KR_BROKER_PARAM_, BOOST_PP_TUPLE_ELEM(2, 0, f))(BOOST_PP_TUPLE_ELEM(2, 1, f))
// "type name," for every content field.
#define KR_BROKER_PARAMS(FIELDS) BOOST_PP_SEQ_FOR_EACH(KR_BROKER_PARAM_, ~, FIELDS)

#define KR_BROKER_OUT_REF_V(T, n) T& n,
#define KR_BROKER_OUT_REF_None(T, n)
#define KR_BROKER_OUT_ARG_V(T, n) ::zaduviriv::brokerstub::CallbackArg<T>,
#define KR_BROKER_OUT_ARG_None(T, n)
#define KR_BROKER_OUT_(r, what, o)                                                      \
    BOOST_PP_CAT(BOOST_PP_CAT(KR_BROKER_OUT_, what), BOOST_PP_CAT(_, BOOST_PP_TUPLE_ELEM(3, 0, o))) \
    (BOOST_PP_TUPLE_ELEM(3, 1, o), BOOST_PP_TUPLE_ELEM(3, 2, o))
// "what" of every output: REF "T& name," (blocking out-parameters), ARG the callback's argument.
#define KR_BROKER_OUTS(what, OUTS) BOOST_PP_SEQ_FOR_EACH(KR_BROKER_OUT_, what, OUTS)

namespace zaduviriv {

namespace brokerstub {

// How a callback takes an output: numbers and flags by value, texts by value, records and lists
// by constant reference.
template <class T>
using CallbackArg = std::conditional_t<std::is_arithmetic_v<T> || std::is_same_v<T, std::string>, T, const T&>;

}  // namespace brokerstub

class rpc_Broker_client {
public:
    // The transport's reply form (result, error, first delivery).
    using ReplyCallback = net::ResultCallback;

#define KR_BROKER_CALLBACK_TYPE_(Handler, Callback, OUTS) \
    using Callback = std::function<void(KR_BROKER_OUTS(ARG, OUTS) const bson::BSONObj& error)>;
    KR_BROKER_HANDLERS(KR_BROKER_CALLBACK_TYPE_)
#undef KR_BROKER_CALLBACK_TYPE_

    rpc_Broker_client() = default;
    virtual ~rpc_Broker_client();
    rpc_Broker_client(const rpc_Broker_client&) = delete;
    rpc_Broker_client& operator=(const rpc_Broker_client&) = delete;

    // Transport. By default straight to m_client under the broker function's own name.
    // Blocking; throws the call's error document (a bson::BSONObj).
    virtual bson::BSONObj call(const std::string& func, const bson::BSONObj& params);
    // One reply, on the net client's strand.
    virtual void callAsync(const std::string& func, const bson::BSONObj& params, ReplyCallback callback);
    // Blocking for the first reply; later replies under seq are dropped. The callback is not used.
    virtual bson::BSONObj callStream(const std::string& func, const bson::BSONObj& params, ReplyCallback callback,
                                     int64_t& seq);
    // Every reply under the returned sequence number reaches the callback.
    virtual int64_t post(const std::string& func, const bson::BSONObj& params, ReplyCallback callback);

    // The forms of every broker function. Without m_client they return at once: nothing is sent,
    // no out-parameter is written and no callback runs. A blocking form whose call fails stores the
    // error document into *error (when not null) and leaves its out-parameters alone.
#define KR_BROKER_DECLARE_(func, Mode, Handler, Callback, OUTS, FIELDS)                         \
    virtual void func(KR_BROKER_PARAMS(FIELDS) KR_BROKER_OUTS(REF, OUTS) bson::BSONObj* error); \
    virtual void func##Async(KR_BROKER_PARAMS(FIELDS) const Callback& callback);
    KR_BROKER_FUNCTIONS(KR_BROKER_DECLARE_)
#undef KR_BROKER_DECLARE_

    // Reply handlers: outputs from the result (unset when the error is not empty), then the
    // callback (when not empty) with the outputs and the error document. func names the broker
    // function in the error of a wrong-typed reply.
#define KR_BROKER_DECLARE_HANDLER_(Handler, Callback, OUTS)                                          \
    virtual void Handler(const bson::BSONObj& result, const bson::BSONObj& error, bool first, \
                         const Callback& callback, const char* func);
    KR_BROKER_HANDLERS(KR_BROKER_DECLARE_HANDLER_)
#undef KR_BROKER_DECLARE_HANDLER_

    // Set by the owner (CTraderClient: the RPC client of its CRPCClient base).
    std::shared_ptr<net::RPCClient> m_client;
};

}  // namespace zaduviriv

#include "Protocol/rpc_Broker.h"

#include <string_view>
#include <utility>

#include "records/FieldIO.h"
#include "utils/ErrorTable.h"

namespace zaduviriv {

namespace brokerstub {
namespace {

// A reply key of the wrong BSON type, as the error document the caller gets.
struct WrongReplyType {
    bson::BSONObj error;
};

// Reads the key into out when the reply has it. A type error of the record readers becomes a
// WrongReplyType naming the function and the key: without it a handler would end in the exception
// and never call back.
template <class T>
void readOut(const char* func, const bson::BSONObj& reply, std::string_view key, T& out) {
    const bson::BSONElement e = reply.getField(key);
    if (e.eoo()) return;
    try {
        utils::readElement(e, out);
    } catch (const bson::BSONException& ex) {
        throw WrongReplyType{utils::makeErrorText(std::string(func) + ": wrong type of reply key " + std::string(key) +
                                                  " (" + ex.what() + ")")};
    }
}

}  // namespace
}  // namespace brokerstub

rpc_Broker_client::~rpc_Broker_client() = default;

bson::BSONObj rpc_Broker_client::call(const std::string& func, const bson::BSONObj& params) {
    bson::BSONObj result;
    m_client->call(func, params, result);
    return result;
}

void rpc_Broker_client::callAsync(const std::string& func, const bson::BSONObj& params, ReplyCallback callback) {
    m_client->callAsync(func, params, std::move(callback));
}

bson::BSONObj rpc_Broker_client::callStream(const std::string& func, const bson::BSONObj& params, ReplyCallback,
                                            int64_t& seq) {
    bson::BSONObj result;
    m_client->callStream(func, params, result, seq);
    return result;
}

int64_t rpc_Broker_client::post(const std::string& func, const bson::BSONObj& params, ReplyCallback callback) {
    return m_client->post(func, params, std::move(callback));
}

// Own joining and quoting: Boost's are busy while a dispatched macro expands.
#define KR_BROKER_JOIN_I(a, b) a##b
#define KR_BROKER_JOIN(a, b) KR_BROKER_JOIN_I(a, b)
#define KR_BROKER_STR_I(a) #a
#define KR_BROKER_STR(a) KR_BROKER_STR_I(a)

// ---- Generated forms. Locals carry a kr_ prefix: no content field or output is named so.

// Content fields, appended to kr_fields in row order.
#define KR_BROKER_APPEND_Int(n) utils::writeField(kr_fields, KR_BROKER_STR(n), n);
#define KR_BROKER_APPEND_Double(n) utils::writeField(kr_fields, KR_BROKER_STR(n), n);
#define KR_BROKER_APPEND_Text(n) utils::writeField(kr_fields, KR_BROKER_STR(n), n);
#define KR_BROKER_APPEND_Texts(n) utils::writeField(kr_fields, KR_BROKER_STR(n), n);
#define KR_BROKER_APPEND_None(n)
#define KR_BROKER_APPEND_(r, data, f) \
    BOOST_PP_CAT(KR_BROKER_APPEND_, BOOST_PP_TUPLE_ELEM(2, 0, f))(BOOST_PP_TUPLE_ELEM(2, 1, f))
// Reserved for the largest content ("login" with a few addresses) in one allocation.
#define KR_BROKER_BUILD_FIELDS(FIELDS)   \
    bson::BSONObjBuilder kr_fields(256); \
    BOOST_PP_SEQ_FOR_EACH(KR_BROKER_APPEND_, ~, FIELDS)

// Outputs of a blocking form: copies of the caller's values, read, then written back.
#define KR_BROKER_OUT_COPY_V(T, n) T KR_BROKER_JOIN(kr_, n) = n;
#define KR_BROKER_OUT_COPY_None(T, n)
#define KR_BROKER_OUT_READCOPY_V(T, n) brokerstub::readOut(kr_func, kr_reply, KR_BROKER_STR(n), KR_BROKER_JOIN(kr_, n));
#define KR_BROKER_OUT_READCOPY_None(T, n)
#define KR_BROKER_OUT_COMMIT_V(T, n) n = std::move(KR_BROKER_JOIN(kr_, n));
#define KR_BROKER_OUT_COMMIT_None(T, n)
// Outputs of a reply handler: unset locals, read, passed on.
#define KR_BROKER_OUT_LOCAL_V(T, n) T n = utils::unsetValue<T>();
#define KR_BROKER_OUT_LOCAL_None(T, n)
#define KR_BROKER_OUT_READ_V(T, n) brokerstub::readOut(kr_func, result, KR_BROKER_STR(n), n);
#define KR_BROKER_OUT_READ_None(T, n)
#define KR_BROKER_OUT_RESET_V(T, n) n = utils::unsetValue<T>();
#define KR_BROKER_OUT_RESET_None(T, n)
#define KR_BROKER_OUT_PASS_V(T, n) n,
#define KR_BROKER_OUT_PASS_None(T, n)

#define KR_BROKER_IS_REGISTRATION_Single false
#define KR_BROKER_IS_REGISTRATION_Registration true

#define KR_BROKER_DEFINE_(func, Mode, Handler, Callback, OUTS, FIELDS)                                         \
    void rpc_Broker_client::func(KR_BROKER_PARAMS(FIELDS) KR_BROKER_OUTS(REF, OUTS) bson::BSONObj* error) {    \
        if (!m_client) return;                                                                                 \
        static constexpr const char* kr_func = #func;                                                          \
        KR_BROKER_BUILD_FIELDS(FIELDS)                                                                         \
        bson::BSONObj kr_reply;                                                                                \
        try {                                                                                                  \
            kr_reply = call(kr_func, kr_fields.obj());                                                         \
        } catch (const bson::BSONObj& kr_error) {                                                              \
            if (error) *error = kr_error;                                                                      \
            return;                                                                                            \
        }                                                                                                      \
        if (BOOST_PP_CAT(KR_BROKER_IS_REGISTRATION_, Mode) && error) *error = kr_reply;                        \
        KR_BROKER_OUTS(COPY, OUTS)                                                                             \
        try {                                                                                                  \
            KR_BROKER_OUTS(READCOPY, OUTS)                                                                     \
        } catch (const brokerstub::WrongReplyType& kr_wrong) {                                                 \
            if (error) *error = kr_wrong.error;                                                                \
            return;                                                                                            \
        }                                                                                                      \
        KR_BROKER_OUTS(COMMIT, OUTS)                                                                           \
    }                                                                                                          \
    void rpc_Broker_client::func##Async(KR_BROKER_PARAMS(FIELDS) const Callback& callback) {                   \
        if (!m_client) return;                                                                                 \
        KR_BROKER_BUILD_FIELDS(FIELDS)                                                                         \
        ReplyCallback kr_handler = [this, callback](const bson::BSONObj& r, const bson::BSONObj& e, bool first) { \
            Handler(r, e, first, callback, #func);                                                             \
        };                                                                                                     \
        if (BOOST_PP_CAT(KR_BROKER_IS_REGISTRATION_, Mode)) {                                                  \
            post(#func, kr_fields.obj(), std::move(kr_handler));                                               \
        } else {                                                                                               \
            callAsync(#func, kr_fields.obj(), std::move(kr_handler));                                          \
        }                                                                                                      \
    }
KR_BROKER_FUNCTIONS(KR_BROKER_DEFINE_)

#define KR_BROKER_DEFINE_HANDLER_(Handler, Callback, OUTS)                                                     \
    void rpc_Broker_client::Handler(const bson::BSONObj& result, const bson::BSONObj& error, bool,            \
                                    const Callback& callback, const char* kr_func) {                           \
        (void)kr_func, (void)result;                                                                           \
        KR_BROKER_OUTS(LOCAL, OUTS)                                                                            \
        bson::BSONObj kr_error = error;                                                                        \
        if (error.isEmpty()) {                                                                                 \
            try {                                                                                              \
                KR_BROKER_OUTS(READ, OUTS)                                                                     \
            } catch (const brokerstub::WrongReplyType& kr_wrong) {                                             \
                KR_BROKER_OUTS(RESET, OUTS)                                                                    \
                kr_error = kr_wrong.error;                                                                     \
            }                                                                                                  \
        }                                                                                                      \
        if (callback) callback(KR_BROKER_OUTS(PASS, OUTS) kr_error);                                           \
    }
KR_BROKER_HANDLERS(KR_BROKER_DEFINE_HANDLER_)

}  // namespace zaduviriv

// Every broker function against the fake host: the content it sends, the reply read into its
// outputs, absent keys, error documents, wrong-typed replies and a client without a net client.
#include <future>

#include "RecordKit.h"
#include "TraderLinkFixture.h"
#include "records/FieldIO.h"

using namespace traderlink;
using brokertest::FakeBrokerHost;
using brokertest::Script;
using zaduviriv::CTraderClient;

namespace {

using O = bson::BSONObj;
using Sink = std::function<void(const O& outputs, const O& error)>;

// The outputs of a call as one document under their reply keys, in reply order.
inline void addOuts(bson::BSONObjBuilder&) {}
// Takes the arguments in pairs: writes one key and value, then calls itself with the rest until
// the empty overload above ends it. An odd number of arguments does not compile.
template <class T, class... Rest>
void addOuts(bson::BSONObjBuilder& b, const char* key, const T& value, const Rest&... rest) {
    utils::writeField(b, key, value, utils::Secrets::Keep);
    addOuts(b, rest...);
}
// For example outs("success", true, "ErrorID", 0) gives {success: true, ErrorID: 0}. The results
// are compared as whole documents, so keys and order must be those of the reply.
template <class... A>
O outs(const A&... a) {
    bson::BSONObjBuilder b;
    addOuts(b, a...);
    return b.obj();
}

// A caller's value that no reply and no unset value equals.
template <class T>
T keep() {
    // The simple types and vectors must be picked out first, because the last branch needs
    // T::fieldTable(), which only records have. A vector gets one kept element, so it differs from
    // an empty list.
    if constexpr (std::is_same_v<T, bool>) return true;
    else if constexpr (std::is_same_v<T, int>) return 7;
    else if constexpr (std::is_same_v<T, std::string>) return "keep";
    else if constexpr (utils::detail::IsVector<T>::value) return T{keep<typename T::value_type>()};
    else return recordkit::fromDoc<T>(recordkit::sampleDoc(T::fieldTable(), 77));
}

// One broker function: its content after "func" as the protocol has it, and its two forms called
// with fixed arguments. A blocking form starts from keep() values and returns its outputs.
struct Row {
    // Serves as the name the host is scripted under, the expected "func" of the request and the
    // text looked for in type errors.
    const char* func;
    O content;
    // A wrong BSON type in its reply is detectable (a flag, text, record or list output).
    bool typedReply;
    // Passes the callback's typed values on to the Sink as one document, so the test can treat
    // functions with different outputs alike.
    std::function<void(CTraderClient&, Sink)> async;
    // The error pointer may be null; the test calls it both ways.
    std::function<O(CTraderClient&, O* error)> blocking;
};

// Takes the filler as a template parameter so that the table can pass generic lambdas, which have
// no single type for their argument.
template <class F>
O doc(F fill) {
    bson::BSONObjBuilder b;
    fill(b);
    return b.obj();
}

// Rows whose outputs are one "content" record or list.
template <class T>
Row contentRow(const char* func, O content, std::function<void(CTraderClient&, const std::function<void(const T&, const O&)>&)> async,
               std::function<void(CTraderClient&, T&, O*)> blocking) {
    // The std::function parameters give the generic lambdas in the table their argument types. T
    // cannot be deduced from a lambda, so the rows name it. Both forms wrap the value under
    // "content", the key the reply uses.
    return Row{func, content, true,
               [async](CTraderClient& c, Sink s) { async(c, [s](const T& v, const O& e) { s(outs("content", v), e); }); },
               [blocking](CTraderClient& c, O* e) {
                   // Starting from a kept value makes an untouched output visible: if the call
                   // writes nothing, the returned document equals the one the inert client gives.
                   T v = keep<T>();
                   blocking(c, v, e);
                   return outs("content", v);
               }};
}

// The same adapter for functions whose only output is a flag under "success".
Row successRow(const char* func, O content, std::function<void(CTraderClient&, const CTraderClient::SuccessCallback&)> async,
               std::function<void(CTraderClient&, bool&, O*)> blocking) {
    return Row{func, content, true,
               [async](CTraderClient& c, Sink s) { async(c, [s](bool v, const O& e) { s(outs("success", v), e); }); },
               [blocking](CTraderClient& c, O* e) {
                   // Starts as true, so a false afterwards must have been written by the call,
                   // while a true alone does not show that a call succeeded.
                   bool v = keep<bool>();
                   blocking(c, v, e);
                   return outs("success", v);
               }};
}

// With no output both forms return an empty document, and a reply of the wrong type has nothing to
// be noticed in, hence typedReply is false.
Row errorOnlyRow(const char* func, O content, std::function<void(CTraderClient&, const CTraderClient::ErrorOnlyCallback&)> async,
                 std::function<void(CTraderClient&, O*)> blocking) {
    return Row{func, content, false,
               [async](CTraderClient& c, Sink s) { async(c, [s](const O& e) { s(O(), e); }); },
               [blocking](CTraderClient& c, O* e) {
                   blocking(c, e);
                   return O();
               }};
}

using namespace zaduviriv;
using Texts = std::vector<std::string>;

// Built once, on first use. In a row, the arguments of both calls and the expected content repeat
// the same values and must be changed together. connect and disconnect are named through
// rpc_Broker_client in the blocking form, because the client also has a connect of its link layer;
// here they are ordinary requests to the host, and the link stays up for the rows after them.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        errorOnlyRow("connect", O(), [](auto& c, auto cb) { c.connectAsync(cb); },
                     [](auto& c, O* e) { c.rpc_Broker_client::connect(e); }),
        successRow("disconnect", O(), [](auto& c, auto cb) { c.disconnectAsync(cb); },
                   [](auto& c, bool& v, O* e) { c.rpc_Broker_client::disconnect(v, e); }),
        Row{"login",
            doc([](auto& b) {
                // Platform 3 is the one the fixture's first login has already fixed for this
                // connection at the host.
                b.append("platformId", 3).append("brokerId", 1).append("accountType", 0).append("userName", "8001");
                b.append("password", "pw1");
                bson::BSONArrayBuilder a = b.subarrayStart("addresses");
                a.append("tcp://10.0.0.1:41205").append("tcp://10.0.0.2:41205");
                // Closes the array. The sub-builder writes into the parent's buffer, so
                // "extra_info" may be appended only after this.
                a.done();
                b.append("extra_info", "x");
            }),
            true,
            [](CTraderClient& c, Sink s) {
                c.loginAsync(3, 1, 0, "8001", "pw1", Texts{"tcp://10.0.0.1:41205", "tcp://10.0.0.2:41205"}, "x",
                             [s](bool ok, int id, std::string msg, const LoginResponse& r, const O& e) {
                                 // The four outputs go under their reply keys in reply order, so
                                 // that the document can be compared with the host's sample as a
                                 // whole.
                                 s(outs("success", ok, "ErrorID", id, "ErrorMsg", msg, "response", r), e);
                             });
            },
            [](CTraderClient& c, O* e) {
                // All four outputs start from kept values, so a call that writes only some of them
                // on failure is noticed.
                bool ok = keep<bool>();
                int id = keep<int>();
                std::string msg = keep<std::string>();
                LoginResponse r = keep<LoginResponse>();
                c.login(3, 1, 0, "8001", "pw1", Texts{"tcp://10.0.0.1:41205", "tcp://10.0.0.2:41205"}, "x", ok, id, msg,
                        r, e);
                return outs("success", ok, "ErrorID", id, "ErrorMsg", msg, "response", r);
            }},
        errorOnlyRow("logout", O(), [](auto& c, auto cb) { c.logoutAsync(cb); },
                     [](auto& c, O* e) { c.logout(e); }),
        Row{"order",
            doc([](auto& b) {
                // The flags travel as integers holding character codes: 48 is '0', 49 is '1' and
                // 50 is '2'.
                b.append("InstrumentID", "IF2412").append("OffsetFlag", 48).append("HedgeFlag", 49);
                b.append("Direction", 48).append("Price", 3712.4).append("Volume", 2.0);
                b.append("OrderPriceType", 50).append("OrderRef", 17);
            }),
            false,
            [](CTraderClient& c, Sink s) {
                // The request id is a number, and numbers accept a value of another type without
                // an error. That is why this row is marked as not typed.
                c.orderAsync("IF2412", 48, 49, 48, 3712.4, 2.0, 50, 17,
                             [s](int id, const O& e) { s(outs("RequestID", id), e); });
            },
            [](CTraderClient& c, O* e) {
                int id = keep<int>();
                c.order("IF2412", 48, 49, 48, 3712.4, 2.0, 50, 17, id, e);
                return outs("RequestID", id);
            }},
        successRow("cancel",
                   doc([](auto& b) {
                       // The leading blanks of the order id are deliberate test data: a client
                       // that trimmed them would fail the content comparison.
                       b.append("FrontID", 1).append("SessionID", 2).append("OrderSysID", "  1234").append("RequestID", 3);
                       b.append("OrderRef", 4).append("ExchangeID", "CFFEX");
                   }),
                   [](auto& c, auto cb) { c.cancelAsync(1, 2, "  1234", 3, 4, "CFFEX", cb); },
                   [](auto& c, bool& v, O* e) { c.cancel(1, 2, "  1234", 3, 4, "CFFEX", v, e); }),
        contentRow<std::vector<OrderDetail>>(
            "queryOrder", doc([](auto& b) { b.append("InstrumentID", "IF2412").append("OrderSysID", ""); }),
            [](auto& c, auto cb) { c.queryOrderAsync("IF2412", "", cb); },
            [](auto& c, auto& v, O* e) { c.queryOrder("IF2412", "", v, e); }),
        contentRow<AccountDetail>("queryAccount", O(), [](auto& c, auto cb) { c.queryAccountAsync(cb); },
                                  [](auto& c, auto& v, O* e) { c.queryAccount(v, e); }),
        contentRow<std::vector<DealDetail>>("queryBusiness", O(), [](auto& c, auto cb) { c.queryBusinessAsync(cb); },
                                            [](auto& c, auto& v, O* e) { c.queryBusiness(v, e); }),
        contentRow<std::vector<PositionDetail>>("queryPositionDetail", O(),
                                                [](auto& c, auto cb) { c.queryPositionDetailAsync(cb); },
                                                [](auto& c, auto& v, O* e) { c.queryPositionDetail(v, e); }),
        contentRow<std::vector<ExchangeDetail>>("queryExchange", O(), [](auto& c, auto cb) { c.queryExchangeAsync(cb); },
                                                [](auto& c, auto& v, O* e) { c.queryExchange(v, e); }),
        contentRow<std::vector<InstrumentDetail>>("queryInstrument", O(),
                                                  [](auto& c, auto cb) { c.queryInstrumentAsync(cb); },
                                                  [](auto& c, auto& v, O* e) { c.queryInstrument(v, e); }),
        contentRow<MarginRateDetail>(
            "queryInstrumentMarginRate", doc([](auto& b) { b.append("InstrumentID", "IF2412").append("HedgeFlag", 49); }),
            [](auto& c, auto cb) { c.queryInstrumentMarginRateAsync("IF2412", 49, cb); },
            [](auto& c, auto& v, O* e) { c.queryInstrumentMarginRate("IF2412", 49, v, e); }),
        contentRow<CommissionRateDetail>(
            "queryInstrumentCommissionRate", doc([](auto& b) { b.append("InstrumentID", "IF2412"); }),
            [](auto& c, auto cb) { c.queryInstrumentCommissionRateAsync("IF2412", cb); },
            [](auto& c, auto& v, O* e) { c.queryInstrumentCommissionRate("IF2412", v, e); }),
        contentRow<std::vector<BankDetail>>("queryTransferBank", O(),
                                            [](auto& c, auto cb) { c.queryTransferBankAsync(cb); },
                                            [](auto& c, auto& v, O* e) { c.queryTransferBank(v, e); }),
        contentRow<BankAmountDetail>(
            "queryBankAmount",
            doc([](auto& b) {
                // These keys start with a small letter, unlike InstrumentID in other rows. The
                // spelling is part of what is compared.
                b.append("bankID", "1").append("bankBranchID", "0001").append("bankPassword", "bp").append("fundPassword", "fp");
            }),
            [](auto& c, auto cb) { c.queryBankAmountAsync("1", "0001", "bp", "fp", cb); },
            [](auto& c, auto& v, O* e) { c.queryBankAmount("1", "0001", "bp", "fp", v, e); }),
        successRow("bankTransfer",
                   doc([](auto& b) {
                       // Four of the texts stand next to each other in the call, so distinct
                       // values are what reveals two swapped arguments.
                       b.append("direction", 1).append("bankID", "1").append("bankBranchID", "0001");
                       b.append("bankAccount", "6222").append("bankPassword", "bp").append("fundPassword", "fp");
                       b.append("amount", 1000.5);
                   }),
                   [](auto& c, auto cb) { c.bankTransferAsync(1, "1", "0001", "6222", "bp", "fp", 1000.5, cb); },
                   [](auto& c, bool& v, O* e) { c.bankTransfer(1, "1", "0001", "6222", "bp", "fp", 1000.5, v, e); }),
        errorOnlyRow("queryTransferSerial", doc([](auto& b) { b.append("bankID", "1").append("fundAccount", "8001"); }),
                     [](auto& c, auto cb) { c.queryTransferSerialAsync("1", "8001", cb); },
                     [](auto& c, O* e) { c.queryTransferSerial("1", "8001", e); }),
        contentRow<std::vector<SettlementDetail>>(
            "querySettlementInfo", doc([](auto& b) { b.append("TradingDay", "20241212"); }),
            [](auto& c, auto cb) { c.querySettlementInfoAsync("20241212", cb); },
            [](auto& c, auto& v, O* e) { c.querySettlementInfo("20241212", v, e); }),
        contentRow<InverstorDetail>("queryInvestor", O(), [](auto& c, auto cb) { c.queryInvestorAsync(cb); },
                                    [](auto& c, auto& v, O* e) { c.queryInvestor(v, e); }),
        contentRow<ErrorResponse>(
            "updateUserPassword", doc([](auto& b) { b.append("OldPassword", "old").append("NewPassword", "new"); }),
            [](auto& c, auto cb) { c.updateUserPasswordAsync("old", "new", cb); },
            [](auto& c, auto& v, O* e) { c.updateUserPassword("old", "new", v, e); }),
        contentRow<ErrorResponse>(
            "updateTradingAccountPassword",
            doc([](auto& b) { b.append("AccountID", "8001").append("OldPassword", "old").append("NewPassword", "new"); }),
            [](auto& c, auto cb) { c.updateTradingAccountPasswordAsync("8001", "old", "new", cb); },
            [](auto& c, auto& v, O* e) { c.updateTradingAccountPassword("8001", "old", "new", v, e); }),
        successRow("quit", O(), [](auto& c, auto cb) { c.quitAsync(cb); },
                   [](auto& c, bool& v, O* e) { c.quit(v, e); }),
    };
    return table;
}

// What one asynchronous call brought back. The default arrived = false tells a timeout from a
// callback that came with empty documents.
struct Delivery {
    O outputs;
    O error;
    bool arrived = false;
};

// Turns the asynchronous form into a waiting one: it returns the first callback's documents, or an
// unarrived Delivery after ten seconds.
Delivery callAsync(const Row& row, CTraderClient& client) {
    // Shared with the callback, because after a timeout this function returns while the client may
    // still hold the callback and call it later.
    auto promise = std::make_shared<std::promise<Delivery>>();
    auto future = promise->get_future();
    // A second callback would make set_value throw on the client's thread. Only the first one is
    // kept.
    auto once = std::make_shared<std::once_flag>();
    row.async(client, [promise, once](const O& outputs, const O& error) {
        std::call_once(*once, [&] { promise->set_value({outputs, error, true}); });
    });
    if (future.wait_for(10s) != std::future_status::ready) return Delivery();
    return future.get();
}

// "func" comes first, then the row's content in its own order. A row without content, such as
// queryInvestor, expects just {func: "queryInvestor"}.
O expectedContent(const Row& row) {
    bson::BSONObjBuilder b;
    b.append("func", row.func);
    b.appendElements(row.content);
    return b.obj();
}

// Put into an error document before a call. If it is still there afterwards, the call did not
// touch the error.
const O kMarker = bson::BSONObj::fromJson(R"({"marker": 1})");
// The additional key shows that the document is passed on whole and not rebuilt from the two known
// fields.
const O kFailure = bson::BSONObj::fromJson(R"({"ErrorID": 42, "ErrorMsg": "refused", "extra": true})");
// The net client delivers a status-1 answer's params as {"error": params}.
O remoteError(const O& params) {
    // So a refusal by the host has its ErrorID one level down, under "error", while the client's
    // own 300000 error has it at the top level.
    bson::BSONObjBuilder b;
    b.append("error", params);
    return b.obj();
}

class BrokerStubTest : public TraderLinkTest {};

// Takes the functions through four kinds of reply in turn: the sample, an empty document, a
// failure and wrong types. A script stays in force until the next one, so it serves the
// asynchronous and the blocking call alike.
TEST_F(BrokerStubTest, EveryFunctionSendsItsContentAndReadsItsReply) {
    // Guards against a row lost from the table. Adding a function means raising this number.
    ASSERT_EQ(rows().size(), 23u);
    // A client whose address has no ':' has no net client: its forms return at once.
    auto inert = startClient("no-port", false);
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.func);
        // A std::string, so that the comparisons below compare text and not pointers, and so that
        // func + ":" joins the two.
        const std::string func = row.func;
        const O sample = FakeBrokerHost::sampleReply(func);
        // What a blocking form leaves when it writes nothing.
        O kept = row.blocking(*inert, nullptr);

        // The sample reply, read into the outputs; the content as the protocol orders and types it.
        host.script(func, Script::reply(sample));
        Delivery d = callAsync(row, *client);
        ASSERT_TRUE(d.arrived);
        EXPECT_TRUE(d.error.isEmpty()) << utils::bsonToJson(d.error);
        // These three have no outputs, so their document is empty and cannot equal the sample.
        if (func != "connect" && func != "logout" && func != "queryTransferSerial") {
            EXPECT_EQ(d.outputs, sample) << utils::bsonToJson(d.outputs);
        }
        // Read before the blocking call sends its own request, so this is the one from the
        // asynchronous form.
        const brokertest::Request sent = host.lastRequest();
        EXPECT_EQ(sent.func, func);
        EXPECT_EQ(sent.content, expectedContent(row)) << utils::bsonToJson(sent.content);
        O error = kMarker;
        O blocked = row.blocking(*client, &error);
        if (func != "connect" && func != "logout" && func != "queryTransferSerial") {
            EXPECT_EQ(blocked, sample);
            // A successful call does not clear the caller's error document. A caller that reuses
            // one must reset it, as this test does.
            EXPECT_EQ(error, kMarker);
        }

        // Absent keys: unset values (asynchronous), the caller's values (blocking).
        host.script(func, Script::reply(O()));
        d = callAsync(row, *client);
        ASSERT_TRUE(d.arrived);
        // The callback has no earlier value to fall back on, so an absent key arrives as an unset
        // member.
        EXPECT_EQ(recordkit::setMembers(d.outputs), "");
        EXPECT_TRUE(d.error.isEmpty());
        // The two forms differ here: for an absent key the blocking form leaves the caller's
        // variable alone.
        EXPECT_EQ(row.blocking(*client, nullptr), kept);

        // Status 1: unset outputs and the error document unchanged; blocking: outputs kept.
        host.script(func, Script::fail(kFailure));
        d = callAsync(row, *client);
        ASSERT_TRUE(d.arrived);
        EXPECT_EQ(recordkit::setMembers(d.outputs), "");
        EXPECT_EQ(d.error, remoteError(kFailure));
        // Set anew, so that the document found after the call is known to come from this call.
        error = kMarker;
        EXPECT_EQ(row.blocking(*client, &error), kept);
        EXPECT_EQ(error, remoteError(kFailure));
        // The failure without an error pointer: the call must cope with null and still leave the
        // outputs alone.
        EXPECT_EQ(row.blocking(*client, nullptr), kept);

        // Wrong BSON types: the 300000 error naming the function, never a missing callback.
        host.script(func, Script::wrongTypes());
        d = callAsync(row, *client);
        // Checked for untyped rows as well: a reply that cannot be read must still end in a
        // callback, or the caller would wait for ever.
        ASSERT_TRUE(d.arrived);
        error = kMarker;
        blocked = row.blocking(*client, &error);
        if (row.typedReply) {
            EXPECT_EQ(recordkit::setMembers(d.outputs), "");
            EXPECT_EQ(d.error["ErrorID"].numberInt(), 300000);
            // For queryOrder the message has to contain "queryOrder:", so that a log reader can
            // tell which call failed.
            EXPECT_NE(d.error["ErrorMsg"].str().find(func + ":"), std::string::npos) << utils::bsonToJson(d.error);
            EXPECT_EQ(error["ErrorID"].numberInt(), 300000);
            // A reply that fails on its types must not leave the outputs half written.
            EXPECT_EQ(blocked, kept);
        } else {
            // Numbers read leniently (a text reads as 0), as every record reads them.
            EXPECT_TRUE(d.error.isEmpty());
        }
    }
    // The inert client sent nothing and never called back.
    const size_t before = host.requests().size();
    bool called = false;
    for (const Row& row : rows()) row.async(*inert, [&](const O&, const O&) { called = true; });
    // Gives a stray callback or request time to show up. Without the pause the checks below could
    // pass too early.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(called);
    EXPECT_EQ(host.requests().size(), before);
    // The fixture's TearDown only stops its own client, so this one is stopped here.
    inert->shutdown();
}

// connect differs from the other functions: its callback stays registered after the first reply,
// and its blocking form reports the reply itself through the error document.
TEST_F(BrokerStubTest, ConnectHearsEveryReplyAndOnlyConnectKeepsTheBlockingReply) {
    const O first = bson::BSONObj::fromJson(R"({"n": 1})");
    const O second = bson::BSONObj::fromJson(R"({"n": 2})");
    // One request gets both documents as separate replies.
    host.script("connect", Script::replyAll({first, second}));
    // The replies are delivered on another thread, hence the mutex. Shared pointers keep both
    // alive for as long as the client holds the callback.
    auto errors = std::make_shared<std::vector<O>>();
    auto mutex = std::make_shared<std::mutex>();
    client->connectAsync([errors, mutex](const O& e) {
        std::lock_guard<std::mutex> lock(*mutex);
        errors->push_back(e);
    });
    ASSERT_TRUE(nettest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(*mutex);
        return errors->size() == 2;
    }));

    // The blocking connect stores the whole reply ({} too) into the error document.
    O error = kMarker;
    client->rpc_Broker_client::connect(&error);
    // The two-reply script is still in force, and the blocking form ends with the first reply: the
    // result is {n: 1}, not {n: 2}.
    EXPECT_EQ(error, first);
    host.script("connect", Script::reply(O()));
    error = kMarker;
    client->rpc_Broker_client::connect(&error);
    // The marker is gone although the reply was empty, so the document is replaced and not merged.
    EXPECT_TRUE(error.isEmpty());

    // logout and queryTransferSerial drop theirs.
    host.script("logout", Script::reply(first));
    host.script("queryTransferSerial", Script::reply(first));
    error = kMarker;
    client->logout(&error);
    client->queryTransferSerial("1", "8001", &error);
    // One check covers both calls: had either of them stored its reply, {n: 1} would stand here.
    EXPECT_EQ(error, kMarker);
}

TEST_F(BrokerStubTest, OrderRequestIdOrUnset) {
    for (const O& reply : {bson::BSONObj::fromJson(R"({"RequestID": 88})"), O()}) {
        host.script("order", Script::reply(reply));
        std::promise<int> got;
        client->orderAsync("IF2412", 48, 49, 48, 3712.4, 1.0, 50, 5, [&](int id, const O&) { got.set_value(id); });
        // Taking the future after the call is fine even if the reply has already come, because the
        // promise keeps the value.
        auto f = got.get_future();
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        // An id of 88 comes through as it is. Without the key the callback gets 2147483647, the
        // largest int, which stands for unset, so a caller must not take it for a real id.
        EXPECT_EQ(f.get(), reply.isEmpty() ? 2147483647 : 88);
    }
}

// Does not use the fixture, whose SetUp would already have logged the connection in on platform 3.
// Here the refused login has to be the first request.
TEST(BrokerStubRefusal, LoginRefusedByTheHost) {
    FakeBrokerHost::Options options;
    // The host knows platform 3 only, so the login on 9 below is turned down by the host itself
    // and needs no script.
    options.hasModule = [](int id) { return id == 3; };
    FakeBrokerHost host(options);
    // Connects without logging in, and takes its platform from the loginAsync arguments later, not
    // from the account it was built with.
    auto client = startClient(host.address());
    std::promise<std::tuple<bool, int, std::string, LoginResponse, O>> got;
    client->loginAsync(9, 1, 0, "8001", "pw", {}, "",
                       [&](bool ok, int id, std::string msg, const LoginResponse& r, const O& e) {
                           got.set_value({ok, id, msg, r, e});
                       });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    const auto [ok, id, msg, response, error] = f.get();
    EXPECT_FALSE(ok);
    // The refusal fills no output: the flag is false, the number unset and the text empty. What
    // went wrong is found in the error document alone.
    EXPECT_EQ(id, 2147483647);
    EXPECT_EQ(msg, "");
    EXPECT_EQ(response, LoginResponse());
    // The host's "success": false stays inside the wrapped document and is not read as the login's
    // flag.
    EXPECT_EQ(error, remoteError(bson::BSONObj::fromJson(R"({"success": false, "error": "error occurred, can not find platform 9"})")));
    // An empty address list still travels as an empty array.
    const O addresses = host.lastRequest().content["addresses"].Obj();
    // The type is checked separately because Obj() accepts an array and an object alike, and both
    // would be empty here.
    EXPECT_EQ(host.lastRequest().content["addresses"].type(), bson::Array);
    EXPECT_TRUE(addresses.isEmpty());
    // There is no TearDown here, so the client is stopped by hand while the host still exists.
    client->shutdown();
}

}  // namespace

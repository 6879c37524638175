// The client-protocol stub against libbson code written out key by key: a "createTaskGroup"
// request with 10 task-group entries dispatched through the handler table (read, call, reply,
// count), and the parameters of a "pushOrder" built and counted. Both sides do the same
// bookkeeping (a name look-up for the dispatch, the traffic count) so the ratio is the BSON work.
// Prints "ratio time_stub_create_task_group" and "ratio time_push_order" (stub / by hand).
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "Protocol/rpc_ClientTrader_server.h"
#include "utils/TrafficWatch.h"

using namespace zaduviriv;

namespace {

// ---- shared inputs and the implementation both sides call ----

CAccountInfo sampleAccount(int i) {
    // Only the three numbers are fixed; the texts follow from i, so accounts differ in content and
    // length: i = 7 gives "88007" and "sub7", i = 19 gives "880019" and "sub19". The password is
    // left alone here, and sampleOrder sets it afterwards.
    CAccountInfo a;
    a.m_nPlatformID = 1;
    a.m_nBrokerID = 2;
    a.m_nAccountType = 1;
    a.m_strAccountID = "8800" + std::to_string(i);
    a.m_strAccountName = "账户" + std::to_string(i);
    a.m_strSubAccount = "sub" + std::to_string(i);
    return a;
}

// Gives entry i two accounts of its own, 2 * i and 2 * i + 1, so the ten entries of a request
// carry accounts 0 to 19 without repeats. Besides these only the price varies, from 3500.5 to
// 3509.5. The total of 10 and the two weights must stay in step with main, which expects 10 + 2 =
// 12 per entry.
CFtTaskGroupParam sampleEntry(int i) {
    CFtTaskGroupParam e;
    e.account = {sampleAccount(2 * i), sampleAccount(2 * i + 1)};
    e.positionType = 1;
    e.weights = {1, 2};
    CFtPlaceOrderParam& p = e.param;
    p.m_eOperationType = OPT_OPEN_LONG;
    p.m_bParallel = true;
    p.m_dPrice = 3500.5 + i;
    p.m_nHedgeFlag = '1';
    p.m_eOrderType = ORDER_SINGLE_LOTS;
    p.m_ePriceType = PRICE_LAST;
    p.m_strMarket = "SHFE";
    p.m_strProduct = "rb";
    p.m_strStockCode = "rb2405";
    p.m_dFloatPrice = 1;
    p.m_dSingleFloat = 0.5;
    p.m_dSingleNum = 2;
    p.m_dOrderInterval = 1.5;
    p.m_dCancelInterval = 3;
    p.m_dTotalNum = 10;
    p.m_dFirstRate = 0.3;
    p.m_dFirstCancelInterval = 2;
    p.m_strSource = "client";
    return e;
}

bson::BSONObj createTaskGroupRequest() {
    bson::BSONObjBuilder b;
    b.append("project_name", "项目一");
    {
        // The block ends the array builder's life before "groupType" is appended to b, so the
        // parent is not written to while the array is still open.
        bson::BSONArrayBuilder a = b.subarrayStart("params");
        for (int i = 0; i < 10; ++i) utils::writeElement(a, sampleEntry(i));
    }
    b.append("groupType", 3);
    return b.obj();
}

// What the implementation does with its inputs: enough that none of them can be skipped.
bool createTaskGroupImpl(const std::string& project, const std::vector<CFtTaskGroupParam>& params, int groupType,
                         bool& success, int& groupId) {
    // Ten sample entries of 10 + 2 add up to 120, and group type 3 makes the group id 123, the
    // value main checks.
    int volume = 0;
    for (const CFtTaskGroupParam& p : params) volume += static_cast<int>(p.param.m_dTotalNum) + p.weights.size();
    // An empty project name is reported through success while the call still returns true, so the
    // reference goes on to build a reply in that case too.
    success = !project.empty();
    groupId = volume + groupType;
    return true;
}

// Overrides a single handler, so the stub's reading of arguments and writing of the reply surround
// the same createTaskGroupImpl that the reference calls. The last two parameters stay unnamed
// because the result does not depend on them.
class BenchServer : public rpc_ClientTrader_server {
public:
    bool createTaskGroup(const std::string project_name, const std::vector<CFtTaskGroupParam>& params,
                         const ETaskGroupType& groupType, bool& success, int& groupId, int64_t,
                         const net::NetConnectionPtr&) override {
        return createTaskGroupImpl(project_name, params, groupType, success, groupId);
    }
};

// ---- the reference: libbson by hand ----

int asInt(const bson_iter_t* it) {
    // Accepts int32, int64 and double for an integer field; a double loses its fraction, so 2.7
    // becomes 2. Another type gives 0 and no error, unlike asText and asBool, so the caller cannot
    // tell a wrong type from a real 0.
    switch (bson_iter_type(it)) {
        case BSON_TYPE_INT32: return bson_iter_int32(it);
        case BSON_TYPE_INT64: return static_cast<int>(bson_iter_int64(it));
        case BSON_TYPE_DOUBLE: return static_cast<int>(bson_iter_double(it));
        default: return 0;
    }
}
// As lenient as asInt: a whole price sent as the int32 3650 is read as 3650.0, and a type outside
// the three gives 0.
double asDouble(const bson_iter_t* it) {
    switch (bson_iter_type(it)) {
        case BSON_TYPE_INT32: return bson_iter_int32(it);
        case BSON_TYPE_INT64: return static_cast<double>(bson_iter_int64(it));
        case BSON_TYPE_DOUBLE: return bson_iter_double(it);
        default: return 0;
    }
}
// A wrong type returns false and leaves out as it was. The length comes from the document, so an
// inner zero byte would be kept. The text has to be copied because s points into the document's
// own buffer.
bool asText(const bson_iter_t* it, std::string& out) {
    if (!BSON_ITER_HOLDS_UTF8(it)) return false;
    uint32_t len = 0;
    const char* s = bson_iter_utf8(it, &len);
    out.assign(s, len);
    return true;
}
bool asBool(const bson_iter_t* it, bool& out) {
    if (!BSON_ITER_HOLDS_BOOL(it)) return false;
    out = bson_iter_bool(it);
    return true;
}

// Makes one pass and compares each key in turn, so the fields may come in any order. An unknown
// key is skipped, a missing one leaves its member unchanged, and of a repeated one the last value
// wins. A text field of another type ends the pass with false, with the fields read before it
// already stored in a.
bool readAccount(bson_iter_t* doc, CAccountInfo& a) {
    while (bson_iter_next(doc)) {
        const char* k = bson_iter_key(doc);
        bool ok = true;
        if (!std::strcmp(k, "m_nPlatformID")) a.m_nPlatformID = asInt(doc);
        else if (!std::strcmp(k, "m_nBrokerID")) a.m_nBrokerID = asInt(doc);
        else if (!std::strcmp(k, "m_nAccountType")) a.m_nAccountType = asInt(doc);
        else if (!std::strcmp(k, "m_strAccountID")) ok = asText(doc, a.m_strAccountID);
        else if (!std::strcmp(k, "m_strPassword")) ok = asText(doc, a.m_strPassword);
        else if (!std::strcmp(k, "m_strAccountName")) ok = asText(doc, a.m_strAccountName);
        else if (!std::strcmp(k, "m_strSubAccount")) ok = asText(doc, a.m_strSubAccount);
        if (!ok) return false;
    }
    return true;
}

// Same single pass and same rules as readAccount. Enumerations travel as plain integers and are
// cast back. Number fields cannot fail, so only a text or bool field of the wrong type returns
// false. The chain is searched from the top: m_strSource, the last of 20 keys, takes 20
// comparisons.
bool readPlaceOrder(bson_iter_t* doc, CFtPlaceOrderParam& p) {
    while (bson_iter_next(doc)) {
        const char* k = bson_iter_key(doc);
        bool ok = true;
        if (!std::strcmp(k, "m_eOperationType")) p.m_eOperationType = static_cast<EOperationType>(asInt(doc));
        else if (!std::strcmp(k, "m_bParallel")) ok = asBool(doc, p.m_bParallel);
        else if (!std::strcmp(k, "m_dPrice")) p.m_dPrice = asDouble(doc);
        else if (!std::strcmp(k, "m_nHedgeFlag")) p.m_nHedgeFlag = asInt(doc);
        else if (!std::strcmp(k, "m_eOrderType")) p.m_eOrderType = static_cast<EFutureOrderType>(asInt(doc));
        else if (!std::strcmp(k, "m_ePriceType")) p.m_ePriceType = static_cast<EPriceType>(asInt(doc));
        else if (!std::strcmp(k, "m_strMarket")) ok = asText(doc, p.m_strMarket);
        else if (!std::strcmp(k, "m_strProduct")) ok = asText(doc, p.m_strProduct);
        else if (!std::strcmp(k, "m_strStockCode")) ok = asText(doc, p.m_strStockCode);
        else if (!std::strcmp(k, "m_dFloatPrice")) p.m_dFloatPrice = asDouble(doc);
        else if (!std::strcmp(k, "m_dSingleFloat")) p.m_dSingleFloat = asDouble(doc);
        else if (!std::strcmp(k, "m_dSingleNum")) p.m_dSingleNum = asDouble(doc);
        else if (!std::strcmp(k, "m_dOrderInterval")) p.m_dOrderInterval = asDouble(doc);
        else if (!std::strcmp(k, "m_dCancelInterval")) p.m_dCancelInterval = asDouble(doc);
        else if (!std::strcmp(k, "m_dTotalNum")) p.m_dTotalNum = asDouble(doc);
        else if (!std::strcmp(k, "m_dFirstRate")) p.m_dFirstRate = asDouble(doc);
        else if (!std::strcmp(k, "m_dFirstCancelInterval")) p.m_dFirstCancelInterval = asDouble(doc);
        else if (!std::strcmp(k, "m_bIsStopLoss")) ok = asBool(doc, p.m_bIsStopLoss);
        else if (!std::strcmp(k, "m_bFirstRun")) ok = asBool(doc, p.m_bFirstRun);
        else if (!std::strcmp(k, "m_strSource")) ok = asText(doc, p.m_strSource);
        if (!ok) return false;
    }
    return true;
}

// Nested values are walked with child iterators, so doc keeps its place in the entry and moves on
// to the next key afterwards. A container of the wrong type, or a failure further down, makes the
// whole entry fail.
bool readEntry(bson_iter_t* doc, CFtTaskGroupParam& e) {
    while (bson_iter_next(doc)) {
        const char* k = bson_iter_key(doc);
        bson_iter_t sub;
        if (!std::strcmp(k, "account")) {
            if (!BSON_ITER_HOLDS_ARRAY(doc) || !bson_iter_recurse(doc, &sub)) return false;
            // Emptied first, so the array replaces what the vector held instead of adding to it,
            // also when the key is repeated.
            e.account.clear();
            while (bson_iter_next(&sub)) {
                bson_iter_t item;
                if (!BSON_ITER_HOLDS_DOCUMENT(&sub) || !bson_iter_recurse(&sub, &item)) return false;
                // The account is made in place and filled through back(), which saves copying a
                // finished one. The reference is used only until the next emplace_back, which may
                // move the elements.
                e.account.emplace_back();
                if (!readAccount(&item, e.account.back())) return false;
            }
        } else if (!std::strcmp(k, "positionType")) {
            e.positionType = asInt(doc);
        } else if (!std::strcmp(k, "weights")) {
            // A BSON array is stored as a document with the keys "0", "1" and so on; the loop
            // ignores the keys and keeps the stored order. An element that is not a number becomes
            // the weight 0 through asInt.
            if (!BSON_ITER_HOLDS_ARRAY(doc) || !bson_iter_recurse(doc, &sub)) return false;
            e.weights.clear();
            while (bson_iter_next(&sub)) e.weights.push_back(asInt(&sub));
        } else if (!std::strcmp(k, "param")) {
            if (!BSON_ITER_HOLDS_DOCUMENT(doc) || !bson_iter_recurse(doc, &sub)) return false;
            if (!readPlaceOrder(&sub, e.param)) return false;
        }
    }
    return true;
}

// The reference handler: the same inputs read from the same bytes, the same implementation, the
// same reply and count. Returns the reply's size (0 for none).
using ReferenceHandler = uint32_t (*)(const bson::BSONObj& request);

// Returning 0 for a failure cannot be confused with a reply, since even an empty BSON document
// takes 5 bytes.
uint32_t referenceCreateTaskGroup(const bson::BSONObj& request) {
    // Static, so the name is built on the first call only and later calls do not pay for a string.
    static const std::string kName("createTaskGroup");
    bson_t view;
    // Lays a view over the request's bytes without copying them, so the request must outlive view
    // and the iterators made from it. It fails when the given size does not agree with the length
    // stored at the start of the document.
    if (!bson_init_static(&view, reinterpret_cast<const uint8_t*>(request.objdata()),
                          static_cast<size_t>(request.objsize())))
        return 0;
    const bson_t* params = &view;
    std::string project;
    std::vector<CFtTaskGroupParam> entries;
    int groupType = utils::kUnsetInt;
    bson_iter_t it;
    if (!bson_iter_init(&it, params)) return 0;
    // A missing name leaves project empty and goes on, which createTaskGroupImpl turns into
    // success = false; a name of another type ends the call with 0.
    if (bson_iter_find(&it, "project_name") && !asText(&it, project)) return 0;
    // bson_iter_find only searches forward from where the iterator stands, so the iterator is set
    // back to the start before each further look-up. Without that, a request with "params" ahead
    // of "project_name" would seem to have no "params".
    if (bson_iter_init(&it, params) && bson_iter_find(&it, "params")) {
        bson_iter_t arr;
        if (!BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &arr)) return 0;
        while (bson_iter_next(&arr)) {
            bson_iter_t item;
            if (!BSON_ITER_HOLDS_DOCUMENT(&arr) || !bson_iter_recurse(&arr, &item)) return 0;
            entries.emplace_back();
            if (!readEntry(&item, entries.back())) return 0;
        }
    }
    if (bson_iter_init(&it, params) && bson_iter_find(&it, "groupType")) groupType = asInt(&it);

    bool success = false;
    int groupId = utils::kUnsetInt;
    if (!createTaskGroupImpl(project, entries, groupType, success, groupId)) return 0;
    bson_t reply;
    bson_init(&reply);
    BSON_APPEND_BOOL(&reply, "success", success);
    BSON_APPEND_INT32(&reply, "groupId", groupId);
    // The length covers the whole document: 4 bytes of length, 10 for "success" (type, name with
    // its zero, one byte of value), 13 for "groupId" with its four-byte value, and 1 closing byte,
    // 28 in all. It is read before bson_destroy ends the use of reply.
    const uint32_t size = reply.len;
    utils::CTrafficWatch::instance()->record(kName, size);
    bson_destroy(&reply);
    return size;
}

void appendText(bson_t* b, const char* key, const std::string& v) {
    // With -1 libbson measures the zero-terminated key itself, while the length of the value is
    // already known and passed on; that parameter is an int, hence the cast.
    bson_append_utf8(b, key, -1, v.data(), static_cast<int>(v.size()));
}

// Writes the nested documents in place: account is open inside order, and order inside params. A
// parent must not be appended to while its child is open, so the account is closed before the
// order's own fields follow. The document is built and counted with a null conn too, which is how
// main calls it.
void referencePushOrder(const CFtOrderDetail& o, const net::NetConnectionPtr& conn) {
    static const std::string kName("pushOrder");
    bson_t params, order, account;
    bson_init(&params);
    bson_append_document_begin(&params, "order", -1, &order);
    bson_append_document_begin(&order, "m_accountInfo", -1, &account);
    const CAccountInfo& a = o.m_accountInfo;
    BSON_APPEND_INT32(&account, "m_nPlatformID", a.m_nPlatformID);
    BSON_APPEND_INT32(&account, "m_nBrokerID", a.m_nBrokerID);
    BSON_APPEND_INT32(&account, "m_nAccountType", a.m_nAccountType);
    appendText(&account, "m_strAccountID", a.m_strAccountID);
    // Written from a literal and not from a.m_strPassword, so the password held by the order stays
    // out of the bytes while its key keeps its place.
    BSON_APPEND_UTF8(&account, "m_strPassword", "");
    appendText(&account, "m_strAccountName", a.m_strAccountName);
    appendText(&account, "m_strSubAccount", a.m_strSubAccount);
    bson_append_document_end(&order, &account);
    appendText(&order, "m_strTagKey", o.m_strTagKey);
    appendText(&order, "m_strInstrumentID", o.m_strInstrumentID);
    appendText(&order, "m_strOrderRef", o.m_strOrderRef);
    appendText(&order, "m_strAccountID", o.m_strAccountID);
    BSON_APPEND_INT32(&order, "m_nOrderPriceType", o.m_nOrderPriceType);
    BSON_APPEND_INT32(&order, "m_nDirection", o.m_nDirection);
    appendText(&order, "m_strCombOffsetFlag", o.m_strCombOffsetFlag);
    appendText(&order, "m_strCombHedgeFlag", o.m_strCombHedgeFlag);
    BSON_APPEND_DOUBLE(&order, "m_dLimitPrice", o.m_dLimitPrice);
    BSON_APPEND_INT32(&order, "m_nVolumeTotalOriginal", o.m_nVolumeTotalOriginal);
    BSON_APPEND_INT32(&order, "m_nTimeCondition", o.m_nTimeCondition);
    appendText(&order, "m_strGTDDate", o.m_strGTDDate);
    BSON_APPEND_INT32(&order, "m_nVolumeCondition", o.m_nVolumeCondition);
    BSON_APPEND_INT32(&order, "m_nMinVolume", o.m_nMinVolume);
    BSON_APPEND_INT32(&order, "m_nContingentCondition", o.m_nContingentCondition);
    BSON_APPEND_DOUBLE(&order, "m_dStopPrice", o.m_dStopPrice);
    BSON_APPEND_INT32(&order, "m_nForceCloseReason", o.m_nForceCloseReason);
    BSON_APPEND_INT32(&order, "m_nIsAutoSuspend", o.m_nIsAutoSuspend);
    appendText(&order, "m_strBusinessUnit", o.m_strBusinessUnit);
    BSON_APPEND_INT32(&order, "m_nRequestID", o.m_nRequestID);
    appendText(&order, "m_strOrderLocalID", o.m_strOrderLocalID);
    appendText(&order, "m_strExchangeID", o.m_strExchangeID);
    appendText(&order, "m_strParticipantID", o.m_strParticipantID);
    appendText(&order, "m_strClientID", o.m_strClientID);
    appendText(&order, "m_strExchangeInstID", o.m_strExchangeInstID);
    appendText(&order, "m_strTraderID", o.m_strTraderID);
    BSON_APPEND_INT32(&order, "m_nInstallID", o.m_nInstallID);
    BSON_APPEND_INT32(&order, "m_nOrderSubmitStatus", o.m_nOrderSubmitStatus);
    BSON_APPEND_INT32(&order, "m_nNotifySequence", o.m_nNotifySequence);
    appendText(&order, "m_strTradingDay", o.m_strTradingDay);
    BSON_APPEND_INT32(&order, "m_nSettlementID", o.m_nSettlementID);
    appendText(&order, "m_strOrderSysID", o.m_strOrderSysID);
    BSON_APPEND_INT32(&order, "m_nOrderSource", o.m_nOrderSource);
    BSON_APPEND_INT32(&order, "m_nOrderStatus", o.m_nOrderStatus);
    BSON_APPEND_INT32(&order, "m_eOrderType", o.m_eOrderType);
    BSON_APPEND_INT32(&order, "m_nVolumeTraded", o.m_nVolumeTraded);
    BSON_APPEND_INT32(&order, "m_nVolumeTotal", o.m_nVolumeTotal);
    appendText(&order, "m_strInsertDate", o.m_strInsertDate);
    appendText(&order, "m_strInsertTime", o.m_strInsertTime);
    appendText(&order, "m_strActiveTime", o.m_strActiveTime);
    appendText(&order, "m_strSuspendTime", o.m_strSuspendTime);
    appendText(&order, "m_strUpdateTime", o.m_strUpdateTime);
    appendText(&order, "m_strCancelTime", o.m_strCancelTime);
    appendText(&order, "m_strActiveTraderID", o.m_strActiveTraderID);
    appendText(&order, "m_strClearingPartID", o.m_strClearingPartID);
    BSON_APPEND_INT32(&order, "m_nSequenceNo", o.m_nSequenceNo);
    BSON_APPEND_INT32(&order, "m_nFrontID", o.m_nFrontID);
    BSON_APPEND_INT32(&order, "m_nSessionID", o.m_nSessionID);
    appendText(&order, "m_strUserProductInfo", o.m_strUserProductInfo);
    appendText(&order, "m_strStatusMsg", o.m_strStatusMsg);
    BSON_APPEND_INT32(&order, "m_nUserForceClose", o.m_nUserForceClose);
    appendText(&order, "m_strActiveUserID", o.m_strActiveUserID);
    BSON_APPEND_INT32(&order, "m_nBrokerOrderSeq", o.m_nBrokerOrderSeq);
    appendText(&order, "m_strRelativeOrderSysID", o.m_strRelativeOrderSysID);
    BSON_APPEND_INT32(&order, "m_nErrorID", o.m_nErrorID);
    appendText(&order, "m_strErrorMsg", o.m_strErrorMsg);
    BSON_APPEND_INT32(&order, "m_nTaskId", o.m_nTaskId);
    // Closing the child adds its bytes to params.len, so this has to come before the length is
    // counted below.
    bson_append_document_end(&params, &order);
    utils::CTrafficWatch::instance()->record(kName, params.len);
    if (conn) benchmark::DoNotOptimize(bson_get_data(&params));  // a connection would send here
    // With a null conn this is what marks the finished document's length as used.
    benchmark::DoNotOptimize(params.len);
    bson_destroy(&params);
}

CFtOrderDetail sampleOrder() {
    // Only some members are set. referencePushOrder writes the others as well, with whatever
    // values CFtOrderDetail starts with.
    CFtOrderDetail o;
    // This account has the id "88001", which m_strAccountID repeats; the tag key joins platform 1,
    // broker 2, type 1 and the same id.
    o.m_accountInfo = sampleAccount(1);
    // A text that must not show up in the output: referencePushOrder does not read this member.
    o.m_accountInfo.m_strPassword = "never sent";
    o.m_strTagKey = "1____2____1____88001____";
    o.m_strInstrumentID = "rb2405";
    o.m_strOrderRef = "000000000012";
    o.m_strAccountID = "88001";
    // Character codes held in integer members: '2' goes out as the int32 50.
    o.m_nOrderPriceType = '2';
    o.m_nDirection = '0';
    o.m_strCombOffsetFlag = "0";
    o.m_strCombHedgeFlag = "1";
    o.m_dLimitPrice = 3650;
    o.m_nVolumeTotalOriginal = 3;
    o.m_strExchangeID = "SHFE";
    o.m_strOrderSysID = "   1234567";
    o.m_nOrderStatus = '3';
    o.m_nVolumeTraded = 1;
    o.m_nVolumeTotal = 2;
    o.m_strInsertDate = "20240105";
    o.m_strInsertTime = "09:01:02";
    o.m_strStatusMsg = "未成交";
    o.m_nFrontID = 1;
    o.m_nSessionID = 12345;
    o.m_nTaskId = 77;
    return o;
}

// ---- timing ----

using Clock = std::chrono::steady_clock;

// The best time per operation (ns) over `rounds` rounds of `iterations` calls each.
double bestNs(const std::function<void()>& op, int iterations) {
    // Times one round and returns its mean; main takes the minimum over the rounds. The clock is
    // read only twice, so 30 ms for 20000 calls gives 1500 ns each. The call through std::function
    // is in the times of both sides and pulls their ratio slightly towards 1. The number of
    // iterations must be above 0.
    const auto t0 = Clock::now();
    for (int i = 0; i < iterations; ++i) op();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / iterations;
}

}  // namespace

int main() {
    BenchServer server;
    const net::HandlerTable table = server.buildHandlerTable();
    const bson::BSONObj request = createTaskGroupRequest();
    // A map by name gives the hand-written side a look-up as well; calling its function directly
    // would favour it in the ratio.
    const std::map<std::string, ReferenceHandler> referenceTable = {{"createTaskGroup", referenceCreateTaskGroup}};
    // Made once, because passing a literal to at() on the reference map would build a temporary
    // string in each timed call.
    const std::string function = "createTaskGroup";
    const CFtOrderDetail order = sampleOrder();

    // Both sides must answer alike, or the comparison means nothing.
    const bson::BSONObj stubReply = table.at(function)(request, 1, nullptr);
    // The reference returns only a size, so the replies are compared by size. That alone would
    // miss a wrong number, as an int32 takes four bytes whatever it holds, so the stub's group id
    // is also checked against 10 * 12 + 3 = 123.
    if (stubReply.objsize() != static_cast<int>(referenceTable.at(function)(request)) ||
        stubReply["groupId"].Int() != 10 * 12 + 3) {
        std::fprintf(stderr, "stub and hand-written code disagree: %s\n", stubReply.jsonString().c_str());
        return 1;
    }

    // The reply is destroyed inside the lambda, so its release is timed, just as bson_destroy is
    // on the other side.
    auto stubDispatch = [&] {
        bson::BSONObj reply = table.at(function)(request, 1, nullptr);
        benchmark::DoNotOptimize(reply.objdata());
    };
    auto handDispatch = [&] { benchmark::DoNotOptimize(referenceTable.at(function)(request)); };
    auto stubPush = [&] { rpc_ClientTrader_server::pushOrder(order, nullptr); };
    auto handPush = [&] { referencePushOrder(order, nullptr); };

    // The machine is shared: the sides alternate over several rounds and each keeps its best.
    constexpr int kRounds = 7;
    // The start values are far above a real time, so the first round replaces them. Slots 0 and 1
    // hold the dispatch, stub then hand, and slots 2 and 3 the push in the same order; the prints
    // below rely on this.
    double best[4] = {1e30, 1e30, 1e30, 1e30};
    for (int round = 0; round < kRounds; ++round) {
        best[0] = std::min(best[0], bestNs(stubDispatch, 20000));
        best[1] = std::min(best[1], bestNs(handDispatch, 20000));
        best[2] = std::min(best[2], bestNs(stubPush, 100000));
        best[3] = std::min(best[3], bestNs(handPush, 100000));
    }
    std::printf("create_task_group/stub %.1f ns\ncreate_task_group/hand %.1f ns\n", best[0], best[1]);
    std::printf("push_order/stub %.1f ns\npush_order/hand %.1f ns\n", best[2], best[3]);
    // Stub time over hand time: 1500 ns against 1000 ns prints 1.5000, and a value below 1 means
    // the stub was faster.
    std::printf("ratio time_stub_create_task_group %.4f\n", best[0] / best[1]);
    std::printf("ratio time_push_order %.4f\n", best[2] / best[3]);
    return 0;
}

// Every function of the client protocol through the handler table: the keys and kinds below are
// written out from the protocol's own description, so a wrong key, kind or order in the
// production table fails here.
#include <gtest/gtest.h>

#include <set>

#include "ProtocolKit.h"

using namespace protocolkit;

namespace {

// One function of the protocol: the name it has in the handler table, then the fields it reads and
// the fields it writes back. The order inside both vectors counts, because the expected documents
// are built from them in that order and compared whole with what the handler produced.
struct Row {
    const char* name;
    std::vector<Field> inputs;
    std::vector<Field> outputs;
};

// Must stay above kAccountIn, which copies it: constants at namespace scope in one source file are
// initialised from top to bottom.
const Kind kAccount = record<CAccountInfo>();
const Field kAccountIn{"account", kAccount};
const Field kSuccess{"success", kBool};

// Builds a fresh list on each call, and both tests below walk the whole of it. A new function
// needs a row here and a change to the number 51 in both tests.
std::vector<Row> functionTable() {
    // The four lists that queryFutureTradeConfig returns are the same four that
    // updateFutureTradeConfig takes, so both rows share one definition and cannot drift apart.
    const std::vector<Field> tradeConfig = {{"accounts", records<CAccountInfo>()},
                                            {"accountConfigs", records<CFtAccountConfig>()},
                                            {"groups", records<CFtAccountGroupConfig>()},
                                            {"brokers", records<CFtBrokerInfo>()}};
    // Names and keys are literal wire text, odd spellings such as "queryAccountIsInitilized" and
    // "askOrderComfirm" included, so tidying one here alone makes the tests fail. Singular keys
    // may hold lists: queryBrokerStatus takes several accounts under "account". Empty braces mean
    // no fields: futureQuit has none either way, while queryTransferSerial reads an account and
    // replies with an empty document.
    return {
        {"login", {kAccountIn},
         {kSuccess, {"nStatus", kInt}, {"ErrorMsg", kText}, {"response", record<LoginResponse>()}}},
        {"logout", {kAccountIn}, {kSuccess}},
        {"queryExchangeList", {}, {{"exchanges", records<ExchangeDetail>()}}},
        {"queryInstrumentList", {}, {{"instruments", records<InstrumentDetail>()}}},
        {"queryFutureTradeConfig", {}, tradeConfig},
        {"updateFutureTradeConfig", tradeConfig, {kSuccess}},
        {"futureQuit", {}, {}},
        {"uploadFutureConfig", {{"config", kText}}, {kSuccess}},
        {"deleteFutureConfig", {}, {kSuccess}},
        {"queryFutureConfig", {}, {{"config", kText}}},
        {"cancel", {kAccountIn, {"task_id", kInt}}, {kSuccess}},
        {"cancelAll", {kAccountIn, {"user", kText}}, {kSuccess}},
        {"cancelAllByTaskGroup", {{"project", kText}, {"user", kText}}, {kSuccess}},
        {"queryOrder", {kAccountIn}, {{"content", records<CFtOrderDetail>()}}},
        {"queryHistoryOrder", {kAccountIn, {"startTime", kText}, {"endTime", kText}},
         {{"content", records<CFtOrderDetail>()}}},
        {"queryAccount", {kAccountIn}, {{"content", record<CFtAccountDetail>()}}},
        {"queryHistoryAccount", {kAccountIn, {"timeTag", kText}}, {{"content", record<CFtAccountDetail>()}}},
        {"queryDeal", {kAccountIn}, {{"content", records<CFtDealDetail>()}}},
        {"queryHistoryDeal", {kAccountIn, {"startTime", kText}, {"endTime", kText}},
         {{"content", records<CFtDealDetail>()}}},
        {"queryPositionDetail", {kAccountIn}, {{"content", records<CFtPositionDetail>()}}},
        {"queryHistoryPosition", {kAccountIn, {"timeTag", kText}}, {{"content", records<CFtPositionDetail>()}}},
        {"queryBanks", {kAccountIn}, {{"content", records<BankDetail>()}}},
        {"queryBankAmount", {kAccountIn, {"param", record<CFtBankAccountParam>()}},
         {{"BankAccount", kText}, {"UseAmount", kDouble}, {"FetchAmount", kDouble}}},
        {"bankTransfer", {kAccountIn, {"param", record<CFtBankTransferParam>()}}, {kSuccess}},
        {"queryTransferSerial", {kAccountIn}, {}},
        {"querySettlementInfo", {kAccountIn, {"TradingDay", kText}}, {{"content", records<SettlementDetail>()}}},
        {"updateUserPassword", {kAccountIn, {"OldPassword", kText}, {"NewPassword", kText}}, {kSuccess}},
        {"updateTradingAccountPassword",
         {kAccountIn, {"AccountID", kText}, {"OldPassword", kText}, {"NewPassword", kText}},
         {kSuccess}},
        {"queryTask", {kAccountIn}, {{"content", records<CFtTaskDetail>()}}},
        {"updateTask", {{"task", record<CFtTaskDetail>()}, {"op", kEnum}}, {kSuccess}},
        {"queryTaskGroup", {{"project_name", kText}}, {{"content", records<CFtTaskGroupDetail>()}}},
        {"createTaskGroup",
         {{"project_name", kText}, {"params", records<CFtTaskGroupParam>()}, {"groupType", kEnum}},
         {kSuccess, {"groupId", kInt}}},
        {"updateTaskGroup", {{"project_name", kText}, {"taskGroupId", kInt}, {"op", kEnum}, {"user", kText}},
         {kSuccess}},
        {"queryDealStatics", {kAccountIn}, {{"content", records<CFtDealStatics>()}}},
        {"queryPositionStatics", {kAccountIn}, {{"content", records<CFtPositionStatics>()}}},
        {"queryAccountIsInitilized", {kAccountIn}, {{"isInitilized", kBool}}},
        {"queryBrokerStatus", {{"account", records<CAccountInfo>()}}, {{"content", kTexts}}},
        {"queryQuoterStatus", {kAccountIn}, {{"content", kText}}},
        {"logintest", {kAccountIn, {"addresses", kTexts}, {"extra_info", kText}},
         {kSuccess, {"ErrorID", kInt}, {"ErrorMsg", kText}}},
        {"selectStock", {{"instrument", kText}}, {kSuccess}},
        {"getCanOrderNum",
         {kAccountIn, {"market", kText}, {"instrument", kText}, {"hedgeFlag", kInt}, {"priceType", kEnum},
          {"floatPrice", kDouble}},
         {{"nums", kInts}}},
        {"queryServerMsg", {{"projectName", kText}}, {{"content", records<CFtServerMsg>()}}},
        {"syncConfig", {{"client", record<ClientInfo>()}, {"configStr", kText}}, {kSuccess}},
        {"getInstrumentExpires", {}, {{"content", records<InstrumentExpireDetail>()}}},
        {"getOrderServerMaxNum", {}, {{"num", kInt}}},
        {"queryInstrumentCommissionRate", {kAccountIn}, {{"content", records<CommissionRateDetail>()}}},
        {"queryInvestor", {kAccountIn}, {{"content", record<InverstorDetail>()}}},
        {"askOrderComfirm", {kAccountIn}, {kSuccess}},
        {"qxKeepAlive", {}, {kSuccess}},
        {"updateQXUserPassword", {{"user", kText}, {"oldPass", kText}, {"newPass", kText}}, {kSuccess}},
        {"getTradingDate", {{"platformId", kInt}}, {{"tradeDate", kText}}},
    };
}

}  // namespace

TEST(ClientStubTable, HandlerTableHoldsExactlyTheFunctions) {
    RecordingServer server;
    const net::HandlerTable table = server.buildHandlerTable();
    // Comparing sets shows a difference both ways: a name that only the production table has fails
    // just as a name that only the rows have. The order of the rows plays no part here.
    std::set<std::string> expected, actual;
    for (const Row& row : functionTable()) expected.insert(row.name);
    for (const auto& entry : table) actual.insert(entry.first);
    // Guards the rows themselves. A name written twice collapses in the set, so replacing one row
    // by a copy of another would leave 50 names and fail here.
    EXPECT_EQ(51u, expected.size());
    EXPECT_EQ(expected, actual);
}

// One row per function: a filled call reads every parameter and replies with every field in
// order; an empty call passes unset inputs and, with no outputs set, replies with unset fields.
TEST(ClientStubTable, EachFunctionReadsItsParametersAndWritesItsReply) {
    // One server takes the calls of all rows. Each call leaves its function name, sequence number
    // and inputs in the server's members, and its reply is made from server.outputs, so outputs
    // must be set before a call and the recorded members checked before the next one.
    RecordingServer server;
    const net::HandlerTable table = server.buildHandlerTable();
    // Gives each row its own sequence number, 1000 for login up to 1050 for getTradingDate, so a
    // number left over from an earlier row cannot pass the check.
    int index = 0;
    for (const Row& row : functionTable()) {
        SCOPED_TRACE(row.name);
        const net::RequestHandler& handler = table.at(row.name);

        // Filled: inputs as sent (passwords included), outputs written with passwords blank.
        server.outputs = values(row.outputs, sampleForm);
        // The counters are kept per function name and read before and after the call, so the
        // checks below work on the growth and do not depend on where the counters started.
        const auto before = traffic(row.name);
        const bson::BSONObj reply = handler(document(row.inputs, sampleForm), 1000 + index, nullptr);
        EXPECT_EQ(row.name, server.function);
        EXPECT_EQ(1000 + index, server.seq);
        // Compares with the sample form, not the written form: parameters must reach the server
        // unchanged, so a password sent by the client is still there.
        EXPECT_EQ(values(row.inputs, sampleForm), server.inputs);
        // The server was given outputs in sample form, yet the reply is expected in written form.
        // The handler has to blank the passwords on the way out, and a plain copy of the outputs
        // would fail for a row whose records hold one.
        EXPECT_EQ(document(row.outputs, writtenForm), reply);
        // A second look at the same rule that does not lean on writtenForm: it searches the reply
        // itself.
        EXPECT_FALSE(carriesSecret(reply));
        const auto after = traffic(row.name);
        EXPECT_EQ(before.first + 1, after.first);
        // The second counter grows by the size in bytes of the encoded reply, the first by one for
        // each call.
        EXPECT_EQ(before.second + reply.objsize(), after.second);

        // Empty parameters, outputs left alone.
        server.outputs = bson::BSONObj();
        // A request without any parameters is still passed on to the server and not refused, and
        // it must not see values from the filled call before it.
        const bson::BSONObj unsetReply = handler(bson::BSONObj(), 1, nullptr);
        EXPECT_EQ(values(row.inputs, unsetForm), server.inputs);
        // Fields the server never set still appear in the reply, with their keys and in their
        // order, so a client finds the same layout whether or not there was data.
        EXPECT_EQ(document(row.outputs, unsetForm), unsetReply);
        ++index;
    }
    // Two calls for each of the 51 rows, 102 in all. A handler that skipped the server, or called
    // it twice, would upset the total.
    EXPECT_EQ(2 * 51, server.calls);
    // Holds one entry for each call too, so the empty calls are counted here as well as the filled
    // ones.
    EXPECT_EQ(2u * 51, server.checked.size());
}

// How the stubs read what a client sends: numeric readings, absent keys, refused calls, replies
// that are and are not produced, and hostile parameter documents.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "ProtocolKit.h"

using namespace protocolkit;

namespace {

bson::BSONObj json(const char* text) { return bson::BSONObj::fromJson(text); }

class StubInputTest : public ::testing::Test {
public:
    // The reply of the named function's table entry.
    bson::BSONObj call(const std::string& name, const bson::BSONObj& params) {
        return table.at(name)(params, 9, nullptr);
    }
    // The inputs the implementation received, as an array in parameter order.
    bson::BSONElement input(std::size_t i) const {
        return std::vector<bson::BSONElement>(server.inputs.begin(), server.inputs.end()).at(i);
    }

    RecordingServer server;
    net::HandlerTable table = server.buildHandlerTable();
};

}  // namespace

TEST_F(StubInputTest, NumbersTakeTheLenientReadingAndAbsentKeysTheUnsetValue) {
    struct Case {
        const char* function;
        bson::BSONObj params;
        std::size_t input;
        bson::BSONType type;
        double expected;
    };
    bson::BSONObjBuilder big;
    big.append("task_id", static_cast<long long>((1LL << 32) + 5));
    const Case cases[] = {
        {"cancel", json("{}"), 1, bson::NumberInt, 2147483647},
        {"cancel", json(R"({"task_id": 7.9})"), 1, bson::NumberInt, 7},
        {"cancel", json(R"({"task_id": "12"})"), 1, bson::NumberInt, 0},
        {"cancel", big.obj(), 1, bson::NumberInt, 5},
        {"getTradingDate", json("{}"), 0, bson::NumberInt, 2147483647},
        {"getCanOrderNum", json("{}"), 5, bson::NumberDouble, std::numeric_limits<double>::max()},
        {"getCanOrderNum", json(R"({"floatPrice": {"$numberInt": "3"}})"), 5, bson::NumberDouble, 3.0},
        // Absent enumerations are unset like any int, never an accidental 0.
        {"getCanOrderNum", json("{}"), 4, bson::NumberInt, 2147483647},
        {"updateTask", json("{}"), 1, bson::NumberInt, 2147483647},
        {"createTaskGroup", json("{}"), 2, bson::NumberInt, 2147483647},
        {"updateTaskGroup", json("{}"), 2, bson::NumberInt, 2147483647},
        {"updateTaskGroup", json(R"({"op": 3.0})"), 2, bson::NumberInt, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + c.params.jsonString());
        call(c.function, c.params);
        EXPECT_EQ(c.function, server.function);
        EXPECT_EQ(c.type, input(c.input).type());
        EXPECT_EQ(c.expected, input(c.input).numberDouble());
    }

    call("login", json("{}"));
    CAccountInfo account;
    account.fromBson(input(0).Obj());
    EXPECT_EQ(CAccountInfo(), account);
    EXPECT_EQ(utils::kUnsetInt, account.m_nPlatformID);
    EXPECT_TRUE(account.m_strAccountID.empty());
}

TEST_F(StubInputTest, RefusedCallThrowsBeforeAnyParameterIsRead) {
    server.allow = false;
    // A parameter of the wrong type would throw a type error if it were read first.
    try {
        call("queryBrokerStatus", json(R"({"account": "not an array"})"));
        FAIL() << "no refusal";
    } catch (const bson::BSONObj& refusal) {
        EXPECT_EQ(json(R"({"error": "not logined"})"), refusal);
    }
    EXPECT_EQ(0, server.calls);
    EXPECT_EQ(std::vector<std::string>{"queryBrokerStatus"}, server.checked);
}

TEST_F(StubInputTest, RepliesAndTheirCounts) {
    // true with no orders: an empty array is still a reply (larger than 5 bytes), counted once.
    auto before = traffic("queryOrder");
    bson::BSONObj reply = call("queryOrder", json("{}"));
    EXPECT_EQ(json(R"({"content": []})"), reply);
    EXPECT_EQ(before.first + 1, traffic("queryOrder").first);

    // false: no reply and nothing counted.
    server.result = false;
    before = traffic("queryOrder");
    EXPECT_TRUE(call("queryOrder", json("{}")).isEmpty());
    EXPECT_EQ(before.first, traffic("queryOrder").first);

    // No reply fields: never a reply, but a true result is counted with the empty document's size.
    server.result = true;
    for (const char* name : {"queryTransferSerial", "futureQuit"}) {
        SCOPED_TRACE(name);
        before = traffic(name);
        EXPECT_EQ(5, call(name, json("{}")).objsize());
        EXPECT_EQ(before.first + 1, traffic(name).first);
        EXPECT_EQ(before.second + 5, traffic(name).second);
    }
}

// Whatever the client sends, the stub either reads it faithfully or throws before the
// implementation runs; never a crash and never a call with a half-read input.
TEST_F(StubInputTest, HostileParameters) {
    const std::string mebibyte(1 << 20, 'x');
    bson::BSONObjBuilder hugeText;
    hugeText.append("config", mebibyte);
    bson::BSONArrayBuilder manyAccounts;
    for (int i = 0; i < 10000; ++i) {
        bson::BSONObjBuilder item = manyAccounts.subobjStart();
        item.append("m_strAccountID", "acc" + std::to_string(i));
    }
    bson::BSONObjBuilder manyDoc;
    manyDoc.appendArray("account", manyAccounts.arr());
    bson::BSONArrayBuilder manyTexts;
    for (int i = 0; i < 10000; ++i) manyTexts.append("10.0.0." + std::to_string(i));
    bson::BSONObjBuilder manyAddresses;
    manyAddresses.appendArray("addresses", manyTexts.arr());

    struct Case {
        const char* what;
        const char* function;
        bson::BSONObj params;
        std::function<void(StubInputTest&)> check;  // empty: the call must be refused with a type error
    };
    const Case cases[] = {
        {"text sent as a document", "cancelAll", json(R"({"user": {"a": 1}})"), {}},
        {"text sent as a number", "uploadFutureConfig", json(R"({"config": 5})"), {}},
        {"record list sent as a text", "queryBrokerStatus", json(R"({"account": "x"})"), {}},
        {"record list sent as one record", "queryBrokerStatus", json(R"({"account": {"m_nBrokerID": 1}})"), {}},
        {"list item not a document", "createTaskGroup", json(R"({"params": [{"positionType": 1}, 7]})"), {}},
        {"text list with a number", "logintest", json(R"({"addresses": ["a", 2]})"), {}},
        {"record sent as a number", "login", json(R"({"account": 12})"), {}},
        {"record sent as an array", "login", json(R"({"account": [{"m_strAccountID": "a"}]})"), {}},
        {"record member of the wrong type", "login", json(R"({"account": {"m_strAccountID": 5}})"), {}},
        {"nested record member of the wrong type", "updateTask",
         json(R"({"task": {"m_param": {"m_strMarket": true}}, "op": 2})"), {}},
        {"numeric member of the wrong type reads as 0", "login",
         json(R"({"account": {"m_nPlatformID": "x", "m_strAccountID": "a1"}})"),
         [](StubInputTest& t) {
             EXPECT_EQ(0, t.input(0).Obj()["m_nPlatformID"].Int());
             EXPECT_EQ("a1", t.input(0).Obj()["m_strAccountID"].String());
         }},
        {"unknown keys are ignored", "cancel", json(R"({"zzz": [1, 2], "task_id": 4, "account": {"x": 1}})"),
         [](StubInputTest& t) { EXPECT_EQ(4, t.input(1).Int()); }},
        {"1 MiB text", "uploadFutureConfig", hugeText.obj(),
         [&](StubInputTest& t) { EXPECT_EQ(mebibyte, t.input(0).String()); }},
        {"10000 records", "queryBrokerStatus", manyDoc.obj(),
         [](StubInputTest& t) {
             const auto items = t.input(0).Array();
             ASSERT_EQ(10000u, items.size());
             EXPECT_EQ("acc9999", items.back().Obj()["m_strAccountID"].String());
         }},
        {"10000 texts", "logintest", manyAddresses.obj(),
         [](StubInputTest& t) { EXPECT_EQ(10000u, t.input(1).Array().size()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.calls = 0;
        if (!c.check) {
            EXPECT_THROW(call(c.function, c.params), bson::BSONException);
            EXPECT_EQ(0, server.calls);
        } else {
            EXPECT_NO_THROW(call(c.function, c.params));
            ASSERT_EQ(1, server.calls);
            c.check(*this);
        }
    }
}

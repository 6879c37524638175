// Task records: keys, types and order as clients and the stored task lists hold them, enumeration
// members that start unset, the vector rule for kept tasks, big tasks, and the task-group writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordKit.h"
#include "records/TaskRecords.h"

using namespace zaduviriv;
using bson::BSONObj;
using recordkit::fromDoc;
using recordkit::setMembers;
using recordkit::signature;
using recordkit::toDoc;

namespace {

// The format that signature produces: each key in written order, a colon and a type letter, where
// i is int, b bool, d double, s string, o document and a array. These strings fix the wire format,
// so renaming or moving a field in a record breaks them.
const char* const kParamKeys =
    "m_eOperationType:i m_bParallel:b m_dPrice:d m_nHedgeFlag:i m_eOrderType:i m_ePriceType:i "
    "m_strMarket:s m_strProduct:s m_strStockCode:s m_dFloatPrice:d m_dSingleFloat:d m_dSingleNum:d "
    "m_dOrderInterval:d m_dCancelInterval:d m_dTotalNum:d m_dFirstRate:d m_dFirstCancelInterval:d "
    "m_bIsStopLoss:b m_bFirstRun:b m_strSource:s";
// The account, m_param, m_requests and m_vOpRecords are nested. Only their outer type shows here,
// and their own keys have separate strings.
const char* const kTaskKeys =
    "m_accountInfo:o m_strTagKey:s m_nGroupId:i m_nTaskId:i m_nTaskIndex:i m_nBusinessNum:i m_eStatus:i "
    "m_strMsg:s m_param:o m_startTime:i m_endTime:i m_cencelTime:i m_requests:a m_strCloser:s "
    "m_strLastOpUser:s m_strProjectName:s m_strStopReason:s m_vOpRecords:a m_strSponsor:s";
// The tag is a nested document, so a request's order identifiers sit one level below its own keys.
const char* const kRequestKeys =
    "m_strInstrument:s m_tag:o m_price:d m_nDirection:i m_nOffsetFlag:i m_nHedgeFlag:i m_num:i "
    "m_cancelInterval:d m_startTime:i";
// The operator is stored as its number, so its letter is i like the plain integers.
const char* const kOpRecordKeys = "m_nOpId:i m_eOperator:i m_nTimeTag:i m_strUser:s m_strReason:s m_bIsGroup:b";
// Twenty keys, a count that the group test also checks on a fresh record.
const char* const kGroupKeys =
    "m_nGroupId:i m_vTasks:a m_nBusinessNum:i m_eStatus:i m_strMsg:s m_startTime:i m_endTime:i "
    "m_cencelTime:i m_strUser:s m_strNextUser:s m_strTerminator:s m_vUsers:a m_vUserIdentities:a "
    "m_strProjectName:s m_isGroupOrder:b m_isCloseAll:b m_strSource:s m_vOpRecords:a m_nOpIdCounter:i "
    "m_strSponsor:s";

// Values derive from i so that entries can be told apart after a round trip: i = 1 gives session
// 101, request 1001, "sys1" and price 71231.
CFtTaskRequest makeRequest(int i) {
    CFtTaskRequest r;
    r.m_strInstrument = "cu2501";
    r.m_tag.frontId = 1;
    r.m_tag.sessionId = 100 + i;
    r.m_tag.orderRef = i;
    r.m_tag.requestId = 1000 + i;
    r.m_tag.orderSysId = "sys" + std::to_string(i);
    r.m_price = 71230.0 + i;
    r.m_nDirection = '0';
    r.m_nOffsetFlag = '0';
    r.m_nHedgeFlag = '1';
    // Cycles through 1 to 5, so the quantity is never zero.
    r.m_num = i % 5 + 1;
    // Odd entries carry a real interval and even ones the unset marker, so a list of two or more
    // exercises both.
    r.m_cancelInterval = i % 2 ? 2.5 : utils::kUnsetDouble;
    r.m_startTime = 1700000000 + i;
    return r;
}

// The id also drives the time and the reason, so two records with different ids differ in three
// members.
CFtTaskOpRecord makeOp(int id, ETaskOperator op, const char* user, bool group) {
    CFtTaskOpRecord r;
    r.m_nOpId = id;
    r.m_eOperator = op;
    r.m_nTimeTag = 1700000000 + id;
    r.m_strUser = user;
    r.m_strReason = "原因" + std::to_string(id);
    r.m_bIsGroup = group;
    return r;
}

// Builds a task with the given numbers of requests and operation records; zero leaves that vector
// empty. Members not assigned here stay at their defaults, so round trips also cover unset values.
CFtTaskDetail makeTask(int taskId, int requests, int ops) {
    CFtTaskDetail t;
    t.m_accountInfo.m_nPlatformID = 1;
    t.m_accountInfo.m_nBrokerID = 9999;
    t.m_accountInfo.m_nAccountType = 0;
    t.m_accountInfo.m_strAccountID = "8001";
    t.m_accountInfo.m_strSubAccount = "s1";
    // Joins the account's key and the task id, so it has to come after the account members are
    // filled in.
    t.m_strTagKey = t.m_accountInfo.toKey() + kKeySeparator + std::to_string(taskId);
    t.m_nGroupId = 3;
    t.m_nTaskId = taskId;
    t.m_nTaskIndex = 1;
    t.m_nBusinessNum = 0;
    t.m_eStatus = TASK_RUNNING;
    t.m_strMsg = "执行中";
    t.m_param.m_eOperationType = OPT_OPEN_LONG;
    t.m_param.m_eOrderType = ORDER_FIRST_SHARE;
    t.m_param.m_ePriceType = PRICE_FIXED;
    t.m_param.m_dPrice = 71230.0;
    t.m_param.m_nHedgeFlag = '1';
    t.m_param.m_strMarket = "SHFE";
    t.m_param.m_strStockCode = "cu2501";
    t.m_param.m_dTotalNum = 10;
    t.m_startTime = 1700000000;
    for (int i = 0; i < requests; ++i) t.m_requests.push_back(makeRequest(i));
    // Ids start at 1, while the operator cycles through the codes 0 to 6. Seven or more records
    // therefore use each operator at least once.
    for (int i = 0; i < ops; ++i) t.m_vOpRecords.push_back(makeOp(i + 1, ETaskOperator(i % 7), "trader", false));
    t.m_strSponsor = "trader";
    return t;
}

}  // namespace

// A fresh record must write its complete key set, even for members nobody has assigned, and
// setMembers then lists those that hold something other than the unset value. Only the group's
// operation counter appears, because it has to start counting from 0.
TEST(TaskRecords, KeysTypesOrderAndConstructorValues) {
    struct Case {
        const char* name;
        BSONObj fresh;
        const char* keys;
        const char* setByCtor;
    };
    const Case cases[] = {
        {"CFtPlaceOrderParam", toDoc(CFtPlaceOrderParam()), kParamKeys, ""},
        {"CFtTaskDetail", toDoc(CFtTaskDetail()), kTaskKeys, ""},
        {"CFtTaskRequest", toDoc(CFtTaskRequest()), kRequestKeys, ""},
        {"CFtTaskOpRecord", toDoc(CFtTaskOpRecord()), kOpRecordKeys, ""},
        {"OrderTag", toDoc(OrderTag()), "frontId:i sessionId:i orderRef:i requestId:i orderSysId:s", ""},
        {"CFtTaskGroupDetail", toDoc(CFtTaskGroupDetail()), kGroupKeys, "m_nOpIdCounter=0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(signature(c.fresh), c.keys) << c.name;
        EXPECT_EQ(setMembers(c.fresh), c.setByCtor) << c.name;
    }
    // Nested documents are complete too, even inside a fresh parent.
    EXPECT_EQ(signature(toDoc(CFtTaskDetail())["m_param"].Obj()), kParamKeys);
    EXPECT_EQ(signature(toDoc(CFtTaskRequest())["m_tag"].Obj()),
              "frontId:i sessionId:i orderRef:i requestId:i orderSysId:s");
}

TEST(TaskRecords, EnumerationsWithoutValueStartUnsetAndKeepWhenAbsent) {
    // Read from a client document that lacks them, they hold 2147483647, never garbage.
    const CFtPlaceOrderParam p = fromDoc<CFtPlaceOrderParam>(BSONObj::fromJson(R"({"m_strStockCode": "cu2501"})"));
    // Enumerations are compared as integers because the unset value is not one of the named
    // enumerators.
    EXPECT_EQ(static_cast<int>(p.m_eOperationType), utils::kUnsetInt);
    EXPECT_EQ(static_cast<int>(p.m_eOrderType), utils::kUnsetInt);
    EXPECT_EQ(static_cast<int>(p.m_ePriceType), utils::kUnsetInt);
    EXPECT_EQ(static_cast<int>(fromDoc<CFtTaskOpRecord>(BSONObj()).m_eOperator), utils::kUnsetInt);
    EXPECT_EQ(static_cast<int>(CFtTaskDetail().m_eStatus), utils::kUnsetInt);
    EXPECT_EQ(static_cast<int>(CFtTaskGroupDetail().m_eStatus), utils::kUnsetInt);

    // A task read from a document without "m_eStatus" keeps the status it had.
    CFtTaskDetail t;
    // Gives the status a known value before reading, so that keeping it can be told from resetting
    // it to unset.
    t.m_eStatus = TASK_PAUSED;
    // The nested document is merged key by key as well: the operation type is taken, the price
    // type is converted from 2.0, and the absent order type stays unset.
    t.fromBson(BSONObj::fromJson(R"({"m_strMsg": "x", "m_param": {"m_eOperationType": 3, "m_ePriceType": 2.0}})"));
    EXPECT_EQ(t.m_eStatus, TASK_PAUSED);
    EXPECT_EQ(t.m_param.m_eOperationType, OPT_OPEN_SHORT);
    EXPECT_EQ(t.m_param.m_ePriceType, PRICE_LAST);
    EXPECT_EQ(static_cast<int>(t.m_param.m_eOrderType), utils::kUnsetInt);
}

// The overload is chosen by the enumeration's type, which also decides the key, so a caller passes
// only the value. Passing a plain integer would lose that information.
TEST(TaskRecords, EnumerationWritersAppendTheirOneKey) {
    struct Case {
        void (*write)(bson::BSONObjBuilder&);
        const char* json;
    };
    const Case cases[] = {
        {[](bson::BSONObjBuilder& b) { utils::writeField(b, OPT_OPEN_LONG_CLOSE_YESTERDAY_FIRST); },
         R"({ "m_eOperationType" : 13 })"},
        {[](bson::BSONObjBuilder& b) { utils::writeField(b, ORDER_WHOLE_ONCE); }, R"({ "m_eOrderType" : 3 })"},
        {[](bson::BSONObjBuilder& b) { utils::writeField(b, PRICE_OWN_BEST); }, R"({ "m_ePriceType" : 1 })"},
        {[](bson::BSONObjBuilder& b) { utils::writeField(b, TASK_ABNORMAL); }, R"({ "m_eStatus" : 9 })"},
        {[](bson::BSONObjBuilder& b) { utils::writeField(b, TASK_OP_ABANDON); }, R"({ "m_eOperator" : 6 })"},
    };
    // A new builder for each row means the JSON must hold exactly one key. The type check adds
    // that the value goes out as a 32-bit integer.
    for (const Case& c : cases) {
        bson::BSONObjBuilder b;
        c.write(b);
        const BSONObj doc = b.obj();
        EXPECT_EQ(doc.jsonString(), c.json);
        EXPECT_EQ(doc.firstElement().type(), bson::NumberInt);
    }
    // The operator codes 0 to 6.
    const ETaskOperator ops[] = {TASK_OP_ACCEPT, TASK_OP_REJECT, TASK_OP_RUN, TASK_OP_CANCEL,
                                 TASK_OP_PAUSE, TASK_OP_RESUME, TASK_OP_ABANDON};
    // The codes are what stored documents contain, so inserting or reordering enumerators would
    // change the meaning of existing data.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(static_cast<int>(ops[i]), i);
}

// Unset numbers are written out as the marker and not left out, so a reader must compare with it
// before using a value.
TEST(TaskRecords, FreshRequestAndOperationWriteUnsetNumbers) {
    const BSONObj r = toDoc(CFtTaskRequest());
    for (const char* key : {"m_nDirection", "m_nOffsetFlag", "m_nHedgeFlag", "m_num", "m_startTime"})
        EXPECT_EQ(r[key].Int(), utils::kUnsetInt) << key;
    for (const char* key : {"frontId", "sessionId", "orderRef", "requestId"})
        EXPECT_EQ(r["m_tag"].Obj()[key].Int(), utils::kUnsetInt) << key;
    EXPECT_EQ(r["m_tag"].Obj()["orderSysId"].String(), "");
    EXPECT_EQ(r["m_price"].Double(), utils::kUnsetDouble);
    EXPECT_EQ(r["m_cancelInterval"].Double(), utils::kUnsetDouble);
    const BSONObj op = toDoc(CFtTaskOpRecord());
    // A flag has no spare value to mean unset, so it starts as false.
    EXPECT_FALSE(op["m_bIsGroup"].Bool());
    EXPECT_EQ(op["m_nOpId"].Int(), utils::kUnsetInt);
    EXPECT_EQ(op["m_nTimeTag"].Int(), utils::kUnsetInt);
}

TEST(TaskRecords, KeptTaskTakesTheRequestCountOfTheDocument) {
    // Starts with more requests than the document holds, so both the shrinking and the reuse of
    // existing entries can be seen.
    CFtTaskDetail t = makeTask(42, 5, 3);
    const BSONObj two = toDoc(makeTask(42, 2, 0));
    // Entries read key by key: an item that lacks a key leaves the kept entry's member.
    bson::BSONObjBuilder b;
    {
        // The array builder writes into the outer builder's buffer. The inner scope closes it
        // before b.obj() is called, because the document cannot be finished while its subarray is
        // open.
        bson::BSONArrayBuilder items = b.subarrayStart("m_requests");
        items.append(two["m_requests"].Array()[0].Obj());
        items.append(BSONObj::fromJson(R"({"m_num": 9})"));
    }
    // The vector goes from 5 entries to 2, but the remaining entries are read in place instead of
    // being rebuilt.
    t.fromBson(b.obj());
    ASSERT_EQ(t.m_requests.size(), 2u);
    EXPECT_TRUE(t.m_requests[0] == makeRequest(0));
    EXPECT_EQ(t.m_requests[1].m_num, 9);
    // The second item holds only m_num, so the tag "sys1" comes from the entry that was already at
    // index 1. Clearing the vector before reading would lose it.
    EXPECT_EQ(t.m_requests[1].m_tag.orderSysId, "sys1");
    EXPECT_EQ(t.m_vOpRecords.size(), 3u);  // absent key: untouched
    EXPECT_EQ(signature(two["m_requests"].Array()[1].Obj()["m_tag"].Obj()),
              "frontId:i sessionId:i orderRef:i requestId:i orderSysId:s");
}

// A hundred of each makes array indexes reach two digits ("10" to "99"), so order must follow
// position and not the text order of the index keys.
TEST(TaskRecords, HundredRequestsAndOperationsRoundTrip) {
    const CFtTaskDetail t = makeTask(7, 100, 100);
    const BSONObj doc = toDoc(t);
    CFtTaskDetail back;
    back.fromBson(doc);
    EXPECT_TRUE(back == t);
    EXPECT_TRUE(toDoc(back) == doc);
    EXPECT_EQ(doc["m_requests"].Array().size(), 100u);
    EXPECT_EQ(doc["m_vOpRecords"].Array().size(), 100u);

    // Assignment replaces both vectors, whatever the target held.
    CFtTaskDetail target = makeTask(8, 3, 150);
    target = t;
    EXPECT_TRUE(target == t);

    // The stored task list: "tasks" of a vector of tasks, read back whole.
    bson::BSONObjBuilder b;
    // The task with empty vectors follows the large one, so leftovers from the first item would
    // show up in the second.
    utils::writeField(b, "tasks", std::vector<CFtTaskDetail>{t, makeTask(9, 0, 0)});
    std::vector<CFtTaskDetail> tasks;
    ASSERT_TRUE(utils::readField(b.obj(), "tasks", tasks));
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_TRUE(tasks[0] == t);
    EXPECT_EQ(tasks[1].m_nTaskId, 9);
}

// Covers both ways a task leaves the program here: inside a group and in a plain task list. Both
// writers must blank the password at whatever depth the account sits.
TEST(TaskRecords, StoredAndPushedTasksCarryNoPassword) {
    CFtTaskDetail t = makeTask(1, 1, 1);
    t.m_accountInfo.m_strPassword = "secret-pw";
    CFtTaskGroupDetail g;
    g.m_vTasks = {t};
    bson::BSONObjBuilder b;
    utils::writeField(b, g);
    utils::writeField(b, "tasks", std::vector<CFtTaskDetail>{t});
    const BSONObj doc = b.obj();
    // Searches the whole text, so a password at any nesting level would be found. The next check
    // shows that the key itself remains, with an empty value.
    EXPECT_EQ(doc.jsonString().find("secret-pw"), std::string::npos);
    EXPECT_EQ(doc["tasks"].Array()[0].Obj()["m_accountInfo"].Obj()["m_strPassword"].String(), "");
}

TEST(OrderTags, StoredArrayUnderItsKey) {
    OrderTag a, b;
    a.frontId = 1;
    a.sessionId = 2;
    a.orderRef = 3;
    a.requestId = 4;
    // The leading spaces belong to the identifier and must survive; trimming them would make the
    // comparison below fail.
    a.orderSysId = "  1234";
    bson::BSONObjBuilder builder;
    // Without a key argument this overload stores the tags under "orderTags". The second tag is
    // left unset to show that the marker values survive as well.
    utils::writeField(builder, std::vector<OrderTag>{a, b});
    const BSONObj doc = builder.obj();
    EXPECT_EQ(signature(doc), "orderTags:a");
    // Starts with five entries so that the reader has to shrink the vector to the two that were
    // stored.
    std::vector<OrderTag> back(5);
    ASSERT_TRUE(utils::readField(doc, "orderTags", back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[0] == a);
    EXPECT_TRUE(back[1] == b);
}

TEST(TaskGroup, WritesAllTwentyKeysAndReadsBack) {
    // Empty vectors still go out, as empty arrays.
    const BSONObj fresh = toDoc(CFtTaskGroupDetail());
    EXPECT_EQ(fresh.nFields(), 20);
    // Clients can rely on finding these arrays: an empty vector is neither skipped nor written as
    // null.
    for (const char* key : {"m_vTasks", "m_vUsers", "m_vUserIdentities", "m_vOpRecords"}) {
        EXPECT_EQ(fresh[key].type(), bson::Array) << key;
        EXPECT_TRUE(fresh[key].Obj().isEmpty()) << key;
    }

    CFtTaskGroupDetail g;
    g.m_nGroupId = 3;
    // One task with content and one with empty vectors, so both shapes pass through the group
    // writer.
    g.m_vTasks = {makeTask(11, 2, 1), makeTask(12, 0, 0)};
    g.m_nBusinessNum = 4;
    g.m_eStatus = TASK_WAITING;
    g.m_strMsg = "任务审批中, 当前处理者: lead";
    g.m_startTime = 1700000000;
    g.m_strUser = "trader";
    g.m_strNextUser = "lead";
    g.m_vUsers = {"trader", "lead"};
    g.m_vUserIdentities = {"下单员", "审批员"};
    g.m_strProjectName = "p1";
    g.m_isCloseAll = true;
    g.m_strSource = "止损";
    g.m_vOpRecords = {makeOp(1, TASK_OP_ACCEPT, "trader", true), makeOp(2, TASK_OP_RUN, "lead", true)};
    g.m_nOpIdCounter = 2;
    g.m_strSponsor = "trader";

    bson::BSONObjBuilder b;
    utils::writeField(b, g);  // the push's fixed key
    const BSONObj push = b.obj();
    EXPECT_EQ(signature(push), "taskGroup:o");
    const BSONObj doc = push["taskGroup"].Obj();
    EXPECT_EQ(signature(doc), kGroupKeys);
    // Compares the full text because the signature shows only that this is an array, not what it
    // holds or in which order.
    EXPECT_EQ(doc["m_vUsers"].toString(), R"({ "m_vUsers" : [ "trader", "lead" ] })");
    EXPECT_EQ(signature(doc["m_vTasks"].Array()[0].Obj()), kTaskKeys);
    EXPECT_EQ(signature(doc["m_vOpRecords"].Array()[1].Obj()), kOpRecordKeys);

    // The project's stored groups: an array of groups, read back as they were.
    bson::BSONObjBuilder stored;
    // The same key holds an array here but a single document in the push, so the two forms need
    // different readers. The fresh group added at the end checks that unset members survive too.
    utils::writeField(stored, "taskGroup", std::vector<CFtTaskGroupDetail>{g, CFtTaskGroupDetail()});
    std::vector<CFtTaskGroupDetail> groups;
    ASSERT_TRUE(utils::readField(stored.obj(), "taskGroup", groups));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_TRUE(groups[0] == g);
    EXPECT_TRUE(groups[1] == CFtTaskGroupDetail());
}

// Client-protocol parameters, server messages and the fixed keys of replies and pushes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RecordKit.h"
#include "records/ClientProtocol.h"

using namespace zaduviriv;
using bson::BSONObj;
using recordkit::fromDoc;
using recordkit::toDoc;

namespace {

// Calls the writer that takes no key, so the type of the value alone decides which key is written.
// The document holds nothing but what that writer appended, which lets callers count its fields.
template <class T>
BSONObj writeFixed(const T& value) {
    bson::BSONObjBuilder b;
    utils::writeField(b, value);
    return b.obj();
}

}  // namespace

TEST(ClientParams, ClientIdentityFromTheSyncParameter) {
    // The id comes as the double 7.0, which an int member accepts, and "x" matches no member and
    // is passed over without failing the read.
    BSONObj params = BSONObj::fromJson(R"({"client": {"m_nClientID": 7.0, "m_strUserName": "zhang", "x": 1}})");
    ClientInfo client;
    ASSERT_TRUE(utils::readField(params, "client", client));
    EXPECT_EQ(client.m_nClientID, 7);
    EXPECT_EQ(makeClientKey(client), "7____zhang");

    ClientInfo partial;
    ASSERT_TRUE(utils::readField(BSONObj::fromJson(R"({"client": {"m_strUserName": "li"}})"), "client", partial));
    // A key missing from the document leaves the member at its constructed value, so a missing id
    // shows as the unset number and not as 0.
    EXPECT_EQ(partial.m_nClientID, utils::kUnsetInt);
    // Text where a nested record is expected makes readField return false; no exception reaches
    // the caller.
    EXPECT_FALSE(utils::readField(BSONObj::fromJson(R"({"client": "zhang"})"), "client", partial));
}

TEST(ClientParams, BankTransferKeepsAnUnsetAmountAndRefusesWrongTypes) {
    CFtBankTransferParam noAmount = fromDoc<CFtBankTransferParam>(BSONObj::fromJson(
        R"({"m_nDirection": 1, "m_strBankID": "1", "m_strBankPassword": "bank-pw", "m_strFundPassword": "fund-pw"})"));
    // The unset double tells "no amount given" apart from an amount of 0. Code that uses the
    // amount has to compare with it first.
    EXPECT_EQ(noAmount.m_dAmount, utils::kUnsetDouble);
    EXPECT_EQ(noAmount.m_nDirection, 1);
    EXPECT_EQ(noAmount.m_strBankPassword, "bank-pw");
    // The JSON integer 5000 is accepted for a double member; numbers are converted between numeric
    // types on reading.
    EXPECT_EQ(fromDoc<CFtBankTransferParam>(BSONObj::fromJson(R"({"m_dAmount": 5000})")).m_dAmount, 5000.0);

    CFtBankTransferParam wrong;
    // A password given as a number is refused, not turned into text. The target is not rolled back
    // on failure, so after a false return it may be partly filled and should not be used as a
    // complete request.
    EXPECT_FALSE(utils::readField(BSONObj::fromJson(R"({"p": {"m_strBankID": "2", "m_strBankPassword": 123456}})"),
                                  "p", wrong));
    EXPECT_EQ(wrong.m_strBankID, "2");  // read before the failure

    CFtBankAccountParam account = fromDoc<CFtBankAccountParam>(BSONObj::fromJson(
        R"({"m_strBankID": "1", "m_strBankBranchID": "01", "m_strBankPassword": "b", "m_strFundPassword": "f"})"));
    EXPECT_EQ(account.m_strFundPassword, "f");

    // Should a parameter ever be written (a log, a copy in a reply), its passwords stay out.
    for (const BSONObj& doc : {toDoc(noAmount, utils::Secrets::Blank), toDoc(account, utils::Secrets::Blank)}) {
        // Blanking empties the value of a password member on writing; noAmount itself still holds
        // "bank-pw" and "fund-pw", since the writer works on the document and not on the record.
        EXPECT_EQ(doc["m_strBankPassword"].String(), "");
        EXPECT_EQ(doc["m_strFundPassword"].String(), "");
    }
}

TEST(ClientParams, TaskGroupEntriesReadAccountsWeightsAndTaskParameters) {
    // The first entry fills accounts, weights and order parameters but has no positionType; the
    // second has a positionType and an empty weights array but neither account nor param. Between
    // them they cover present, empty and absent keys.
    BSONObj params = BSONObj::fromJson(R"({"params": [
      {"account": [{"m_nPlatformID": 1, "m_strAccountID": "8001"}, {"m_nPlatformID": 1, "m_strAccountID": "8002"}],
       "weights": [1, 2.7],
       "param": {"m_eOperationType": 3, "m_strStockCode": "cu2501", "m_dTotalNum": 10}},
      {"positionType": 1, "weights": []}]})");
    std::vector<CFtTaskGroupParam> entries;
    ASSERT_TRUE(utils::readField(params, "params", entries));
    ASSERT_EQ(entries.size(), 2u);
    const CFtTaskGroupParam& first = entries[0];
    ASSERT_EQ(first.account.size(), 2u);
    EXPECT_EQ(first.account[1].m_strAccountID, "8002");
    // Numbers inside an int vector are cut towards zero as single int members are, so 2.7 becomes
    // 2 and not 3.
    EXPECT_EQ(first.weights, (std::vector<int>{1, 2}));
    EXPECT_EQ(first.positionType, utils::kUnsetInt);
    EXPECT_EQ(first.param.m_eOperationType, OPT_OPEN_SHORT);
    EXPECT_EQ(first.param.m_dTotalNum, 10.0);
    // The nested param document was present but lacked this key, so the member stays unset while
    // its neighbours are filled.
    EXPECT_EQ(first.param.m_eOrderType, utils::kUnsetInt);

    const CFtTaskGroupParam& second = entries[1];
    EXPECT_EQ(second.positionType, 1);
    EXPECT_TRUE(second.account.empty());
    // With no "param" key the nested record stays as constructed, which means unset numbers and
    // not zeros.
    EXPECT_TRUE(second.param == CFtPlaceOrderParam());
    EXPECT_EQ(second.param.m_ePriceType, utils::kUnsetInt);
}

TEST(ServerMsg, FreshWritesUnsetAndStoredListsRoundTrip) {
    // Unset numbers are written out as 2147483647 and empty texts as "", so a reader finds every
    // key of the message. Comparing the JSON text also fixes the order of the keys.
    EXPECT_EQ(toDoc(CFtServerMsg()).jsonString(),
              BSONObj::fromJson(R"({"msgLevel": 2147483647, "msgTime": 2147483647, "projectName": "",
                                    "msgContent": ""})").jsonString());

    CFtServerMsg msg;
    msg.msgLevel = 2;
    msg.msgTime = 1735689600;
    msg.projectName = "alpha";
    msg.msgContent = "账户资金不足";  // GBK bytes, kept as they are
    BSONObj pushed = writeFixed(msg);
    EXPECT_EQ(pushed.nFields(), 1);
    EXPECT_TRUE(fromDoc<CFtServerMsg>(pushed["msg"].Obj()) == msg);

    std::vector<CFtServerMsg> stored{msg, CFtServerMsg()};
    BSONObj list = writeFixed(stored);
    // Starts with five entries to show that reading replaces the length: the vector shrinks to the
    // two stored messages and nothing is appended after old ones.
    std::vector<CFtServerMsg> back(5);
    ASSERT_TRUE(utils::readField(list, "content", back));
    EXPECT_EQ(back, stored);
}

TEST(ClientReplies, FixedKeysAndEmptyArraysStillWritten) {
    LoginResponse login;
    login.TradingDay = "20250102";
    login.FrontID = 3;
    CommissionRateDetail rate;
    rate.InstrumentID = "cu2501";
    ExchangeDetail shfe;
    shfe.ExchangeID = "SHFE";
    CFtOrderDetail order;
    order.m_strOrderRef = "12";
    order.m_accountInfo.m_strPassword = "pw";  // pushes carry the account, never its password
    CFtDealDetail deal;
    CFtPositionDetail position;
    CFtDealStatics dealStatics;
    CFtPositionStatics positionStatics;

    struct Case {
        const char* key;
        BSONObj written;
        BSONObj expectedValue;  // the record's own document; empty for arrays checked by size
        // -1 marks a single record, compared with expectedValue; 0 or more marks an array and
        // gives its expected length, so an empty array is still checked for being written.
        int items;
    };
    // Several types share a key: "deal" and "position" each serve a detail and a statics record,
    // and "content" serves several lists. Two such values written into one builder would therefore
    // repeat the key.
    const Case cases[] = {
        {"response", writeFixed(login), toDoc(login), -1},
        {"commisstion", writeFixed(rate), toDoc(rate), -1},
        {"order", writeFixed(order), toDoc(order, utils::Secrets::Blank), -1},
        {"deal", writeFixed(deal), toDoc(deal, utils::Secrets::Blank), -1},
        {"position", writeFixed(position), toDoc(position, utils::Secrets::Blank), -1},
        {"deal", writeFixed(dealStatics), toDoc(dealStatics, utils::Secrets::Blank), -1},
        {"position", writeFixed(positionStatics), toDoc(positionStatics, utils::Secrets::Blank), -1},
        {"exchanges", writeFixed(std::vector<ExchangeDetail>{shfe, shfe}), BSONObj(), 2},
        {"instruments", writeFixed(std::vector<InstrumentDetail>{}), BSONObj(), 0},
        {"content", writeFixed(std::vector<BankDetail>{}), BSONObj(), 0},
        {"content", writeFixed(std::vector<SettlementDetail>(1)), BSONObj(), 1},
        {"content", writeFixed(std::vector<CFtServerMsg>{}), BSONObj(), 0},
        {"content", writeFixed(std::vector<CFtDealStatics>{}), BSONObj(), 0},
        {"content", writeFixed(std::vector<CFtPositionStatics>(2)), BSONObj(), 2},
        {"content", writeFixed(std::vector<InstrumentExpireDetail>(3)), BSONObj(), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written.jsonString());
        ASSERT_EQ(c.written.nFields(), 1);
        bson::BSONElement e = c.written[c.key];
        if (c.items < 0) {
            // The type is asserted before Obj() is called, so a wrong shape ends the test with a
            // clear message.
            ASSERT_EQ(e.type(), bson::Object);
            EXPECT_TRUE(e.Obj() == c.expectedValue);
        } else {
            ASSERT_EQ(e.type(), bson::Array);
            // The items of a BSON array are stored as its fields, so the field count is the
            // array's length.
            EXPECT_EQ(e.Obj().nFields(), c.items);
        }
    }
    std::vector<ExchangeDetail> exchanges;
    // Index 7 is the "exchanges" row, counted from 0; a row inserted above it in the table shifts
    // this index.
    ASSERT_TRUE(utils::readField(cases[7].written, "exchanges", exchanges));
    EXPECT_EQ(exchanges[1].ExchangeID, "SHFE");
}

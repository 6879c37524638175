// The user's trading configuration on the wire: the whole uploaded document read and written back
// byte for byte, the defaults of map values and fresh records, map order and map merging.
#include <gtest/gtest.h>

#include <string>

#include "RecordKit.h"
#include "records/TradeConfig.h"

using namespace zaduviriv;
using bson::BSONObj;
using recordkit::fromDoc;
using recordkit::toDoc;

namespace {

// The value that an absent integer holds, 2147483647 in the JSON below. Code using a limit has to
// test for it first, or it would pass for a very high real limit.
constexpr int kUnset = utils::kUnsetInt;
// The same marker for doubles, written as 1.7976931348623157e+308 in the JSON. It must come back
// bit for bit to be recognised, so its printed digits matter.
constexpr double kUnsetD = utils::kUnsetDouble;

// Two accounts, two account configurations with compliance, stop-loss and order settings, two
// groups and one broker with trade and quote lines: every key present, in the order the writers
// use, maps in ascending key order, unset numbers as a client echoes them.
const char* const kRealisticConfig = R"({
 "accounts": [
  {"m_nPlatformID": 1, "m_nBrokerID": 9999, "m_nAccountType": 0, "m_strAccountID": "8001",
   "m_strPassword": "pw-8001", "m_strAccountName": "main", "m_strSubAccount": ""},
  {"m_nPlatformID": 1, "m_nBrokerID": 9999, "m_nAccountType": 1, "m_strAccountID": "8001",
   "m_strPassword": "pw-8001", "m_strAccountName": "desk", "m_strSubAccount": "s1"}
 ],
 "accountConfigs": [
  {"m_strIdcName": "telecom", "m_strQuoteIdcName": "quote-a", "m_eAuthType": 1, "m_strAuthID": "auth",
   "m_strSubAccountID": "", "m_strAlias": "main account", "m_dInitMoney": 1000000.0,
   "m_dOtherBalance": 2500.5, "m_nTradingWeight": 3, "m_strOpenDate": "20240102",
   "m_compliance": {
    "m_mapSingleProduct": ["cu", ["cu2501", "cu2502"], "rb", []],
    "m_bAllowAllInstruments": false,
    "m_vMultiProduct": [{"m_strCode1": "cu", "m_strCode2": "al", "m_eRestriction": 0},
                        {"m_strCode1": "rb", "m_strCode2": "hc", "m_eRestriction": 1}],
    "m_tradeComplianceMap": [
     "cu", {"m_strProductID": "cu", "m_bEnabled": true, "m_nMaxWithdraw": 100, "m_nWarnWithdraw": 80,
            "m_nMaxOpen": 50, "m_nWarnOpen": 40, "m_nMaxPosition": 20, "m_nWarnPosition": 15},
     "rb", {"m_strProductID": "rb", "m_bEnabled": false, "m_nMaxWithdraw": 2147483647,
            "m_nWarnWithdraw": 2147483647, "m_nMaxOpen": 10, "m_nWarnOpen": 2147483647,
            "m_nMaxPosition": 2147483647, "m_nWarnPosition": 2147483647}],
    "m_bForbidTrade": false, "m_dBalanceValue": 500000.0,
    "m_marginRateLimits": [
     {"m_dBalanceThreshold": 0.0, "m_eMarginDenominator": 0, "m_dMarginRate": 0.8},
     {"m_dBalanceThreshold": 2000000.0, "m_eMarginDenominator": 1, "m_dMarginRate": 0.6}],
    "m_bCheckParentRule": true},
   "m_stopLoss": {
    "m_bAccordToProcess": true, "m_bEnableMinCapital": true, "m_dMinCapital": 800000.0,
    "m_dMinCapitalHintRate": 0.9,
    "m_instrumentStopLossMap": [
     "cu2501", {"m_bEnabled": true, "m_strCode": "cu2501", "m_dMaxLoss": 20000.0, "m_bStopYesterday": true,
                "m_opSetting": {"m_dFloatPrice": 2.0, "m_dSingleFloatPrice": 1.0, "m_dTransactionQuantity": 3.0,
                                "m_dSingleOrderQuantity": 1.0, "m_dPlaceOrderInterval": 2.0,
                                "m_dWithdrawOrderInterval": 4.0, "m_dFirstPlaceRatio": 0.5,
                                "m_dFirstWithdrawInterval": 6.0, "m_nOrderType": 2, "m_nPriceType": 1,
                                "m_dFixPrice": 71230.0}},
     "rb2505", {"m_bEnabled": false, "m_strCode": "rb2505", "m_dMaxLoss": 1.7976931348623157e+308,
                "m_bStopYesterday": false,
                "m_opSetting": {"m_dFloatPrice": 10.0, "m_dSingleFloatPrice": 0.0, "m_dTransactionQuantity": 1.0,
                                "m_dSingleOrderQuantity": 2.0, "m_dPlaceOrderInterval": 3.0,
                                "m_dWithdrawOrderInterval": 5.0, "m_dFirstPlaceRatio": 0.0,
                                "m_dFirstWithdrawInterval": 5.0, "m_nOrderType": 1, "m_nPriceType": 0,
                                "m_dFixPrice": 0.0}}]},
   "m_bEnable": true},
  {"m_strIdcName": "unicom", "m_strQuoteIdcName": "quote-a", "m_eAuthType": 2, "m_strAuthID": "",
   "m_strSubAccountID": "s1", "m_strAlias": "", "m_dInitMoney": 300000.0,
   "m_dOtherBalance": 1.7976931348623157e+308, "m_nTradingWeight": 2147483647, "m_strOpenDate": "",
   "m_compliance": {"m_mapSingleProduct": [], "m_bAllowAllInstruments": true, "m_vMultiProduct": [],
                    "m_tradeComplianceMap": [], "m_bForbidTrade": true,
                    "m_dBalanceValue": 1.7976931348623157e+308, "m_marginRateLimits": [],
                    "m_bCheckParentRule": false},
   "m_stopLoss": {"m_bAccordToProcess": false, "m_bEnableMinCapital": false,
                  "m_dMinCapital": 1.7976931348623157e+308, "m_dMinCapitalHintRate": 1.7976931348623157e+308,
                  "m_instrumentStopLossMap": []},
   "m_bEnable": false}
 ],
 "groups": [
  {"m_strName": "alpha",
   "m_accounts": [{"m_nPlatformID": 1, "m_nBrokerID": 9999, "m_nAccountType": 0, "m_strAccountID": "8001",
                   "m_strPassword": "pw-8001", "m_strAccountName": "main", "m_strSubAccount": ""},
                  {"m_nPlatformID": 1, "m_nBrokerID": 9999, "m_nAccountType": 1, "m_strAccountID": "8001",
                   "m_strPassword": "pw-8001", "m_strAccountName": "desk", "m_strSubAccount": "s1"}],
   "m_weights": ["1____9999____0____8001____", 2, "1____9999____1____8001____s1", 1]},
  {"m_strName": "beta",
   "m_accounts": [{"m_nPlatformID": 1, "m_nBrokerID": 9999, "m_nAccountType": 1, "m_strAccountID": "8001",
                   "m_strPassword": "pw-8001", "m_strAccountName": "desk", "m_strSubAccount": "s1"}],
   "m_weights": ["1____9999____1____8001____s1", 1]}
 ],
 "brokers": [
  {"m_nPlatformId": 1, "m_nBrokerId": 9999, "m_strBrokerName": "Simulated futures",
   "m_strBrokerAbbr": "SIM", "m_strLogo": "sim.png",
   "m_mapTradeLines": ["telecom", ["tcp://127.0.0.1:41205", "tcp://127.0.0.1:41206"],
                       "unicom", ["tcp://127.0.0.1:41207"]],
   "m_mapQuoteLines": ["quote-a", ["tcp://127.0.0.1:41213"]]}
 ]
})";

// Uses the writer meant for the user's own configuration, which keeps passwords. That is why its
// output can be compared with the uploaded text in full.
BSONObj writeConfig(const CFtTradeConfig& c) {
    bson::BSONObjBuilder b;
    writeTradeConfig(b, c);
    return b.obj();
}

// Returns an empty string on success and otherwise the record's name with what went wrong, so one
// loop can check many types and still name the one that failed.
template <class R>
std::string sampleRoundTrip() {
    BSONObj sample = recordkit::sampleDoc(R::fieldTable(), 1);
    R r = fromDoc<R>(sample);
    // On a mismatch the whole written document goes into the message, since a key or value that
    // differs is hard to guess from the name alone.
    if (!(toDoc(r) == sample)) return std::string(R::fieldTable().recordName()) + ": " + toDoc(r).jsonString();
    R copy = r;
    // The copy must equal the source and differ from a fresh record. The second half catches a
    // comparison that returns true for everything.
    if (!(copy == r) || copy == R()) return std::string(R::fieldTable().recordName()) + ": copy";
    return "";
}

}  // namespace

// Covers nesting, maps, empty containers and unset markers in one document, where an error in one
// writer shows up as a difference in the text.
TEST(TradeConfig, RealisticConfigurationRoundTripsByteForByte) {
    const BSONObj sent = BSONObj::fromJson(kRealisticConfig);
    // Stops at once if the text gave an empty document, since the later checks would then fail for
    // a misleading reason.
    ASSERT_FALSE(sent.isEmpty());
    const CFtTradeConfig c = fromDoc<CFtTradeConfig>(sent);

    // The sizes are asserted rather than expected because the lines below index into these
    // vectors, and a short one would be read out of bounds.
    ASSERT_EQ(c.accounts.size(), 2u);
    ASSERT_EQ(c.accountConfigs.size(), 2u);
    ASSERT_EQ(c.groups.size(), 2u);
    ASSERT_EQ(c.brokers.size(), 1u);
    const CFtAccountConfig& first = c.accountConfigs[0];
    // Maps travel as flat arrays of alternating keys and values, so "cu" is followed by its own
    // array of two codes, while "rb" has an empty one.
    EXPECT_EQ(first.m_compliance.m_mapSingleProduct.at("cu").size(), 2u);
    EXPECT_EQ(first.m_compliance.m_vMultiProduct[1].m_eRestriction, RESTRICTION_SAME_SIDE);
    EXPECT_EQ(first.m_compliance.m_tradeComplianceMap.at("rb").m_nMaxOpen, 10);
    EXPECT_EQ(first.m_stopLoss.m_instrumentStopLossMap.at("cu2501").m_opSetting.m_dFixPrice, 71230.0);
    // The second configuration sends the marker itself, which must be kept as unset and not
    // treated as a weight.
    EXPECT_EQ(c.accountConfigs[1].m_nTradingWeight, kUnset);
    EXPECT_FALSE(c.accountConfigs[1].m_bEnable);
    // The key joins platform, broker, account type, account id and sub-account. An empty
    // sub-account still leaves its separator at the end, and dropping it would make the lookup
    // fail.
    EXPECT_EQ(c.groups[0].m_weights.at("1____9999____0____8001____"), 2);
    EXPECT_EQ(c.brokers[0].m_mapTradeLines.at("telecom")[1], "tcp://127.0.0.1:41206");

    const BSONObj written = writeConfig(c);
    // Equal text means that key order and number formatting also match, which comparing the
    // records alone would not show. It holds only because the sample lists its map keys in
    // ascending order, as the writers do.
    EXPECT_EQ(written.jsonString(), sent.jsonString());
    EXPECT_TRUE(written == sent);
    EXPECT_TRUE(fromDoc<CFtTradeConfig>(written) == c);

    // Only the user's own configuration carries the passwords; the plain writer blanks them all.
    BSONObj blank = toDoc(c, utils::Secrets::Blank);
    // A blanked document is still readable, so its passwords come back as empty strings and not as
    // errors.
    CFtTradeConfig noPasswords = fromDoc<CFtTradeConfig>(blank);
    EXPECT_EQ(noPasswords.accounts[1].m_strPassword, "");
    EXPECT_EQ(noPasswords.groups[0].m_accounts[0].m_strPassword, "");
    // Accounts appear both at the top level and inside groups, so searching the text covers each
    // place a password could remain.
    EXPECT_EQ(blank.jsonString().find("pw-8001"), std::string::npos);
}

// The large sample fills only some of these records, so here each type is also filled from its own
// table. The results are fault texts, and an empty one means the type passed.
TEST(TradeConfig, EveryRecordRoundTripsThroughItsTable) {
    for (const std::string& fault :
         {sampleRoundTrip<CFtBrokerInfo>(), sampleRoundTrip<CFtAccountConfig>(), sampleRoundTrip<CFtTradeCompliance>(),
          sampleRoundTrip<CFtMultiProductRule>(), sampleRoundTrip<CFtProductCompliance>(),
          sampleRoundTrip<CFtMarginRateLimit>(), sampleRoundTrip<CFtStopLossSetting>(),
          sampleRoundTrip<CFtInstrumentStopLoss>(), sampleRoundTrip<CFtOrderOpSetting>(),
          sampleRoundTrip<CFtAccountGroupConfig>(), sampleRoundTrip<CFtProjectConfig>(),
          sampleRoundTrip<CFtTradeConfig>()})
        EXPECT_EQ(fault, "");
}

TEST(TradeConfig, FreshRecordsHoldTheirDefaults) {
    // These defaults reach users through map values and nested settings that a client leaves
    // incomplete, so changing one changes how such orders are placed.
    const CFtOrderOpSetting op;
    // A setting embedded in a stop-loss entry must start out exactly like a standalone one.
    EXPECT_EQ(toDoc(op).jsonString(), toDoc(CFtInstrumentStopLoss().m_opSetting).jsonString());
    // Matched by position with the array below. On failure the index printed identifies the
    // member: 5, for example, is the withdraw interval, with default 5.0.
    const double expected[] = {10.0, 0.0, 1.0, 2.0, 3.0, 5.0, 0.0, 5.0};
    const double actual[] = {op.m_dFloatPrice,          op.m_dSingleFloatPrice,     op.m_dTransactionQuantity,
                             op.m_dSingleOrderQuantity, op.m_dPlaceOrderInterval,   op.m_dWithdrawOrderInterval,
                             op.m_dFirstPlaceRatio,     op.m_dFirstWithdrawInterval};
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(actual[i], expected[i]) << i;
    EXPECT_EQ(op.m_nOrderType, 1);
    EXPECT_EQ(op.m_nPriceType, 0);
    EXPECT_EQ(op.m_dFixPrice, 0.0);

    // Read from an empty document: the constructor values stay.
    const CFtAccountConfig config = fromDoc<CFtAccountConfig>(BSONObj());
    // An account configuration without this key counts as enabled, unlike the compliance and
    // stop-loss flags below, which start out false.
    EXPECT_TRUE(config.m_bEnable);
    EXPECT_EQ(config.m_eAuthType, 1);
    EXPECT_EQ(config.m_dInitMoney, kUnsetD);
    EXPECT_EQ(config.m_nTradingWeight, kUnset);
    // The flags are joined with "or", so one that starts out true is enough to fail the check.
    EXPECT_FALSE(config.m_compliance.m_bAllowAllInstruments || config.m_compliance.m_bForbidTrade ||
                 config.m_compliance.m_bCheckParentRule);
    EXPECT_EQ(config.m_compliance.m_dBalanceValue, kUnsetD);
    EXPECT_FALSE(config.m_stopLoss.m_bAccordToProcess || config.m_stopLoss.m_bEnableMinCapital);
    EXPECT_TRUE(CFtProductCompliance().m_bEnabled);

    // Enumerations the client leaves out start unset rather than undefined.
    std::vector<CFtMultiProductRule> rules;
    std::vector<CFtMarginRateLimit> limits;
    // Reads through a vector because its items are created by the reader, so this shows what a
    // rule holds when the client omits the restriction.
    ASSERT_TRUE(utils::readField(BSONObj::fromJson(R"({"r": [{"m_strCode1": "cu"}]})"), "r", rules));
    ASSERT_TRUE(utils::readField(BSONObj::fromJson(R"({"r": [{"m_dMarginRate": 0.5}]})"), "r", limits));
    EXPECT_EQ(rules[0].m_eRestriction, kUnset);
    EXPECT_EQ(limits[0].m_eMarginDenominator, kUnset);

    const CFtProjectConfig project;
    // The index starts at -1 and not at the usual unset marker, so code looking for a project
    // without a place must compare with -1.
    EXPECT_EQ(project.m_nIndex, -1);
    EXPECT_EQ(project.m_nStatus, 0);
    EXPECT_EQ(project.m_nOffLineRule, 1);
}

// A map entry is created with its record's defaults and then overlaid with the keys that were
// sent. Starting from zeroed values would turn each missing limit into a limit of 0.
TEST(TradeConfig, MapValuesStartFromTheDefaultsOfTheirRecords) {
    CFtTradeCompliance compliance = fromDoc<CFtTradeCompliance>(
        BSONObj::fromJson(R"({"m_tradeComplianceMap": ["cu", {"m_nMaxOpen": 30}]})"));
    // A reference into the map, valid only while compliance lives and the entry stays.
    const CFtProductCompliance& cu = compliance.m_tradeComplianceMap.at("cu");
    EXPECT_TRUE(cu.m_bEnabled);
    EXPECT_EQ(cu.m_nMaxOpen, 30);
    for (int limit : {cu.m_nMaxWithdraw, cu.m_nWarnWithdraw, cu.m_nWarnOpen, cu.m_nMaxPosition, cu.m_nWarnPosition})
        EXPECT_EQ(limit, kUnset);

    CFtStopLossSetting stopLoss =
        fromDoc<CFtStopLossSetting>(BSONObj::fromJson(R"({"m_instrumentStopLossMap": ["cu2501", {}]})"));
    // An empty document still creates the entry, so the key's presence alone says that the client
    // listed the instrument.
    const CFtInstrumentStopLoss& sl = stopLoss.m_instrumentStopLossMap.at("cu2501");
    EXPECT_FALSE(sl.m_bEnabled);
    EXPECT_EQ(sl.m_dMaxLoss, kUnsetD);
    EXPECT_TRUE(sl.m_opSetting == CFtOrderOpSetting());
    EXPECT_EQ(sl.m_opSetting.m_dFloatPrice, 10.0);

    // Lines: a name, its addresses, a second name with none; a trailing name is dropped.
    for (const char* lines : {R"(["a", ["x:1", "x:2"], "b", []])", R"(["a", ["x:1", "x:2"], "b", [], "c"])"}) {
        // Both forms must give the same two names. In the second, "c" is a fifth element with no
        // value after it, so it forms no pair and is left out without failing the read.
        CFtBrokerInfo broker =
            fromDoc<CFtBrokerInfo>(BSONObj::fromJson(std::string(R"({"m_mapTradeLines": )") + lines + "}"));
        ASSERT_EQ(broker.m_mapTradeLines.size(), 2u) << lines;
        EXPECT_EQ(broker.m_mapTradeLines.at("a"), (std::vector<std::string>{"x:1", "x:2"}));
        // A name with no addresses remains in the map with an empty list, which is different from
        // a name that is absent.
        EXPECT_TRUE(broker.m_mapTradeLines.at("b").empty());
        EXPECT_EQ(broker.m_nBrokerId, kUnset);
    }
}

TEST(TradeConfig, MapsAreWrittenInAscendingKeyOrder) {
    // The names arrive unsorted and "a" comes twice. The first "a" wins, because a key already in
    // the map is not overwritten, so "ignored" must not appear in the output.
    CFtBrokerInfo broker = fromDoc<CFtBrokerInfo>(BSONObj::fromJson(
        R"({"m_mapQuoteLines": ["z", ["q:3"], "a", ["q:1"], "m", ["q:2"], "a", ["ignored"]]})"));
    // BSON stores an array as a document keyed "0", "1" and so on, so viewing it this way lets the
    // expectation spell out each position.
    BSONObj lines = toDoc(broker)["m_mapQuoteLines"].Obj();
    EXPECT_EQ(lines.jsonString(), BSONObj::fromJson(R"({"0": "a", "1": ["q:1"], "2": "m", "3": ["q:2"],
                                                        "4": "z", "5": ["q:3"]})").jsonString());

    CFtAccountGroupConfig group;
    // Filled in descending order so that the sorted output cannot come from insertion order.
    group.m_weights = {{"b", 2}, {"a", 1}};
    BSONObj weights = toDoc(group)["m_weights"].Obj();
    // Pairs lie flat: position 0 holds "a", 1 its weight, 2 "b" and 3 its weight. So names are at
    // even positions and weights at odd ones.
    EXPECT_EQ(weights["0"].String(), "a");
    EXPECT_EQ(weights["1"].type(), bson::NumberInt);
    EXPECT_EQ(weights["2"].String(), "b");
}

// A caller that wants the document's map alone has to clear the member before reading; otherwise
// old entries stay and win over new values.
TEST(TradeConfig, MapReadersAddWithoutClearing) {
    CFtAccountGroupConfig group;
    group.m_weights = {{"kept", 5}, {"shared", 7}};
    // "shared" already exists, so its 7 is kept over the 1 that was sent. "new" is added, with 2.7
    // cut to 2, and "kept" is untouched because the document does not mention it.
    group.fromBson(BSONObj::fromJson(R"({"m_weights": ["shared", 1, "new", 2.7]})"));
    EXPECT_EQ(group.m_weights, (CFtWeightMap{{"kept", 5}, {"new", 2}, {"shared", 7}}));

    // A key that is no text fails the reading; the pairs before it are in.
    CFtWeightMap weights;
    // The pair "a", 1 is read before the number 3 turns up where a key should be. A failed read
    // therefore leaves the map partly filled, and callers must not assume that it is unchanged.
    EXPECT_FALSE(utils::readField(BSONObj::fromJson(R"({"w": ["a", 1, 3, 4]})"), "w", weights));
    EXPECT_EQ(weights, (CFtWeightMap{{"a", 1}}));
    // The key is valid here, but its value is text where an array of addresses is needed. Inside a
    // record this failure becomes an exception.
    EXPECT_THROW(fromDoc<CFtBrokerInfo>(BSONObj::fromJson(R"({"m_mapTradeLines": ["a", "x:1"]})")),
                 bson::BSONException);
}

// A project has more members than a group, so the conversion must copy the name, accounts and
// weights and leave the rest as a fresh project has them.
TEST(ProjectConfig, FromGroupCopiesTheGroupAndDefaultsTheRest) {
    CFtAccountGroupConfig group;
    group.m_strName = "alpha";
    // The first account keeps its defaults and the second is filled, so copying has to preserve
    // both position and content.
    group.m_accounts.resize(2);
    group.m_accounts[1].m_strAccountID = "8001";
    group.m_accounts[1].m_strPassword = "pw";
    group.m_weights["1____9999____0____8001____"] = 3;
    CFtProjectConfig project = CFtProjectConfig::fromGroup(group);
    EXPECT_EQ(project.m_strName, "alpha");
    EXPECT_TRUE(project.m_accounts == group.m_accounts);
    EXPECT_EQ(project.m_weights, group.m_weights);
    // Built from a fresh project plus the three copied members. Equality then shows that fromGroup
    // set nothing else, and no list of the other defaults is needed.
    CFtProjectConfig expected;
    expected.m_strName = project.m_strName;
    expected.m_accounts = project.m_accounts;
    expected.m_weights = project.m_weights;
    EXPECT_TRUE(project == expected);
    EXPECT_EQ(project.m_nIndex, -1);
}

// Three enumerations go into one builder without naming a key. As the type selects the key, they
// do not collide, and the order of the calls becomes the order of the document.
TEST(TradeConfig, EnumerationWritersAppendTheirOneKey) {
    bson::BSONObjBuilder b;
    utils::writeField(b, RESTRICTION_SAME_SIDE);
    utils::writeField(b, MARGIN_OF_OWN_BALANCE);
    utils::writeField(b, AUTH_TYPE_DEFAULT);
    EXPECT_EQ(b.obj().jsonString(),
              BSONObj::fromJson(R"({"m_eRestriction": 1, "m_eMarginDenominator": 0, "m_eAuthType": 1})").jsonString());
}

// The field helper families on their own: numeric leniency, type errors, vectors, maps,
// enumeration writers, constructor values and secrets through nested records.
#include <gtest/gtest.h>

#include "RecordKit.h"
#include "TestRecords.h"
#include "records/ExchangeRecords.h"

using bson::BSONObj;
using recordkit::fromDoc;
using recordkit::toDoc;
using recordtest::TestInit;
using recordtest::TestMix;
using zaduviriv::CAccountInfo;
using zaduviriv::InstrumentDetail;

namespace {

BSONObj json(const char* text) { return BSONObj::fromJson(text); }

}  // namespace

TEST(ReadField, IntReadsEveryNumberAndZeroForOtherTypes) {
    bson::BSONObjBuilder b;
    b.append("i32", -7).append("i64", (1LL << 32) + 5).append("dbl", 12.9).append("neg", -12.9);
    b.append("text", "12").append("flag", true).appendNull("null");
    BSONObj doc = b.obj();
    // The 64-bit value 4294967301 keeps its low 32 bits and gives 5; doubles are cut towards zero,
    // so -12.9 gives -12. Text, flags and null give 0, even the text "12".
    const std::pair<const char*, int> cases[] = {{"i32", -7}, {"i64", 5},  {"dbl", 12},  {"neg", -12},
                                                 {"text", 0}, {"flag", 0}, {"null", 0}};
    for (const auto& [key, expected] : cases) {
        // Starting from 99 shows that the 0 for a non-number is really written. A true result
        // therefore means that the key was present, not that it held a number.
        int out = 99;
        EXPECT_TRUE(utils::readField(doc, key, out)) << key;
        EXPECT_EQ(out, expected) << key;
    }
    int untouched = 99;
    // An absent key is the one case here where an int read returns false, and the target keeps its
    // value. Callers rely on this to keep defaults.
    EXPECT_FALSE(utils::readField(doc, "absent", untouched));
    EXPECT_FALSE(utils::readField(doc, "I32", untouched));  // keys are case-sensitive
    EXPECT_EQ(untouched, 99);
}

TEST(ReadField, TextAndFlagMustHaveTheirOwnType) {
    BSONObj doc = json(R"({"s": "abc", "n": 5, "b": true, "t": "true"})");
    std::string s = "old";
    EXPECT_TRUE(utils::readField(doc, "s", s));
    EXPECT_EQ(s, "abc");
    // Unlike ints, texts are strict: the number 5 is refused and the target keeps "abc" from the
    // read before.
    EXPECT_FALSE(utils::readField(doc, "n", s));
    EXPECT_EQ(s, "abc");
    bool flag = false;
    EXPECT_TRUE(utils::readField(doc, "b", flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(utils::readField(doc, "t", flag));
    // readElement reports the same type error by throwing, where readField returns false. Code
    // that reads elements directly must be ready for the exception.
    EXPECT_THROW(utils::readElement(doc["n"], s), bson::BSONException);
    try {
        utils::readElement(doc["n"], s);
    } catch (const bson::BSONException& e) {
        // The message names the offending key, here "n", which is what makes a failure in a large
        // record traceable.
        EXPECT_NE(std::string(e.what()).find("wrong type for field (n)"), std::string::npos) << e.what();
    }
}

TEST(ReadField, RecordFailingMidwayKeepsWhatWasReadBefore) {
    // InstrumentID (third key) is a number: ExchangeID and ProductID were read, the rest not.
    BSONObj doc = json(R"({"i": {"ExchangeID": "SHFE", "ProductID": "cu", "InstrumentID": 5, "InstrumentName": "x"}})");
    InstrumentDetail d;
    // Members are read one after another and the read stops at the first bad one, so
    // InstrumentName stays empty although its own value "x" is valid.
    EXPECT_FALSE(utils::readField(doc, "i", d));
    EXPECT_EQ(d.ExchangeID, "SHFE");
    EXPECT_EQ(d.ProductID, "cu");
    EXPECT_EQ(d.InstrumentName, "");
    // fromBson lets the exception out for the same document for which readField returned false, so
    // the choice of call decides how a caller learns of the failure.
    EXPECT_THROW(d.fromBson(doc["i"].Obj()), bson::BSONException);
    EXPECT_FALSE(utils::readField(json(R"({"i": 7})"), "i", d));  // not a document
}

TEST(VectorRule, ResizesToTheArrayAndReadsEntriesInPlace) {
    std::vector<InstrumentDetail> v(5);
    // Marks the old entries, so that the checks below can tell an entry reused in place from one
    // built anew.
    for (auto& d : v) d.ProductID = "kept";
    BSONObj doc = json(R"({"c": [{"InstrumentID": "cu2501"}, {"InstrumentID": "al2502", "ProductID": "al"}]})");
    ASSERT_TRUE(utils::readField(doc, "c", v));
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].InstrumentID, "cu2501");
    EXPECT_EQ(v[0].ProductID, "kept");  // an entry already there keeps what its item lacks
    EXPECT_EQ(v[1].ProductID, "al");

    std::vector<InstrumentDetail> grown;
    ASSERT_TRUE(utils::readField(doc, "c", grown));
    EXPECT_EQ(grown[0].ProductID, "");  // new entries start fresh
    EXPECT_EQ(grown[0].VolumeMultiple, utils::kUnsetInt);

    // An item that fails leaves the vector sized and filled up to it.
    std::vector<InstrumentDetail> partial;
    // The vector is resized to three before the items are read. Item 0 is stored, the number 3
    // fails as a record, and item 2 is not reached, so it exists but is empty.
    EXPECT_FALSE(utils::readField(json(R"({"c": [{"InstrumentID": "a"}, 3, {"InstrumentID": "c"}]})"), "c", partial));
    ASSERT_EQ(partial.size(), 3u);
    EXPECT_EQ(partial[0].InstrumentID, "a");
    EXPECT_EQ(partial[2].InstrumentID, "");
    // Only an array is a vector.
    EXPECT_FALSE(utils::readField(json(R"({"c": {"0": {"InstrumentID": "a"}}})"), "c", partial));
    std::vector<std::string> texts;
    // Text items are as strict as text members: the number 1 fails the whole read.
    EXPECT_FALSE(utils::readField(json(R"({"c": ["a", 1]})"), "c", texts));
}

TEST(MapRule, FirstValueWinsTrailingKeyDroppedOldKeysKept) {
    // A map travels as one array of alternating keys and values. The incoming "a" gives 1 and its
    // repeat 2 is ignored, "b" keeps the 7 it already had, and "c" has no value after it and is
    // dropped.
    std::map<std::string, int> m{{"old", 1}, {"b", 7}};
    ASSERT_TRUE(utils::readField(json(R"({"m": ["a", 1, "a", 2, "b", 3, "c"]})"), "m", m));
    EXPECT_EQ(m, (std::map<std::string, int>{{"old", 1}, {"a", 1}, {"b", 7}}));

    std::map<std::string, std::string> texts;
    EXPECT_FALSE(utils::readField(json(R"({"m": [1, "x"]})"), "m", texts));  // keys are texts
    // A plain document is refused even though it looks like a map; the alternating array is the
    // accepted form.
    EXPECT_FALSE(utils::readField(json(R"({"m": {"a": "x"}})"), "m", texts));

    // Values may be arrays themselves: "k" is followed by its list of two texts and "e" by an
    // empty list.
    recordtest::ListMap lists;
    ASSERT_TRUE(utils::readField(json(R"({"m": ["k", ["x", "y"], "e", []]})"), "m", lists));
    EXPECT_EQ(lists["k"], (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(lists["e"].empty());
}

TEST(Writers, ContainersAndEnumerationsTakeTheirWireShape) {
    TestMix m;
    m.m_eColour = recordtest::Green;
    m.m_vTags = {"a", "b"};
    m.m_mapCounts = {{"z", 1}, {"a", 2}};
    m.m_mapLists = {{"k", {"x", "y"}}};
    BSONObj doc = toDoc(m);
    EXPECT_EQ(doc["m_eColour"].type(), bson::NumberInt);
    EXPECT_EQ(doc["m_eColour"].Int(), 2);
    EXPECT_EQ(doc["m_vTags"].toString(), R"({ "m_vTags" : [ "a", "b" ] })");
    EXPECT_EQ(doc["m_mapCounts"].toString(), R"({ "m_mapCounts" : [ "a", 2, "z", 1 ] })");  // key order
    EXPECT_EQ(doc["m_mapLists"].toString(), R"({ "m_mapLists" : [ "k", [ "x", "y" ] ] })");
    // Enumeration, vector and maps are read back from the same shapes they were written in, so
    // writer and reader have to change together.
    EXPECT_TRUE(fromDoc<TestMix>(doc) == m);

    // An enumeration's own writer appends exactly its one fixed key, as a 32-bit integer.
    bson::BSONObjBuilder b;
    utils::writeField(b, recordtest::Red);
    BSONObj one = b.obj();
    EXPECT_EQ(one.nFields(), 1);
    EXPECT_EQ(one["m_eColour"].type(), bson::NumberInt);
    EXPECT_EQ(one["m_eColour"].Int(), 1);
}

TEST(Writers, FixedKeyWritersOfRecordsAndVectors) {
    // Three writers share one builder. Their fixed keys "init", "accounts" and "m_eColour" differ,
    // so the document ends with three fields.
    bson::BSONObjBuilder b;
    utils::writeField(b, TestInit());
    CAccountInfo a;
    a.m_strPassword = "pw";
    utils::writeField(b, std::vector<CAccountInfo>{a});
    utils::writeField(b, recordtest::Green);
    BSONObj doc = b.obj();
    EXPECT_EQ(doc.nFields(), 3);
    EXPECT_TRUE(fromDoc<TestInit>(doc["init"].Obj()) == TestInit());
    ASSERT_EQ(doc["accounts"].type(), bson::Array);
    EXPECT_EQ(doc["accounts"].Array().at(0).Obj()["m_strPassword"].String(), "");  // blank by default
    EXPECT_EQ(doc["m_eColour"].Int(), 2);

    // Keeping passwords has to be asked for explicitly; the same vector written without the
    // argument gave an empty one above.
    bson::BSONObjBuilder kept;
    utils::writeField(kept, std::vector<CAccountInfo>{a}, utils::Secrets::Keep);
    EXPECT_EQ(kept.obj()["accounts"].Array().at(0).Obj()["m_strPassword"].String(), "pw");
}

TEST(Constructor, GivenValuesStandAndSurviveAbsentKeys) {
    // This record's constructor gives its members values of their own, such as -1 and Green, in
    // place of the unset numbers. Reading a document without these keys must leave them standing.
    TestInit fresh;
    EXPECT_TRUE(fresh.m_bEnable);
    EXPECT_EQ(fresh.m_nTaskId, -1);
    EXPECT_EQ(fresh.m_dFee, 0.0);
    EXPECT_EQ(fresh.m_eColour, recordtest::Green);
    EXPECT_TRUE(fromDoc<TestInit>(json(R"({"other": 1})")) == fresh);
    EXPECT_EQ(toDoc(fresh).jsonString(),
              R"({ "m_bEnable" : true, "m_nTaskId" : -1, "m_dFee" : 0.0, "m_eColour" : 2 })");
    TestMix mix;
    // An enumeration given no value by its record holds the unset int cast to its type, so it
    // equals none of the named colours used here.
    EXPECT_EQ(mix.m_eColour, static_cast<recordtest::ETestColour>(utils::kUnsetInt));
}

TEST(Secrets, BlankByDefaultThroughNestedRecordsVectorsAndMaps) {
    CAccountInfo a;
    a.m_strAccountID = "8001";
    a.m_strPassword = "pw";
    TestMix m;
    m.m_account = a;
    m.m_vAccounts = {a, a};
    m.m_mapAccounts = {{"k", a}};

    const std::string shared = toDoc(m, utils::Secrets::Blank).jsonString();
    // Searching the whole JSON text covers the direct member, the vector and the map at once. It
    // covers key names too, so the sample password must be a text that no key contains.
    EXPECT_EQ(shared.find("pw"), std::string::npos) << shared;
    bson::BSONObjBuilder b;
    m.toBson(b);  // the default form is the shared one
    EXPECT_EQ(b.obj().jsonString(), shared);

    TestMix kept = fromDoc<TestMix>(toDoc(m, utils::Secrets::Keep));
    // With Keep the password survives a full round trip at each nesting level, which the equality
    // check below needs.
    EXPECT_EQ(kept.m_vAccounts[1].m_strPassword, "pw");
    EXPECT_EQ(kept.m_mapAccounts["k"].m_strPassword, "pw");
    EXPECT_TRUE(kept == m);

    // The blank form reads back as an account without password, all else equal.
    TestMix blank = fromDoc<TestMix>(toDoc(m, utils::Secrets::Blank));
    EXPECT_EQ(blank.m_account.m_strPassword, "");
    EXPECT_EQ(blank.m_account.m_strAccountID, "8001");
}

// Every record walked through its own field table: defaults, round trip and key order, missing
// and unknown keys, the numeric leniency and the type errors, and blank secrets.
#include <gtest/gtest.h>

#include <functional>

#include "RecordKit.h"
#include "TestRecords.h"
#include "records/AccountInfo.h"
#include "records/BrokerRecords.h"
#include "records/ExchangeRecords.h"

using namespace zaduviriv;
using recordkit::fromDoc;
using recordkit::sampleDoc;
using recordkit::toDoc;
using utils::FieldKind;

// One fixture per record type. The tests know a record only through its field table, so a new type
// is covered by adding it to the list below.
template <class R>
class RecordTableTest : public ::testing::Test {
protected:
    const utils::RecordTable& table = R::fieldTable();
};

using AllRecords =
    ::testing::Types<CAccountInfo, ExchangeDetail, InstrumentDetail, InstrumentExpireDetail, LoginParam,
                     LoginResponse, OrderDetail, AccountDetail, DealDetail, PositionDetail, MarginRateDetail,
                     CommissionRateDetail, BankDetail, BankAmountDetail, BankTransferResult, SettlementDetail,
                     InverstorDetail, ErrorResponse, InstrumentStatusDetail, TradingNoticeDetail, OrderTag,
                     recordtest::TestMix>;
// Instantiates each typed test below once per listed record, so an assertion here must hold for
// every one of them.
TYPED_TEST_SUITE(RecordTableTest, AllRecords);

// The other tests rely on this one: they walk the table by index and look fields up by key, which
// works only if the table is complete and its keys are unique.
TYPED_TEST(RecordTableTest, TableMatchesTheRecord) {
    EXPECT_EQ(this->table.size(), TypeParam::kFieldCount);
    for (std::size_t i = 0; i < this->table.size(); ++i) {
        // With a repeated key, find could return only one of the two positions, so the other index
        // would fail here.
        EXPECT_EQ(this->table.find(this->table[i].key), i) << "key spelled twice: " << this->table[i].key;
        // A nested table must be present exactly when the field or its items are records.
        EXPECT_EQ(this->table[i].nested != nullptr,
                  this->table[i].kind == FieldKind::Record || this->table[i].itemKind == FieldKind::Record);
    }
    EXPECT_EQ(this->table.find("no such key"), utils::RecordTable::npos);
}

// checkDefaults returns a description of the fault, and an empty string means none. Reading an
// empty document and reading back the written defaults must both equal a fresh record.
TYPED_TEST(RecordTableTest, FreshRecordWritesUnsetValues) {
    TypeParam fresh;
    EXPECT_EQ(recordkit::checkDefaults(this->table, toDoc(fresh)), "");
    EXPECT_TRUE(fromDoc<TypeParam>(bson::BSONObj()) == fresh);
    EXPECT_TRUE(fromDoc<TypeParam>(toDoc(fresh)) == fresh);
}

TYPED_TEST(RecordTableTest, RoundTripKeepsEveryKeyTypeAndOrder) {
    bson::BSONObj sample = sampleDoc(this->table, 1);
    TypeParam r = fromDoc<TypeParam>(sample);
    // Comparing the text also pins the key order, which clients and stored documents see.
    EXPECT_EQ(toDoc(r).jsonString(), sample.jsonString());
    EXPECT_TRUE(toDoc(r) == sample);

    TypeParam copy(r);
    TypeParam assigned;
    assigned = r;
    EXPECT_TRUE(copy == r);
    EXPECT_TRUE(toDoc(assigned) == sample);
    // Guards the checks above: if the sample equalled a default record, a reader that did nothing
    // could pass.
    EXPECT_FALSE(copy == TypeParam());
}

TYPED_TEST(RecordTableTest, AbsentKeysKeepMembersUnknownKeysIgnored) {
    const auto& t = this->table;
    bson::BSONObj first = sampleDoc(t, 1);
    bson::BSONObj second = sampleDoc(t, 2);
    TypeParam r = fromDoc<TypeParam>(first);
    // Reading merges into the record instead of resetting it, so an empty document changes
    // nothing.
    r.fromBson(bson::BSONObj());
    EXPECT_TRUE(toDoc(r) == first);

    // Only the last key, among unknown ones: the others keep the first sample.
    const std::string lastKey(t[t.size() - 1].key);
    bson::BSONObjBuilder partial;
    // The last unknown key ends with the real key's name, so a reader that matched on part of a
    // name would take "x" by mistake.
    partial.append("unknownKey", 1).append(second[lastKey]).append("lastKey" + lastKey, "x");
    r.fromBson(partial.obj());
    bson::BSONObjBuilder expected;
    for (std::size_t i = 0; i + 1 < t.size(); ++i) expected.append(first[t[i].key]);
    // A map read into a filled map keeps the values of the keys it already had.
    expected.append(t[t.size() - 1].kind == FieldKind::Map ? first[lastKey] : second[lastKey]);
    EXPECT_EQ(toDoc(r).jsonString(), expected.obj().jsonString());
}

TYPED_TEST(RecordTableTest, DocumentOrderDoesNotMatterFirstOfRepeatedKeyWins) {
    const auto& t = this->table;
    bson::BSONObj sample = sampleDoc(t, 1);
    bson::BSONObj other = sampleDoc(t, 2);
    bson::BSONObjBuilder shuffled;
    // Puts the fields in reverse order with an unknown key after each. The condition tests i
    // before decrementing, so the unsigned index can count down through 0.
    for (std::size_t i = t.size(); i-- > 0;) shuffled.append(sample[t[i].key]).append("x" + std::to_string(i), 0);
    // Repeats each key with the second sample's value. The result must still equal the first
    // sample, so the later occurrence is ignored.
    for (std::size_t i = 0; i < t.size(); ++i) shuffled.append(other[t[i].key]);
    EXPECT_TRUE(toDoc(fromDoc<TypeParam>(shuffled.obj())) == sample);
}

// readField looks a value up by key, so the record's document has to sit one level down to be read
// through it.
bson::BSONObj wrap(const bson::BSONObj& doc) {
    bson::BSONObjBuilder b;
    b.append("wrapped", doc);
    return b.obj();
}

// What a member holds after reading {key: value} into a fresh record, as written back.
template <class R>
bson::BSONElement readBack(const std::string& key, const bson::BSONObj& doc, bson::BSONObj& keep) {
    // A BSON element points into its document's buffer. The caller therefore owns the document
    // through keep, and the returned element is valid only as long as that lives.
    keep = toDoc(fromDoc<R>(doc));
    return keep[key];
}

TYPED_TEST(RecordTableTest, NumbersAreLenientOtherKindsThrow) {
    struct Case {
        const char* what;
        std::function<void(bson::BSONObjBuilder&, const std::string&)> put;
        int asInt;         // what an int member reads
        double asDouble;   // what a double member reads
    };
    // Doubles lose their fraction toward zero in an int member, so -12.9 reads as -12. An int64
    // keeps its low 32 bits: 2^32+5 gives 5, while a double member holds 4294967301. Text is not
    // parsed, so "12" reads as 0.
    const Case numeric[] = {
        {"double 12.9", [](auto& b, auto& k) { b.append(k, 12.9); }, 12, 12.9},
        {"double -12.9", [](auto& b, auto& k) { b.append(k, -12.9); }, -12, -12.9},
        {"int64 2^32+5", [](auto& b, auto& k) { b.append(k, (1LL << 32) + 5); }, 5, 4294967301.0},
        {"int 49", [](auto& b, auto& k) { b.append(k, 49); }, 49, 49.0},
        {"text 12", [](auto& b, auto& k) { b.append(k, "12"); }, 0, 0.0},
        {"bool true", [](auto& b, auto& k) { b.append(k, true); }, 0, 0.0},
        {"null", [](auto& b, auto& k) { b.appendNull(k); }, 0, 0.0},
        {"document", [](auto& b, auto& k) { b.append(k, bson::BSONObj::fromJson(R"({"a":1})")); }, 0, 0.0},
        {"empty array", [](auto& b, auto& k) { b.appendArray(k, bson::BSONObj()); }, 0, 0.0},
    };
    // Puts each of the nine values into each field, one field per document, so a failure names
    // exactly one key and one input.
    for (const utils::FieldInfo& f : this->table) {
        const std::string key(f.key);
        for (const Case& c : numeric) {
            bson::BSONObjBuilder b;
            c.put(b, key);
            bson::BSONObj doc = b.obj();
            bson::BSONObj keep;
            const bson::BSONType type = doc.firstElement().type();
            TypeParam r;
            // readField reports a wrong kind by returning false, while fromDoc throws for the same
            // document. Both paths are checked.
            bool ok = utils::readField(wrap(doc), "wrapped", r);
            switch (f.kind) {
                case FieldKind::Int:
                case FieldKind::Enum:
                    EXPECT_TRUE(ok) << key << " " << c.what;
                    EXPECT_EQ(readBack<TypeParam>(key, doc, keep).Int(), c.asInt) << key << " " << c.what;
                    break;
                case FieldKind::Double:
                    EXPECT_TRUE(ok) << key << " " << c.what;
                    EXPECT_EQ(readBack<TypeParam>(key, doc, keep).Double(), c.asDouble) << key << " " << c.what;
                    break;
                case FieldKind::String:
                case FieldKind::Bool: {
                    // Text and flags get no conversion: only the exact BSON type is accepted, so
                    // even a null fails.
                    const bool rightType = type == (f.kind == FieldKind::String ? bson::String : bson::Bool);
                    EXPECT_EQ(ok, rightType) << key << " " << c.what;
                    if (!rightType) {
                        EXPECT_THROW(fromDoc<TypeParam>(doc), bson::BSONException) << key << " " << c.what;
                    }
                    break;
                }
                case FieldKind::Record:
                    // A document or an array reads into a nested record.
                    EXPECT_EQ(ok, type == bson::Object || type == bson::Array) << key << " " << c.what;
                    break;
                case FieldKind::Vector:
                case FieldKind::Map:
                    // Only an array: an embedded document is not one.
                    EXPECT_EQ(ok, type == bson::Array) << key << " " << c.what;
                    break;
            }
        }
    }
}

TYPED_TEST(RecordTableTest, SecretsAreWrittenBlankUnlessKept) {
    bson::BSONObj sample = sampleDoc(this->table, 1);
    TypeParam r = fromDoc<TypeParam>(sample);
    bson::BSONObj blank = toDoc(r, utils::Secrets::Blank);
    bson::BSONObj kept = toDoc(r, utils::Secrets::Keep);
    EXPECT_TRUE(kept == sample);
    // The blank form has the same keys in the same order; only secrets differ, and they are "".
    bson::BSONObjIterator b(blank), k(kept);
    for (const utils::FieldInfo& f : this->table) {
        ASSERT_TRUE(b.more());
        // Both documents are walked in step with the table, which works because blanking keeps
        // each key in its place.
        bson::BSONElement be = b.next(), ke = k.next();
        ASSERT_EQ(be.fieldNameView(), f.key);
        // A secret keeps its key and string type and loses only its value, so readers need no
        // special case. Nested records are left out of the comparison below because they can hold
        // secrets of their own.
        if (f.secret) {
            EXPECT_EQ(be.type(), bson::String);
            EXPECT_EQ(be.String(), "") << f.key;
        } else if (f.kind != FieldKind::Record && f.itemKind != FieldKind::Record) {
            EXPECT_EQ(be.toString(), ke.toString()) << f.key;
        }
    }
    // No key may follow the last table entry.
    EXPECT_FALSE(b.more());
    // Whatever form was stored, reading it back works.
    EXPECT_NO_THROW(fromDoc<TypeParam>(blank));
}

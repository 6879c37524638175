/*
 * Checks the helpers that read typed fields out of BSON documents, render documents as JSON with
 * password values masked, and flatten arrays into string containers. The field readers answer with
 * a bool and fill an output argument, so the tests preset that argument to a marker value and can
 * tell an untouched output from a written one. The array converters have no such result and throw
 * bson::BSONException on input of the wrong shape. Several tests share the document built by
 * sample(), so a change to its fields shifts their expected values.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "utils/BsonUtils.h"

namespace {

bson::BSONObj sample() {
    bson::BSONObjBuilder b;
    b.append("i32", 42);
    // The low 32 bits are 5, so a reader that narrows this to int gives 5; GetIntField expects
    // exactly that.
    b.append("i64", (1LL << 32) + 5);
    b.append("dbl", 3.9);
    b.append("str", "text");
    b.append("flag", true);
    {
        // The sub-builder writes into the parent's buffer and closes the object in its destructor,
        // so its scope must end before the parent appends again.
        bson::BSONObjBuilder sub = b.subobjStart("obj");
        sub.append("k", 1);
    }
    {
        // Three strings, an odd count on purpose: read as key and value pairs they give a=1 and
        // leave "b" without a value.
        bson::BSONArrayBuilder arr = b.subarrayStart("arr");
        arr.append("a");
        arr.append("1");
        arr.append("b");
    }
    return b.obj();
}

TEST(BsonUtils, GetIntField) {
    bson::BSONObj o = sample();
    struct Case {
        const char* name;
        bool found;
        int value;
    } cases[] = {
        {"i32", true, 42}, {"i64", true, 5}, {"dbl", false, -1}, {"str", false, -1},
        {"flag", false, -1}, {"obj", false, -1}, {"missing", false, -1},
    };
    for (const Case& c : cases) {
        // -1 is the marker: a field that is missing or not an integer, even the double 3.9, must
        // leave it in place.
        int out = -1;
        EXPECT_EQ(utils::getIntField(o, c.name, out), c.found) << c.name;
        EXPECT_EQ(out, c.value) << c.name;
    }
}

TEST(BsonUtils, GetBsonInt64ReadsAnyNumberAndReportsAbsence) {
    bson::BSONObjBuilder b;
    b.append("long", 5000000000LL)
        .append("int", -7)
        .append("double", 3.9)
        .append("negdouble", -3.9)
        .append("huge", 1e300)
        .append("text", "12")
        .append("flag", true);
    bson::BSONObj doc = b.obj();
    struct Case {
        const char* name;
        bool found;
        int64_t value;
    };
    // Present fields of any type count as found. Doubles lose their fraction toward zero (-3.9
    // gives -3), 1e300 is clamped to LLONG_MAX, and a string or bool gives 0, even the text "12".
    // Only an absent field returns false and keeps the 99.
    const Case cases[] = {
        {"long", true, 5000000000LL}, {"int", true, -7},          {"double", true, 3},
        {"negdouble", true, -3},      {"huge", true, LLONG_MAX},  {"text", true, 0},
        {"flag", true, 0},            {"missing", false, 99},
    };
    for (const Case& c : cases) {
        int64_t out = 99;
        EXPECT_EQ(utils::getBsonInt64(doc, out, c.name), c.found) << c.name;
        EXPECT_EQ(out, c.value) << c.name;
    }
    int64_t out = 99;
    EXPECT_FALSE(utils::getBsonInt64(bson::BSONObj(), out, "long"));
    EXPECT_EQ(out, 99);
}

TEST(BsonUtils, GetStringAndObjectField) {
    bson::BSONObj o = sample();
    std::string s = "untouched";
    EXPECT_TRUE(utils::getStringField(o, "str", s));
    EXPECT_EQ(s, "text");
    s = "untouched";
    // The number is not turned into text: a field of another type fails just like a missing one,
    // and both leave s alone.
    EXPECT_FALSE(utils::getStringField(o, "i32", s));
    EXPECT_FALSE(utils::getStringField(o, "missing", s));
    EXPECT_EQ(s, "untouched");

    bson::BSONObj sub;
    EXPECT_TRUE(utils::getObjectField(o, "obj", sub));
    EXPECT_EQ(sub["k"].numberInt(), 1);
    // Remembers the object read above, so the failed reads below can be shown to leave sub as it
    // was.
    bson::BSONObj keep = sub;
    EXPECT_FALSE(utils::getObjectField(o, "arr", sub));  // an array is not an object
    EXPECT_FALSE(utils::getObjectField(o, "str", sub));
    EXPECT_EQ(sub, keep);
}

TEST(BsonUtils, BsonToJson) {
    EXPECT_EQ(utils::bsonToJson(bson::BSONObj()), "{}");
    std::string json = utils::bsonToJson(bson::BSONObj::fromJson(R"({"a": 1, "b": "x"})"));
    EXPECT_EQ(json.find('\n'), std::string::npos);
    // Compares parsed documents, so the spacing of the JSON text does not matter here.
    EXPECT_EQ(bson::BSONObj::fromJson(json), bson::BSONObj::fromJson(R"({"a": 1, "b": "x"})"));
}

TEST(BsonUtils, JsonMasksEveryPasswordAtAnyDepth) {
    // Covers several spellings of the key, a numeric value, a nested object, and objects inside an
    // array and inside an array within that array.
    const bson::BSONObj doc = bson::BSONObj::fromJson(R"({
        "user": "u1", "password": "s1", "m_strPassword": "s2", "passwd": 7,
        "account": {"m_strAccountID": "a", "m_strPassword": "s3"},
        "accounts": [{"m_strPassword": "s4", "id": 1}, [{"bankPassword": "s5"}], "plain"],
        "empty": {}
    })");
    const std::string json = utils::bsonToJson(doc);
    for (const char* secret : {"s1", "s2", "s3", "s4", "s5", "7"})
        EXPECT_EQ(json.find(std::string("\"") + secret), std::string::npos) << secret << " in " << json;
    const bson::BSONObj masked = bson::BSONObj::fromJson(json);
    EXPECT_EQ("***", masked["password"].String());
    // The number 7 is replaced by a string, so masking can change a field's type.
    EXPECT_EQ("***", masked["passwd"].String());
    EXPECT_EQ("***", masked["account"].Obj()["m_strPassword"].String());
    EXPECT_EQ("a", masked["account"].Obj()["m_strAccountID"].String());
    EXPECT_EQ("***", masked["accounts"].Array()[0].Obj()["m_strPassword"].String());
    EXPECT_EQ(1, masked["accounts"].Array()[0].Obj()["id"].numberInt());
    EXPECT_EQ("***", masked["accounts"].Array()[1].Array()[0].Obj()["bankPassword"].String());
    EXPECT_EQ("plain", masked["accounts"].Array()[2].String());
    EXPECT_EQ("u1", masked["user"].String());
    // Documents without a password key are rendered unchanged.
    const bson::BSONObj plain = bson::BSONObj::fromJson(R"({"a": [1, {"b": "c"}]})");
    // Compares the text itself: without a masked key the result is the same as that of
    // jsonString().
    EXPECT_EQ(plain.jsonString(), utils::bsonToJson(plain));
}

TEST(BsonUtils, ArrayToStrings) {
    bson::BSONObj o = sample();
    // More old entries than the three new ones, so leftovers would show if the output were
    // overwritten without being cleared.
    std::vector<std::string> out = {"old", "old", "old", "old", "old"};
    utils::bsonArrayToStrings(o["arr"], out);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "1", "b"}));

    EXPECT_THROW(utils::bsonArrayToStrings(o["obj"], out), bson::BSONException);
    EXPECT_THROW(utils::bsonArrayToStrings(o["str"], out), bson::BSONException);
    // One element that is not a string is enough to make the whole conversion throw.
    bson::BSONObj mixed = bson::BSONObj::fromJson(R"({"arr": ["a", 2]})");
    EXPECT_THROW(utils::bsonArrayToStrings(mixed["arr"], out), bson::BSONException);
}

TEST(BsonUtils, ObjectToStringMap) {
    std::map<std::string, std::string> out;
    // The element points into the temporary document, which lives until the end of this statement;
    // keeping the element any longer would leave it dangling.
    utils::bsonObjectToStringMap(sample()["arr"], out);
    EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "1"}}));

    // An existing key keeps its old value.
    out = {{"k", "old"}};
    bson::BSONObj pairs = bson::BSONObj::fromJson(R"({"m": ["k", "new", "k2", "v2", "k2", "v3"]})");
    // Unlike bsonArrayToStrings, this adds to what the map already holds. The first value of a
    // repeated key wins: k2 becomes v2 and the later v3 is dropped.
    utils::bsonObjectToStringMap(pairs["m"], out);
    EXPECT_EQ(out, (std::map<std::string, std::string>{{"k", "old"}, {"k2", "v2"}}));

    bson::BSONObj bad = bson::BSONObj::fromJson(R"({"m": ["k", 1], "o": {"k": "v"}})");
    EXPECT_THROW(utils::bsonObjectToStringMap(bad["m"], out), bson::BSONException);
    // A real object is refused; the pairs must come as a flat array.
    EXPECT_THROW(utils::bsonObjectToStringMap(bad["o"], out), bson::BSONException);
}

}  // namespace

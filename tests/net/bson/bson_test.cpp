/*
 * Checks the BSON layer by building documents in memory, reading them back, printing them as JSON
 * and feeding them in again as raw or damaged bytes. A test fills a BSONObjBuilder, takes the
 * document with obj(), then looks members up by key or walks them in order. Reading comes in two
 * kinds: numberInt, numberLong and numberDouble turn an unsuitable type into 0, while String(),
 * Obj(), Bool() and Array() throw BSONException. For raw bytes the rule is that fromBuffer throws
 * wherever valid() says no.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "net/bson/bson.h"

using bson::BSONArrayBuilder;
using bson::BSONElement;
using bson::BSONException;
using bson::BSONObj;
using bson::BSONObjBuilder;

namespace {

// A document whose single member "v" is a double; the number tests look it up under that key.
BSONObj oneNumber(double d) {
    BSONObjBuilder b;
    b.append("v", d);
    return b.obj();
}

// The int64 counterpart. The parameter type picks the append overload, so even a small value such
// as 7 is stored as an int64.
BSONObj oneLong(long long v) {
    BSONObjBuilder b;
    b.append("v", v);
    return b.obj();
}

}  // namespace

TEST(BsonDocument, EmptyDocumentIsFiveBytes) {
    BSONObj empty;
    // Four bytes of length and the closing zero byte.
    EXPECT_EQ(5, empty.objsize());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(0, empty.nFields());
    EXPECT_EQ("{ }", empty.jsonString());
    BSONObjBuilder b;
    EXPECT_EQ(5, b.obj().objsize());
}

TEST(BsonDocument, EveryMemberKindRoundTripsInKeyOrder) {
    BSONObjBuilder b;
    b.append("i", 42);
    b.append("l", 1LL << 40);
    b.append("d", 2.5);
    b.append("s", std::string("text"));
    b.append("t", true);
    b.appendNull("n");
    {
        // The nested builder writes into its parent and is closed when it leaves its block. The
        // blocks therefore have to end before b gets its next member.
        BSONObjBuilder sub = b.subobjStart("o");
        sub.append("x", 1);
        sub.append("y", "z");
    }
    {
        BSONArrayBuilder arr = b.subarrayStart("a");
        arr.append(1);
        arr.append("two");
        {
            BSONObjBuilder item = arr.subobjStart();
            item.append("k", 3.0);
        }
        // Both inner and arr end at the same brace, inner first because it was declared last,
        // which closes the arrays from the inside out.
        BSONArrayBuilder inner = arr.subarrayStart();
        inner.append("deep");
    }
    // Shows that the parent goes on correctly after nested members were closed.
    b.append("last", 7);
    BSONObj o = b.obj();
    ASSERT_TRUE(BSONObj::valid(o.objdata(), o.objsize()));

    const char* keys[] = {"i", "l", "d", "s", "t", "n", "o", "a", "last"};
    // Runs parallel to keys: entry i of both arrays describes the i-th member appended above.
    const bson::BSONType types[] = {bson::NumberInt, bson::NumberLong, bson::NumberDouble, bson::String,
                                    bson::Bool,      bson::jstNULL,    bson::Object,       bson::Array,
                                    bson::NumberInt};
    int i = 0;
    for (BSONElement e : o) {
        // Stops the test before a surplus member could index past the nine expected entries.
        ASSERT_LT(i, 9);
        EXPECT_STREQ(keys[i], e.fieldName());
        EXPECT_EQ(types[i], e.type());
        ++i;
    }
    // Catches the opposite case, an iteration that ends too early.
    EXPECT_EQ(9, i);
    EXPECT_EQ(42, o["i"].Int());
    EXPECT_EQ(1LL << 40, o["l"].Long());
    EXPECT_EQ(2.5, o["d"].Double());
    EXPECT_EQ("text", o["s"].String());
    EXPECT_TRUE(o["t"].Bool());
    EXPECT_EQ("z", o["o"].Obj()["y"].String());
    std::vector<BSONElement> items = o["a"].Array();
    ASSERT_EQ(4u, items.size());
    // Array members are stored under their position as text, so the fourth has the key "3".
    EXPECT_STREQ("0", items[0].fieldName());
    EXPECT_STREQ("3", items[3].fieldName());
    EXPECT_EQ("two", items[1].String());
    EXPECT_EQ(3.0, items[2].Obj()["k"].Double());
    EXPECT_EQ("deep", items[3].Array()[0].String());

    // Bytes survive a copy through raw memory and a re-parse.
    BSONObj copy = BSONObj::fromBuffer(o.objdata(), o.objsize());
    EXPECT_EQ(o, copy);
}

TEST(BsonDocument, EmbeddedDocumentOutlivesItsParent) {
    BSONObj inner;
    {
        BSONObjBuilder b;
        BSONObjBuilder sub = b.subobjStart("o");
        sub.append("k", "kept");
        // sub is still in scope when b.obj() runs, so it must be closed by hand here.
        sub.done();
        inner = b.obj()["o"].Obj();
    }
    // The builders and the parent document are gone by now, so inner must not depend on their
    // lifetime.
    EXPECT_EQ("kept", inner["k"].String());
}

TEST(BsonDocument, KeysAreCaseSensitiveAndMissingIsEoo) {
    BSONObjBuilder b;
    b.append("Name", 1);
    BSONObj o = b.obj();
    EXPECT_TRUE(o["name"].eoo());
    // "Nam" is a prefix of the stored key and "Name2" extends it; neither may match, so the whole
    // name is compared.
    EXPECT_FALSE(o.hasField("Nam"));
    EXPECT_FALSE(o.hasField("Name2"));
    EXPECT_TRUE(o.hasField("Name"));
    EXPECT_EQ(0, o["missing"].numberInt());
}

// One row of the table below: a label for failure messages, a document holding "v", and what
// numberInt and numberLong must return for it.
struct IntReading {
    const char* what;
    BSONObj doc;
    int asInt;
    long long asLong;
};

// Narrowing to int follows two rules. An int64 keeps its low 32 bits, so 2^32+5 reads 5, while a
// double out of range is clamped, so DBL_MAX reads INT_MAX. Text is not parsed: "12" reads 0.
TEST(BsonNumbers, IntegerReadingsOfEveryType) {
    BSONObjBuilder s;
    s.append("v", "12");
    BSONObjBuilder t;
    t.append("v", true);
    BSONObjBuilder n;
    n.appendNull("v");
    BSONObjBuilder i;
    i.append("v", -17);
    const IntReading cases[] = {
        {"int32 as is", i.obj(), -17, -17},
        {"int64 2^40+7 keeps its low 32 bits", oneLong((1LL << 40) + 7), 7, (1LL << 40) + 7},
        {"int64 2^32+5", oneLong((1LL << 32) + 5), 5, (1LL << 32) + 5},
        {"int64 -1", oneLong(-1), -1, -1},
        {"double truncated toward zero", oneNumber(12.9), 12, 12},
        {"negative double truncated toward zero", oneNumber(-12.9), -12, -12},
        {"largest double saturates", oneNumber(DBL_MAX), INT_MAX, LLONG_MAX},
        {"1.8e308 (infinity) saturates", oneNumber(std::strtod("1.8e308", nullptr)), INT_MAX, LLONG_MAX},
        {"-1.8e308 saturates", oneNumber(std::strtod("-1.8e308", nullptr)), INT_MIN, LLONG_MIN},
        {"NaN reads 0", oneNumber(std::nan("")), 0, 0},
        {"string reads 0", s.obj(), 0, 0},
        {"bool reads 0", t.obj(), 0, 0},
        {"null reads 0", n.obj(), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.asInt, c.doc["v"].numberInt());
        EXPECT_EQ(c.asLong, c.doc["v"].numberLong());
    }
}

TEST(BsonNumbers, DoubleReadings) {
    EXPECT_EQ(7.0, oneLong(7)["v"].numberDouble());
    EXPECT_EQ(1.25, oneNumber(1.25)["v"].numberDouble());
    BSONObjBuilder b;
    b.append("v", "1.5");
    // Text that looks like a number still reads as zero.
    EXPECT_EQ(0.0, b.obj()["v"].numberDouble());
}

TEST(BsonErrors, WrongTypeTextsAreTheLibrarys) {
    BSONObjBuilder b;
    b.append("num", 5);
    b.append("str", "x");
    BSONObj o = b.obj();
    try {
        o["num"].String();
        FAIL() << "no throw";
    } catch (const BSONException& e) {
        // Compares only the first 26 characters, exactly the length of the expected text, so the
        // message may go on after the field name.
        EXPECT_EQ(0, std::strncmp(e.what(), "wrong type for field (num)", 26)) << e.what();
    }
    try {
        o["str"].Obj();
        FAIL() << "no throw";
    } catch (const BSONException& e) {
        // Here the whole message has to match.
        EXPECT_STREQ("invalid parameter: expected an object (str)", e.what());
    }
    EXPECT_THROW(o["str"].Bool(), BSONException);
    EXPECT_THROW(o["num"].Array(), BSONException);
}

TEST(BsonValidation, DamagedBodiesFailWithoutCrash) {
    BSONObjBuilder b;
    b.append("a", "hello");
    {
        BSONObjBuilder sub = b.subobjStart("o");
        sub.append("x", 1);
    }
    BSONObj o = b.obj();
    std::string bytes = o.toBytes();
    ASSERT_TRUE(BSONObj::valid(bytes.data(), bytes.size()));

    // Every truncation fails.
    for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(BSONObj::valid(bytes.data(), n)) << n;
    // Every single corrupted byte either still validates or fails cleanly; none crashes.
    for (size_t pos = 0; pos < bytes.size(); ++pos) {
        // Zero, one, the largest positive signed byte and all bits set are tried at each position,
        // whether it holds a length, a type, a key or a value.
        for (int v : {0x00, 0x01, 0x7f, 0xff}) {
            std::string bad = bytes;
            bad[pos] = static_cast<char>(v);
            if (BSONObj::valid(bad.data(), bad.size())) {
                BSONObj parsed = BSONObj::fromBuffer(bad.data(), bad.size());
                // Asking for the size makes the iterator's elements measure themselves, which a
                // wrongly accepted length would upset.
                for (BSONElement e : parsed) (void)e.size();
            } else {
                EXPECT_THROW(BSONObj::fromBuffer(bad.data(), bad.size()), BSONException);
            }
        }
    }
    // A string length pointing past the end.
    std::string longString = bytes;
    // Bytes 0-3 are the document length, 4 the type, 5-6 the key "a" with its zero, so 7 is the
    // low byte of the string length. It goes from 6 to 64, more than the whole 33-byte document.
    longString[7] = 0x40;
    EXPECT_FALSE(BSONObj::valid(longString.data(), longString.size()));
    EXPECT_FALSE(BSONObj::valid(nullptr, 0));
}

TEST(BsonJson, OneLineRelaxedJsonAndGbkPassesThrough) {
    BSONObjBuilder b;
    b.append("a", 1);
    b.append("b", "x\"y");
    b.append("c", 2.5);
    b.append("l", 1LL << 40);
    std::string json = b.obj().jsonString();
    // The int64 is printed as a plain number, with no type wrapper around it, and the inner quote
    // is escaped.
    EXPECT_EQ("{ \"a\" : 1, \"b\" : \"x\\\"y\", \"c\" : 2.5, \"l\" : 1099511627776 }", json);

    BSONObjBuilder g;
    g.append("msg", "超时");  // GBK bytes: not UTF-8
    std::string gbk = g.obj().jsonString();
    // The string's bytes must come out unchanged, neither escaped nor replaced.
    EXPECT_NE(std::string::npos, gbk.find("超时")) << gbk;
    EXPECT_EQ(std::string::npos, gbk.find('\n'));
}

TEST(BsonJson, FromJsonParses) {
    BSONObj o = BSONObj::fromJson(R"({"a": 1, "b": [1, 2], "c": {"d": "e"}})");
    EXPECT_EQ(1, o["a"].numberInt());
    EXPECT_EQ(2u, o["b"].Array().size());
    EXPECT_EQ("e", o["c"].Obj()["d"].String());
    EXPECT_THROW(BSONObj::fromJson("{bad"), BSONException);
}

TEST(BsonBuilder, AppendElementsCopiesValues) {
    BSONObjBuilder src;
    src.append("a", 1);
    src.append("b", "two");
    BSONObj o = src.obj();
    BSONObjBuilder b;
    b.appendAs(o["a"], "renamed");
    // Adds both members under their own keys next to the renamed copy, which gives the three
    // fields counted below.
    b.appendElements(o);
    // The builder can be asked about a field before obj() finishes the document.
    EXPECT_TRUE(b.hasField("renamed"));
    BSONObj r = b.obj();
    EXPECT_EQ(1, r["renamed"].Int());
    EXPECT_EQ("two", r["b"].String());
    EXPECT_EQ(3, r.nFields());
}

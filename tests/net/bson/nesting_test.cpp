// Nesting depth of received documents: the limit, width that is not depth, and a generated
// mutation run over every type at every position.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "NestedBson.h"
#include "net/bson/bson.h"
#include "utils/BsonUtils.h"

using bson::BSONElement;
using bson::BSONException;
using bson::BSONObj;
using bsontest::appendI32;
using bsontest::nestedDocument;

namespace {

constexpr int kLimit = bson::kMaxNestingDepth;

std::string withCodeScope(const std::string& scope) {
    // {"c": code "x" with the scope}
    std::string body;
    const int32_t element = 4 + 4 + 2 + static_cast<int32_t>(scope.size());
    appendI32(body, 4 + 3 + element + 1);
    body.append("\x0f" "c", 3);
    appendI32(body, element);
    appendI32(body, 2);
    body.append("x", 2);
    body += scope;
    body.push_back('\0');
    return body;
}

}  // namespace

TEST(BsonNesting, DocumentsDeeperThanTheLimitAreRefusedBeforeAnyWalk) {
    struct Case {
        int depth;
        bool accepted;
    };
    const Case cases[] = {{kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false}, {10000, false}, {100000, false}};
    for (const Case& c : cases) {
        for (char type : {'\x03', '\x04'}) {
            SCOPED_TRACE(testing::Message() << "depth " << c.depth << " type " << int(type));
            const std::string bytes = nestedDocument(c.depth, type);
            EXPECT_EQ(c.accepted, BSONObj::valid(bytes.data(), bytes.size()));
            if (c.accepted) {
                const BSONObj o = BSONObj::fromBuffer(bytes.data(), bytes.size());
                EXPECT_EQ(bytes.size(), o.toBytes().size());
                EXPECT_FALSE(utils::bsonToJson(o).empty());
            } else {
                try {
                    BSONObj::fromBuffer(bytes.data(), bytes.size());
                    ADD_FAILURE() << "accepted";
                } catch (const BSONException& e) {
                    EXPECT_STREQ("BSON document nested too deep", e.what());
                }
            }
        }
    }
    // A code-with-scope's scope is one level more, like any embedded document.
    const std::string atLimit = withCodeScope(nestedDocument(kLimit - 1));
    const std::string pastLimit = withCodeScope(nestedDocument(kLimit));
    EXPECT_TRUE(BSONObj::valid(atLimit.data(), atLimit.size()));
    EXPECT_FALSE(BSONObj::valid(pastLimit.data(), pastLimit.size()));
}

TEST(BsonNesting, JsonTextNestedPastTheLimitIsRefused) {
    for (int depth : {kLimit + 1, 100000}) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "{\"a\": ";
        text += "1";
        text.append(static_cast<size_t>(depth), '}');
        EXPECT_THROW(BSONObj::fromJson(text), BSONException) << depth;
    }
}

TEST(BsonNesting, WidthIsNotDepth) {
    bson::BSONObjBuilder b;
    {
        bson::BSONArrayBuilder items = b.subarrayStart("items");
        for (int i = 0; i < 1000; ++i) items.append(BSONObj());
    }
    const std::string bytes = b.obj().toBytes();
    ASSERT_TRUE(BSONObj::valid(bytes.data(), bytes.size()));
    EXPECT_EQ(1000u, BSONObj::fromBuffer(bytes.data(), bytes.size())["items"].Array().size());
}

namespace {

// Random well-formed documents of every element type, some nested around the limit, some with
// long keys or thousands of elements.
class Generator {
public:
    explicit Generator(uint32_t seed) : m_rng(seed) {}

    // A document and its depth.
    std::string document(int& depth) {
        const int shape = pick(50);
        int chain = 1 + pick(4);
        if (shape < 5) chain = kLimit - 3 + pick(7);  // straddles the limit
        std::string out;
        m_wide = shape == 5;
        depth = write(out, chain);
        return out;
    }

    int pick(int n) { return static_cast<int>(m_rng() % static_cast<uint32_t>(n)); }
    uint32_t next() { return m_rng(); }

private:
    // Writes a document whose deepest branch is `levels` deep (this one included).
    int write(std::string& out, int levels) {
        const size_t start = out.size();
        appendI32(out, 0);
        int count = pick(4);
        if (m_wide) {  // the top document only
            count = 2000;
            m_wide = false;
        }
        const int chainAt = levels > 1 ? pick(count + 1) : -1;
        int deepest = 1;
        for (int i = 0; i <= count; ++i) {
            if (i == chainAt) {
                key(out, pick(2) == 0 ? '\x03' : '\x04');
                deepest = std::max(deepest, 1 + write(out, levels - 1));
            } else if (i < count) {
                deepest = std::max(deepest, element(out, levels));
            }
        }
        out.push_back('\0');
        const int32_t size = static_cast<int32_t>(out.size() - start);
        for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>((size >> (8 * i)) & 0xff);
        return deepest;
    }

    void key(std::string& out, char type) {
        out.push_back(type);
        // Keys stay ASCII: the library refuses keys that are not UTF-8.
        const int length = pick(50) == 0 ? 300 + pick(300) : pick(4);
        for (int i = 0; i < length; ++i) out.push_back(static_cast<char>(1 + pick(127)));
        out.push_back('\0');
    }

    void cstring(std::string& out) {
        for (int i = pick(6); i > 0; --i) out.push_back(static_cast<char>(1 + pick(255)));
        out.push_back('\0');
    }

    void string(std::string& out) {
        const int length = pick(6);
        appendI32(out, length + 1);
        for (int i = 0; i < length; ++i) out.push_back(static_cast<char>(pick(256)));
        out.push_back('\0');
    }

    void bytes(std::string& out, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(pick(256)));
    }

    // One element of a random type; returns the depth it adds to its document (1 or more).
    int element(std::string& out, int levels) {
        static const char kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                      static_cast<char>(0xff), 0x7f};
        const char type = kTypes[pick(sizeof kTypes)];
        // Embedded documents off the chain stay shallow, so the chain decides the depth.
        if ((type == 3 || type == 4) && levels <= 2) return element(out, levels);
        key(out, type);
        switch (type) {
            case 1: case 9: case 17: case 18: bytes(out, 8); break;
            case 19: bytes(out, 16); break;
            case 16: bytes(out, 4); break;
            case 8: out.push_back(static_cast<char>(pick(2))); break;
            case 7: bytes(out, 12); break;
            case 2: case 13: case 14: string(out); break;
            case 12: string(out); bytes(out, 12); break;
            case 11: cstring(out); cstring(out); break;
            case 5: {
                const int n = pick(6);
                appendI32(out, n);
                out.push_back(pick(2) == 0 ? '\0' : '\x80');
                bytes(out, n);
                break;
            }
            case 3: case 4: return 1 + write(out, 1 + pick(std::min(levels - 2, 3)));
            case 15: {
                const size_t start = out.size();
                appendI32(out, 0);
                string(out);
                const int added = write(out, 1 + pick(2));
                const int32_t size = static_cast<int32_t>(out.size() - start);
                for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>((size >> (8 * i)) & 0xff);
                return 1 + added;
            }
            default: break;  // undefined, null, min and max key: no value bytes
        }
        return 1;
    }

    std::mt19937 m_rng;
    bool m_wide = false;
};

// Every element of every level, without recursion, through the layer's readings.
void walk(const BSONObj& top) {
    std::vector<BSONObj> todo{top};
    while (!todo.empty()) {
        const BSONObj o = todo.back();
        todo.pop_back();
        for (const BSONElement e : o) {
            (void)e.numberInt();
            (void)e.strView();
            if (e.isABSONObj()) todo.push_back(e.Obj());
        }
    }
}

}  // namespace

TEST(BsonNesting, GeneratedAndMutatedDocumentsNeverCrashTheDecoder) {
    Generator gen(20240615);
    int cases = 0;
    int acceptedMutations = 0;
    const int32_t lengths[] = {0, 1, 4, 5, -1, INT32_MAX, INT32_MIN, 0x7fffff00};
    while (cases < 100000) {
        int depth = 0;
        const std::string original = gen.document(depth);
        // Unchanged, a document is accepted exactly when it is within the limit.
        ASSERT_EQ(depth <= kLimit, BSONObj::valid(original.data(), original.size())) << "depth " << depth;
        ++cases;
        for (int m = 0; m < 9; ++m, ++cases) {
            std::string bad = original;
            const size_t pos = gen.next() % bad.size();
            switch (m % 3) {
                case 0: bad[pos] = static_cast<char>(gen.next()); break;
                case 1: {  // an inner length out of step with its bytes
                    if (pos + 4 > bad.size()) break;
                    const int32_t v = gen.pick(2) == 0 ? lengths[gen.pick(8)]
                                                      : static_cast<int32_t>(gen.next() % (bad.size() + 8));
                    for (int i = 0; i < 4; ++i) bad[pos + i] = static_cast<char>((v >> (8 * i)) & 0xff);
                    break;
                }
                default: {  // cut short, the outer length kept in step so the inner ones are wrong
                    bad.resize(pos < 5 ? 5 : pos);
                    if (bad.size() >= 4) {
                        const int32_t v = static_cast<int32_t>(bad.size());
                        for (int i = 0; i < 4; ++i) bad[i] = static_cast<char>((v >> (8 * i)) & 0xff);
                    }
                    bad.back() = '\0';
                    break;
                }
            }
            if (!BSONObj::valid(bad.data(), bad.size())) {
                EXPECT_THROW(BSONObj::fromBuffer(bad.data(), bad.size()), BSONException);
                continue;
            }
            ++acceptedMutations;
            const BSONObj o = BSONObj::fromBuffer(bad.data(), bad.size());
            walk(o);
            if (acceptedMutations % 4 == 0) {  // the text forms on a sample: they cost the most
                (void)o.jsonString();
                (void)utils::bsonToJson(o);
            }
        }
    }
    EXPECT_GE(cases, 100000);
    EXPECT_GT(acceptedMutations, 0);  // the walks ran on damaged but well-formed documents too
}

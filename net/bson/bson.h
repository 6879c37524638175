// Public header of krframework.
// The BSON document layer: owning documents, builders, element access and the numeric
// readings the records rely on. This layer is the only code that talks to libbson; nothing
// else includes its headers.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bson {

// A double as an int: toward zero, saturating at the int range, NaN 0. The int reading of a
// double element, and every conversion of a double volume or interval to an int elsewhere.
int truncToInt(double d);

enum BSONType : int {
    MinKey = -1,
    EOO = 0,
    NumberDouble = 1,
    String = 2,
    Object = 3,
    Array = 4,
    BinData = 5,
    Undefined = 6,
    jstOID = 7,
    Bool = 8,
    Date = 9,
    jstNULL = 10,
    RegEx = 11,
    DBRef = 12,
    Code = 13,
    Symbol = 14,
    CodeWScope = 15,
    NumberInt = 16,
    Timestamp = 17,
    NumberLong = 18,
    NumberDecimal = 19,
    MaxKey = 127,
};

// The exception every reading of the wrong type throws (the library's own exception type).
class BSONException : public std::runtime_error {
public:
    explicit BSONException(const std::string& what) : std::runtime_error(what) {}
};

// The deepest a received or stored document may nest, the top document counting as 1. The
// system's own documents nest a handful of levels; the recursive walks over a document need
// about 1 KiB of stack per level, so 128 keeps them far inside a 256 KiB thread stack.
constexpr int kMaxNestingDepth = 128;

class BSONObj;

// One element of a document. Like a pointer into its document: valid while the document (or any
// copy of it) lives. Obj() hands out an owning document that shares the buffer.
class BSONElement {
public:
    BSONElement() = default;

    bool eoo() const { return m_data == nullptr || type() == EOO; }
    BSONType type() const;
    const char* fieldName() const;
    std::string_view fieldNameView() const;
    // Total bytes of the element (type byte, key and value).
    int size() const;
    const char* rawdata() const { return m_data; }
    const char* value() const;
    int valuesize() const;

    bool isNumber() const;
    bool isABSONObj() const { return type() == bson::Object || type() == bson::Array; }
    bool isNull() const { return type() == jstNULL; }

    // The library's lenient readings: never throw.
    // int: 32-bit as is, 64-bit cut to its low 32 bits, double truncated toward zero
    // (saturating, NaN gives 0), any other type 0.
    int numberInt() const;
    // 64-bit: 64-bit as is, 32-bit widened, double truncated toward zero (saturating), else 0.
    long long numberLong() const;
    // double: double as is, 32-bit and 64-bit converted, any other type 0.
    double numberDouble() const;
    double Number() const { return numberDouble(); }

    // Strict readings: a different type throws BSONException
    // "wrong type for field (<name>) <actual> != <expected>".
    std::string String() const;
    bool Bool() const;
    int Int() const;
    long long Long() const;
    double Double() const;
    // An embedded document or array; anything else throws
    // "invalid parameter: expected an object (<name>)".
    BSONObj Obj() const;
    BSONObj embeddedObject() const;
    // The items of an array (throws like Obj() for other types).
    std::vector<BSONElement> Array() const;

    // Non-throwing conveniences.
    std::string str() const;              // the string value, "" for other types
    std::string_view strView() const;     // the string value, empty for other types
    bool boolean() const;                 // the bool value, false for other types

    // The element as a one-line JSON text {"name": value}.
    std::string toString() const;

private:
    friend class BSONObj;
    friend class BSONObjIterator;
    friend class BSONObjBuilder;
    BSONElement(const char* data, const std::shared_ptr<const std::string>* holder)
        : m_data(data), m_holder(holder) {}
    [[noreturn]] void wrongType(BSONType expected) const;

    const char* m_data = nullptr;
    const std::shared_ptr<const std::string>* m_holder = nullptr;
};

class BSONObjIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = BSONElement;
    using difference_type = std::ptrdiff_t;
    using pointer = const BSONElement*;
    using reference = const BSONElement&;

    BSONObjIterator() = default;
    explicit BSONObjIterator(const BSONObj& obj);

    bool more() const { return m_pos != nullptr && m_pos < m_end && *m_pos != 0; }
    BSONElement next();

    // Range-for support.
    BSONElement operator*() const { return BSONElement(m_pos, m_holder); }
    BSONObjIterator& operator++();
    bool operator==(const BSONObjIterator& o) const { return atEnd() == o.atEnd() && (atEnd() || m_pos == o.m_pos); }
    bool operator!=(const BSONObjIterator& o) const { return !(*this == o); }

private:
    bool atEnd() const { return !more(); }
    const char* m_pos = nullptr;
    const char* m_end = nullptr;
    const std::shared_ptr<const std::string>* m_holder = nullptr;
};

// An immutable, always owning document. Copies share the buffer; embedded documents taken from
// an element share their parent's buffer and keep it alive.
class BSONObj {
public:
    BSONObj();  // the empty document {} (5 bytes)

    // Copies and validates received bytes; an invalid body, or one nested deeper than
    // kMaxNestingDepth, throws BSONException.
    static BSONObj fromBuffer(const void* data, size_t len);
    // True when the bytes are exactly one well-formed document nested at most kMaxNestingDepth
    // deep (strings are not checked as UTF-8: the system's texts are GBK).
    static bool valid(const void* data, size_t len);
    // Parses a JSON text (extended JSON accepted); throws BSONException on bad text.
    static BSONObj fromJson(std::string_view json);

    int objsize() const;
    const char* objdata() const { return m_data; }
    bool isEmpty() const { return objsize() <= 5; }
    int nFields() const;

    // The element of that exact (case-sensitive) name; an EOO element when absent.
    BSONElement getField(std::string_view name) const;
    BSONElement operator[](std::string_view name) const { return getField(name); }
    bool hasField(std::string_view name) const { return !getField(name).eoo(); }
    BSONElement firstElement() const;

    BSONObjIterator begin() const { return BSONObjIterator(*this); }
    BSONObjIterator end() const { return BSONObjIterator(); }

    // Relaxed extended JSON on one line ("{ }" for the empty document; utils::bsonToJson gives "{}").
    std::string jsonString() const;
    std::string toString() const { return jsonString(); }

    bool binaryEqual(const BSONObj& o) const;
    bool operator==(const BSONObj& o) const { return binaryEqual(o); }
    bool operator!=(const BSONObj& o) const { return !binaryEqual(o); }

    // Documents always own their bytes; kept for callers written against owning/non-owning APIs.
    BSONObj getOwned() const { return *this; }
    std::string toBytes() const { return std::string(m_data, static_cast<size_t>(objsize())); }

private:
    friend class BSONElement;
    friend class BSONObjIterator;
    friend class BSONObjBuilder;
    friend class BSONArrayBuilder;
    BSONObj(std::shared_ptr<const std::string> holder, const char* data)
        : m_holder(std::move(holder)), m_data(data) {}

    std::shared_ptr<const std::string> m_holder;
    const char* m_data;
};

class BSONArrayBuilder;

// Builds a document in key order. Builders are neither copied nor moved; a sub-builder writes
// straight into its parent's buffer and must be finished (done() or its destructor) before the
// parent is used again.
class BSONObjBuilder {
public:
    BSONObjBuilder();
    explicit BSONObjBuilder(size_t reserveBytes);
    ~BSONObjBuilder();
    BSONObjBuilder(const BSONObjBuilder&) = delete;
    BSONObjBuilder& operator=(const BSONObjBuilder&) = delete;

    BSONObjBuilder& append(std::string_view name, int v);
    BSONObjBuilder& append(std::string_view name, long v);
    BSONObjBuilder& append(std::string_view name, long long v);
    BSONObjBuilder& append(std::string_view name, double v);
    BSONObjBuilder& append(std::string_view name, bool v);
    BSONObjBuilder& append(std::string_view name, const char* v);
    BSONObjBuilder& append(std::string_view name, const std::string& v);
    BSONObjBuilder& append(std::string_view name, std::string_view v);
    BSONObjBuilder& append(std::string_view name, const BSONObj& sub);  // embedded document
    // Copies the element's value under its own name, or under a new one.
    BSONObjBuilder& append(const BSONElement& e);
    BSONObjBuilder& appendAs(const BSONElement& e, std::string_view name);
    BSONObjBuilder& appendArray(std::string_view name, const BSONObj& arr);
    BSONObjBuilder& appendNull(std::string_view name);
    BSONObjBuilder& appendInt(std::string_view name, int v) { return append(name, v); }
    BSONObjBuilder& appendNumber(std::string_view name, long long v) { return append(name, v); }
    BSONObjBuilder& appendBool(std::string_view name, bool v) { return append(name, v); }
    // Appends every element of another document.
    BSONObjBuilder& appendElements(const BSONObj& o);

    BSONObjBuilder subobjStart(std::string_view name);
    BSONArrayBuilder subarrayStart(std::string_view name);

    bool hasField(std::string_view name) const;
    int len() const;

    // Closes a sub-builder; on a top-level builder, the same as finishing the document.
    void done();
    // The finished document; the builder starts over empty afterwards.
    BSONObj obj();

private:
    friend class BSONArrayBuilder;
    BSONObjBuilder(std::string* parentBuf, std::string_view name, char type);
    void start(std::string_view name, char type);
    void finish();

    std::string m_own;
    std::string* m_buf;
    size_t m_start = 0;
    bool m_child = false;
    bool m_done = false;
};

// Builds an array: items get the keys "0", "1", ... in order.
class BSONArrayBuilder {
public:
    BSONArrayBuilder();
    ~BSONArrayBuilder();
    BSONArrayBuilder(const BSONArrayBuilder&) = delete;
    BSONArrayBuilder& operator=(const BSONArrayBuilder&) = delete;

    BSONArrayBuilder& append(int v);
    BSONArrayBuilder& append(long v);
    BSONArrayBuilder& append(long long v);
    BSONArrayBuilder& append(double v);
    BSONArrayBuilder& append(bool v);
    BSONArrayBuilder& append(const char* v);
    BSONArrayBuilder& append(const std::string& v);
    BSONArrayBuilder& append(std::string_view v);
    BSONArrayBuilder& append(const BSONObj& sub);
    BSONArrayBuilder& append(const BSONElement& e);
    BSONArrayBuilder& appendArray(const BSONObj& arr);
    BSONArrayBuilder& appendNull();

    BSONObjBuilder subobjStart();
    BSONArrayBuilder subarrayStart();

    int arrSize() const { return m_count; }
    void done() { m_b.done(); }
    // The finished array as a document (keys "0", "1", ...).
    BSONObj arr() { return m_b.obj(); }
    BSONObj obj() { return m_b.obj(); }

private:
    friend class BSONObjBuilder;
    BSONArrayBuilder(std::string* parentBuf, std::string_view name);
    std::string_view nextKey();

    BSONObjBuilder m_b;
    int m_count = 0;
    char m_key[12];
};

}  // namespace bson

/*
 * Reads, checks, prints and builds BSON documents as flat byte buffers. Outside bytes enter
 * through fromBuffer, which checks lengths and nesting depth and then copies them; the element
 * readers afterwards follow the stored lengths without checking again. Documents share ownership
 * of their buffer, while elements and iterators only point into it and at the document's owner, so
 * the document must outlive them. Builders append to one string, with children writing straight
 * into the parent's, and fill in each length on finishing.
 */
#include "net/bson/bson.h"

#include <bson/bson.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the BSON layer reads little-endian integers in place"
#endif

namespace bson {

namespace {

// A value can start at any byte offset, so it is copied out; reading through a cast pointer would
// break the alignment and aliasing rules.
int32_t readI32(const char* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

int64_t readI64(const char* p) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

double readF64(const char* p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
}

void putI32(std::string& b, int32_t v) {
    char tmp[4];
    std::memcpy(tmp, &v, 4);
    b.append(tmp, 4);
}

void putI64(std::string& b, int64_t v) {
    char tmp[8];
    std::memcpy(tmp, &v, 8);
    b.append(tmp, 8);
}

void putF64(std::string& b, double v) {
    char tmp[8];
    std::memcpy(tmp, &v, 8);
    b.append(tmp, 8);
}

// The name must hold no zero byte: readers end the key at the first one and would take the rest
// for the value.
void putKey(std::string& b, char type, std::string_view name) {
    b.push_back(type);
    b.append(name.data(), name.size());
    b.push_back('\0');
}

// The stored length counts the terminator but not itself: "abc" is written as 4, the three letters
// and a zero, 8 bytes in all.
void putStr(std::string& b, std::string_view v) {
    putI32(b, static_cast<int32_t>(v.size() + 1));
    b.append(v.data(), v.size());
    b.push_back('\0');
}

// A plain cast is undefined for values outside the range, so they saturate. As a double the upper
// literal is rounded to 2^63, the first value that no longer fits, hence >= and not >.
long long truncSat64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return LLONG_MAX;
    if (d <= -9223372036854775808.0) return LLONG_MIN;
    return static_cast<long long>(d);
}

// Size of an element's value, for a document that passed validation.
int valueSize(char type, const char* v) {
    switch (static_cast<unsigned char>(type)) {
        case NumberDouble: case Date: case NumberLong: case Timestamp: return 8;
        // A string's length leaves out its own four bytes, so they are added here. An embedded
        // document's length includes them and is used as it stands.
        case String: case Code: case Symbol: return 4 + readI32(v);
        case Object: case Array: case CodeWScope: return readI32(v);
        case BinData: return 4 + 1 + readI32(v);
        // The switch is on the unsigned byte, so MinKey appears as 0xFF and not by its negative
        // enum value.
        case Undefined: case jstNULL: case MaxKey: case 0xFF: return 0;
        case jstOID: return 12;
        case Bool: return 1;
        // Pattern and options follow each other as two zero-terminated texts with no length in
        // front, so both must be scanned.
        case RegEx: {
            size_t a = std::strlen(v) + 1;
            size_t b = std::strlen(v + a) + 1;
            return static_cast<int>(a + b);
        }
        case DBRef: return 4 + readI32(v) + 12;
        case NumberInt: return 4;
        case NumberDecimal: return 16;
        default: return 0;
    }
}

const char kEmptyDocument[5] = {5, 0, 0, 0, 0};

// A small one-line JSON writer for documents libbson refuses to print (its JSON needs UTF-8,
// while our texts are GBK): strings pass through byte for byte, with JSON escaping.
void jsonEscape(std::string& out, std::string_view s) {
    out.push_back('"');
    // The bytes are taken as unsigned: where char is signed, a GBK lead byte would be negative,
    // fall below 0x20 and be escaped as a control character.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char tmp[8];
                    std::snprintf(tmp, sizeof tmp, "\\u%04x", c);
                    out += tmp;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void jsonValue(std::string& out, const BSONElement& e);

// Calls jsonValue for each element, which calls back here for embedded documents. An empty
// document prints as {}, one field as { "a" : 1 }, and an array leaves out its index keys.
void jsonDoc(std::string& out, const BSONObj& o, bool isArray) {
    out.push_back(isArray ? '[' : '{');
    bool first = true;
    for (BSONElement e : o) {
        out += first ? " " : ", ";
        first = false;
        if (!isArray) {
            jsonEscape(out, e.fieldNameView());
            out += " : ";
        }
        jsonValue(out, e);
    }
    out += first ? "" : " ";
    out.push_back(isArray ? ']' : '}');
}

void jsonValue(std::string& out, const BSONElement& e) {
    char tmp[64];
    switch (e.type()) {
        case NumberDouble: {
            double d = e.numberDouble();
            if (std::isfinite(d)) {
                // Seventeen digits bring back the exact double, though 0.1 then prints as
                // 0.10000000000000001. A whole number such as 3 gets ".0", so that it still reads
                // as a double.
                std::snprintf(tmp, sizeof tmp, "%.17g", d);
                out += tmp;
                if (!std::strpbrk(tmp, ".eE")) out += ".0";
            } else {
                out += "{ \"$numberDouble\" : \"";
                out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
                out += "\" }";
            }
            break;
        }
        case String: case Code: case Symbol: jsonEscape(out, e.strView()); break;
        case Object: jsonDoc(out, e.Obj(), false); break;
        case Array: jsonDoc(out, e.Obj(), true); break;
        case Bool: out += e.boolean() ? "true" : "false"; break;
        case NumberInt: out += std::to_string(e.numberInt()); break;
        case NumberLong: out += std::to_string(e.numberLong()); break;
        case jstNULL: out += "null"; break;
        case Undefined: out += "{ \"$undefined\" : true }"; break;
        default:
            // The remaining types print only their type number, so their value is lost in this
            // form.
            std::snprintf(tmp, sizeof tmp, "{ \"$type\" : %d }", static_cast<int>(e.type()));
            out += tmp;
    }
}

}  // namespace

// Cuts toward zero and saturates: 2.9 gives 2, -2.9 gives -2, 3e9 gives INT_MAX and NaN gives 0.
// The cast alone would be undefined for the last two.
int truncToInt(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return INT_MAX;
    if (d <= -2147483648.0) return INT_MIN;
    return static_cast<int>(d);
}

// ---------------------------------------------------------------- BSONElement

BSONType BSONElement::type() const {
    // An element without data, which is what a failed look-up returns, reads as the end marker, so
    // callers can test eoo() without a null check.
    if (m_data == nullptr) return EOO;
    signed char t = static_cast<signed char>(*m_data);
    return static_cast<BSONType>(t);
}

const char* BSONElement::fieldName() const { return eoo() ? "" : m_data + 1; }

std::string_view BSONElement::fieldNameView() const {
    return eoo() ? std::string_view() : std::string_view(m_data + 1);
}

const char* BSONElement::value() const {
    // An element is a type byte, the key, a zero and the value: with the key "ab" the value starts
    // at offset 1 + 2 + 1 = 4.
    return m_data == nullptr ? nullptr : m_data + 1 + std::strlen(m_data + 1) + 1;
}

int BSONElement::valuesize() const { return eoo() ? 0 : valueSize(*m_data, value()); }

int BSONElement::size() const {
    // No element has size 0, while the end marker is one byte with neither key nor value.
    if (m_data == nullptr) return 0;
    if (*m_data == 0) return 1;
    return static_cast<int>(value() - m_data) + valuesize();
}

bool BSONElement::isNumber() const {
    BSONType t = type();
    return t == NumberDouble || t == NumberInt || t == NumberLong;
}

int BSONElement::numberInt() const {
    switch (type()) {
        case NumberInt: return readI32(value());
        // A 64-bit value keeps its low 32 bits, so 4294967297 gives 1. A double outside the int
        // range saturates instead.
        case NumberLong: return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(readI64(value()))));
        case NumberDouble: return truncToInt(readF64(value()));
        default: return 0;
    }
}

long long BSONElement::numberLong() const {
    switch (type()) {
        case NumberInt: return readI32(value());
        case NumberLong: return readI64(value());
        case NumberDouble: return truncSat64(readF64(value()));
        default: return 0;
    }
}

double BSONElement::numberDouble() const {
    switch (type()) {
        case NumberInt: return readI32(value());
        // Above 2^53 not every whole number has a double: 9007199254740993 comes back as
        // 9007199254740992.
        case NumberLong: return static_cast<double>(readI64(value()));
        case NumberDouble: return readF64(value());
        default: return 0;
    }
}

void BSONElement::wrongType(BSONType expected) const {
    throw BSONException(std::string("wrong type for field (") + fieldName() + ") " +
                        std::to_string(static_cast<int>(type())) + " != " +
                        std::to_string(static_cast<int>(expected)));
}

// The capitalised readers throw on a wrong type, while str and boolean fall back to an empty text
// or false. Code and Symbol pass strView but are refused here.
std::string BSONElement::String() const {
    if (type() != bson::String) wrongType(bson::String);
    return std::string(strView());
}

std::string_view BSONElement::strView() const {
    BSONType t = type();
    if (t != bson::String && t != Code && t != Symbol) return {};
    const char* v = value();
    int32_t len = readI32(v);
    // The stored length includes the terminator, so 4 gives a view of three characters. The view
    // points into the document's buffer and must not outlive it.
    return std::string_view(v + 4, len > 0 ? static_cast<size_t>(len - 1) : 0);
}

std::string BSONElement::str() const { return std::string(strView()); }

bool BSONElement::Bool() const {
    if (type() != bson::Bool) wrongType(bson::Bool);
    return *value() != 0;
}

bool BSONElement::boolean() const { return type() == bson::Bool && *value() != 0; }

int BSONElement::Int() const {
    if (type() != NumberInt) wrongType(NumberInt);
    return readI32(value());
}

long long BSONElement::Long() const {
    if (type() != NumberLong) wrongType(NumberLong);
    return readI64(value());
}

double BSONElement::Double() const {
    if (type() != NumberDouble) wrongType(NumberDouble);
    return readF64(value());
}

BSONObj BSONElement::Obj() const {
    if (!isABSONObj())
        throw BSONException(std::string("invalid parameter: expected an object (") + fieldName() + ")");
    // The sub-document shares the outer buffer and its owner: nothing is copied, and it stays
    // valid after the outer document object is gone, but it keeps the whole outer buffer in
    // memory.
    if (m_holder != nullptr && *m_holder) return BSONObj(*m_holder, value());
    // An element without a shared owner (one read inside a builder): the document gets a copy.
    return BSONObj::fromBuffer(value(), static_cast<size_t>(readI32(value())));
}

BSONObj BSONElement::embeddedObject() const { return Obj(); }

std::vector<BSONElement> BSONElement::Array() const {
    BSONObj o = Obj();
    std::vector<BSONElement> items;
    // The elements point into the buffer this element already keeps alive.
    for (BSONObjIterator it(o); it.more();) {
        BSONElement e = it.next();
        items.push_back(BSONElement(e.m_data, m_holder));
    }
    return items;
}

std::string BSONElement::toString() const {
    if (eoo()) return "";
    std::string out = "{ ";
    jsonEscape(out, fieldNameView());
    out += " : ";
    jsonValue(out, *this);
    out += " }";
    return out;
}

// ---------------------------------------------------------------- BSONObjIterator

BSONObjIterator::BSONObjIterator(const BSONObj& obj)
    : m_pos(obj.m_data + 4), m_end(obj.m_data + obj.objsize() - 1), m_holder(&obj.m_holder) {}

// Call this only while more() is true: behind the last element the position stands on the
// document's terminator, and a further step would leave the buffer.
BSONElement BSONObjIterator::next() {
    BSONElement e(m_pos, m_holder);
    m_pos += e.size();
    return e;
}

BSONObjIterator& BSONObjIterator::operator++() {
    next();
    return *this;
}

// ---------------------------------------------------------------- BSONObj

// The empty document needs no owner: its bytes are static, so making and copying one touches no
// shared reference count (a global count bounced between the threads of every connection).
BSONObj::BSONObj() : m_data(kEmptyDocument) {}

namespace {

// Excess depth is kept apart from damage so that fromBuffer can throw its own text for it; valid()
// refuses both alike.
enum class Shape { Valid, Damaged, TooDeep };

// The bytes of an element's value of the given type that come before any embedded document;
// -1 when they do not fit in room bytes or the type is unknown.
int64_t scalarSize(char type, const char* v, int64_t room) {
    // The offset at is where the length prefix starts. The length counts the terminator, so 1 is
    // the least, and the last counted byte must be zero. For "abc" at offset 0 the length is 4,
    // byte 7 must be zero and the result is 8.
    auto lengthPrefixedString = [&](int64_t at) -> int64_t {
        if (room < at + 4) return -1;
        // Held in 64 bits, so that adding the prefix to a length near INT32_MAX cannot overflow
        // and slip past the room check.
        const int64_t n = readI32(v + at);
        if (n < 1 || room < at + 4 + n || v[at + 4 + n - 1] != '\0') return -1;
        return at + 4 + n;
    };
    switch (type) {
        case NumberDouble: case Date: case Timestamp: case NumberLong: return room < 8 ? -1 : 8;
        case NumberDecimal: return room < 16 ? -1 : 16;
        case NumberInt: return room < 4 ? -1 : 4;
        case Bool: return room < 1 ? -1 : 1;
        case jstOID: return room < 12 ? -1 : 12;
        case Undefined: case jstNULL: case static_cast<char>(MinKey): case static_cast<char>(MaxKey): return 0;
        case String: case Code: case Symbol: return lengthPrefixedString(0);
        case DBRef: {
            const int64_t n = lengthPrefixedString(0);
            // A 12-byte id follows the string.
            return n < 0 || room < n + 12 ? -1 : n + 12;
        }
        case BinData: {
            if (room < 5) return -1;
            const int64_t n = readI32(v);
            // Four bytes of length and one of subtype precede the data. Unlike a string, binary
            // data may be empty, so 0 passes.
            return n < 0 || room < 5 + n ? -1 : 5 + n;
        }
        case RegEx: {
            const void* first = std::memchr(v, 0, static_cast<size_t>(room));
            if (first == nullptr) return -1;
            const int64_t at = static_cast<const char*>(first) - v + 1;
            // When the first text ends on the last byte of the room, nothing is left to search and
            // the missing second text is reported as damage.
            const void* second = std::memchr(v + at, 0, static_cast<size_t>(room - at));
            return second == nullptr ? -1 : static_cast<const char*>(second) - v + 1;
        }
        default: return -1;
    }
}

// Walks the element headers with an explicit stack, checking every length against its
// container before descending, so that no recursive walk ever sees a received or stored
// document deeper than kMaxNestingDepth. These recurse once per level: bson_validate, the
// library's JSON writer and jsonDoc/jsonValue here (BSONObj::jsonString, toString and
// BSONElement::toString), utils::bsonToJson and utils::maskPasswords (hasPasswordKey,
// appendMasked). The field-table readers recurse by the record's type, not by the document;
// BSONObj equality compares bytes.
Shape measure(const char* data, size_t len) {
    const char* ends[kMaxNestingDepth];  // one past each open document's terminating zero
    int depth = 0;
    ends[depth++] = data + len;
    const char* p = data + 4;
    while (depth > 0) {
        const char* end = ends[depth - 1];
        // Running into the end without having met a terminator means that the lengths and the
        // contents disagree.
        if (p >= end) return Shape::Damaged;
        const char type = *p++;
        if (type == 0) {
            // The terminator must be the last byte that the document's length covers. On a match p
            // already stands on the parent's next element, so closing the level needs no more than
            // the pop.
            if (p != end) return Shape::Damaged;
            --depth;
            continue;
        }
        // Room left for the key and the value: everything but the document's terminator.
        if (p >= end - 1) return Shape::Damaged;
        // The search leaves out the document's last byte, so a key without its own zero cannot
        // borrow the terminator.
        const void* keyEnd = std::memchr(p, 0, static_cast<size_t>(end - 1 - p));
        if (keyEnd == nullptr) return Shape::Damaged;
        p = static_cast<const char*>(keyEnd) + 1;
        const int64_t room = (end - 1) - p;
        const char* child = nullptr;  // an embedded document to descend into
        const char* childEnd = nullptr;
        if (type == Object || type == Array) {
            // The smallest document has 5 bytes, a length and a terminator.
            if (room < 5) return Shape::Damaged;
            const int64_t n = readI32(p);
            if (n < 5 || n > room) return Shape::Damaged;
            child = p;
            childEnd = p + n;
        } else if (type == CodeWScope) {
            // Total length, the code as a string, then the scope document.
            if (room < 14) return Shape::Damaged;
            const int64_t total = readI32(p);
            // The least total is 14: 4 for itself, 5 for an empty code string and 5 for an empty
            // scope document.
            if (total < 14 || total > room) return Shape::Damaged;
            // The string may use only bytes inside the total, and the scope must fill exactly what
            // remains. With a total of 20 and the code "x" taking 6 bytes, the scope's length must
            // be 10.
            const int64_t code = scalarSize(String, p + 4, total - 4);
            if (code < 0 || total - 4 - code < 5 || readI32(p + 4 + code) != total - 4 - code)
                return Shape::Damaged;
            child = p + 4 + code;
            childEnd = p + total;
        } else {
            const int64_t n = scalarSize(type, p, room);
            if (n < 0) return Shape::Damaged;
            p += n;
            continue;
        }
        // Tested before the push, since ends has only kMaxNestingDepth slots. The outermost
        // document takes the first, so one fewer level may be nested inside it.
        if (depth == kMaxNestingDepth) return Shape::TooDeep;
        ends[depth++] = childEnd;
        // The child's length was checked above, so the walk goes on at its first element.
        p = child + 4;
    }
    return Shape::Valid;
}

Shape shapeOf(const void* data, size_t len) {
    if (data == nullptr || len < 5 || len > static_cast<size_t>(INT32_MAX)) return Shape::Damaged;
    const char* bytes = static_cast<const char*>(data);
    // The length must match the buffer exactly: one trailing byte is damage as much as a missing
    // one. measure relies on this and on the 5-byte minimum, as it starts at offset 4 unchecked.
    if (static_cast<size_t>(readI32(bytes)) != len) return Shape::Damaged;
    // Measured first: bson_validate itself recurses once per level.
    const Shape shape = measure(bytes, len);
    if (shape != Shape::Valid) return shape;
    bson_t b;
    // This only wraps the bytes and allocates nothing, so no bson_destroy follows.
    if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(bytes), len)) return Shape::Damaged;
    size_t offset = 0;
    return bson_validate(&b, BSON_VALIDATE_NONE, &offset) ? Shape::Valid : Shape::Damaged;
}

}  // namespace

bool BSONObj::valid(const void* data, size_t len) { return shapeOf(data, len) == Shape::Valid; }

BSONObj BSONObj::fromBuffer(const void* data, size_t len) {
    switch (shapeOf(data, len)) {
        case Shape::Valid: break;
        case Shape::TooDeep: throw BSONException("BSON document nested too deep");
        case Shape::Damaged: throw BSONException("invalid BSON document");
    }
    // The bytes are copied, so the caller's buffer may go away once this returns.
    auto holder = std::make_shared<const std::string>(static_cast<const char*>(data), len);
    // Taken before the move leaves holder empty. The string itself stays where it is on the heap,
    // so the pointer remains valid.
    const char* p = holder->data();
    return BSONObj(std::move(holder), p);
}

BSONObj BSONObj::fromJson(std::string_view json) {
    bson_error_t err;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &err);
    if (b == nullptr) throw BSONException(std::string("invalid JSON: ") + err.message);
    BSONObj o = fromBuffer(bson_get_data(b), b->len);
    bson_destroy(b);
    return o;
}

int BSONObj::objsize() const { return readI32(m_data); }

int BSONObj::nFields() const {
    int n = 0;
    // Each call walks the whole document, so a loop should keep the result.
    for (BSONObjIterator it(*this); it.more(); it.next()) ++n;
    return n;
}

BSONElement BSONObj::getField(std::string_view name) const {
    // No key can contain a zero byte, and strncmp would stop at one in the name: for "a", zero,
    // "b" it would accept the key "a", and the test of key[name.size()] would then read behind
    // that key.
    if (std::memchr(name.data(), 0, name.size()) != nullptr) return BSONElement();
    const char* p = m_data + 4;
    const char* end = m_data + objsize() - 1;
    // The search is linear and the first of several equal keys wins. Looking for "ab", the key
    // "abc" passes strncmp but fails because its third byte is not zero.
    while (p < end && *p != 0) {
        const char* key = p + 1;
        // strncmp stops at the key's terminator, so a short key is never read past.
        if (std::strncmp(key, name.data(), name.size()) == 0 && key[name.size()] == '\0')
            return BSONElement(p, &m_holder);
        BSONElement e(p, &m_holder);
        p += e.size();
    }
    return BSONElement();
}

BSONElement BSONObj::firstElement() const {
    BSONObjIterator it(*this);
    return it.more() ? it.next() : BSONElement();
}

std::string BSONObj::jsonString() const {
    bson_t b;
    if (bson_init_static(&b, reinterpret_cast<const uint8_t*>(m_data), static_cast<size_t>(objsize()))) {
        size_t len = 0;
        // A null result sends the document to jsonDoc below. The two forms differ for the less
        // common types: a date printed here with its value comes out there as a type number.
        char* s = bson_as_relaxed_extended_json(&b, &len);
        if (s != nullptr) {
            std::string out(s, len);
            bson_free(s);
            return out;
        }
    }
    std::string out;
    jsonDoc(out, *this, false);
    return out;
}

// Comparing bytes makes field order and number type count: {a: 1} stored as an int differs from
// the same value stored as a long.
bool BSONObj::binaryEqual(const BSONObj& o) const {
    int n = objsize();
    return n == o.objsize() && std::memcmp(m_data, o.m_data, static_cast<size_t>(n)) == 0;
}

// ---------------------------------------------------------------- BSONObjBuilder

BSONObjBuilder::BSONObjBuilder() : m_buf(&m_own) {
    m_own.reserve(64);
    start({}, 0);
}

BSONObjBuilder::BSONObjBuilder(size_t reserveBytes) : m_buf(&m_own) {
    m_own.reserve(reserveBytes);
    start({}, 0);
}

BSONObjBuilder::BSONObjBuilder(std::string* parentBuf, std::string_view name, char type)
    : m_buf(parentBuf), m_child(true) {
    start(name, type);
}

BSONObjBuilder::~BSONObjBuilder() {
    // A child that was not closed by hand is closed here, as the parent's bytes would otherwise
    // lack its terminator and length. It must therefore be done or destroyed before the parent is
    // used again.
    if (m_child && !m_done) finish();
}

void BSONObjBuilder::start(std::string_view name, char type) {
    if (m_child) putKey(*m_buf, type, name);
    // Kept as an offset, because the string may move its bytes when it grows.
    m_start = m_buf->size();
    // Holds the place of the length, which is unknown until finish.
    putI32(*m_buf, 0);
    m_done = false;
}

void BSONObjBuilder::finish() {
    m_buf->push_back('\0');
    // The length covers itself, the elements and the terminator: a document with one int field "a"
    // has 4 + 7 + 1 = 12 bytes.
    int32_t len = static_cast<int32_t>(m_buf->size() - m_start);
    std::memcpy(&(*m_buf)[m_start], &len, 4);
    m_done = true;
}

void BSONObjBuilder::done() {
    if (!m_done) finish();
}

BSONObj BSONObjBuilder::obj() {
    // A child's bytes belong to the parent's buffer, so the caller gets a checked copy and the
    // parent keeps its own.
    if (m_child) {
        done();
        return BSONObj::fromBuffer(m_buf->data() + m_start, m_buf->size() - m_start);
    }
    done();
    // A root gives its string away without the check that fromBuffer makes. Opening a new document
    // afterwards leaves the builder empty and ready for use again.
    auto holder = std::make_shared<const std::string>(std::move(m_own));
    m_own = std::string();
    start({}, 0);
    const char* p = holder->data();
    return BSONObj(std::move(holder), p);
}

// While the builder is open, the terminator still to come is counted too, so an empty document
// gives 5 both before and after done().
int BSONObjBuilder::len() const { return static_cast<int>(m_buf->size() - m_start) + (m_done ? 0 : 1); }

bool BSONObjBuilder::hasField(std::string_view name) const {
    const char* p = m_buf->data() + m_start + 4;
    // An open document has no terminator yet, so its elements reach to the end of the buffer. For
    // a finished child whose parent has written on, the zero test in the loop stops the walk.
    const char* end = m_buf->data() + m_buf->size() - (m_done ? 1 : 0);
    while (p < end && *p != 0) {
        BSONElement e(p, nullptr);
        if (e.fieldNameView() == name) return true;
        p += e.size();
    }
    return false;
}

BSONObjBuilder& BSONObjBuilder::append(std::string_view name, int v) {
    putKey(*m_buf, NumberInt, name);
    putI32(*m_buf, v);
    return *this;
}

// Stored as 64 bits even where long has 32, so the document does not depend on the platform.
BSONObjBuilder& BSONObjBuilder::append(std::string_view name, long v) {
    return append(name, static_cast<long long>(v));
}

BSONObjBuilder& BSONObjBuilder::append(std::string_view name, long long v) {
    putKey(*m_buf, NumberLong, name);
    putI64(*m_buf, v);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::append(std::string_view name, double v) {
    putKey(*m_buf, NumberDouble, name);
    putF64(*m_buf, v);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::append(std::string_view name, bool v) {
    putKey(*m_buf, bson::Bool, name);
    m_buf->push_back(v ? 1 : 0);
    return *this;
}

// Without this overload a string literal would convert to bool. A null pointer is stored as an
// empty string; appendNull is the way to write a BSON null.
BSONObjBuilder& BSONObjBuilder::append(std::string_view name, const char* v) {
    return append(name, std::string_view(v ? v : ""));
}

BSONObjBuilder& BSONObjBuilder::append(std::string_view name, const std::string& v) {
    return append(name, std::string_view(v));
}

BSONObjBuilder& BSONObjBuilder::append(std::string_view name, std::string_view v) {
    putKey(*m_buf, bson::String, name);
    putStr(*m_buf, v);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::append(std::string_view name, const BSONObj& sub) {
    putKey(*m_buf, Object, name);
    // The sub-document already carries its own length and terminator, so its bytes go in
    // unchanged.
    m_buf->append(sub.objdata(), static_cast<size_t>(sub.objsize()));
    return *this;
}

// The document should have the keys "0", "1" and so on, as BSONArrayBuilder writes them; they are
// copied without being checked or renamed.
BSONObjBuilder& BSONObjBuilder::appendArray(std::string_view name, const BSONObj& arr) {
    putKey(*m_buf, bson::Array, name);
    m_buf->append(arr.objdata(), static_cast<size_t>(arr.objsize()));
    return *this;
}

BSONObjBuilder& BSONObjBuilder::appendNull(std::string_view name) {
    putKey(*m_buf, jstNULL, name);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::append(const BSONElement& e) { return appendAs(e, e.fieldNameView()); }

BSONObjBuilder& BSONObjBuilder::appendAs(const BSONElement& e, std::string_view name) {
    // Copying a field that was not found thus adds nothing, so callers can pass a getField result
    // straight on.
    if (e.eoo()) return *this;
    putKey(*m_buf, static_cast<char>(e.type()), name);
    m_buf->append(e.value(), static_cast<size_t>(e.valuesize()));
    return *this;
}

// Equal names are not merged: adding {a: 1} to a builder that already has "a" leaves two such
// fields, and getField finds the earlier one.
BSONObjBuilder& BSONObjBuilder::appendElements(const BSONObj& o) {
    // A document's elements are its bytes between the length and the terminating zero.
    if (!o.isEmpty()) m_buf->append(o.objdata() + 4, static_cast<size_t>(o.objsize()) - 5);
    return *this;
}

// The child writes into this same buffer, so an append made here while it is open would land
// inside the child.
BSONObjBuilder BSONObjBuilder::subobjStart(std::string_view name) { return BSONObjBuilder(m_buf, name, Object); }

BSONArrayBuilder BSONObjBuilder::subarrayStart(std::string_view name) { return BSONArrayBuilder(m_buf, name); }

// ---------------------------------------------------------------- BSONArrayBuilder

BSONArrayBuilder::BSONArrayBuilder() = default;

BSONArrayBuilder::BSONArrayBuilder(std::string* parentBuf, std::string_view name)
    : m_b(parentBuf, name, bson::Array) {}

BSONArrayBuilder::~BSONArrayBuilder() = default;

// Writes the digits from the end of m_key backwards: 12 stores '2', then '1', and yields "12"; the
// do loop makes 0 yield "0". The next call overwrites the view, so it must be used at once.
std::string_view BSONArrayBuilder::nextKey() {
    int n = m_count++;
    char* end = m_key + sizeof m_key;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    return std::string_view(p, static_cast<size_t>(end - p));
}

// Each append uses up one index, so the third element gets the key "2".
BSONArrayBuilder& BSONArrayBuilder::append(int v) { m_b.append(nextKey(), v); return *this; }
BSONArrayBuilder& BSONArrayBuilder::append(long v) { m_b.append(nextKey(), v); return *this; }
BSONArrayBuilder& BSONArrayBuilder::append(long long v) { m_b.append(nextKey(), v); return *this; }
BSONArrayBuilder& BSONArrayBuilder::append(double v) { m_b.append(nextKey(), v); return *this; }
BSONArrayBuilder& BSONArrayBuilder::append(bool v) { m_b.append(nextKey(), v); return *this; }
BSONArrayBuilder& BSONArrayBuilder::append(const char* v) { m_b.append(nextKey(), v); return *this; }
BSONArrayBuilder& BSONArrayBuilder::append(const std::string& v) { m_b.append(nextKey(), v); return *this; }
BSONArrayBuilder& BSONArrayBuilder::append(std::string_view v) { m_b.append(nextKey(), v); return *this; }
BSONArrayBuilder& BSONArrayBuilder::append(const BSONObj& sub) { m_b.append(nextKey(), sub); return *this; }
BSONArrayBuilder& BSONArrayBuilder::append(const BSONElement& e) { m_b.appendAs(e, nextKey()); return *this; }
BSONArrayBuilder& BSONArrayBuilder::appendArray(const BSONObj& arr) { m_b.appendArray(nextKey(), arr); return *this; }
BSONArrayBuilder& BSONArrayBuilder::appendNull() { m_b.appendNull(nextKey()); return *this; }

// The index and the length's place are written right away, so the child must be closed before this
// array takes its next element.
BSONObjBuilder BSONArrayBuilder::subobjStart() { return BSONObjBuilder(m_b.m_buf, nextKey(), Object); }

BSONArrayBuilder BSONArrayBuilder::subarrayStart() { return BSONArrayBuilder(m_b.m_buf, nextKey()); }

}  // namespace bson

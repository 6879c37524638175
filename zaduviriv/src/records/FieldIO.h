// Public header of records.
// The BSON field helpers every record goes through: the unset values, and the template families
// utils::readElement / readField / writeField / writeElement for each member kind (int, double,
// text, flag, enumeration, nested record, vector, map with text keys).
//
// Reading is lenient for numbers (an int reads a double truncated, an int64 by its low 32 bits,
// any other type as 0; a double reads any number, any other type as 0) and strict for the rest (a
// text, flag, document, array or map of the wrong type throws bson::BSONException). readField
// turns every failure into false. Writers never fail and write every value as it stands.
//
// Records are declared with KR_RECORD (records/Record.h); any type with fromBson/toBson nests too.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/bson/bson.h"

namespace utils {

// "Not set" in every record: the largest int and the largest finite double. 0 is a real value.
constexpr int kUnsetInt = std::numeric_limits<int>::max();
constexpr double kUnsetDouble = std::numeric_limits<double>::max();

inline bool isUnset(int v) { return v == kUnsetInt; }
inline bool isUnset(double v) { return v == kUnsetDouble; }

// Whether a writer puts secrets (trading passwords) into the document. Stored records, pushes
// and replies carry the key with an empty value; only the forms whose point is the password
// (the broker login, the user's own uploaded trading configuration) are written with Keep.
enum class Secrets { Blank, Keep };

// The member kinds a record may hold; tests and tools walk record tables by them.
enum class FieldKind : unsigned char { Int, Double, String, Bool, Enum, Record, Vector, Map };

// A fixed key for a type's own writer: KR_FIELD_KEY(zaduviriv::CFtTaskGroupDetail, "taskGroup") at
// global scope, after the type, enables utils::writeField(builder, value[, secrets]), which writes
// the value under that key by the rule of its kind. Enumerations, records and vectors alike; a
// type with a comma in it needs an alias. KR_ENUM_FIELD_KEY is the same for an enumeration.
template <class T>
struct FieldKey {};

#define KR_FIELD_KEY(TYPE, KEY)                     \
    namespace utils {                               \
    template <>                                     \
    struct FieldKey<TYPE> {                         \
        static constexpr const char* key = KEY;     \
    };                                              \
    }
#define KR_ENUM_FIELD_KEY(ENUM, KEY) KR_FIELD_KEY(ENUM, KEY)

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
    using Item = T;
};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {
    using Value = V;
};

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(std::declval<T&>().fromBson(std::declval<const bson::BSONObj&>()))>>
    : std::true_type {};

template <class T, class = void>
struct WritesSecrets : std::false_type {};
template <class T>
struct WritesSecrets<T, std::void_t<decltype(std::declval<const T&>().toBson(
                             std::declval<bson::BSONObjBuilder&>(), Secrets::Blank))>> : std::true_type {};

template <class T>
void callToBson(const T& value, bson::BSONObjBuilder& b, Secrets s) {
    if constexpr (WritesSecrets<T>::value)
        value.toBson(b, s);
    else
        value.toBson(b);
}

template <class T>
constexpr bool kAlwaysFalse = false;

// The items of an array element; any other type (an embedded document included) throws.
std::vector<bson::BSONElement> arrayItems(const bson::BSONElement& e);

}  // namespace detail

template <class T>
constexpr FieldKind kindOf() {
    if constexpr (std::is_same_v<T, int>) return FieldKind::Int;
    else if constexpr (std::is_same_v<T, double>) return FieldKind::Double;
    else if constexpr (std::is_same_v<T, std::string>) return FieldKind::String;
    else if constexpr (std::is_same_v<T, bool>) return FieldKind::Bool;
    else if constexpr (std::is_enum_v<T>) return FieldKind::Enum;
    else if constexpr (detail::IsVector<T>::value) return FieldKind::Vector;
    else if constexpr (detail::IsStringMap<T>::value) return FieldKind::Map;
    else if constexpr (detail::IsRecord<T>::value) return FieldKind::Record;
    else static_assert(detail::kAlwaysFalse<T>, "not a record member kind");
}

// The value a record's constructor gives a member of type T unless the record says otherwise.
template <class T>
T unsetValue() {
    if constexpr (std::is_same_v<T, int>) return kUnsetInt;
    else if constexpr (std::is_same_v<T, double>) return kUnsetDouble;
    else if constexpr (std::is_enum_v<T>) {
        static_assert(std::is_same_v<std::underlying_type_t<T>, int>, "record enumerations are int based");
        return static_cast<T>(kUnsetInt);
    } else return T{};  // text "", flag false, containers empty, nested records their own defaults
}

// Reads one element into out by the rule of T; a type mismatch throws to the caller.
template <class T>
void readElement(const bson::BSONElement& e, T& out) {
    constexpr FieldKind kind = kindOf<T>();
    if constexpr (kind == FieldKind::Int) {
        out = e.numberInt();
    } else if constexpr (kind == FieldKind::Double) {
        out = e.numberDouble();
    } else if constexpr (kind == FieldKind::String) {
        if (e.type() != bson::String) (void)e.String();  // throws the layer's type error
        out.assign(e.strView());
    } else if constexpr (kind == FieldKind::Bool) {
        out = e.Bool();
    } else if constexpr (kind == FieldKind::Enum) {
        out = static_cast<T>(e.numberInt());
    } else if constexpr (kind == FieldKind::Record) {
        out.fromBson(e.Obj());
    } else if constexpr (kind == FieldKind::Vector) {
        // Resized to the item count; kept entries are read key by key, so they keep what an item lacks.
        std::vector<bson::BSONElement> items = detail::arrayItems(e);
        out.resize(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) readElement(items[i], out[i]);
    } else if constexpr (kind == FieldKind::Map) {
        // Alternating key and value; the first value of a repeated key wins, a trailing key is dropped.
        using V = typename detail::IsStringMap<T>::Value;
        std::vector<bson::BSONElement> items = detail::arrayItems(e);
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            std::string key = items[i].String();
            V value = unsetValue<V>();
            readElement(items[i + 1], value);
            out.emplace(std::move(key), std::move(value));
        }
    }
}

// True when the document has the field and reading it completed; false when it is absent (out
// untouched) or reading it failed (out keeps what was filled before the failure).
template <class T>
bool readField(const bson::BSONObj& doc, std::string_view name, T& out) noexcept {
    try {
        bson::BSONElement e = doc.getField(name);
        if (e.eoo()) return false;
        readElement(e, out);
        return true;
    } catch (...) {
        return false;
    }
}

template <class T>
void writeElement(bson::BSONArrayBuilder& a, const T& value, Secrets s = Secrets::Blank);

namespace detail {

// The items of a vector, or a map's alternating key and value, into an open array.
template <class C>
void writeItems(bson::BSONArrayBuilder& a, const C& container, Secrets s) {
    if constexpr (IsVector<C>::value) {
        for (const auto& item : container) writeElement(a, item, s);
    } else {
        for (const auto& [key, item] : container) {
            a.append(std::string_view(key));
            writeElement(a, item, s);
        }
    }
}

}  // namespace detail

// Appends value under name by the rule of T.
template <class T>
void writeField(bson::BSONObjBuilder& b, std::string_view name, const T& value, Secrets s = Secrets::Blank) {
    constexpr FieldKind kind = kindOf<T>();
    if constexpr (kind == FieldKind::Int || kind == FieldKind::Double || kind == FieldKind::Bool) {
        b.append(name, value);
    } else if constexpr (kind == FieldKind::String) {
        b.append(name, std::string_view(value));
    } else if constexpr (kind == FieldKind::Enum) {
        b.append(name, static_cast<int>(value));
    } else if constexpr (kind == FieldKind::Record) {
        bson::BSONObjBuilder sub = b.subobjStart(name);
        detail::callToBson(value, sub, s);
    } else {
        bson::BSONArrayBuilder sub = b.subarrayStart(name);
        detail::writeItems(sub, value, s);
    }
}

// Appends value as the next item of an array (key "0", "1", ...).
template <class T>
void writeElement(bson::BSONArrayBuilder& a, const T& value, Secrets s) {
    constexpr FieldKind kind = kindOf<T>();
    if constexpr (kind == FieldKind::Int || kind == FieldKind::Double || kind == FieldKind::Bool) {
        a.append(value);
    } else if constexpr (kind == FieldKind::String) {
        a.append(std::string_view(value));
    } else if constexpr (kind == FieldKind::Enum) {
        a.append(static_cast<int>(value));
    } else if constexpr (kind == FieldKind::Record) {
        bson::BSONObjBuilder sub = a.subobjStart();
        detail::callToBson(value, sub, s);
    } else {
        bson::BSONArrayBuilder sub = a.subarrayStart();
        detail::writeItems(sub, value, s);
    }
}

// A type's own writer: its one fixed key (KR_FIELD_KEY), the value by the rule of its kind.
template <class T, class = decltype(FieldKey<T>::key)>
void writeField(bson::BSONObjBuilder& b, const T& value, Secrets s = Secrets::Blank) {
    writeField(b, FieldKey<T>::key, value, s);
}

}  // namespace utils

// Public header of records.
// Records declared by one field list, from which the members with their constructor values, the
// field table (key, kind, reader, writer), fromBson, toBson and operator== are all generated, so
// a key is spelled once and tests walk the same table the readers and writers use.
//
/* Declaring a record:

       #define KR_FIELDS_BankTransferResult(FIELD) \
           FIELD(bool, success, false)             \
           FIELD(std::string, bankID)              \
           FIELD(int, transDirect)                 \
           FIELD(double, tradeAmount)
       struct BankTransferResult {
           KR_RECORD(BankTransferResult, KR_FIELDS_BankTransferResult)
           // further member functions of the record may follow
       };

   success starts false (the value given), bankID "", transDirect 2147483647, tradeAmount the
   largest double: the unset values of their kinds. */
//
// - Each FIELD is (type, member name[, constructor value]); the key is the member's name, and the
//   list order is the order in which members are read and written. Types: int, double,
//   std::string, bool, an int-based enumeration, another record, std::vector<T>,
//   std::map<std::string, T>. A type with a comma in it needs an alias (using StringMap = ...).
// - A secret (trading password) is FIELD(std::string, m_strPassword, ::utils::kSecret): toBson
//   writes its key with an empty value unless called with utils::Secrets::Keep.
// - Declare every member in the list: one outside it is neither read, written nor defaulted.
// - Reading (fromBson): each key of the list, in list order, read only when the document has it;
//   unknown keys are ignored; a wrong-typed text/flag/document/array throws (utils::readField
//   turns that into false). The document is scanned once, so reading costs O(keys).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "records/FieldIO.h"

namespace utils {

class RecordTable;

// One member of a record, as its table holds it.
struct FieldInfo {
    std::string_view key;  // the BSON key, which is also the member's name
    FieldKind kind;
    FieldKind itemKind;  // the items of a vector, the values of a map; the kind itself otherwise
    bool secret;
    // The table of the record inside (the member, or its items or values), null for other kinds.
    const RecordTable* (*nested)();
    void (*read)(void* record, const bson::BSONElement& e);
    void (*write)(const void* record, bson::BSONObjBuilder& b, std::string_view key, Secrets s);
};

class RecordTable {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    RecordTable(const char* recordName, const FieldInfo* fields, std::size_t count);

    const char* recordName() const { return m_name; }
    std::size_t size() const { return m_count; }
    const FieldInfo& operator[](std::size_t i) const { return m_fields[i]; }
    const FieldInfo* begin() const { return m_fields; }
    const FieldInfo* end() const { return m_fields + m_count; }

    // The index of key, trying hint first (documents usually come in list order); npos if unknown.
    std::size_t find(std::string_view key, std::size_t hint = 0) const;

    // One pass over the document: slots[i] becomes the first element under the key of field i.
    void locate(const bson::BSONObj& doc, bson::BSONElement* slots) const;
    // Reads the located elements in list order.
    void readSlots(void* record, const bson::BSONElement* slots) const;
    void write(const void* record, bson::BSONObjBuilder& b, Secrets s) const;

private:
    const char* m_name;
    const FieldInfo* m_fields;
    std::size_t m_count;
    std::vector<std::uint16_t> m_byKey;  // field indices sorted by key
};

template <std::size_t N>
void readRecord(const RecordTable& table, void* record, const bson::BSONObj& doc) {
    std::array<bson::BSONElement, N> slots{};
    table.locate(doc, slots.data());
    table.readSlots(record, slots.data());
}

// Marks a secret in a field list.
struct SecretTag {};
inline constexpr SecretTag kSecret{};

template <class T>
T fieldInit() {
    return unsetValue<T>();
}
template <class T, class A>
T fieldInit(const A& init) {
    if constexpr (std::is_same_v<A, SecretTag>)
        return unsetValue<T>();
    else
        return T(init);
}

constexpr bool fieldIsSecret() { return false; }
template <class A>
constexpr bool fieldIsSecret(const A&) {
    return std::is_same_v<A, SecretTag>;
}

namespace detail {

template <class R, class T, T R::*M>
void readMember(void* record, const bson::BSONElement& e) {
    readElement(e, static_cast<R*>(record)->*M);
}

template <class R, class T, T R::*M>
void writeMember(const void* record, bson::BSONObjBuilder& b, std::string_view key, Secrets s) {
    writeField(b, key, static_cast<const R*>(record)->*M, s);
}

template <class T>
struct ItemOf {
    using type = T;
};
template <class T, class A>
struct ItemOf<std::vector<T, A>> {
    using type = T;
};
template <class V, class C, class A>
struct ItemOf<std::map<std::string, V, C, A>> {
    using type = V;
};

template <class T, class = void>
struct HasTable : std::false_type {};
template <class T>
struct HasTable<T, std::void_t<decltype(T::fieldTable())>> : std::true_type {};

template <class T>
const RecordTable* tableOf() {
    return &T::fieldTable();
}

}  // namespace detail

template <class R, class T, T R::*M, bool Secret>
FieldInfo makeField(std::string_view key) {
    static_assert(!Secret || std::is_same_v<T, std::string>, "only text members can be secrets");
    using Item = typename detail::ItemOf<T>::type;
    const RecordTable* (*nested)() = nullptr;
    if constexpr (detail::HasTable<Item>::value) nested = &detail::tableOf<Item>;
    return FieldInfo{key, kindOf<T>(), kindOf<Item>(), Secret, nested,
                     &detail::readMember<R, T, M>, &detail::writeMember<R, T, M>};
}

}  // namespace utils

#define KR_RECORD_MEMBER_(T, NAME, ...) T NAME = ::utils::fieldInit<T>(__VA_ARGS__);
#define KR_RECORD_COUNT_(T, NAME, ...) +1
#define KR_RECORD_INFO_(T, NAME, ...) \
    ::utils::makeField<KrSelf_, T, &KrSelf_::NAME, ::utils::fieldIsSecret(__VA_ARGS__)>(#NAME),
#define KR_RECORD_EQ_(T, NAME, ...) &&NAME == krOther_.NAME

#define KR_RECORD(R, FIELDS)                                                                  \
    using KrSelf_ = R;                                                                        \
    FIELDS(KR_RECORD_MEMBER_)                                                                 \
    static constexpr std::size_t kFieldCount = 0 FIELDS(KR_RECORD_COUNT_);                    \
    static const ::utils::RecordTable& fieldTable() {                                         \
        static const ::utils::FieldInfo fields[] = {FIELDS(KR_RECORD_INFO_)};                 \
        static const ::utils::RecordTable table(#R, fields, kFieldCount);                     \
        return table;                                                                         \
    }                                                                                         \
    void fromBson(const ::bson::BSONObj& krDoc_) {                                            \
        ::utils::readRecord<kFieldCount>(fieldTable(), this, krDoc_);                         \
    }                                                                                         \
    void toBson(::bson::BSONObjBuilder& krBuilder_,                                           \
                ::utils::Secrets krSecrets_ = ::utils::Secrets::Blank) const {                \
        fieldTable().write(this, krBuilder_, krSecrets_);                                     \
    }                                                                                         \
    bool operator==(const R& krOther_) const { return true FIELDS(KR_RECORD_EQ_); }           \
    bool operator!=(const R& krOther_) const { return !(*this == krOther_); }

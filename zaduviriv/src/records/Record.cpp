/*
 * Moves records to and from BSON by walking a table of fields. Reading first locates the
 * document's elements in one pass, then hands them to the field readers in list order; writing
 * walks the same list. The table is not changed after construction.
 */
#include "records/Record.h"

#include <algorithm>
#include <string>

namespace utils {

namespace detail {

std::vector<bson::BSONElement> arrayItems(const bson::BSONElement& e) {
    if (e.type() != bson::Array)
        throw bson::BSONException(std::string("wrong type for field (") + e.fieldName() + ") " +
                                  std::to_string(static_cast<int>(e.type())) + " != " +
                                  std::to_string(static_cast<int>(bson::Array)));
    return e.Array();
}

}  // namespace detail

RecordTable::RecordTable(const char* recordName, const FieldInfo* fields, std::size_t count)
    : m_name(recordName), m_fields(fields), m_count(count), m_byKey(count) {
    // Indices are held in 16 bits, which bounds a record at 65536 fields. The field array is
    // referenced, not copied, and must outlive the table.
    for (std::size_t i = 0; i < count; ++i) m_byKey[i] = static_cast<std::uint16_t>(i);
    std::stable_sort(m_byKey.begin(), m_byKey.end(),
                     [fields](std::uint16_t a, std::uint16_t b) { return fields[a].key < fields[b].key; });
}

std::size_t RecordTable::find(std::string_view key, std::size_t hint) const {
    if (hint < m_count && m_fields[hint].key == key) return hint;
    // Reached when the hint misses, for keys out of list order or unknown ones.
    auto it = std::lower_bound(m_byKey.begin(), m_byKey.end(), key,
                               [this](std::uint16_t i, std::string_view k) { return m_fields[i].key < k; });
    if (it != m_byKey.end() && m_fields[*it].key == key) return *it;
    return npos;
}

void RecordTable::locate(const bson::BSONObj& doc, bson::BSONElement* slots) const {
    std::size_t hint = 0;
    for (bson::BSONObjIterator it(doc); it.more();) {
        bson::BSONElement e = it.next();
        std::size_t i = find(e.fieldNameView(), hint);
        if (i == npos) continue;
        // The first element of a repeated key wins, as a lookup by name would find it.
        if (slots[i].eoo()) slots[i] = e;
        // An unknown key leaves the hint alone, so the next known key can still match directly.
        hint = i + 1;
    }
}

void RecordTable::readSlots(void* record, const bson::BSONElement* slots) const {
    // An empty slot means the key was absent, and the member keeps its present value.
    for (std::size_t i = 0; i < m_count; ++i)
        if (!slots[i].eoo()) m_fields[i].read(record, slots[i]);
}

void RecordTable::write(const void* record, bson::BSONObjBuilder& b, Secrets s) const {
    for (std::size_t i = 0; i < m_count; ++i) {
        const FieldInfo& f = m_fields[i];
        // The key stays in the document with an empty text; nested records receive the same mode
        // through their writers.
        if (f.secret && s != Secrets::Keep)
            b.append(f.key, std::string_view());
        else
            f.write(record, b, f.key, s);
    }
}

}  // namespace utils

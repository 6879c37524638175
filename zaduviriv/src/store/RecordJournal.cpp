#include "store/RecordJournal.h"

#include <cstdio>
#include <cstring>

namespace zaduviriv {
namespace journal {

namespace {

const char kEntryMark[] = {'\0', '#'};

}  // namespace

namespace {

// An array element beyond its value: a type byte, the decimal index and its NUL. Every index has
// a first digit; the indices from 10, 100, ... on have one more each.
std::size_t elementHeads(std::size_t count) {
    std::size_t heads = 3 * count;
    for (std::size_t from = 10; from < count; from *= 10) heads += count - from;
    return heads;
}

// A further array's entry beyond its element's value: the document's length and end, the
// element's type byte and its name "v".
constexpr std::size_t kWrapBytes = 4 + 1 + 2 + 1;

}  // namespace

std::size_t wholeBytes(const std::string& arrayName, const bson::BSONObj& rest, std::size_t entryBytes,
                       std::size_t entryCount) {
    // The document's and the array's length and end bytes, the array's type byte and name.
    const std::size_t restFields = rest.isEmpty() ? 0 : static_cast<std::size_t>(rest.objsize()) - 5;
    return 4 + 1 + arrayName.size() + 1 + 4 + entryBytes + elementHeads(entryCount) + 1 + restFields + 1;
}

std::size_t moreWholeBytes(const std::vector<CRecordArrayChanges>& more) {
    // Each array's head and end are in rest already, as its empty array.
    std::size_t bytes = 0;
    for (const CRecordArrayChanges& array : more)
        bytes += array.entryBytes - kWrapBytes * array.entryCount + elementHeads(array.entryCount);
    return bytes;
}

bson::BSONObj wrapElement(const bson::BSONElement& element) {
    bson::BSONObjBuilder b(static_cast<std::size_t>(element.valuesize()) + kWrapBytes);
    b.appendAs(element, "v");
    return b.obj();
}

bson::BSONObj assemble(const std::string& arrayName, const std::function<void(bson::BSONArrayBuilder&)>& entries,
                       const bson::BSONObj& rest, std::size_t entryBytes, std::size_t entryCount,
                       const std::vector<CRecordArrayChanges>& more) {
    bson::BSONObjBuilder b(wholeBytes(arrayName, rest, entryBytes, entryCount) + moreWholeBytes(more));
    {
        bson::BSONArrayBuilder array = b.subarrayStart(arrayName);
        if (entries) entries(array);
        array.done();
    }
    if (more.empty()) {
        b.appendElements(rest);
        return b.obj();
    }
    auto next = more.begin();
    int field = 0;
    for (const bson::BSONElement& element : rest) {
        if (next != more.end() && next->field == field) {
            bson::BSONArrayBuilder array = b.subarrayStart(element.fieldNameView());
            if (next->elements) next->elements(array);
            array.done();
            ++next;
        } else {
            b.append(element);
        }
        ++field;
    }
    return b.obj();
}

namespace {

// A patch's element names are the changed elements' indices, in increasing order.
bool patchIndex(const bson::BSONElement& element, int& index) {
    const std::string_view name = element.fieldNameView();
    if (name.empty() || name.size() > 9 || (name.size() > 1 && name[0] == '0')) return false;
    index = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') return false;
        index = index * 10 + (c - '0');
    }
    return true;
}

}  // namespace

bool makePatch(const bson::BSONObj& before, const bson::BSONObj& after, bson::BSONObj& patch) {
    bson::BSONObjBuilder b;
    bson::BSONObjIterator old(before), now(after);
    int index = 0;
    char name[12];
    for (; old.more() && now.more(); ++index) {
        const bson::BSONElement a = old.next(), n = now.next();
        // An element's size is where the iterator now stands: measuring it again was a third of
        // this walk. Equal bytes hold equal names, so the names are compared only where they differ.
        const std::size_t aSize = static_cast<std::size_t>((*old).rawdata() - a.rawdata());
        const std::size_t nSize = static_cast<std::size_t>((*now).rawdata() - n.rawdata());
        if (aSize == nSize && std::memcmp(a.rawdata(), n.rawdata(), aSize) == 0) continue;
        if (a.fieldNameView() != n.fieldNameView()) return false;
        bson::BSONObj sub;
        const int nameSize = std::snprintf(name, sizeof name, "%d", index);
        bson::BSONObjBuilder change = b.subobjStart(std::string_view(name, static_cast<std::size_t>(nameSize)));
        if (a.type() == n.type() && a.isABSONObj() && makePatch(a.embeddedObject(), n.embeddedObject(), sub))
            change.append("p", sub);
        else
            change.appendAs(n, "v");
        change.done();
    }
    if (old.more() || now.more()) return false;
    patch = b.obj();
    return patch.objsize() < after.objsize();
}

bool applyPatch(const bson::BSONObj& before, const bson::BSONObj& patch, bson::BSONObj& after) {
    bson::BSONObjBuilder b(static_cast<std::size_t>(before.objsize()) + static_cast<std::size_t>(patch.objsize()));
    bson::BSONObjIterator changes(patch);
    bson::BSONElement change;
    int changeAt = -1;
    const auto nextChange = [&]() {
        if (!changes.more()) {
            changeAt = -1;
            return true;
        }
        const int last = changeAt;
        change = changes.next();
        return patchIndex(change, changeAt) && changeAt > last && change.type() == bson::Object;
    };
    if (!nextChange()) return false;
    int index = 0;
    for (const bson::BSONElement& element : before) {
        if (index++ != changeAt) {
            b.append(element);
            continue;
        }
        const bson::BSONObj how = change.embeddedObject();
        const bson::BSONElement value = how["v"], sub = how["p"];
        if (how.nFields() != 1) return false;
        if (!value.eoo()) {
            b.appendAs(value, element.fieldNameView());
        } else {
            bson::BSONObj patched;
            if (sub.type() != bson::Object || !element.isABSONObj() ||
                !applyPatch(element.embeddedObject(), sub.embeddedObject(), patched))
                return false;
            if (element.type() == bson::Array)
                b.appendArray(element.fieldNameView(), patched);
            else
                b.append(element.fieldNameView(), patched);
        }
        if (!nextChange()) return false;
    }
    if (changeAt != -1) return false;
    after = b.obj();
    return true;
}

CRecordEdit replacement(int at, const bson::BSONObj& before, const bson::BSONObj& after) {
    CRecordEdit edit;
    edit.at = at;
    edit.hasPrior = true;
    edit.prior = before;
    if (makePatch(before, after, edit.value)) {
        edit.kind = CRecordEdit::Patch;
        edit.entry = after;
    } else {
        edit.kind = CRecordEdit::Replace;
        edit.value = after;
    }
    return edit;
}

bool applyEdits(std::vector<bson::BSONObj>& entries, const std::vector<CRecordEdit>& edits) {
    // Whether an edit fits depends on the array's length alone, but for a patch, which must also
    // fit its entry: checked first, the edits then apply in place (a copy of the day's entries
    // for each journal entry made loading a record with a long journal quadratic), undone when a
    // patch does not fit.
    std::size_t size = entries.size();
    bool patches = false;
    for (const CRecordEdit& edit : edits) {
        if (edit.at < 0) return false;
        const auto at = static_cast<std::size_t>(edit.at);
        switch (edit.kind) {
        case CRecordEdit::Patch:
            patches = true;
            [[fallthrough]];
        case CRecordEdit::Replace:
            if (at >= size) return false;
            break;
        case CRecordEdit::Insert:
            if (at > size) return false;
            ++size;
            break;
        case CRecordEdit::Erase:
            if (at >= size) return false;
            --size;
            break;
        default:
            return false;
        }
    }
    std::vector<bson::BSONObj> undo;  // the entry each edit replaced or erased, while patches may fail
    if (patches) undo.reserve(edits.size());
    for (std::size_t k = 0; k < edits.size(); ++k) {
        const CRecordEdit& edit = edits[k];
        const auto at = static_cast<std::ptrdiff_t>(edit.at);
        if (edit.kind == CRecordEdit::Insert) {
            if (patches) undo.emplace_back();
            entries.insert(entries.begin() + at, edit.value);
            continue;
        }
        bson::BSONObj& place = entries[static_cast<std::size_t>(at)];
        if (patches) undo.push_back(place);
        if (edit.kind == CRecordEdit::Replace) {
            place = edit.value;
        } else if (edit.kind == CRecordEdit::Patch) {
            bson::BSONObj patched;
            if (!applyPatch(place, edit.value, patched)) {
                undo.pop_back();
                for (std::size_t u = undo.size(); u-- > 0;) {
                    const auto back = static_cast<std::ptrdiff_t>(edits[u].at);
                    if (edits[u].kind == CRecordEdit::Insert)
                        entries.erase(entries.begin() + back);
                    else if (edits[u].kind == CRecordEdit::Erase)
                        entries.insert(entries.begin() + back, undo[u]);
                    else
                        entries[static_cast<std::size_t>(back)] = undo[u];
                }
                return false;
            }
            place = std::move(patched);
        } else {
            entries.erase(entries.begin() + at);
        }
    }
    return true;
}

std::string entryKey(const std::string& recordKey, int seq) {
    std::string key = recordKey;
    key.append(kEntryMark, sizeof kEntryMark);
    key += std::to_string(seq);
    return key;
}

bool isEntryKey(const std::string& key) {
    return key.find(std::string(kEntryMark, sizeof kEntryMark)) != std::string::npos;
}

namespace {

// Four lanes of 64-bit words, each word multiplied, rotated and multiplied again into its lane
// (the xxHash64 rounds), so that every bit of a word reaches every bit of the result.
constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL, kPrime2 = 0xC2B2AE3D27D4EB4FULL,
                        kPrime3 = 0x165667B19E3779F9ULL, kPrime4 = 0x85EBCA77C2B2AE63ULL,
                        kPrime5 = 0x27D4EB2F165667C5ULL;

inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Little-endian on every build, as the stored entries need.
template <class Word>
inline std::uint64_t load(const unsigned char* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    if constexpr (sizeof w == 8)
        w = __builtin_bswap64(w);
    else
        w = __builtin_bswap32(w);
#endif
    return w;
}

inline std::uint64_t round(std::uint64_t lane, std::uint64_t word) { return rotl(lane + word * kPrime2, 31) * kPrime1; }

inline std::uint64_t mergeLane(std::uint64_t hash, std::uint64_t lane) { return (hash ^ round(0, lane)) * kPrime1 + kPrime4; }

}  // namespace

std::uint64_t baseHash(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    const unsigned char* const end = p + size;
    std::uint64_t hash;
    if (size >= 32) {
        std::uint64_t v1 = kPrime1 + kPrime2, v2 = kPrime2, v3 = 0, v4 = 0 - kPrime1;
        for (const unsigned char* const last = end - 32; p <= last; p += 32) {
            v1 = round(v1, load<std::uint64_t>(p));
            v2 = round(v2, load<std::uint64_t>(p + 8));
            v3 = round(v3, load<std::uint64_t>(p + 16));
            v4 = round(v4, load<std::uint64_t>(p + 24));
        }
        hash = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        hash = mergeLane(mergeLane(mergeLane(mergeLane(hash, v1), v2), v3), v4);
    } else {
        hash = kPrime5;
    }
    hash += size;
    for (; p + 8 <= end; p += 8) hash = rotl(hash ^ round(0, load<std::uint64_t>(p)), 27) * kPrime1 + kPrime4;
    if (p + 4 <= end) {
        hash = rotl(hash ^ (load<std::uint32_t>(p) * kPrime1), 23) * kPrime2 + kPrime3;
        p += 4;
    }
    for (; p < end; ++p) hash = rotl(hash ^ (*p * kPrime5), 11) * kPrime1;
    hash ^= hash >> 33;
    hash *= kPrime2;
    hash ^= hash >> 29;
    hash *= kPrime3;
    hash ^= hash >> 32;
    return hash;
}

std::uint64_t earlierBaseHash(const void* data, std::size_t size) {
    // FNV-1a, a byte at a time: a record of hundreds of megabytes took half a second.
    std::uint64_t hash = 14695981039346656037ULL;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ULL;
    }
    return hash;
}

BaseOf::BaseOf(const void* data, std::size_t size) : m_data(data), m_size(size), m_hash(baseHash(data, size)) {}

bool BaseOf::follows(std::uint64_t named) {
    if (named == m_hash) return true;
    if (!m_bEarlier) {
        m_earlier = earlierBaseHash(m_data, m_size);
        m_bEarlier = true;
    }
    return named == m_earlier;
}

std::size_t editBytes(const CRecordEdit& edit, std::size_t index) {
    // Type, the index as text and its NUL; the edit's length, "k" and "at" (int32 each), "v", its end.
    std::size_t bytes = 1 + std::to_string(index).size() + 1 + 4 + (1 + 2 + 4) + (1 + 3 + 4) + 1;
    if (edit.kind != CRecordEdit::Erase) bytes += 1 + 2 + static_cast<std::size_t>(edit.value.objsize());
    return bytes;
}

std::size_t moreBytes(const std::vector<MoreEdits>& more) {
    if (more.empty()) return 0;
    // "more": an array of {"f": int32, "edits": [...]}.
    std::size_t items = 0;
    for (std::size_t i = 0; i < more.size(); ++i) {
        std::size_t editsBytes = 0;
        for (std::size_t k = 0; k < more[i].edits.size(); ++k) editsBytes += editBytes(more[i].edits[k], k);
        items += 1 + std::to_string(i).size() + 1 + 4 + (1 + 2 + 4) + (1 + 6 + 4 + editsBytes + 1) + 1;
    }
    return 1 + 5 + 4 + items + 1;
}

std::size_t entryBytes(std::size_t editsBytes, const bson::BSONObj& rest) {
    // Length, "base" and "chain" (int64), the "edits" array (length, elements, end), "rest", end.
    return 4 + (1 + 5 + 8) + (1 + 6 + 8) + (1 + 6 + 4 + editsBytes + 1) + (1 + 5 + static_cast<std::size_t>(rest.objsize())) +
           1;
}

namespace {

void appendEdits(bson::BSONObjBuilder& b, const std::vector<CRecordEdit>& list) {
    bson::BSONArrayBuilder edits = b.subarrayStart("edits");
    for (const CRecordEdit& edit : list) {
        bson::BSONObjBuilder e = edits.subobjStart();
        e.append("k", static_cast<int>(edit.kind));
        e.append("at", edit.at);
        if (edit.kind != CRecordEdit::Erase) e.append("v", edit.value);
        e.done();
    }
    edits.done();
}

bool readEdits(const bson::BSONElement& edits, std::vector<CRecordEdit>& out) {
    if (edits.type() != bson::Array) return false;
    out.clear();
    for (const bson::BSONElement& item : edits.Array()) {
        if (item.type() != bson::Object) return false;
        const bson::BSONObj e = item.Obj();
        const bson::BSONElement kind = e["k"], at = e["at"], value = e["v"];
        if (kind.type() != bson::NumberInt || at.type() != bson::NumberInt) return false;
        CRecordEdit edit;
        edit.kind = static_cast<CRecordEdit::Kind>(kind.Int());
        edit.at = at.Int();
        if (edit.kind != CRecordEdit::Erase) {
            if (value.type() != bson::Object) return false;
            edit.value = value.Obj();
        }
        out.push_back(std::move(edit));
    }
    return true;
}

}  // namespace

bson::BSONObj encode(const Entry& entry) {
    std::size_t editsBytes = 0;
    for (std::size_t i = 0; i < entry.edits.size(); ++i) editsBytes += editBytes(entry.edits[i], i);
    // One buffer of the entry's size: a growing one copied a long entry several times.
    bson::BSONObjBuilder b(entryBytes(editsBytes, entry.rest) + moreBytes(entry.more));
    b.append("base", static_cast<long long>(entry.base));
    b.append("chain", static_cast<long long>(entry.chain));
    appendEdits(b, entry.edits);
    b.append("rest", entry.rest);
    if (!entry.more.empty()) {
        bson::BSONArrayBuilder more = b.subarrayStart("more");
        for (const MoreEdits& array : entry.more) {
            bson::BSONObjBuilder m = more.subobjStart();
            m.append("f", array.field);
            appendEdits(m, array.edits);
            m.done();
        }
        more.done();
    }
    return b.obj();
}

bool decode(const bson::BSONObj& doc, Entry& entry) {
    const bson::BSONElement base = doc["base"], chain = doc["chain"], rest = doc["rest"], more = doc["more"];
    if (base.type() != bson::NumberLong || chain.type() != bson::NumberLong || rest.type() != bson::Object ||
        !readEdits(doc["edits"], entry.edits))
        return false;
    entry.base = static_cast<std::uint64_t>(base.Long());
    entry.chain = chain.Long();
    entry.rest = rest.Obj();
    entry.more.clear();
    if (more.eoo()) return true;
    if (more.type() != bson::Array) return false;
    for (const bson::BSONElement& item : more.Array()) {
        if (item.type() != bson::Object) return false;
        const bson::BSONObj m = item.Obj();
        const bson::BSONElement field = m["f"];
        MoreEdits array;
        if (field.type() != bson::NumberInt || field.Int() < 0 || !readEdits(m["edits"], array.edits)) return false;
        // In increasing places, as they were written.
        array.field = field.Int();
        if (!entry.more.empty() && entry.more.back().field >= array.field) return false;
        entry.more.push_back(std::move(array));
    }
    return true;
}

}  // namespace journal
}  // namespace zaduviriv

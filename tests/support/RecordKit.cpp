/*
 * Works from record tables in two directions: it builds sample documents from a table's field
 * descriptions, and it checks or condenses documents that have been written. sampleDoc joins the
 * one-element documents of sampleField, and appendValue calls sampleDoc again for a nested record,
 * so samples follow the tables to their full depth. That recursion needs tables that do not lead
 * back to themselves. checkDefaults, signature and setMembers return text, so a test's failure
 * message can show what differs.
 */
#include "RecordKit.h"

#include <cstdio>
#include <limits>

namespace recordkit {
namespace {

// The sample of one value of a kind: items of vectors and values of maps use it too.
void appendValue(bson::BSONObjBuilder& b, std::string_view key, utils::FieldKind kind,
                 const utils::RecordTable* nested, int seed, int index) {
    using utils::FieldKind;
    // Values derive from seed and index so that neighbouring fields differ and a swapped pair
    // shows up. Seed 2 and index 3 give 2003, 2003.5, "v2_3" and false (the sum 5 is odd). A
    // nested record uses seed 3, which keeps its values apart from its parent's.
    switch (kind) {
        case FieldKind::Int:
        case FieldKind::Enum: b.append(key, 1000 * seed + index); break;
        case FieldKind::Double: b.append(key, 1000.0 * seed + index + 0.5); break;
        case FieldKind::String: b.append(key, "v" + std::to_string(seed) + "_" + std::to_string(index)); break;
        case FieldKind::Bool: b.append(key, (seed + index) % 2 == 0); break;
        case FieldKind::Record: b.append(key, nested ? sampleDoc(*nested, seed + 1) : bson::BSONObj()); break;
        case FieldKind::Vector:
        case FieldKind::Map: break;  // handled by the caller
    }
}

}  // namespace

// Returns a document with the single element f.key. The index is the field's position in its table
// and goes into the value, not into the key.
bson::BSONObj sampleField(const utils::FieldInfo& f, int seed, int index) {
    using utils::FieldKind;
    const utils::RecordTable* nested = f.nested ? f.nested() : nullptr;
    bson::BSONObjBuilder b;
    // Containers get two items, the second with the seed raised by one: a vector of ints with seed
    // 1 and index 4 becomes [1004, 2004]. A map is a flat array of alternating keys and values, so
    // the same numbers give ["k0", 1004, "k1", 2004]. The counter n numbers both kinds of entry,
    // as array elements are keyed "0", "1", "2" and so on.
    if (f.kind == FieldKind::Vector || f.kind == FieldKind::Map) {
        bson::BSONObjBuilder items;
        int n = 0;
        for (int item = 0; item < 2; ++item) {
            if (f.kind == FieldKind::Map) items.append(std::to_string(n++), "k" + std::to_string(item));
            if (f.itemKind == FieldKind::Vector) {
                // vector of vectors of texts (the values of text-list maps)
                bson::BSONArrayBuilder inner;
                inner.append("x" + std::to_string(seed)).append("y" + std::to_string(item));
                items.appendArray(std::to_string(n++), inner.arr());
            } else {
                appendValue(items, std::to_string(n++), f.itemKind, nested, seed + item, index);
            }
        }
        b.appendArray(f.key, items.obj());
    } else {
        appendValue(b, f.key, f.kind, nested, seed, index);
    }
    return b.obj();
}

bson::BSONObj sampleDoc(const utils::RecordTable& table, int seed) {
    bson::BSONObjBuilder b;
    // Elements are appended in table order, which is the order checkDefaults expects of a written
    // document.
    for (std::size_t i = 0; i < table.size(); ++i) b.appendElements(sampleField(table[i], seed, static_cast<int>(i)));
    return b.obj();
}

// Walks table and document in step, so order counts as well as content. An empty result means that
// the document matches; otherwise the faults are joined, each ending in "; ".
std::string checkDefaults(const utils::RecordTable& table, const bson::BSONObj& written) {
    using utils::FieldKind;
    std::string faults;
    bson::BSONObjIterator it(written);
    for (const utils::FieldInfo& f : table) {
        std::string where = std::string(table.recordName()) + "." + std::string(f.key);
        // Once the document runs out, the remaining fields are missing too, so only the first is
        // named, after the faults found so far.
        if (!it.more()) return faults + where + " missing; ";
        bson::BSONElement e = it.next();
        // A wrong name does not stop the walk or shift it: the element is still checked against
        // the kind expected at this position.
        if (e.fieldNameView() != f.key) faults += where + " written as " + e.fieldName() + "; ";
        switch (f.kind) {
            case FieldKind::Int:
            case FieldKind::Enum:
                // The type is tested first, so the value is read as an int only when it is one.
                if (e.type() != bson::NumberInt || e.Int() != utils::kUnsetInt) faults += where + " not unset int; ";
                break;
            case FieldKind::Double:
                if (e.type() != bson::NumberDouble || e.Double() != utils::kUnsetDouble)
                    faults += where + " not unset double; ";
                break;
            case FieldKind::String:
                if (e.type() != bson::String || !e.String().empty()) faults += where + " not empty text; ";
                break;
            case FieldKind::Bool:
                if (e.type() != bson::Bool || e.Bool()) faults += where + " not false; ";
                break;
            case FieldKind::Record:
                if (e.type() != bson::Object) faults += where + " not a document; ";
                else if (f.nested) faults += checkDefaults(*f.nested(), e.Obj());
                break;
            case FieldKind::Vector:
            case FieldKind::Map:
                if (e.type() != bson::Array || !e.Obj().isEmpty()) faults += where + " not an empty array; ";
                break;
        }
    }
    // Elements left over after the last field are reported once, without their names.
    if (it.more()) faults += std::string(table.recordName()) + " writes more keys than its table; ";
    return faults;
}

// Gives names and types in document order, such as "id:i price:d legs:a". It does not descend into
// objects or arrays, and a type outside the switch shows as '?'.
std::string signature(const bson::BSONObj& doc) {
    std::string out;
    for (bson::BSONElement e : doc) {
        char t = '?';
        switch (e.type()) {
            case bson::String: t = 's'; break;
            case bson::NumberInt: t = 'i'; break;
            case bson::NumberDouble: t = 'd'; break;
            case bson::Bool: t = 'b'; break;
            case bson::Array: t = 'a'; break;
            case bson::Object: t = 'o'; break;
            default: break;
        }
        if (!out.empty()) out += ' ';
        out += std::string(e.fieldNameView()) + ':' + t;
    }
    return out;
}

namespace {

// Lists just the members that differ from their unset value, with nested ones under a dotted path:
// {"a": 5, "b": {"c": "x"}} becomes a=5 b.c="x", provided 5 is not the unset int.
void appendSetMembers(const bson::BSONObj& doc, const std::string& prefix, std::string& out) {
    for (bson::BSONElement e : doc) {
        const std::string key = prefix + e.fieldName();
        std::string value;
        switch (e.type()) {
            case bson::NumberInt:
                if (e.Int() != utils::kUnsetInt) value = std::to_string(e.Int());
                break;
            case bson::NumberDouble:
                if (e.Double() != utils::kUnsetDouble) {
                    char text[32];
                    // "%g" keeps six significant digits, so 3500.5 stays as it is while 1234567
                    // prints as 1.23457e+06.
                    std::snprintf(text, sizeof text, "%g", e.Double());
                    value = text;
                }
                break;
            case bson::String:
                if (!e.String().empty()) value = '"' + e.String() + '"';
                break;
            case bson::Bool:
                if (e.Bool()) value = "true";
                break;
            // The recursion writes straight into out and leaves value empty, so the object gets no
            // entry of its own and one without set members leaves no trace.
            case bson::Object: appendSetMembers(e.Obj(), key + ".", out); break;
            case bson::Array:
                // Shows the element count alone; a map of two entries in sampleField's flat layout
                // reads [4].
                if (!e.Obj().isEmpty()) value = "[" + std::to_string(e.Obj().nFields()) + "]";
                break;
            default: value = "?"; break;
        }
        if (value.empty()) continue;
        if (!out.empty()) out += ' ';
        out += key + '=' + value;
    }
}

}  // namespace

std::string setMembers(const bson::BSONObj& doc) {
    std::string out;
    appendSetMembers(doc, "", out);
    return out;
}

}  // namespace recordkit

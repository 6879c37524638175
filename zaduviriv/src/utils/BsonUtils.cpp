/*
 * Reads typed fields out of BSON documents and renders documents as log text with password values
 * hidden. Rendering first searches the whole document for a password key and rebuilds it only when
 * one turns up. The single-field getters report an absent or mismatched field through their return
 * value, while the two array readers throw. No state is kept between calls.
 */
#include "utils/BsonUtils.h"

namespace utils {

namespace {

std::vector<bson::BSONElement> arrayItems(const bson::BSONElement& elem) {
    if (elem.type() != bson::Array)
        throw bson::BSONException("invalid parameter: expected an array (" + std::string(elem.fieldNameView()) + ")");
    return elem.Array();
}

// Matches anywhere in the key, so "userPassword" and even "passenger" count.
bool isPasswordKey(std::string_view key) {
    return key.find("pass") != std::string_view::npos || key.find("Pass") != std::string_view::npos;
}

// The two walks below recurse once per level: outside documents reach them only after the BSON
// layer has refused those nested deeper than bson::kMaxNestingDepth.
bool hasPasswordKey(const bson::BSONObj& obj) {
    for (bson::BSONElement e : obj) {
        if (isPasswordKey(e.fieldNameView())) return true;
        // isABSONObj() holds for arrays as well as documents, so documents inside arrays are
        // searched too.
        if (e.isABSONObj() && hasPasswordKey(e.Obj())) return true;
    }
    return false;
}

void appendMasked(bson::BSONObjBuilder& b, const bson::BSONObj& obj) {
    for (bson::BSONElement e : obj) {
        // The key is tested before the type, so a document or array under a password key is
        // replaced whole, not descended into.
        if (isPasswordKey(e.fieldNameView())) {
            b.append(e.fieldNameView(), "***");
        } else if (e.type() == bson::Object) {
            bson::BSONObjBuilder sub = b.subobjStart(e.fieldNameView());
            appendMasked(sub, e.Obj());
        } else if (e.type() == bson::Array) {
            // Items are walked here because they need an array builder: {"a": [1, {"pass": "x"}]}
            // becomes {"a": [1, {"pass": "***"}]}.
            bson::BSONArrayBuilder arr = b.subarrayStart(e.fieldNameView());
            for (bson::BSONElement item : e.Obj()) {
                if (item.type() == bson::Object) {
                    bson::BSONObjBuilder sub = arr.subobjStart();
                    appendMasked(sub, item.Obj());
                } else if (item.type() == bson::Array) {
                    // Nested arrays keep their index keys, which never name a password.
                    bson::BSONObjBuilder wrapper;
                    appendMasked(wrapper, item.Obj());
                    arr.appendArray(wrapper.obj());
                } else {
                    arr.append(item);
                }
            }
        } else {
            b.append(e);
        }
    }
}

}  // namespace

bson::BSONObj maskPasswords(const bson::BSONObj& obj) {
    if (!hasPasswordKey(obj)) return obj;
    bson::BSONObjBuilder b;
    appendMasked(b, obj);
    return b.obj();
}

std::string bsonToJson(bson::BSONObj obj) {
    // The library writes "{ }" for the empty document; log lines carry "{}".
    if (obj.isEmpty()) return "{}";
    try {
        // Masking sits inside the try as well, so a throw from it also ends in an empty text.
        return maskPasswords(obj).jsonString();
    } catch (...) {
        return std::string();
    }
}

bool getIntField(const bson::BSONObj& obj, std::string_view name, int& out) {
    bson::BSONElement e = obj.getField(name);
    // An absent field comes back as an end-of-object element, so the type test covers absence too.
    if (e.type() != bson::NumberInt && e.type() != bson::NumberLong) return false;
    out = e.numberInt();
    return true;
}

bool getBsonInt64(const bson::BSONObj& doc, std::int64_t& out, std::string_view name) {
    try {
        bson::BSONElement e = doc.getField(name);
        if (e.eoo()) return false;
        // Assigned only once the read has succeeded, which keeps out untouched on a throw.
        out = e.numberLong();
        return true;
    } catch (...) {
        return false;
    }
}

bool getStringField(const bson::BSONObj& obj, std::string_view name, std::string& out) {
    bson::BSONElement e = obj.getField(name);
    if (e.type() != bson::String) return false;
    out = e.str();
    return true;
}

bool getObjectField(const bson::BSONObj& obj, std::string_view name, bson::BSONObj& out) {
    bson::BSONElement e = obj.getField(name);
    if (e.type() != bson::Object) return false;
    out = e.Obj();
    return true;
}

void bsonArrayToStrings(const bson::BSONElement& elem, std::vector<std::string>& out) {
    std::vector<bson::BSONElement> items = arrayItems(elem);
    out.resize(items.size());
    // Replaces earlier contents; a non-string item throws midway, with the items before it already
    // stored.
    for (size_t i = 0; i < items.size(); ++i) out[i] = items[i].String();
}

void bsonObjectToStringMap(const bson::BSONElement& elem, std::map<std::string, std::string>& out) {
    std::vector<bson::BSONElement> items = arrayItems(elem);
    // With five items the pairs are 0-1 and 2-3, and item 4 is skipped. Adding to i instead of
    // subtracting from size() keeps an empty array from wrapping around.
    for (size_t i = 0; i + 1 < items.size(); i += 2) out.emplace(items[i].String(), items[i + 1].String());
}

}  // namespace utils

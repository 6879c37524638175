// Internal to tests/: shared by the suites.
// Builds and checks documents by walking a record's field table, so every record is tested the
// same way and a new record only has to be added to the typed-test list.
#pragma once

#include <string>

#include "net/bson/bson.h"
#include "records/Record.h"

namespace recordkit {

// One document holding, under every key of the table in table order, a value of the field's
// kind that differs from the constructor values and from other seeds.
bson::BSONObj sampleDoc(const utils::RecordTable& table, int seed);

// A document {key: value} where value is the sample of one field.
bson::BSONObj sampleField(const utils::FieldInfo& f, int seed, int index);

// An empty text when the written document of a fresh record holds the unset value of every
// member by its kind (flags false); otherwise what differs.
std::string checkDefaults(const utils::RecordTable& table, const bson::BSONObj& written);

// "key:t key:t ..." of a written document; t is s text, i int32, d double, b bool, a array,
// o document.
std::string signature(const bson::BSONObj& doc);

// The members of a written document that do not hold the unset value of their kind, as
// "key=value ..." (nested documents as "key.sub=value", non-empty arrays as "key=[n]"): what a
// fresh record's constructor sets.
std::string setMembers(const bson::BSONObj& doc);

template <class R>
bson::BSONObj toDoc(const R& r, utils::Secrets s = utils::Secrets::Keep) {
    bson::BSONObjBuilder b;
    r.toBson(b, s);
    return b.obj();
}

template <class R>
R fromDoc(const bson::BSONObj& doc) {
    R r;
    r.fromBson(doc);
    return r;
}

}  // namespace recordkit

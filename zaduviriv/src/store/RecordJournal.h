// Public header of store.
// Records saved by their changes. A record {<array>: [entries], <other fields>} that holds every
// entry of the day is written whole under its key only now and then; the saves between write
// journal entries (the edits of the array since the save before, and the other fields) under
// keys derived from the record's key. Loading applies them in order to the whole document and
// gives byte for byte the document a whole save would have written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/bson/bson.h"

namespace zaduviriv {

// One edit of a record's array, made at a position of the array as the edits before left it.
// A Patch changes the entry there by the elements that differ (journal::makePatch): a task's
// state change touches a few fields of an entry of a kilobyte or more.
struct CRecordEdit {
    enum Kind : int { Replace = 0, Insert = 1, Erase = 2, Patch = 3 };
    Kind kind = Replace;
    int at = 0;
    bson::BSONObj value;  // the entry (Replace, Insert), the patch (Patch)
    // Kept in memory only, for a later save that joins this edit: the entry before the edit
    // (Replace, Patch; hasPrior) and after it (Patch).
    bool hasPrior = false;
    bson::BSONObj prior{};
    bson::BSONObj entry{};
    // The entry the edit leaves (not for an Erase, nor for a Patch read back from the file).
    const bson::BSONObj& result() const { return kind == Patch ? entry : value; }
};

// The changes of a further array of the record, one of rest's fields: rest holds it as an empty
// array in its place. Its entries are documents of one field, the array's element, so that an
// array of texts is saved by its changes like one of documents.
struct CRecordArrayChanges {
    int field = 0;  // the array's place among rest's fields
    std::vector<CRecordEdit> edits;
    // Appends every element, in order, when the record is written whole.
    std::function<void(bson::BSONArrayBuilder&)> elements;
    std::size_t entryBytes = 0;  // the entries' size (each an element in a document of one field)
    std::size_t entryCount = 0;
};

// One save of a record by its changes.
struct CRecordChanges {
    // Who saves the record and the number of this save (1, 2, ...): the edits are relative to
    // that source's save before, and a store that did not take that one writes the record whole.
    const void* source = nullptr;
    std::uint64_t save = 0;
    std::string arrayName;
    std::vector<CRecordEdit> edits;
    bson::BSONObj rest;  // the document's fields after its array
    // Appends every entry of the record, in order, when it is written whole.
    std::function<void(bson::BSONArrayBuilder&)> entries;
    std::size_t entryBytes = 0;  // their size, a hint for the whole document's buffer
    std::size_t entryCount = 0;  // how many, for the heads of the array's elements in that buffer
    // Further arrays saved by their changes, in the order of their places; none for most records.
    std::vector<CRecordArrayChanges> more;
};

namespace journal {

// The size of the whole document of entryCount entries of entryBytes in all: assemble's buffer
// (a buffer that grows copies the day's record again).
std::size_t wholeBytes(const std::string& arrayName, const bson::BSONObj& rest, std::size_t entryBytes,
                       std::size_t entryCount);

// The whole document: {arrayName: [entries], rest's fields}, with the arrays of `more` in their
// places among rest's fields.
bson::BSONObj assemble(const std::string& arrayName, const std::function<void(bson::BSONArrayBuilder&)>& entries,
                       const bson::BSONObj& rest, std::size_t entryBytes = 0, std::size_t entryCount = 0,
                       const std::vector<CRecordArrayChanges>& more = {});
// What the arrays of `more` add to wholeBytes (their elements without their entries' wrapping).
std::size_t moreWholeBytes(const std::vector<CRecordArrayChanges>& more);

// The entry of a further array that holds the element (named "v").
bson::BSONObj wrapElement(const bson::BSONElement& element);

// The patch that turns the document `before` into `after`, where both have the same element
// names in the same order: {"<index>": {"v": new value}} for an element replaced, or
// {"<index>": {"p": patch}} for an embedded document or array of the same names patched in
// turn. False when the names differ, or when the patch would not be smaller than `after`.
bool makePatch(const bson::BSONObj& before, const bson::BSONObj& after, bson::BSONObj& patch);
// `before` with the patch applied; false when the patch does not fit it.
bool applyPatch(const bson::BSONObj& before, const bson::BSONObj& patch, bson::BSONObj& after);
// The edit at `at` that turns the entry `before` into `after`: a Patch where that is smaller,
// else a Replace.
CRecordEdit replacement(int at, const bson::BSONObj& before, const bson::BSONObj& after);

// Applies edits to an array's entries; false (entries unchanged) when one does not fit.
bool applyEdits(std::vector<bson::BSONObj>& entries, const std::vector<CRecordEdit>& edits);

// The key of the record's journal entry number seq (1, 2, ...). It holds a NUL byte, which no
// record key holds, so it never names another record.
std::string entryKey(const std::string& recordKey, int seq);
// Whether a store key is a journal entry's.
bool isEntryKey(const std::string& key);

// A stable 64-bit hash of a document's bytes: an entry applies only to the base it was made for.
std::uint64_t baseHash(const void* data, std::size_t size);
// The hash that entries written before baseHash named their base by: read, never written.
std::uint64_t earlierBaseHash(const void* data, std::size_t size);

// A whole document as the entries that follow it name it: by its baseHash, or by its
// earlierBaseHash in a store written before (worked out only for an entry that names another).
class BaseOf {
public:
    // The bytes are the caller's and must outlive the object.
    BaseOf(const void* data, std::size_t size);
    bool follows(std::uint64_t named);

private:
    const void* m_data;
    std::size_t m_size;
    std::uint64_t m_hash;
    std::uint64_t m_earlier = 0;
    bool m_bEarlier = false;
};

// The edits of a further array in one journal entry.
struct MoreEdits {
    int field = 0;
    std::vector<CRecordEdit> edits;
};

// One journal entry as stored.
struct Entry {
    std::uint64_t base = 0;  // hash of the whole document it follows
    std::int64_t chain = 0;  // the entries written since that document share it
    std::vector<CRecordEdit> edits;
    bson::BSONObj rest;
    // Stored only when there are any (an entry without them reads as before they existed).
    std::vector<MoreEdits> more;
};
bson::BSONObj encode(const Entry& entry);
// What an edit adds to an entry's encoding as element `index` of its edits, and the size of an
// entry whose edits add editsBytes: encode's sizes, known without encoding.
std::size_t editBytes(const CRecordEdit& edit, std::size_t index);
std::size_t entryBytes(std::size_t editsBytes, const bson::BSONObj& rest);
// What the further arrays' edits add to an entry's encoding.
std::size_t moreBytes(const std::vector<MoreEdits>& more);
// False for bytes that are not an entry.
bool decode(const bson::BSONObj& doc, Entry& entry);

}  // namespace journal
}  // namespace zaduviriv

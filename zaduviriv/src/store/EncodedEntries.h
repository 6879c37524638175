// Public header of store.
// The entries of a record's array kept encoded one by one, so that saving a record that holds
// every entry of the day encodes only the entries that changed since its last save.
#pragma once

#include <unordered_map>
#include <utility>

#include "net/bson/bson.h"

namespace zaduviriv {

// Entries are records (toBson, operator==) found again by a key; the key only saves work: an
// entry is written from its cached bytes only when it equals the copy they were encoded from,
// so the array is the one that encoding every entry would give (a signed zero turning into
// the other one compares equal and keeps its old sign: the same value once read back). Not
// locked: the owner of the record serialises its saves.
template <class Key, class T>
class CEncodedEntries {
public:
    // Appends the entry to the open array: its cached bytes, or its encoding when it changed.
    void append(bson::BSONArrayBuilder& array, const Key& key, const T& value) {
        auto it = m_entries.find(key);
        if (it == m_entries.end()) {
            it = m_entries.emplace(key, Entry{value, encode(value), m_round}).first;
        } else if (!(it->second.value == value)) {
            it->second.value = value;
            it->second.bytes = encode(value);
        }
        it->second.round = m_round;
        array.append(it->second.bytes);
    }

    // Ends a save: forgets the entries it did not append (removed from the record).
    void endSave() {
        for (auto it = m_entries.begin(); it != m_entries.end();)
            it = it->second.round == m_round ? std::next(it) : m_entries.erase(it);
        ++m_round;
    }

private:
    struct Entry {
        T value;
        bson::BSONObj bytes;
        unsigned round;
    };

    static bson::BSONObj encode(const T& value) {
        bson::BSONObjBuilder b;
        value.toBson(b);
        return b.obj();
    }

    std::unordered_map<Key, Entry> m_entries;
    unsigned m_round = 0;
};

}  // namespace zaduviriv

// Public header of store.
// The entries of a record's array kept encoded one by one, so that saving a record that holds
// every entry of the day encodes only the entries that changed since its last save, and the
// store is handed those changes alone (CPersistService::putChanges).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/bson/bson.h"
#include "store/RecordJournal.h"

namespace zaduviriv {

// Entries are records (toBson, operator==) found again by a key; the key only saves work: an
// entry is written from its cached bytes only when it equals the copy they were encoded from,
// so the array is the one that encoding every entry would give (a signed zero turning into
// the other one compares equal and keeps its old sign: the same value once read back). Not
// locked: the owner of the record serialises its saves.
template <class Key, class T>
class CEncodedEntries {
public:
    // Adds the next entry of the save under way (each key once a save).
    void add(const Key& key, const T& value) {
        auto it = m_entries.find(key);
        if (it == m_entries.end()) {
            it = m_entries.emplace(key, Entry{value, encode(value), m_round, true, false}).first;
        } else if (!(it->second.value == value)) {
            it->second.value = value;
            it->second.bytes = encode(value);
            it->second.changed = true;
        }
        it->second.round = m_round;
        m_order.push_back(&it->second);
        m_orderBytes += static_cast<std::size_t>(it->second.bytes.objsize());
    }

    // Adds the next entry of the save under way as its owner declares it unchanged since the
    // last save: its cached bytes are taken without comparing the entry (a save then costs only
    // the entries its owner marked). An entry not cached yet is added as by add. Builds with
    // assertions compare anyway and end the process on an unmarked change, which would
    // otherwise stay out of the store.
    void keep(const Key& key, const T& value) {
        const auto it = m_entries.find(key);
        if (it == m_entries.end()) {
            add(key, value);
            return;
        }
#ifndef NDEBUG
        if (!(it->second.value == value)) {
            std::fprintf(stderr, "CEncodedEntries: an entry changed without a mark\n");
            std::abort();
        }
#endif
        it->second.round = m_round;
        m_order.push_back(&it->second);
        m_orderBytes += static_cast<std::size_t>(it->second.bytes.objsize());
    }

    // Ends the save: its changes since the previous save (the edits that turn the previous
    // array into this one), for a record {arrayName: [entries], rest's fields}.
    CRecordChanges endSave(std::string arrayName, bson::BSONObj rest) {
        CRecordChanges changes;
        changes.source = this;
        changes.save = ++m_saves;
        changes.arrayName = std::move(arrayName);
        changes.rest = std::move(rest);
        changes.edits = diff();
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (it->second.round != m_round) {
                it = m_entries.erase(it);
                continue;
            }
            it->second.fresh = it->second.changed = it->second.moved = false;
            ++it;
        }
        m_saved.swap(m_order);
        m_order.clear();
        ++m_round;
        changes.entryBytes = m_orderBytes;
        m_orderBytes = 0;
        changes.entries = [this](bson::BSONArrayBuilder& array) { appendTo(array); };
        return changes;
    }

    // The array of the last save, from the cached bytes.
    void appendTo(bson::BSONArrayBuilder& array) const {
        for (const Entry* entry : m_saved) array.append(entry->bytes);
    }

private:
    struct Entry {
        T value;
        bson::BSONObj bytes;
        unsigned round;
        bool fresh;    // not in the previous save
        bool changed;  // encoded again in this save
        bool moved = false;
    };

    static bson::BSONObj encode(const T& value) {
        bson::BSONObjBuilder b;
        value.toBson(b);
        return b.obj();
    }

    // The previous array walked against the new one: an entry gone is erased, a new one
    // inserted, a changed one replaced; one found out of its place is erased and inserted again.
    std::vector<CRecordEdit> diff() {
        std::vector<CRecordEdit> edits;
        std::size_t i = 0, j = 0;
        int at = 0;
        const auto edit = [&edits, &at](CRecordEdit::Kind kind, const bson::BSONObj& value) {
            edits.push_back(CRecordEdit{kind, at, value});
        };
        while (i < m_saved.size() || j < m_order.size()) {
            if (i < m_saved.size()) {
                Entry& old = *m_saved[i];
                if (old.round != m_round) {
                    edit(CRecordEdit::Erase, bson::BSONObj());
                    ++i;
                    continue;
                }
                if (j < m_order.size() && m_saved[i] == m_order[j]) {
                    if (old.changed) edit(CRecordEdit::Replace, old.bytes);
                    ++at;
                    ++i;
                    ++j;
                    continue;
                }
            }
            if (j < m_order.size()) {
                Entry& next = *m_order[j];
                if (next.fresh || next.moved) {
                    edit(CRecordEdit::Insert, next.bytes);
                    ++at;
                    ++j;
                    continue;
                }
            }
            if (i < m_saved.size()) {
                // The previous entry here comes later in the new array.
                m_saved[i]->moved = true;
                edit(CRecordEdit::Erase, bson::BSONObj());
                ++i;
            } else {
                edit(CRecordEdit::Insert, m_order[j]->bytes);
                ++at;
                ++j;
            }
        }
        return edits;
    }

    std::unordered_map<Key, Entry> m_entries;
    // The previous save's entries and those of the save under way, in order (the map's nodes
    // stay where they are until erased, and an entry is erased only once out of both).
    std::vector<Entry*> m_saved;
    std::vector<Entry*> m_order;
    std::size_t m_orderBytes = 0;
    unsigned m_round = 0;
    std::uint64_t m_saves = 0;
};

}  // namespace zaduviriv

// Public header of store.
// The entries of a record's array kept encoded one by one, so that saving a record that holds
// every entry of the day encodes only the entries that changed since its last save, and the
// store is handed those changes alone (CPersistService::putChanges).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
template <class Key, class T, class Hash = std::hash<Key>>
class CEncodedEntries {
public:
    // Adds the next entry of the save under way (each key once a save).
    void add(const Key& key, const T& value) {
        auto it = m_entries.find(key);
        if (it == m_entries.end()) {
            it = m_entries.emplace(key, Entry{value, encode(value, typicalSize()), 0, m_round, true, false}).first;
            it->second.size = static_cast<std::size_t>(it->second.bytes.objsize());
        } else if (!(it->second.value == value)) {
            it->second.prior = it->second.bytes;
            setValue(it->second, value, encode(value, it->second.size));
            it->second.changed = true;
        }
        it->second.round = m_round;
        m_order.push_back(&it->second);
        m_orderBytes += it->second.size;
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
        if (!(it->second.value == value)) stop("an entry changed without a mark");
#endif
        it->second.round = m_round;
        m_order.push_back(&it->second);
        m_orderBytes += it->second.size;
    }

    // Ends the save of a further array of a record, at its place among the record's rest
    // fields: entries are documents of one field, the element ({"v": element}).
    CRecordArrayChanges endArraySave(int field) { return asArray(endSave(std::string(), bson::BSONObj()), field); }

    // One save of a further array, from its owner's marks where they can be followed (see save).
    template <class Marked, class IsMarked, class Less, class WalkAll>
    CRecordArrayChanges saveArray(int field, bool all, Marked marked, IsMarked isMarked, std::size_t count, Less less,
                                  WalkAll walkAll) {
        return asArray(save(all, marked, isMarked, count, less, walkAll, std::string(), bson::BSONObj()), field);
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
            it->second.prior = bson::BSONObj();
            ++it;
        }
        m_saved.swap(m_order);
        m_order.clear();
        ++m_round;
        m_savedBytes = m_orderBytes;
        m_orderBytes = 0;
        m_sortedKnown = false;
        changes.entries = [this](bson::BSONArrayBuilder& array) { appendTo(array); };
        changes.entryBytes = m_savedBytes;
        changes.entryCount = m_saved.size();
        return changes;
    }

    // Ends a save from its owner's marks alone, without a walk of the whole array: the owner's
    // array is ordered by `less` over its entries (one of them never orders the same as
    // another), `marked(visit)` calls visit(key, entry now or nullptr once gone) for every key
    // that may have changed, come or gone since the last save, and `count` is the array's
    // length now. The changes are the ones add/keep and endSave would give. False, with nothing
    // done, where the marks cannot be followed: no whole save before, an array out of that
    // order, an entry whose place moved, or a count that says an unmarked entry came or went;
    // the owner then saves through add/keep and endSave. Builds with assertions walk the whole
    // array anyway (`walkAll(visit)` calls visit(key, entry) in order) and end the process
    // where it differs.
    template <class Marked, class Less, class WalkAll>
    bool endMarkedSave(Marked marked, std::size_t count, Less less, WalkAll walkAll, std::string arrayName,
                       bson::BSONObj rest, CRecordChanges& changes) {
        if (m_saves == 0 || !m_order.empty()) return false;
        if (!m_sortedKnown) {
            m_sorted = std::adjacent_find(m_saved.begin(), m_saved.end(), [&less](const Entry* a, const Entry* b) {
                           return !less(a->value, b->value);
                       }) == m_saved.end();
            m_sortedKnown = true;
        }
        if (!m_sorted) return false;
        const auto place = [this, &less](const T& value) {
            return static_cast<std::size_t>(
                std::lower_bound(m_saved.begin(), m_saved.end(), &value,
                                 [&less](const Entry* a, const T* v) { return less(a->value, *v); }) -
                m_saved.begin());
        };
        const auto sameOrder = [&less](const T& a, const T& b) { return !less(a, b) && !less(b, a); };
        m_pending.clear();
        std::size_t erases = 0, inserts = 0;
        bool follow = true;
        marked([&](const Key& key, const T* now) {
            if (!follow) return;
            const auto it = m_entries.find(key);
            if (it == m_entries.end()) {
                if (now == nullptr) return;
                const std::size_t at = place(*now);
                if (at < m_saved.size() && sameOrder(m_saved[at]->value, *now)) follow = false;
                m_pending.push_back(Pending{at, Pending::Insert, now, nullptr, key});
                ++inserts;
                return;
            }
            Entry& entry = it->second;
            const std::size_t at = place(entry.value);
            if (at >= m_saved.size() || m_saved[at] != &entry) {
                follow = false;
            } else if (now == nullptr) {
                m_pending.push_back(Pending{at, Pending::Erase, nullptr, &entry, key});
                ++erases;
            } else if (!(entry.value == *now)) {
                if (!sameOrder(entry.value, *now)) follow = false;
                m_pending.push_back(Pending{at, Pending::Replace, now, &entry, key});
            }
        });
        if (!follow || m_saved.size() + inserts - erases != count) return false;
        std::vector<CRecordEdit> edits;
        if (!markedEdits(less, edits)) return false;
#ifndef NDEBUG
        std::vector<bson::BSONObj> before;
        before.reserve(m_saved.size());
        for (const Entry* entry : m_saved) before.push_back(entry->bytes);
#endif
        applyPending(edits, erases, inserts);
#ifndef NDEBUG
        checkMarkedSave(walkAll, before, edits);
#else
        (void)walkAll;
#endif
        ++m_round;
        changes.source = this;
        changes.save = ++m_saves;
        changes.arrayName = std::move(arrayName);
        changes.rest = std::move(rest);
        changes.edits = std::move(edits);
        changes.entries = [this](bson::BSONArrayBuilder& array) { appendTo(array); };
        changes.entryBytes = m_savedBytes;
        changes.entryCount = m_saved.size();
        return true;
    }

    // One save of the owner's array: from its marks alone where endMarkedSave can follow them,
    // else a walk of the whole array that encodes again the entries `isMarked(key)` names (all of
    // them when `all`). The arguments are endMarkedSave's.
    template <class Marked, class IsMarked, class Less, class WalkAll>
    CRecordChanges save(bool all, Marked marked, IsMarked isMarked, std::size_t count, Less less, WalkAll walkAll,
                        const std::string& arrayName, const bson::BSONObj& rest) {
        CRecordChanges changes;
        if (!all && endMarkedSave(marked, count, less, walkAll, arrayName, rest, changes)) return changes;
        walkAll([&](const Key& key, const T& value) {
            if (all || isMarked(key))
                add(key, value);
            else
                keep(key, value);
        });
        return endSave(arrayName, rest);
    }

    // The array of the last save, from the cached bytes.
    void appendTo(bson::BSONArrayBuilder& array) const {
        for (const Entry* entry : m_saved) array.append(entry->bytes);
    }

private:
    struct Entry {
        T value;
        bson::BSONObj bytes;
        std::size_t size;  // of bytes
        unsigned round;
        bool fresh;    // not in the previous save
        bool changed;  // encoded again in this save
        bool moved = false;
        bson::BSONObj prior{};  // the bytes before this save's change (changed)
    };

    // One marked entry's change, at its place in the previous array (an insertion: before the
    // previous entry there).
    struct Pending {
        enum Kind : int { Erase = 0, Insert = 1, Replace = 2 };
        std::size_t at;
        Kind kind;
        const T* value;  // the entry now (Insert, Replace)
        Entry* entry;    // the cached one (Erase, Replace)
        Key key;
    };

    CRecordArrayChanges asArray(CRecordChanges changes, int field) {
        CRecordArrayChanges array;
        array.field = field;
        array.edits = std::move(changes.edits);
        array.elements = [this](bson::BSONArrayBuilder& out) {
            for (const Entry* entry : m_saved) out.append(entry->bytes.firstElement());
        };
        array.entryBytes = changes.entryBytes;
        array.entryCount = changes.entryCount;
        return array;
    }

    // A save that would lose a change quietly ends the process instead.
    [[noreturn]] static void stop(const char* why) {
        std::fprintf(stderr, "CEncodedEntries: %s\n", why);
        std::abort();
    }

    // Sized by what the entry took before (a builder grown from its default size copied a kilobyte
    // entry five times, and the cached bytes kept a buffer of up to twice their size for the day).
    static bson::BSONObj encode(const T& value, std::size_t size) {
        bson::BSONObjBuilder b(size + 64);
        value.toBson(b);
        return b.obj();
    }

    // An entry's size as the last save's entries have it on average.
    std::size_t typicalSize() const { return m_saved.empty() ? 0 : m_savedBytes / m_saved.size(); }

    static void setValue(Entry& entry, const T& value, bson::BSONObj bytes) {
        entry.value = value;
        entry.bytes = std::move(bytes);
        entry.size = static_cast<std::size_t>(entry.bytes.objsize());
    }

    // The pending changes in the order diff would meet them, and their edits: a run of erased
    // entries comes before the insertions in front of it or just after it, as diff erases a gone
    // entry before it looks at the new array. False when two new entries take one place.
    template <class Less>
    bool markedEdits(Less& less, std::vector<CRecordEdit>& edits) {
        std::sort(m_pending.begin(), m_pending.end(), [&less](const Pending& a, const Pending& b) {
            if (a.at != b.at) return a.at < b.at;
            if (a.kind != b.kind) return a.kind < b.kind;
            return a.kind == Pending::Insert && less(*a.value, *b.value);
        });
        std::vector<std::size_t> erased;
        for (std::size_t k = 0; k < m_pending.size(); ++k) {
            const Pending& p = m_pending[k];
            if (p.kind == Pending::Erase) erased.push_back(p.at);
            if (k != 0 && p.kind == Pending::Insert && m_pending[k - 1].kind == Pending::Insert &&
                m_pending[k - 1].at == p.at && !less(*m_pending[k - 1].value, *p.value))
                return false;
        }
        if (!erased.empty()) {
            for (Pending& p : m_pending)
                if (p.kind == Pending::Insert)
                    while (std::binary_search(erased.begin(), erased.end(), p.at)) ++p.at;
            std::stable_sort(m_pending.begin(), m_pending.end(), [](const Pending& a, const Pending& b) {
                return a.at != b.at ? a.at < b.at : a.kind < b.kind;
            });
        }
        edits.reserve(m_pending.size());
        std::size_t erases = 0, inserts = 0;
        for (const Pending& p : m_pending) {
            const int at = static_cast<int>(p.at - erases + inserts);
            if (p.kind == Pending::Erase) {
                edits.push_back(CRecordEdit{CRecordEdit::Erase, at, bson::BSONObj()});
                ++erases;
            } else if (p.kind == Pending::Insert) {
                edits.push_back(CRecordEdit{CRecordEdit::Insert, at, encode(*p.value, typicalSize())});
                ++inserts;
            } else {
                edits.push_back(journal::replacement(at, p.entry->bytes, encode(*p.value, p.entry->size)));
            }
        }
        return true;
    }

    // Brings the cache and the array to the pending changes (in place order), whose edits are
    // already made: their bytes become the entries' ones.
    void applyPending(const std::vector<CRecordEdit>& edits, std::size_t erases, std::size_t inserts) {
        std::size_t edit = 0;
        std::vector<Entry*> merged;
        const bool reorder = erases != 0 || inserts != 0;
        bool append = erases == 0;
        for (const Pending& p : m_pending) append = append && (p.kind != Pending::Insert || p.at == m_saved.size());
        if (reorder && !append) merged.reserve(m_saved.size() + inserts - erases);
        std::size_t next = 0;  // the previous array's entries copied into merged so far
        for (Pending& p : m_pending) {
            const bson::BSONObj& bytes = edits[edit++].result();
            if (reorder && !append)
                while (next < p.at) merged.push_back(m_saved[next++]);
            if (p.kind == Pending::Erase) {
                m_savedBytes -= p.entry->size;
                ++next;
                continue;
            }
            Entry* entry = p.entry;
            if (p.kind == Pending::Insert) {
                entry = &m_entries.emplace(p.key, Entry{*p.value, bytes, 0, m_round, false, false}).first->second;
                entry->size = static_cast<std::size_t>(bytes.objsize());
                m_savedBytes += entry->size;
                if (append) m_saved.push_back(entry);
                else merged.push_back(entry);
            } else {
                m_savedBytes -= entry->size;
                setValue(*entry, *p.value, bytes);
                m_savedBytes += entry->size;
            }
        }
        if (!reorder || append) return;
        while (next < m_saved.size()) merged.push_back(m_saved[next++]);
        for (const Pending& p : m_pending)
            if (p.kind == Pending::Erase) m_entries.erase(p.key);
        m_saved.swap(merged);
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
                    if (old.changed) edits.push_back(journal::replacement(at, old.prior, old.bytes));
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

#ifndef NDEBUG
    // The marked save against the whole walk: the array in the owner's order with no unmarked
    // change, and the edits turning the previous array into it.
    template <class WalkAll>
    void checkMarkedSave(WalkAll& walkAll, std::vector<bson::BSONObj>& before, const std::vector<CRecordEdit>& edits) {
        std::size_t at = 0, bytes = 0;
        bool same = true;
        walkAll([&](const Key& key, const T& value) {
            const auto it = m_entries.find(key);
            if (it != m_entries.end() && !(it->second.value == value)) stop("an entry changed without a mark");
            same = same && it != m_entries.end() && at < m_saved.size() && m_saved[at] == &it->second;
            ++at;
        });
        same = same && at == m_saved.size() && journal::applyEdits(before, edits) && before.size() == at;
        for (std::size_t k = 0; same && k < at; ++k) {
            same = before[k].binaryEqual(m_saved[k]->bytes);
            bytes += m_saved[k]->size;
        }
        if (!same || bytes != m_savedBytes) stop("a marked save differs from the whole walk");
    }
#endif

    std::unordered_map<Key, Entry, Hash> m_entries;
    // The previous save's entries and those of the save under way, in order (the map's nodes
    // stay where they are until erased, and an entry is erased only once out of both).
    std::vector<Entry*> m_saved;
    std::vector<Entry*> m_order;
    std::size_t m_orderBytes = 0;
    std::size_t m_savedBytes = 0;
    bool m_sortedKnown = false;  // whether m_sorted was found for the last whole save's array
    bool m_sorted = false;
    std::vector<Pending> m_pending;  // of the marked save under way
    unsigned m_round = 0;
    std::uint64_t m_saves = 0;
};

}  // namespace zaduviriv

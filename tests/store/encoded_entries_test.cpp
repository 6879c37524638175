// A record assembled from entries kept encoded must be byte for byte the record encoded whole,
// after every kind of change between two saves.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "records/FieldIO.h"
#include "records/TaskRecords.h"
#include "store/EncodedEntries.h"
#include "store/RecordJournal.h"

namespace zaduviriv {
namespace {

using Groups = std::map<int64_t, CFtTaskGroupDetail>;

bson::BSONObj encodedWhole(const Groups& groups) {
    bson::BSONObjBuilder b;
    {
        bson::BSONArrayBuilder array = b.subarrayStart("taskGroup");
        for (const auto& entry : groups) utils::writeElement(array, entry.second);
    }
    b.append("maxId", 7LL);
    return b.obj();
}

// One save through the cache: the whole record it gives, and its edits applied to `saved` (the
// previous save's array), which must give the same array. With `marked`, the groups outside it
// are declared unchanged (keep).
bson::BSONObj encodedFromCache(CEncodedEntries<int64_t, CFtTaskGroupDetail>& cache, const Groups& groups,
                               std::vector<bson::BSONObj>& saved, const std::set<int64_t>* marked = nullptr) {
    for (const auto& entry : groups) {
        if (marked == nullptr || marked->count(entry.first) != 0)
            cache.add(entry.first, entry.second);
        else
            cache.keep(entry.first, entry.second);
    }
    bson::BSONObjBuilder rest;
    rest.append("maxId", 7LL);
    const CRecordChanges changes = cache.endSave("taskGroup", rest.obj());
    EXPECT_TRUE(journal::applyEdits(saved, changes.edits));
    const bson::BSONObj whole = journal::assemble(changes.arrayName, changes.entries, changes.rest);
    const bson::BSONObj replayed = journal::assemble(
        changes.arrayName,
        [&saved](bson::BSONArrayBuilder& array) {
            for (const bson::BSONObj& entry : saved) array.append(entry);
        },
        changes.rest);
    EXPECT_TRUE(replayed.binaryEqual(whole));
    return whole;
}

CFtTaskGroupDetail group(int id) {
    CFtTaskGroupDetail g;
    g.m_nGroupId = id;
    g.m_eStatus = TASK_RUNNING;
    g.m_strUser = "u" + std::to_string(id);
    CFtTaskDetail task;
    task.m_nGroupId = id;
    task.m_nTaskId = id * 10;
    task.m_accountInfo.m_strAccountID = "B" + std::to_string(id);
    task.m_param.m_dTotalNum = 5;
    g.m_vTasks.push_back(task);
    return g;
}

TEST(EncodedEntries, RecordEqualsWholeEncodingAfterEachChange) {
    Groups groups{{1, group(1)}, {2, group(2)}, {3, group(3)}};
    CFtTaskGroupDetail firstState = groups[2];
    const struct {
        const char* change;
        std::function<void(Groups&)> apply;
    } changes[] = {
        {"nothing", [](Groups&) {}},
        {"a group's status", [](Groups& g) { g[2].m_eStatus = TASK_FINISHED; }},
        {"a text of a task inside a group", [](Groups& g) { g[1].m_vTasks[0].m_strMsg = "filled"; }},
        {"an operation appended", [](Groups& g) { g[3].m_vOpRecords.push_back(CFtTaskOpRecord{}); }},
        {"a request appended to a task",
         [](Groups& g) { g[3].m_vTasks[0].m_requests.push_back(CFtTaskRequest{}); }},
        {"a group added", [](Groups& g) { g[4] = group(4); }},
        {"a group removed", [](Groups& g) { g.erase(1); }},
        {"a group back to an older state", [&](Groups& g) { g[2] = firstState; }},
        {"a removed key used again", [](Groups& g) { g[1] = group(9); }},
        {"a price not a number", [](Groups& g) { g[4].m_vTasks[0].m_param.m_dTotalNum = std::nan(""); }},
        {"two groups swapped", [](Groups& g) { std::swap(g[3], g[4]); }},
        {"every group removed", [](Groups& g) { g.clear(); }},
        {"a group after the empty record", [](Groups& g) { g[5] = group(5); }},
    };
    CEncodedEntries<int64_t, CFtTaskGroupDetail> cache;
    std::vector<bson::BSONObj> saved;
    for (const auto& c : changes) {
        c.apply(groups);
        // Twice: the second save runs from the cache alone.
        for (int save = 0; save < 2; ++save)
            EXPECT_TRUE(encodedFromCache(cache, groups, saved).binaryEqual(encodedWhole(groups)))
                << c.change << ", save " << save;
    }
}

// Saves that compare only the groups their owner marked give the record a full save gives: the
// walk with keep for the unmarked groups, and the save from the marks alone, whose edits must
// be the walk's edits one for one (or which must decline, and the walk then takes over).
TEST(EncodedEntries, MarkedSavesEqualWholeEncoding) {
    Groups groups{{1, group(1)}, {2, group(2)}, {3, group(3)}};
    const struct {
        const char* change;
        std::function<void(Groups&)> apply;
        std::set<int64_t> marked;
        bool follows;  // whether the save from the marks alone takes it
    } changes[] = {
        {"nothing", [](Groups&) {}, {}, true},
        {"a group's status", [](Groups& g) { g[2].m_eStatus = TASK_FINISHED; }, {2}, true},
        {"a group marked, unchanged", [](Groups&) {}, {3}, true},
        {"a group added, not marked (new to the cache)", [](Groups& g) { g[4] = group(4); }, {}, false},
        {"a group added at the end", [](Groups& g) { g[6] = group(6); }, {6}, true},
        {"a group added in the middle with a change after it",
         [](Groups& g) {
             g[5] = group(5);
             g[6].m_strUser = "v";
         },
         {5, 6}, true},
        {"a group removed, not marked", [](Groups& g) { g.erase(1); }, {}, false},
        {"a group removed in the middle", [](Groups& g) { g.erase(3); }, {3}, true},
        {"two groups changed", [](Groups& g) {
             g[4].m_vOpRecords.push_back(CFtTaskOpRecord{});
             g[5].m_vTasks[0].m_strMsg = "filled";
         }, {4, 5}, true},
        {"a run removed with groups added in and after it",
         [](Groups& g) {
             g.erase(4);
             g.erase(5);
             g[3] = group(3);
             g[7] = group(7);
             g[8] = group(8);
             g[2].m_strUser = "w";
         },
         {2, 3, 4, 5, 7, 8}, true},
        {"the first and the last removed, one added first", [](Groups& g) {
             g.erase(2);
             g.erase(8);
             g[0] = group(0);
         }, {0, 2, 8}, true},
        {"a removed key used again", [](Groups& g) { g[8] = group(9); }, {8}, true},
        {"a group out of its order", [](Groups& g) { g[7].m_nGroupId = 1; }, {7}, false},
        {"every group removed after an array out of order", [](Groups& g) { g.clear(); }, {0, 3, 6, 7, 8}, false},
        {"a group after the empty record", [](Groups& g) { g[5] = group(5); }, {5}, true},
    };
    CEncodedEntries<int64_t, CFtTaskGroupDetail> cache, whole;
    std::vector<bson::BSONObj> saved, wholeSaved;
    encodedFromCache(cache, groups, saved);
    encodedFromCache(whole, groups, wholeSaved);
    for (const auto& c : changes) {
        c.apply(groups);
        CRecordChanges marked;
        bson::BSONObjBuilder rest;
        rest.append("maxId", 7LL);
        const bool follows = cache.endMarkedSave(
            [&](const auto& visit) {
                for (const int64_t id : c.marked) {
                    const auto it = groups.find(id);
                    visit(id, it == groups.end() ? nullptr : &it->second);
                }
            },
            groups.size(),
            [](const CFtTaskGroupDetail& a, const CFtTaskGroupDetail& b) { return a.m_nGroupId < b.m_nGroupId; },
            [&](const auto& visit) {
                for (const auto& entry : groups) visit(entry.first, entry.second);
            },
            "taskGroup", rest.obj(), marked);
        EXPECT_EQ(follows, c.follows) << c.change;
        bson::BSONObj record;
        if (follows) {
            EXPECT_TRUE(journal::applyEdits(saved, marked.edits)) << c.change;
            record = journal::assemble(marked.arrayName, marked.entries, marked.rest, marked.entryBytes);
        } else {
            record = encodedFromCache(cache, groups, saved, &c.marked);
        }
        EXPECT_TRUE(record.binaryEqual(encodedWhole(groups))) << c.change;
        for (const auto& entry : groups) whole.add(entry.first, entry.second);
        const CRecordChanges walked = whole.endSave("taskGroup", bson::BSONObj());
        EXPECT_TRUE(journal::applyEdits(wholeSaved, walked.edits));
        if (!follows) continue;
        ASSERT_EQ(marked.edits.size(), walked.edits.size()) << c.change;
        for (std::size_t k = 0; k < walked.edits.size(); ++k) {
            EXPECT_EQ(marked.edits[k].kind, walked.edits[k].kind) << c.change << ", edit " << k;
            EXPECT_EQ(marked.edits[k].at, walked.edits[k].at) << c.change << ", edit " << k;
            EXPECT_TRUE(marked.edits[k].value.binaryEqual(walked.edits[k].value)) << c.change << ", edit " << k;
        }
        EXPECT_EQ(marked.entryBytes, walked.entryBytes) << c.change;
        ASSERT_EQ(saved.size(), wholeSaved.size()) << c.change;
    }
}

#ifndef NDEBUG
// A change its owner did not mark would never reach the store: builds with assertions stop at it.
TEST(EncodedEntriesDeathTest, UnmarkedChangeStops) {
    Groups groups{{1, group(1)}, {2, group(2)}};
    CEncodedEntries<int64_t, CFtTaskGroupDetail> cache;
    std::vector<bson::BSONObj> saved;
    encodedFromCache(cache, groups, saved);
    groups[2].m_eStatus = TASK_FINISHED;
    const std::set<int64_t> none;
    EXPECT_DEATH(encodedFromCache(cache, groups, saved, &none), "changed without a mark");
    // So does the save from the marks alone.
    CRecordChanges changes;
    EXPECT_DEATH(cache.endMarkedSave([](const auto&) {}, groups.size(),
                                     [](const CFtTaskGroupDetail& a, const CFtTaskGroupDetail& b) {
                                         return a.m_nGroupId < b.m_nGroupId;
                                     },
                                     [&](const auto& visit) {
                                         for (const auto& entry : groups) visit(entry.first, entry.second);
                                     },
                                     "taskGroup", bson::BSONObj(), changes),
                 "changed without a mark");
}
#endif

// The whole document's buffer is sized exactly: one byte short and a day's record is copied
// again as the buffer grows. Counts across the index widths, with and without other fields.
TEST(RecordJournal, WholeDocumentSizeIsKnownBeforeAssembly) {
    bson::BSONObjBuilder restBuilder;
    restBuilder.append("maxId", 12345LL);
    const bson::BSONObj rest = restBuilder.obj();
    bson::BSONObjBuilder entryBuilder;
    entryBuilder.append("id", 7).append("text", "seven");
    const bson::BSONObj entry = entryBuilder.obj();
    for (const bson::BSONObj& fields : {bson::BSONObj(), rest}) {
        for (const std::size_t count : {0, 1, 9, 10, 11, 99, 100, 101, 1000, 1234}) {
            const bson::BSONObj doc = journal::assemble(
                "taskGroup",
                [&](bson::BSONArrayBuilder& array) {
                    for (std::size_t i = 0; i < count; ++i) array.append(entry);
                },
                fields);
            EXPECT_EQ(journal::wholeBytes("taskGroup", fields, count * static_cast<std::size_t>(entry.objsize()), count),
                      static_cast<std::size_t>(doc.objsize()))
                << count << " entries, rest " << fields.objsize();
        }
    }
    // With further arrays (texts) among rest's fields: their elements, not their entries' wrapping.
    bson::BSONObjBuilder mixedBuilder;
    mixedBuilder.append("maxId", 1LL);
    mixedBuilder.subarrayStart("texts").done();
    mixedBuilder.append("tail", "t");
    mixedBuilder.subarrayStart("more").done();
    const bson::BSONObj mixed = mixedBuilder.obj();
    bson::BSONObjBuilder textBuilder;
    textBuilder.append("v", "a text");
    const bson::BSONObj text = textBuilder.obj();
    for (const std::size_t count : {0, 1, 10, 101, 1234}) {
        std::vector<CRecordArrayChanges> more(2);
        more[0].field = 1;
        more[1].field = 3;
        for (CRecordArrayChanges& array : more) {
            array.elements = [&](bson::BSONArrayBuilder& out) {
                for (std::size_t i = 0; i < count; ++i) out.append(text.firstElement());
            };
            array.entryBytes = count * static_cast<std::size_t>(text.objsize());
            array.entryCount = count;
        }
        const bson::BSONObj doc = journal::assemble(
            "taskGroup", [&](bson::BSONArrayBuilder& array) { array.append(entry); }, mixed,
            static_cast<std::size_t>(entry.objsize()), 1, more);
        EXPECT_EQ(journal::wholeBytes("taskGroup", mixed, static_cast<std::size_t>(entry.objsize()), 1) +
                      journal::moreWholeBytes(more),
                  static_cast<std::size_t>(doc.objsize()))
            << count << " texts";
        EXPECT_EQ(doc["more"].Array().size(), count);
        EXPECT_EQ(doc["tail"].str(), "t");
    }
}

// Each edit is placed in the array as the edits before it left it; a list with an edit that does
// not fit there changes nothing, also when edits before it did fit.
TEST(RecordJournal, EditsApplyInOrderOrNotAtAll) {
    const auto named = [](const char* name) {
        bson::BSONObjBuilder b;
        b.append("n", name);
        return b.obj();
    };
    using K = CRecordEdit::Kind;
    struct Case {
        std::vector<std::pair<K, int>> edits;  // a Replace or Insert carries "x"
        std::string after;                     // the names, or "" when the edits do not fit
    };
    const Case cases[] = {
        {{{K::Replace, 1}, {K::Insert, 3}, {K::Erase, 0}}, "xcx"},
        {{{K::Insert, 0}, {K::Replace, 3}}, "xabx"},  // 3 exists only after the insert
        {{{K::Insert, 3}}, "abcx"},
        {{{K::Erase, 2}, {K::Replace, 2}}, ""},
        {{{K::Erase, 0}, {K::Erase, 0}, {K::Erase, 0}, {K::Insert, 1}}, ""},
        {{{K::Replace, -1}}, ""},
        {{{K::Replace, 0}, {K::Insert, 5}}, ""},
        {{}, "abc"},
    };
    for (const Case& c : cases) {
        std::vector<bson::BSONObj> entries = {named("a"), named("b"), named("c")};
        std::vector<CRecordEdit> edits;
        for (const auto& e : c.edits) {
            CRecordEdit edit;
            edit.kind = e.first;
            edit.at = e.second;
            if (e.first != K::Erase) edit.value = named("x");
            edits.push_back(edit);
        }
        const bool fits = !c.after.empty() || c.edits.empty();
        EXPECT_EQ(fits, journal::applyEdits(entries, edits)) << c.after;
        std::string names;
        for (const bson::BSONObj& entry : entries) names += entry["n"].str();
        EXPECT_EQ(fits ? c.after : "abc", names);
    }
}

// A changed entry is journaled by the elements that differ where the names stay the same; the
// patch, applied to the entry before, gives the entry after byte for byte.
TEST(RecordJournal, ReplacementPatchesWhatChangedAndAppliesToTheWholeEncoding) {
    const auto doc = [](const char* json) { return bson::BSONObj::fromJson(json); };
    const std::string longText(200, 't');
    const std::string base = R"({"id": 7, "text": ")" + longText + R"(", "sub": {"a": 1, "b": "x"}, "list": [1, 2, 3]})";
    const bson::BSONObj before = doc(base.c_str());
    const struct {
        const char* change;
        std::string after;
        bool patched;
    } cases[] = {
        {"a number", R"({"id": 8, "text": ")" + longText + R"(", "sub": {"a": 1, "b": "x"}, "list": [1, 2, 3]})", true},
        {"a field of an embedded document",
         R"({"id": 7, "text": ")" + longText + R"(", "sub": {"a": 1, "b": "y"}, "list": [1, 2, 3]})", true},
        {"an item of an array", R"({"id": 7, "text": ")" + longText + R"(", "sub": {"a": 1, "b": "x"}, "list": [1, 5, 3]})",
         true},
        {"an array grown", R"({"id": 7, "text": ")" + longText + R"(", "sub": {"a": 1, "b": "x"}, "list": [1, 2, 3, 4]})",
         true},
        {"a field's type", R"({"id": "seven", "text": ")" + longText + R"(", "sub": {"a": 1, "b": "x"}, "list": [1, 2, 3]})",
         true},
        {"an embedded document turned array",
         R"({"id": 7, "text": ")" + longText + R"(", "sub": [1, "x"], "list": [1, 2, 3]})", true},
        {"a field added", R"({"id": 7, "text": ")" + longText + R"(", "sub": {"a": 1, "b": "x"}, "list": [1, 2, 3], "n": 1})",
         false},
        {"a field renamed", R"({"id": 7, "txt": ")" + longText + R"(", "sub": {"a": 1, "b": "x"}, "list": [1, 2, 3]})", false},
        {"every field", R"({"id": 1, "text": "", "sub": {}, "list": []})", false},
    };
    for (const auto& c : cases) {
        const bson::BSONObj after = doc(c.after.c_str());
        const CRecordEdit edit = journal::replacement(4, before, after);
        EXPECT_EQ(4, edit.at);
        EXPECT_EQ(c.patched ? CRecordEdit::Patch : CRecordEdit::Replace, edit.kind) << c.change;
        EXPECT_TRUE(edit.result().binaryEqual(after)) << c.change;
        if (edit.kind == CRecordEdit::Patch) {
            EXPECT_LT(edit.value.objsize(), after.objsize()) << c.change;
            bson::BSONObj patched;
            ASSERT_TRUE(journal::applyPatch(before, edit.value, patched)) << c.change;
            EXPECT_TRUE(patched.binaryEqual(after)) << c.change << ": " << patched.jsonString();
            // Through an entry as stored and read back.
            journal::Entry entry, read;
            entry.edits.push_back(edit);
            ASSERT_TRUE(journal::decode(journal::encode(entry), read));
            std::vector<bson::BSONObj> entries = {doc("{}"), doc("{}"), doc("{}"), doc("{}"), before};
            ASSERT_TRUE(journal::applyEdits(entries, read.edits)) << c.change;
            EXPECT_TRUE(entries[4].binaryEqual(after)) << c.change;
        }
    }
}

// A patch that does not fit its entry, or is not a patch, changes nothing: the edits before it in
// the same journal entry are undone.
TEST(RecordJournal, APatchThatDoesNotFitItsEntryChangesNothing) {
    const auto doc = [](const char* json) { return bson::BSONObj::fromJson(json); };
    const bson::BSONObj entry = doc(R"({"n": "a", "sub": {"k": 1}, "v": 2})");
    const struct {
        const char* patch;
        bool fits;
    } cases[] = {
        {R"({"0": {"v": "z"}})", true},
        {R"({"1": {"p": {"0": {"v": 5}}}, "2": {"v": 3}})", true},
        {R"({"3": {"v": "z"}})", false},                         // no fourth element
        {R"({"2": {"v": 1}, "0": {"v": "z"}})", false},          // out of order
        {R"({"1": {"v": 1}, "1": {"v": 2}})", false},            // twice
        {R"({"00": {"v": "z"}})", false},                        // not an index
        {R"({"x": {"v": "z"}})", false},
        {R"({"0": {"v": "z", "p": {}}})", false},                // both
        {R"({"0": {}})", false},                                 // neither
        {R"({"0": 5})", false},
        {R"({"0": {"p": {"0": {"v": 1}}}})", false},             // "a" is no document
        {R"({"1": {"p": 5}})", false},
        {R"({"1": {"p": {"4": {"v": 1}}}})", false},
    };
    for (const auto& c : cases) {
        bson::BSONObj patched;
        EXPECT_EQ(c.fits, journal::applyPatch(entry, doc(c.patch), patched)) << c.patch;
        std::vector<bson::BSONObj> entries = {doc(R"({"n": "first"})"), entry, doc(R"({"n": "last"})")};
        const std::vector<bson::BSONObj> kept = entries;
        std::vector<CRecordEdit> edits = {CRecordEdit{CRecordEdit::Insert, 0, doc(R"({"n": "new"})")},
                                          CRecordEdit{CRecordEdit::Erase, 3, bson::BSONObj()},
                                          CRecordEdit{CRecordEdit::Replace, 0, doc(R"({"n": "again"})")},
                                          CRecordEdit{CRecordEdit::Patch, 2, doc(c.patch)}};
        EXPECT_EQ(c.fits, journal::applyEdits(entries, edits)) << c.patch;
        if (c.fits) {
            ASSERT_EQ(3u, entries.size());
            EXPECT_TRUE(entries[2].binaryEqual(patched)) << c.patch;
        } else {
            ASSERT_EQ(kept.size(), entries.size()) << c.patch;
            for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(entries[i].binaryEqual(kept[i])) << c.patch;
        }
    }
}

// A deferred journal entry is kept as its edits and sized without encoding: the sizes must be
// what encode gives (the journal's bound counts them), across index widths and edit kinds.
TEST(RecordJournal, EntrySizeIsKnownWithoutEncoding) {
    bson::BSONObjBuilder restBuilder;
    restBuilder.append("maxId", 12345LL).append("note", "n");
    const bson::BSONObj rest = restBuilder.obj();
    bson::BSONObjBuilder valueBuilder;
    valueBuilder.append("id", 7).append("text", "seven");
    const bson::BSONObj value = valueBuilder.obj();
    const CRecordEdit::Kind kinds[] = {CRecordEdit::Replace, CRecordEdit::Insert, CRecordEdit::Erase};
    for (const bson::BSONObj& fields : {bson::BSONObj(), rest}) {
        for (const std::size_t count : {0, 1, 9, 10, 11, 99, 100, 101, 1000, 1001}) {
            journal::Entry entry;
            entry.base = 0xFEDCBA9876543210ULL;
            entry.chain = -5;
            entry.rest = fields;
            std::size_t editsBytes = 0;
            for (std::size_t i = 0; i < count; ++i) {
                CRecordEdit edit;
                edit.kind = kinds[i % 3];
                edit.at = static_cast<int>(i * 7919 % 100000);
                if (edit.kind != CRecordEdit::Erase) edit.value = value;
                editsBytes += journal::editBytes(edit, i);
                entry.edits.push_back(edit);
            }
            EXPECT_EQ(static_cast<std::size_t>(journal::encode(entry).objsize()), journal::entryBytes(editsBytes, fields))
                << count << " edits, rest " << fields.objsize();
            // The further arrays' edits, and the entry read back.
            entry.more = {journal::MoreEdits{2, entry.edits}, journal::MoreEdits{5, {}}};
            const bson::BSONObj encoded = journal::encode(entry);
            EXPECT_EQ(static_cast<std::size_t>(encoded.objsize()),
                      journal::entryBytes(editsBytes, fields) + journal::moreBytes(entry.more))
                << count << " edits in further arrays";
            journal::Entry back;
            ASSERT_TRUE(journal::decode(encoded, back));
            ASSERT_EQ(back.more.size(), 2u);
            EXPECT_EQ(back.more[0].field, 2);
            EXPECT_EQ(back.more[0].edits.size(), count);
            EXPECT_EQ(back.more[1].field, 5);
        }
    }
}

// The hash by which journal entries name their whole document: fixed across builds (stored
// entries name it), and changed by every bit of the document, also by two flips that one lane
// reads at the same place of its words.
TEST(RecordJournal, BaseHashIsFixedAndSeesEveryBit) {
    std::string doc;
    for (int i = 0; i < 203; ++i) doc += static_cast<char>((i * 37 + 11) & 0xff);
    const auto hash = [](const std::string& bytes) { return journal::baseHash(bytes.data(), bytes.size()); };
    EXPECT_EQ(journal::baseHash("", 0), 0xEF46DB3751D8E999ULL);
    EXPECT_EQ(hash(doc), 0xBFBFAEDB1BED830EULL);
    EXPECT_EQ(journal::earlierBaseHash(doc.data(), doc.size()), 0xCBB737091945A849ULL);

    std::set<std::uint64_t> seen{hash(doc)};
    std::size_t made = 1;
    for (std::size_t bit = 0; bit < doc.size() * 8; ++bit, ++made) {
        std::string flipped = doc;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        seen.insert(hash(flipped));
    }
    for (std::size_t at = 7; at + 32 < 192; at += 8, ++made) {
        std::string flipped = doc;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x80);
        flipped[at + 32] = static_cast<char>(flipped[at + 32] ^ 0x80);
        seen.insert(hash(flipped));
    }
    // Every length through the ends of the four lanes, the words, the half word and the bytes.
    for (std::size_t size = 0; size <= 40; ++size, ++made) seen.insert(hash(doc.substr(0, size)));
    EXPECT_EQ(seen.size(), made);
}

}  // namespace
}  // namespace zaduviriv

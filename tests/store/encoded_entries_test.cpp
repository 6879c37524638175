// A record assembled from entries kept encoded must be byte for byte the record encoded whole,
// after every kind of change between two saves.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "records/FieldIO.h"
#include "records/TaskRecords.h"
#include "store/EncodedEntries.h"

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

// Saves that compare only the groups their owner marked give the record a full save gives.
TEST(EncodedEntries, MarkedSavesEqualWholeEncoding) {
    Groups groups{{1, group(1)}, {2, group(2)}, {3, group(3)}};
    const struct {
        const char* change;
        std::function<void(Groups&)> apply;
        std::set<int64_t> marked;
    } changes[] = {
        {"nothing", [](Groups&) {}, {}},
        {"a group's status", [](Groups& g) { g[2].m_eStatus = TASK_FINISHED; }, {2}},
        {"a group added, not marked (new to the cache)", [](Groups& g) { g[4] = group(4); }, {}},
        {"a group removed", [](Groups& g) { g.erase(1); }, {}},
        {"two groups changed", [](Groups& g) {
             g[3].m_vOpRecords.push_back(CFtTaskOpRecord{});
             g[4].m_vTasks[0].m_strMsg = "filled";
         }, {3, 4}},
        {"a removed key used again", [](Groups& g) { g[1] = group(9); }, {1}},
    };
    CEncodedEntries<int64_t, CFtTaskGroupDetail> cache;
    std::vector<bson::BSONObj> saved;
    encodedFromCache(cache, groups, saved);
    for (const auto& c : changes) {
        c.apply(groups);
        EXPECT_TRUE(encodedFromCache(cache, groups, saved, &c.marked).binaryEqual(encodedWhole(groups))) << c.change;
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
}
#endif

}  // namespace
}  // namespace zaduviriv

// Internal to tests/ and bench/: the suites' and benchmarks' reach into a project (the class's
// friend): its strand, its task groups and its connections.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "projects/Project.h"

namespace zaduviriv {

struct ProjectTestAccess {
    // Runs a marker through the project's strand and waits for it: work posted before has run.
    static void drain(CFtProject& p) { onStrand(p, [] {}); }
    static void addGroup(CFtProject& p, const CFtTaskGroupDetail& group) {
        std::lock_guard<std::recursive_mutex> lock(p.m_taskGroupLock);
        p.m_taskGroups[group.m_nGroupId] = std::make_shared<CFtTaskGroupDetail>(group);
    }
    // Runs the work on the project's strand, as its posted handlers run, and waits for it.
    template <class F>
    static void onStrand(CFtProject& p, F work) {
        std::promise<void> done;
        boost::asio::post(p.m_strand, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
    static void createStopLossTask(CFtProject& p, bool runAtOnce, int groupId, const CAccountInfo& account) {
        onStrand(p, [&] { p.createStopLossTask(runAtOnce, groupId, account); });
    }
    static std::size_t connectedAccounts(CFtProject& p) {
        std::lock_guard<std::recursive_mutex> lock(p.m_taskGroupLock);
        return p.m_connectedAccounts.size();
    }
};

}  // namespace zaduviriv

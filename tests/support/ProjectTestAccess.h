// Internal to tests/ and bench/: the suites' and benchmarks' reach into a project (the class's
// friend): its strand, its task groups and its connections; and the web configuration's project
// records.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <boost/asio/post.hpp>

#include "projects/Project.h"
#include "webconfig/ServiceWebConfig.h"

namespace zaduviriv {

struct ProjectTestAccess {
    // Runs a marker through the project's strand and waits for it: work posted before has run.
    // Waits for the work posted so far and for the pushes and replies it left waiting for the
    // store's flush (they run on the strand in order, after it).
    static void drain(CFtProject& p) {
        std::promise<void> done;
        boost::asio::post(p.m_strand, [&] { p.afterSaved([&] { done.set_value(); }); });
        done.get_future().wait();
    }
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
    // Holds the project's strand until the future is ready, as a long store pause holds it.
    static void holdStrand(CFtProject& p, std::shared_future<void> until) {
        boost::asio::post(p.m_strand, [until] { until.wait(); });
    }
    static void createStopLossTask(CFtProject& p, bool runAtOnce, int groupId, const CAccountInfo& account) {
        onStrand(p, [&] { p.createStopLossTask(runAtOnce, groupId, account); });
    }
    static std::size_t connectedAccounts(CFtProject& p) {
        std::lock_guard<std::recursive_mutex> lock(p.m_taskGroupLock);
        return p.m_connectedAccounts.size();
    }
};

// The process's web configuration: a user's project record changed in place, under the lock its
// readers copy under (an upload replaces it whole again).
struct WebConfigTestAccess {
    template <class Edit>
    static void editProject(const std::string& user, const std::string& project, Edit edit) {
        CServiceWebConfig& config = *CServiceWebConfig::instance();
        std::unique_lock<std::shared_mutex> lock(config.m_mutex);
        edit(config.m_userConfigs.at(user).m_projects.at(project));
        CServiceWebConfig::s_generation.fetch_add(1);
    }
    static void setProjectStatus(const std::string& user, const std::string& project, int status) {
        editProject(user, project, [status](CFtProjectConfig& p) { p.m_nStatus = status; });
    }
};

}  // namespace zaduviriv
